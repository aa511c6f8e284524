/*
 * Finds the font files under the machine's font folders, describes their faces, and serves the
 * list and the bytes of single faces to the web application. Listing works under the catalogue's
 * lock: font_roots gives the folders, and build_font_catalogue walks them, sorts the paths and
 * parses each file. Once that yields a face, the entries stay for later calls. Reading takes an id
 * from that list, copies the path and face index out under the lock and opens the file afterwards,
 * so a listing must come first. The JSON entry points at the end use the process-wide catalogue.
 */
#include "src/fonts/system_fonts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/unique_fd.hpp"
#include "base/folders.hpp"
#include "base/utf8.hpp"

namespace system_fonts {

namespace {

// Non-blocking, so that a FIFO put where a font was never holds the caller.
int open_font_file(const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal device at this path from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

bool env_set(const char* value) { return value != nullptr && *value != '\0'; }

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, unlike the fstatat call in scan_font_directory; a dangling link or any
  // other error counts as no directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path's components: empty and "." components dropped.
struct Components {
  // Kept apart from the parts because a leading slash yields only an empty component, which is
  // dropped: without this flag "/f/a" and "f/a" would compare equal.
  bool absolute = false;
  // Views into the text of the path given to components(), which must outlive them unchanged.
  std::vector<std::string_view> parts;
};

Components components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  // For "/f//a" the rounds start at 0, 1, 3 and 4 and give "", "f", "" and "a"; the next start, 6,
  // is past the size of 5 and ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    pos = end + 1;
  }
  return out;
}

// -1, 0 or 1; a root comes before any named component, and each component is compared by its
// bytes as unsigned values (the code point order of UTF-8 text).
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  const Components ca = components(a);
  const Components cb = components(b);
  if (ca.absolute != cb.absolute) return ca.absolute ? -1 : 1;
  const std::size_t n = std::min(ca.parts.size(), cb.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int c = ca.parts[i].compare(cb.parts[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.parts.size() == cb.parts.size()) return 0;
  // All shared components match, so the path with fewer of them, the enclosing folder, comes
  // first.
  return ca.parts.size() < cb.parts.size() ? -1 : 1;
}

// A POSIX file name may hold bytes that are not UTF-8, so message texts take a lossy form; files
// are opened by the unchanged path.
std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// The whole file, its buffer sized from fstat; `why` receives the system's reason on failure.
std::optional<base::Bytes> read_whole_file(const std::filesystem::path& path, std::string& why) {
  base::UniqueFd fd(open_font_file(path));
  if (!fd.valid()) {
    why = base::os_error_text(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = base::os_error_text(errno);
    return std::nullopt;
  }
  // Opening also succeeds on folders and FIFOs. The type is taken from the open descriptor, so it
  // belongs to the very file that is read, even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? base::os_error_text(EISDIR) : "not a regular file";
    return std::nullopt;
  }
  base::Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // pread may deliver less than asked, so each round goes on at `done`; after EINTR the same
  // offset is tried again.
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      why = base::os_error_text(errno);
      return std::nullopt;
    }
    if (got == 0) break;  // the file shrank since fstat: its present content is what counts
    done += static_cast<std::size_t>(got);
  }
  // Cuts off the part of the buffer that was never filled: 1000 bytes by fstat but 600 read leaves
  // 600.
  bytes.resize(done);
  return bytes;
}

std::string argument_error(std::string_view command, std::string_view key,
                           const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + reason;
}

}  // namespace

FontCatalogue& font_catalogue() {
  // Built on the first call, which the language makes thread-safe, and shared by the overloads
  // that take no catalogue.
  static FontCatalogue catalogue;
  return catalogue;
}

std::vector<std::filesystem::path> font_roots() {
  const char* windir = std::getenv("WINDIR");
  const char* local_app_data = std::getenv("LOCALAPPDATA");
  std::vector<std::filesystem::path> candidates;
  // An empty value counts as unset. One set variable is enough to leave the Linux folders out
  // altogether.
  if (env_set(windir) || env_set(local_app_data)) {
    if (env_set(windir)) candidates.push_back(std::filesystem::path(windir) / "Fonts");
    if (env_set(local_app_data)) {
      candidates.push_back(std::filesystem::path(local_app_data) / "Microsoft/Windows/Fonts");
    }
  } else {
    candidates.emplace_back("/usr/share/fonts");
    candidates.emplace_back("/usr/local/share/fonts");
    if (auto local = base::local_data_dir()) candidates.push_back(*local / "fonts");
  }
  std::vector<std::filesystem::path> roots;
  for (auto& candidate : candidates) {
    if (is_existing_directory(candidate)) roots.push_back(std::move(candidate));
  }
  return roots;
}

bool is_font_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".ttf" has its last dot at 0 and is refused; "..ttf" has it at 1 and passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  std::string lower(ext);
  for (char& c : lower) {
    // Folds A to Z only, 'T' (84) to 't' (116), so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower == "ttf" || lower == "otf" || lower == "ttc" || lower == "otc";
}

void scan_font_directory(const std::filesystem::path& folder, unsigned depth,
                         std::vector<std::filesystem::path>& paths) {
  // From a root at depth 0, folders at depths 0 to 6 are opened. As each caller keeps its own
  // stream open during the recursion, this also limits a scan to seven open streams at once.
  if (depth >= kMaxScanDepth || paths.size() >= kMaxFontFiles) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (paths.size() < kMaxFontFiles) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or a listing error: what was listed counts
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report a type in the entry. AT_SYMLINK_NOFOLLOW then describes the
    // link itself, so that it is skipped below like any other link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR
                                          : S_ISREG(st.st_mode) ? DT_REG
                                                                : DT_UNKNOWN;
    }
    // Skipping links also keeps the walk from going round in a cycle of linked folders.
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      scan_font_directory(folder / name, depth + 1, paths);
    } else if (type == DT_REG && is_font_file_name(name)) {
      paths.push_back(folder / name);
    }
  }
  ::closedir(dir);
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  return compare_paths(a, b) < 0;
}

bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return compare_paths(a, b) == 0;
}

std::vector<CatalogueEntry> build_font_catalogue(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> paths;
  for (const auto& root : roots) scan_font_directory(root, 0, paths);
  // readdir promises no order. Sorting settles which path wins a shared PostScript name and brings
  // equal paths together, as std::unique needs; they occur when roots overlap.
  std::sort(paths.begin(), paths.end(), path_less);
  paths.erase(std::unique(paths.begin(), paths.end(), path_equal), paths.end());

  std::vector<CatalogueEntry> entries;
  std::unordered_set<std::string> postscript_names;
  for (const auto& path : paths) {
    base::UniqueFd fd(open_font_file(path));
    if (!fd.valid()) continue;
    const std::vector<std::uint32_t> offsets = sfnt::collection_face_offsets(fd.get());
    // face_index counts skipped faces too, since extract_collection_face needs the position in the
    // file.
    for (std::size_t face_index = 0; face_index < offsets.size(); ++face_index) {
      auto face = sfnt::parse_sfnt_face(fd.get(), offsets[face_index]);
      // Dropped before its PostScript name is recorded, so a hidden face does not block a later
      // visible one with that name.
      if (!face || face->family.starts_with('.')) continue;
      if (!postscript_names.insert(face->postscript_name).second) continue;
      // Taken just before the push, so entries[id].id == id holds and skipped faces leave no gaps;
      // read_system_font relies on it.
      const auto id = static_cast<std::uint32_t>(entries.size());
      entries.push_back(CatalogueEntry{path, std::move(*face), id, face_index});
    }
  }
  return entries;
}

base::OrderedJson font_face_json(const CatalogueEntry& entry) {
  const sfnt::SfntFace& face = entry.face;
  base::OrderedJson out = base::OrderedJson::object();
  out["id"] = entry.id;
  out["family"] = face.family;
  out["familyAliases"] = face.family_aliases;
  out["fullName"] = face.full_name;
  out["postscriptName"] = face.postscript_name;
  out["style"] = face.style;
  out["weight"] = face.weight;
  out["italic"] = face.italic;
  out["outlines"] = sfnt::outline_kind_text(face.outlines);
  return out;
}

base::Result<base::OrderedJson> list_system_fonts() { return list_system_fonts(font_catalogue()); }

base::Result<base::OrderedJson> list_system_fonts(FontCatalogue& catalogue,
                                                  const RootsProvider& roots) {
  try {
    auto guard = catalogue.lock();
    if (!guard) return base::fail(kCatalogueUnavailableText);
    std::vector<CatalogueEntry>& entries = **guard;
    // The guard is held through the scan, so no other holder sees a half-built list. A filled
    // catalogue skips roots() and the disk entirely.
    if (entries.empty()) entries = build_font_catalogue(roots());
    base::OrderedJson reply = base::OrderedJson::array();
    for (const auto& entry : entries) reply.push_back(font_face_json(entry));
    return reply;
  } catch (const std::exception& e) {
    // The guard was unwound with the failure, so the catalogue now answers as unavailable.
    return base::fail(e.what());
  }
}

base::Result<base::Bytes> read_system_font(std::uint32_t id) {
  return read_system_font(font_catalogue(), id);
}

base::Result<base::Bytes> read_system_font(FontCatalogue& catalogue, std::uint32_t id) {
  std::filesystem::path path;
  std::size_t face_index = 0;
  {
    // Only copies leave this block: the lock is released before the file is read, so a slow disk
    // does not hold up other callers.
    auto guard = catalogue.lock();
    if (!guard) return base::fail(kCatalogueUnavailableText);
    const std::vector<CatalogueEntry>& entries = **guard;
    if (id >= entries.size() || entries[id].id != id) {
      return base::fail("font " + std::to_string(id) + " is not in the installed font catalogue");
    }
    path = entries[id].path;
    face_index = entries[id].face_index;
  }

  std::string why;
  auto bytes = read_whole_file(path, why);
  if (!bytes) return base::fail("could not read " + path_text(path) + ": " + why);
  // Decided by the file's present bytes, not by the scan. The fixed start of a collection header,
  // tag, version and face count, takes 12 bytes; anything shorter is returned whole.
  if (bytes->size() >= 12 && std::memcmp(bytes->data(), "ttcf", 4) == 0) {
    auto face = sfnt::extract_collection_face(*bytes, face_index);
    if (!face) {
      return base::fail("could not take face " + std::to_string(face_index) + " out of " +
                        path_text(path));
    }
    // *face is an lvalue, so without the move the whole font would be copied into the result.
    return std::move(*face);
  }
  return std::move(*bytes);
}

base::Result<std::uint32_t> read_system_font_args(const base::Json& args) {
  constexpr std::string_view kCommand = "read_system_font";
  constexpr std::string_view kKey = "id";
  const auto member = args.is_object() ? args.find(kKey) : args.end();
  // Arguments that are not an object are rejected with the same text as a missing key.
  if (!args.is_object() || member == args.end()) {
    return base::fail(argument_error(kCommand, kKey, "command read_system_font missing required key id"));
  }
  if (!member->is_number()) {
    return base::fail(argument_error(
        kCommand, kKey,
        std::string("invalid type: ") + base::json_type_name(*member) + ", expected u32"));
  }
  // Numbers outside u32 are quoted as written, for example "invalid value: -1, expected u32",
  // while the check above names only the type.
  auto id = base::json_u32(*member);
  if (!id) {
    return base::fail(
        argument_error(kCommand, kKey, "invalid value: " + member->dump() + ", expected u32"));
  }
  return *id;
}

base::Result<base::OrderedJson> list_system_fonts_command(const base::Json& /*args*/) {
  return list_system_fonts();
}

base::Result<base::Bytes> read_system_font_command(const base::Json& args) {
  auto id = read_system_font_args(args);
  // Passes the argument error on unchanged, before the catalogue is touched.
  if (!id) return std::unexpected(id.error());
  return read_system_font(*id);
}

}  // namespace system_fonts
