#pragma once
// The sfnt reader: describes the faces of installed TrueType/OpenType files and collections from
// a few bounded reads (offset table, table directory, "name", "OS/2", "head"), and rebuilds one
// face of a collection as a standalone font file.
//
// Nothing here reports an error text, logs or keeps state: malformed, truncated or unreadable
// input gives nothing (an empty optional) and the caller decides what that means. Every offset
// and length is computed in 64 bits, so no sum can wrap past a check.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"

namespace system_fonts::sfnt {

using base::Bytes;

// Longest range one read may ask for (1 MiB); also the largest name table described.
inline constexpr std::size_t kMaxReadLength = 1'048'576;
// Faces after this many in a collection are never listed.
inline constexpr std::uint32_t kMaxCollectionFaces = 128;
// A face's table directory holds 1 to this many records.
inline constexpr std::uint16_t kMaxTables = 512;
// What every font file with a correct head.checkSumAdjustment sums to.
inline constexpr std::uint32_t kChecksumMagic = 0xB1B0AFBA;

enum class OutlineKind { TrueType, Cff, Unknown };

// "truetype", "cff" or "unknown".
std::string_view outline_kind_text(OutlineKind kind);

struct SfntFace {
  std::string family;                       // never empty
  std::vector<std::string> family_aliases;  // other family names, in name-table order
  std::string full_name;                    // never empty
  std::string style;                        // never empty
  std::string postscript_name;              // ASCII only, may be empty
  std::uint16_t weight = 400;               // 1..1000, or the fallback 400 / 700
  bool italic = false;
  OutlineKind outlines = OutlineKind::Unknown;

  bool operator==(const SfntFace&) const = default;
};

// One usable record of a name table; the text is cleaned and never empty.
struct NameRecord {
  std::uint16_t name_id = 0;
  std::uint8_t score = 0;
  std::string text;

  bool operator==(const NameRecord&) const = default;
};

// Name IDs the reader uses.
inline constexpr std::uint16_t kNameFamily = 1;
inline constexpr std::uint16_t kNameSubfamily = 2;
inline constexpr std::uint16_t kNameFullName = 4;
inline constexpr std::uint16_t kNamePostScript = 6;
inline constexpr std::uint16_t kNameTypographicFamily = 16;
inline constexpr std::uint16_t kNameTypographicSubfamily = 17;

struct TableLocation {
  std::uint32_t offset = 0;  // from the start of the file
  std::uint32_t length = 0;

  bool operator==(const TableLocation&) const = default;
};

// Exactly `length` bytes (1 to 1 MiB) at `offset` of the open file `fd`, read with pread into a
// buffer of that size; nothing on a bad length, a read error or a short file.
std::optional<Bytes> read_file_range(int fd, std::uint64_t offset, std::size_t length);

// The face offsets of a font file: the first 128 entries of a collection's offset list, {0} for
// a single-face file with a known sfnt version, empty otherwise.
std::vector<std::uint32_t> collection_face_offsets(int fd);

// The description of the face whose offset table starts at `offset`, or nothing.
std::optional<SfntFace> parse_sfnt_face(int fd, std::uint64_t offset);

// The first record tagged `tag` among the first `num_tables` 16-byte records of `directory`.
std::optional<TableLocation> find_table(std::span<const std::uint8_t> directory,
                                        std::size_t num_tables, std::string_view tag);

// The usable records of a name table, in table order; nothing when none is usable. With
// `name_ids`, records of other name IDs are passed over without being decoded.
std::optional<std::vector<NameRecord>> read_name_table(std::span<const std::uint8_t> bytes,
                                                       std::span<const std::uint16_t> name_ids = {});

// The text of the highest-scoring record with this name ID; the later record wins a tie.
std::optional<std::string> best_name(const std::vector<NameRecord>& records,
                                     std::uint16_t name_id);

// Texts of name IDs 1 and 16 other than the family, without repeats (ASCII case folded).
std::vector<std::string> collect_family_aliases(const std::vector<NameRecord>& records,
                                                std::string_view family);

// "Family-Style" from the ASCII letters and digits of both texts (either part may be missing).
std::string synthesize_postscript_name(std::string_view family, std::string_view style);

// Face `face_index` of a whole collection file ("ttcf") rebuilt as a standalone font: the
// face's offset table, its records pointing into the new file, each table 4-byte aligned, and
// head.checkSumAdjustment recomputed. Nothing when the face or one of its tables is out of
// bounds, or when the face's padded tables together are longer than the collection file.
std::optional<Bytes> extract_collection_face(std::span<const std::uint8_t> bytes,
                                             std::size_t face_index);

// Sets head.checkSumAdjustment (at head + 8) so that the whole buffer sums to 0xB1B0AFBA.
// Leaves the buffer alone when the head table's first 12 bytes are not inside it.
void set_checksum_adjustment(std::span<std::uint8_t> buffer, std::size_t head_position);

// The buffer's big-endian u32 words summed modulo 2^32, a last partial word padded with zeros.
std::uint32_t sfnt_checksum(std::span<const std::uint8_t> buffer);

}  // namespace system_fonts::sfnt
