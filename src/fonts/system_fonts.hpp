#pragma once
// The installed-font catalogue: a scan of the font folders described with the sfnt reader, held
// once per process, and the two commands the web application calls, "list_system_fonts" and
// "read_system_font".
//
// Font roots: with WINDIR or LOCALAPPDATA set, "$WINDIR/Fonts" and
// "$LOCALAPPDATA/Microsoft/Windows/Fonts"; otherwise /usr/share/fonts, /usr/local/share/fonts
// and the "fonts" folder of the user's local data folder. A root is used when it is an existing
// directory (a link to one counts); inside a root, symbolic links are never followed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "src/fonts/sfnt.hpp"

namespace system_fonts {

// At most this many font files take part in a catalogue, all roots together.
inline constexpr std::size_t kMaxFontFiles = 8192;
// Roots have depth 0; folders at this depth are not listed.
inline constexpr unsigned kMaxScanDepth = 7;

inline constexpr const char* kCatalogueUnavailableText =
    "the installed font catalogue is unavailable";

struct CatalogueEntry {
  std::filesystem::path path;
  sfnt::SfntFace face;
  std::uint32_t id = 0;          // position in the catalogue
  std::size_t face_index = 0;    // position of the face's offset in the file's offset list
};

// A catalogue lock poisoned by a failed holder answers kCatalogueUnavailableText from then on.
using FontCatalogue = base::Guarded<std::vector<CatalogueEntry>>;
using RootsProvider = std::function<std::vector<std::filesystem::path>()>;

// The process-wide catalogue, empty until the first list_system_fonts that finds a face.
FontCatalogue& font_catalogue();

// The font roots of this machine from the environment, in order (see above).
std::vector<std::filesystem::path> font_roots();

// True for a file name whose extension (after the last dot that is not the first character)
// is "ttf", "otf", "ttc" or "otc" with ASCII case folded.
bool is_font_file_name(std::string_view name);

// Appends the font files under `folder` to `paths`: regular files with a font extension, up to
// six folder levels below a root (depth 0), stopping once `paths` holds kMaxFontFiles.
// Symbolic links are skipped; folders that cannot be listed are skipped silently.
void scan_font_directory(const std::filesystem::path& folder, unsigned depth,
                         std::vector<std::filesystem::path>& paths);

// Component-by-component path order (each component by its bytes, so case-sensitive) and the
// matching equality; "a//b" equals "a/b".
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Scans the roots and describes every face: paths sorted and unique, faces whose family begins
// with "." dropped, and each PostScript name listed once (the first path wins).
std::vector<CatalogueEntry> build_font_catalogue(const std::vector<std::filesystem::path>& roots);

// One "FontFace" reply object: id, family, familyAliases, fullName, postscriptName, style,
// weight, italic, outlines, in that order.
base::OrderedJson font_face_json(const CatalogueEntry& entry);

// list_system_fonts: the JSON array of every catalogued face, building the catalogue when it is
// empty (an empty result is not kept, so the next call scans again).
base::Result<base::OrderedJson> list_system_fonts();
base::Result<base::OrderedJson> list_system_fonts(FontCatalogue& catalogue,
                                                  const RootsProvider& roots = font_roots);

// read_system_font: the bytes of the face with this id: the whole file for a single-face font,
// the face rebuilt as a standalone font for a collection. Never builds the catalogue.
base::Result<base::Bytes> read_system_font(std::uint32_t id);
base::Result<base::Bytes> read_system_font(FontCatalogue& catalogue, std::uint32_t id);

// The dispatcher's entry points: the call's JSON arguments (an object) in, the JSON reply or
// the raw reply body out, the rejection text as the error. "list_system_fonts" reads no
// argument; "read_system_font" reads "id" as an unsigned 32-bit number.
base::Result<base::OrderedJson> list_system_fonts_command(const base::Json& args);
base::Result<base::Bytes> read_system_font_command(const base::Json& args);

// The "id" argument of read_system_font, or the argument error the call is rejected with.
base::Result<std::uint32_t> read_system_font_args(const base::Json& args);

}  // namespace system_fonts
