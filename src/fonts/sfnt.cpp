/*
 * Describes font faces through a file descriptor and cuts single faces out of a collection held in
 * memory. Offsets from collection_face_offsets go to parse_sfnt_face, which reads the table
 * directory, finds tables by tag, turns the name table into scored records and picks its texts
 * from them. extract_collection_face works on a byte span in two passes, checking the table
 * records before it writes output, and ends by balancing the checksum of the new file. The
 * big-endian helpers index without a bounds check, so their callers establish the range first. No
 * mutable state is shared between calls.
 */
#include "src/fonts/sfnt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"

namespace system_fonts::sfnt {

namespace {

constexpr std::uint32_t kTagTtcf = 0x74746366;      // "ttcf"
constexpr std::uint32_t kVersionTrueType = 0x00010000;
constexpr std::uint32_t kVersionTrue = 0x74727565;  // "true"
constexpr std::uint32_t kVersionTyp1 = 0x74797031;  // "typ1"
constexpr std::uint32_t kVersionOtto = 0x4F54544F;  // "OTTO"

// Twelve bytes is also the length of the collection header up to its offset list, so this constant
// serves for both kinds of file.
constexpr std::size_t kOffsetTableSize = 12;
constexpr std::size_t kTableRecordSize = 16;
constexpr std::size_t kNameRecordSize = 12;
constexpr std::size_t kOs2Version0Size = 78;
constexpr std::size_t kHeadSize = 54;

// The name IDs a face description reads; records of other IDs are never decoded for it.
constexpr std::uint16_t kFaceNameIds[] = {kNameFamily,     kNameSubfamily,
                                          kNameFullName,   kNamePostScript,
                                          kNameTypographicFamily, kNameTypographicSubfamily};

// Reads pos and pos + 1 unchecked; the caller must have shown that both lie inside the span.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t pos) {
  return static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t pos) {
  // Each byte is widened to 32 unsigned bits before the shift, because a plain uint8_t would
  // promote to signed int and a top byte of 0x80 or more would reach the sign bit.
  return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
         (std::uint32_t{b[pos + 2]} << 8) | std::uint32_t{b[pos + 3]};
}

void put_u32(std::span<std::uint8_t> b, std::size_t pos, std::uint32_t v) {
  b[pos] = static_cast<std::uint8_t>(v >> 24);
  b[pos + 1] = static_cast<std::uint8_t>(v >> 16);
  b[pos + 2] = static_cast<std::uint8_t>(v >> 8);
  b[pos + 3] = static_cast<std::uint8_t>(v);
}

// True when [pos, pos + length) lies within a buffer of `size` bytes.
bool within(std::uint64_t pos, std::uint64_t length, std::uint64_t size) {
  // Subtracting after the first comparison keeps the test free of wrapping, where pos + length
  // could overflow. An empty range at pos == size is accepted.
  return pos <= size && length <= size - pos;
}

// The collection tag is not in this list, so a face offset that leads to another "ttcf" header is
// refused by parse_sfnt_face.
bool accepted_sfnt_version(std::uint32_t version) {
  return version == kVersionTrueType || version == kVersionTrue || version == kVersionTyp1 ||
         version == kVersionOtto;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The code points of a name string, control characters already left out.
using CodePoints = std::u32string;

// UTF-16BE without control characters; nothing on an odd length or an unpaired surrogate.
std::optional<CodePoints> decode_utf16be(std::span<const std::uint8_t> bytes) {
  // An empty string is refused here, before the loop, as is a byte count that cannot be split into
  // 16-bit units.
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
  CodePoints out;
  out.reserve(bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = u16_at(bytes, 2 * i);
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const char32_t low = u16_at(bytes, 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits. D835 DC00 gives 0x10000 + (0x35 << 10) + 0 = 0x1D400.
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // The low surrogate has been consumed; without this step the next turn would see it alone
      // and reject the whole string.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    if (!is_control(cp)) out.push_back(cp);
  }
  return out;
}

// Macintosh Roman restricted to ASCII, without control characters.
std::optional<CodePoints> decode_mac_ascii(std::span<const std::uint8_t> bytes) {
  CodePoints out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    // One byte outside ASCII drops the whole string, since only the ASCII half of the encoding is
    // mapped here.
    if (b >= 0x80) return std::nullopt;
    if (!is_control(b)) out.push_back(b);
  }
  return out;
}

// The code points trimmed of White_Space at both ends, as UTF-8.
std::string trimmed_utf8(const CodePoints& text) {
  // Works on code points rather than bytes, so multi-byte spaces such as U+3000 are trimmed whole.
  // Controls are already gone, which lets the trim reach spaces that stood behind NUL padding.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && base::is_unicode_white_space(text[begin])) ++begin;
  while (end > begin && base::is_unicode_white_space(text[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) base::utf8_append(out, text[i]);
  return out;
}

// Ranks records for best_name: Windows before Unicode before Macintosh, with English (0x0409 on
// Windows, 0 on Macintosh) ahead of other languages of the same platform. Other platforms do not
// get here from read_name_table, because their strings are not decoded.
std::uint8_t name_score(std::uint16_t platform, std::uint16_t language) {
  switch (platform) {
    case 3: return language == 0x0409 ? 100 : 70;
    case 0: return 60;
    default: return language == 0 ? 50 : 30;  // Macintosh
  }
}

bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only A to Z are folded. Bytes of non-ASCII characters must match exactly, so names that differ
// in the case of an accented letter count as different.
bool equal_ascii_case_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Every byte of a multi-byte UTF-8 character is 0x80 or above and falls outside the three ranges,
// so such a character disappears whole and leaves no stray bytes.
std::string ascii_alnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
    }
  }
  return out;
}

bool has_table(std::span<const std::uint8_t> directory, std::size_t num_tables,
               std::string_view tag) {
  return find_table(directory, num_tables, tag).has_value();
}

// Up to `cap` leading bytes of a table, or nothing when the table is absent or unreadable.
std::optional<Bytes> read_table_prefix(int fd, std::span<const std::uint8_t> directory,
                                       std::size_t num_tables, std::string_view tag,
                                       std::size_t cap) {
  auto table = find_table(directory, num_tables, tag);
  if (!table) return std::nullopt;
  // The table offset counts from the start of the file, not of the face, so the face's own offset
  // is not added. A table with length 0 gives nothing, because read_file_range refuses empty
  // reads.
  return read_file_range(fd, table->offset, std::min<std::size_t>(table->length, cap));
}

}  // namespace

std::string_view outline_kind_text(OutlineKind kind) {
  switch (kind) {
    case OutlineKind::TrueType: return "truetype";
    case OutlineKind::Cff: return "cff";
    case OutlineKind::Unknown: break;
  }
  return "unknown";
}

std::optional<Bytes> read_file_range(int fd, std::uint64_t offset, std::size_t length) {
  if (length == 0 || length > kMaxReadLength) return std::nullopt;
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // The first comparison must come first: it guarantees that kMaxOffset - offset cannot go below
  // zero, and together they keep every offset passed to pread within off_t.
  if (offset > kMaxOffset || length > kMaxOffset - offset) return std::nullopt;
  Bytes buffer(length);
  std::size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop continues from `done` until the range
    // is full. It leaves the descriptor's file position alone, so callers need not seek.
    const ssize_t got = ::pread(fd, buffer.data() + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      // A signal interrupted the call before any byte arrived; the same range is asked for again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return std::nullopt;  // the file ends before the range does
    done += static_cast<std::size_t>(got);
  }
  return buffer;
}

std::vector<std::uint32_t> collection_face_offsets(int fd) {
  auto header = read_file_range(fd, 0, kOffsetTableSize);
  if (!header) return {};
  const std::uint32_t tag = u32_at(*header, 0);
  if (tag == kTagTtcf) {
    const std::uint32_t num_fonts = u32_at(*header, 8);
    if (num_fonts == 0) return {};
    // Capping the count before the read bounds the list at 128 * 4 = 512 bytes, whatever the
    // header claims. If even that many entries are not in the file, the read fails and no face is
    // listed.
    const std::uint32_t n = std::min(num_fonts, kMaxCollectionFaces);
    auto entries = read_file_range(fd, kOffsetTableSize, std::size_t{n} * 4);
    if (!entries) return {};
    std::vector<std::uint32_t> offsets(n);
    for (std::uint32_t i = 0; i < n; ++i) offsets[i] = u32_at(*entries, std::size_t{i} * 4);
    return offsets;
  }
  // A single-face file has its offset table at the very start, hence the one offset 0.
  if (accepted_sfnt_version(tag)) return {0};
  return {};
}

std::optional<TableLocation> find_table(std::span<const std::uint8_t> directory,
                                        std::size_t num_tables, std::string_view tag) {
  if (tag.size() != 4) return std::nullopt;
  for (std::size_t i = 0; i < num_tables; ++i) {
    const std::uint64_t pos = std::uint64_t{i} * kTableRecordSize;
    // Only the four tag bytes are required at first, so a record cut off after a matching tag is
    // told apart from a directory that has simply ended.
    if (!within(pos, 4, directory.size())) break;
    if (std::memcmp(directory.data() + pos, tag.data(), 4) != 0) continue;
    // The first matching tag decides: when its record is incomplete the search stops instead of
    // going on to a later one.
    if (!within(pos, kTableRecordSize, directory.size())) return std::nullopt;
    return TableLocation{u32_at(directory, pos + 8), u32_at(directory, pos + 12)};
  }
  return std::nullopt;
}

std::optional<SfntFace> parse_sfnt_face(int fd, std::uint64_t offset) {
  auto header = read_file_range(fd, offset, kOffsetTableSize);
  if (!header) return std::nullopt;
  if (!accepted_sfnt_version(u32_at(*header, 0))) return std::nullopt;
  const std::uint16_t num_tables = u16_at(*header, 4);
  // The cap keeps the directory read at no more than 512 * 16 = 8192 bytes.
  if (num_tables == 0 || num_tables > kMaxTables) return std::nullopt;
  if (offset > std::numeric_limits<std::uint64_t>::max() - kOffsetTableSize) return std::nullopt;
  auto directory =
      read_file_range(fd, offset + kOffsetTableSize, std::size_t{num_tables} * kTableRecordSize);
  if (!directory) return std::nullopt;

  auto name_table = find_table(*directory, num_tables, "name");
  if (!name_table) return std::nullopt;
  // The name table is read whole, so one longer than kMaxReadLength, or empty, means the face is
  // not described.
  auto name_bytes = read_file_range(fd, name_table->offset, name_table->length);
  if (!name_bytes) return std::nullopt;
  auto records = read_name_table(*name_bytes, kFaceNameIds);
  if (!records) return std::nullopt;

  // OS/2 and head are optional: when either is missing or unreadable the face is still described,
  // with the fallbacks below.
  auto os2 = read_table_prefix(fd, *directory, num_tables, "OS/2", kOs2Version0Size);
  auto head = read_table_prefix(fd, *directory, num_tables, "head", kHeadSize);

  std::optional<std::uint16_t> mac_style;
  // macStyle occupies bytes 44 and 45, so 46 bytes are enough. The limits of 64 and 6 bytes for
  // the OS/2 fields at 62 and 4 follow in the same way, which lets a short table still supply its
  // weight.
  if (head && head->size() >= 46) mac_style = u16_at(*head, 44);
  std::optional<std::uint16_t> fs_selection;
  if (os2 && os2->size() >= 64) fs_selection = u16_at(*os2, 62);
  std::optional<std::uint16_t> weight_class;
  if (os2 && os2->size() >= 6) weight_class = u16_at(*os2, 4);

  SfntFace face;
  // Either table can mark the face italic: bit 1 of macStyle or bit 0 of fsSelection.
  face.italic = (mac_style && (*mac_style & 0x2) != 0) || (fs_selection && (*fs_selection & 0x1) != 0);
  if (weight_class && *weight_class >= 1 && *weight_class <= 1000) {
    face.weight = *weight_class;
  } else {
    // Reached when the weight is missing or outside 1 to 1000; bit 0 of macStyle, bold, then
    // chooses between the two fallbacks.
    face.weight = mac_style && (*mac_style & 0x1) != 0 ? 700 : 400;
  }

  // The family prefers name ID 1 to 16 while the style below prefers 17 to 2. A family is the one
  // text a face cannot do without.
  auto family = best_name(*records, kNameFamily);
  if (!family) family = best_name(*records, kNameTypographicFamily);
  if (!family) return std::nullopt;
  face.family = std::move(*family);

  auto style = best_name(*records, kNameTypographicSubfamily);
  if (!style) style = best_name(*records, kNameSubfamily);
  face.style = style ? std::move(*style) : std::string("Regular");

  auto full = best_name(*records, kNameFullName);
  // Family and style must be settled before this point, since both the full name and the
  // PostScript name are built from them when their own records are missing.
  face.full_name = full ? std::move(*full) : face.family + " " + face.style;

  auto postscript = best_name(*records, kNamePostScript);
  face.postscript_name = postscript && ascii_only(*postscript)
                             ? std::move(*postscript)
                             : synthesize_postscript_name(face.family, face.style);

  // Runs after the family is chosen, because the chosen text is the one left out of the aliases.
  face.family_aliases = collect_family_aliases(*records, face.family);

  // The tag ends in a space, as find_table compares exactly four bytes. A face that has both
  // tables is reported as Cff.
  if (has_table(*directory, num_tables, "CFF ")) {
    face.outlines = OutlineKind::Cff;
  } else if (has_table(*directory, num_tables, "glyf")) {
    face.outlines = OutlineKind::TrueType;
  } else {
    face.outlines = OutlineKind::Unknown;
  }
  return face;
}

std::optional<std::vector<NameRecord>> read_name_table(std::span<const std::uint8_t> bytes,
                                                       std::span<const std::uint16_t> name_ids) {
  if (bytes.size() < 6) return std::nullopt;
  const std::uint16_t count = u16_at(bytes, 2);
  const std::uint64_t storage = u16_at(bytes, 4);
  std::vector<NameRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t pos = 6 + std::uint64_t{i} * kNameRecordSize;
    // Records follow one another, so once one does not fit, no later one can and the loop ends. A
    // string out of bounds further down skips its own record only.
    if (!within(pos, kNameRecordSize, bytes.size())) break;
    const std::uint16_t platform = u16_at(bytes, pos);
    const std::uint16_t encoding = u16_at(bytes, pos + 2);
    const std::uint16_t language = u16_at(bytes, pos + 4);
    const std::uint16_t name_id = u16_at(bytes, pos + 6);
    // Filtering before the string is located and decoded means unwanted records cost nothing more;
    // an empty filter lets every name ID through.
    if (!name_ids.empty() &&
        std::find(name_ids.begin(), name_ids.end(), name_id) == name_ids.end()) {
      continue;
    }
    const std::uint64_t length = u16_at(bytes, pos + 8);
    // String offsets count from the storage area, whose own offset counts from the start of the
    // table. The 64-bit sum of two 16-bit values cannot wrap.
    const std::uint64_t start = storage + u16_at(bytes, pos + 10);
    if (!within(start, length, bytes.size())) continue;
    const auto raw = bytes.subspan(start, length);

    std::optional<CodePoints> decoded;
    if (platform == 0 || platform == 3) {
      decoded = decode_utf16be(raw);
    } else if (platform == 1 && encoding == 0) {
      decoded = decode_mac_ascii(raw);
    }
    if (!decoded) continue;
    std::string text = trimmed_utf8(*decoded);
    if (text.empty()) continue;
    records.push_back(NameRecord{name_id, name_score(platform, language), std::move(text)});
  }
  if (records.empty()) return std::nullopt;
  return records;
}

std::optional<std::string> best_name(const std::vector<NameRecord>& records,
                                     std::uint16_t name_id) {
  const NameRecord* best = nullptr;
  for (const auto& record : records) {
    // With >= the later of two equal scores replaces the earlier: for "First" and "Second", both
    // scored 100, the result is "Second".
    if (record.name_id == name_id && (best == nullptr || record.score >= best->score)) {
      best = &record;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->text;
}

std::vector<std::string> collect_family_aliases(const std::vector<NameRecord>& records,
                                                std::string_view family) {
  std::vector<std::string> aliases;
  for (const auto& record : records) {
    if (record.name_id != kNameFamily && record.name_id != kNameTypographicFamily) continue;
    if (equal_ascii_case_folded(record.text, family)) continue;
    // Compares with the aliases already kept, so the first spelling seen is the one returned.
    const bool taken = std::any_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
      return equal_ascii_case_folded(record.text, alias);
    });
    if (!taken) aliases.push_back(record.text);
  }
  return aliases;
}

std::string synthesize_postscript_name(std::string_view family, std::string_view style) {
  std::string family_part = ascii_alnum(family);
  std::string style_part = ascii_alnum(style);
  if (!family_part.empty() && !style_part.empty()) return family_part + "-" + style_part;
  if (!family_part.empty()) return family_part;
  return style_part;
}

std::optional<Bytes> extract_collection_face(std::span<const std::uint8_t> bytes,
                                             std::size_t face_index) {
  const std::uint64_t size = bytes.size();
  if (size < kOffsetTableSize) return std::nullopt;
  const std::uint64_t n = std::min(u32_at(bytes, 8), kMaxCollectionFaces);
  if (face_index >= n) return std::nullopt;
  const std::uint64_t entry = 12 + 4 * std::uint64_t{face_index};
  if (!within(entry, 4, size)) return std::nullopt;

  const std::uint64_t face = u32_at(bytes, entry);
  // Six bytes cover the version and the table count. The remainder of the 12-byte header is
  // covered by the check on the first record, which lies directly behind it; that record exists
  // because a count of 0 is refused.
  if (!within(face, 6, size)) return std::nullopt;
  const std::uint16_t num_tables = u16_at(bytes, face + 4);
  if (num_tables == 0 || num_tables > kMaxTables) return std::nullopt;

  struct Record {
    std::uint64_t position;  // of the record in the collection
    std::uint64_t offset;
    std::uint64_t length;
  };
  // First pass: every record is checked and stored, so the second pass can copy without further
  // bounds tests.
  std::vector<Record> records(num_tables);
  std::uint64_t padded_total = 0;
  for (std::size_t j = 0; j < num_tables; ++j) {
    const std::uint64_t pos = face + kOffsetTableSize + kTableRecordSize * j;
    if (!within(pos, kTableRecordSize, size)) return std::nullopt;
    const std::uint64_t offset = u32_at(bytes, pos + 8);
    const std::uint64_t length = u32_at(bytes, pos + 12);
    if (!within(offset, length, size)) return std::nullopt;
    // Rounds up to a multiple of four: 5 becomes 8 and 8 stays 8.
    padded_total += (length + 3) & ~std::uint64_t{3};
    records[j] = Record{pos, offset, length};
  }
  // Records that point at one large table many times would multiply the output; a face whose
  // tables cannot all be distinct parts of the file is refused.
  if (padded_total > size) return std::nullopt;

  const std::size_t directory_end = kOffsetTableSize + kTableRecordSize * num_tables;
  Bytes out;
  out.reserve(directory_end + padded_total);
  out.insert(out.end(), bytes.begin() + face, bytes.begin() + face + kOffsetTableSize);
  // Makes room for the whole directory before any table is appended, so out.size() is a true table
  // offset from the first turn of the loop on.
  out.resize(directory_end, 0);
  std::optional<std::size_t> head_position;
  for (std::size_t j = 0; j < num_tables; ++j) {
    const Record& r = records[j];
    const std::size_t slot = kOffsetTableSize + kTableRecordSize * j;
    std::copy_n(bytes.begin() + r.position, 8, out.begin() + slot);  // tag and checksum
    // The current end of the output is where this table will start, so the offset, and
    // head_position below, must be taken before the bytes are appended.
    put_u32(out, slot + 8, static_cast<std::uint32_t>(out.size()));
    put_u32(out, slot + 12, static_cast<std::uint32_t>(r.length));
    if (std::memcmp(bytes.data() + r.position, "head", 4) == 0) head_position = out.size();
    out.insert(out.end(), bytes.begin() + r.offset, bytes.begin() + r.offset + r.length);
    // Zero padding brings the next table to a multiple of four and keeps the output length in step
    // with padded_total.
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  }
  // Has to come last, as the sum covers the directory and all the tables.
  if (head_position) set_checksum_adjustment(out, *head_position);
  return out;
}

std::uint32_t sfnt_checksum(std::span<const std::uint8_t> buffer) {
  std::uint32_t sum = 0;
  const std::size_t whole = buffer.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) sum += u32_at(buffer, i);
  if (whole < buffer.size()) {
    // The leftover bytes fill the high end of the last word: a single byte 13 counts as
    // 0x0D000000.
    std::uint8_t last[4] = {0, 0, 0, 0};
    std::copy(buffer.begin() + whole, buffer.end(), last);
    sum += u32_at(last, 0);
  }
  return sum;
}

void set_checksum_adjustment(std::span<std::uint8_t> buffer, std::size_t head_position) {
  if (!within(head_position, 12, buffer.size())) return;
  // The field must be zero while the sum is taken. If the rest sums to S, writing magic - S makes
  // the total the magic number modulo 2^32. This relies on the field being one whole word of the
  // sum, so head_position must be a multiple of four, which the padding in extract_collection_face
  // ensures.
  put_u32(buffer, head_position + 8, 0);
  put_u32(buffer, head_position + 8, kChecksumMagic - sfnt_checksum(buffer));
}

}  // namespace system_fonts::sfnt
