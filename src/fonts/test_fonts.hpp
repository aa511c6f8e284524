#pragma once
// Builders of small sfnt files for the font tests: name tables from a list of records, OS/2 and
// head tables with the fields the reader looks at, single-face fonts and collections.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"

namespace system_fonts::testing {

using base::Bytes;

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

inline void set16(Bytes& b, std::size_t pos, std::uint32_t v) {
  b[pos] = static_cast<std::uint8_t>(v >> 8);
  b[pos + 1] = static_cast<std::uint8_t>(v);
}

inline void set32(Bytes& b, std::size_t pos, std::uint32_t v) {
  set16(b, pos, v >> 16);
  set16(b, pos + 2, v & 0xFFFF);
}

inline std::uint32_t get32(const Bytes& b, std::size_t pos) {
  return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
         (std::uint32_t{b[pos + 2]} << 8) | b[pos + 3];
}

// UTF-8 to UTF-16BE (well-formed input only).
inline Bytes utf16be(std::u32string_view text) {
  Bytes out;
  for (char32_t cp : text) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put16(out, 0xD800 + (cp >> 10));
      put16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put16(out, cp);
    }
  }
  return out;
}

struct NameEntry {
  std::uint16_t platform = 3;
  std::uint16_t encoding = 1;
  std::uint16_t language = 0x0409;
  std::uint16_t name_id = 1;
  Bytes raw;
};

// A Windows record (UTF-16BE), English (United States) unless told otherwise.
inline NameEntry win(std::uint16_t name_id, std::u32string_view text,
                     std::uint16_t language = 0x0409) {
  return NameEntry{3, 1, language, name_id, utf16be(text)};
}

// A Macintosh Roman record.
inline NameEntry mac(std::uint16_t name_id, std::string_view text, std::uint16_t language = 0) {
  return NameEntry{1, 0, language, name_id, Bytes(text.begin(), text.end())};
}

// A format-0 name table; `count` overrides the record count written in the header.
inline Bytes name_table(const std::vector<NameEntry>& entries, int count = -1) {
  Bytes out;
  const std::size_t n = entries.size();
  put16(out, 0);
  put16(out, count < 0 ? static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(count));
  put16(out, static_cast<std::uint32_t>(6 + 12 * n));
  Bytes storage;
  for (const auto& e : entries) {
    put16(out, e.platform);
    put16(out, e.encoding);
    put16(out, e.language);
    put16(out, e.name_id);
    put16(out, static_cast<std::uint32_t>(e.raw.size()));
    put16(out, static_cast<std::uint32_t>(storage.size()));
    storage.insert(storage.end(), e.raw.begin(), e.raw.end());
  }
  out.insert(out.end(), storage.begin(), storage.end());
  return out;
}

// An OS/2 table of `size` bytes with usWeightClass and fsSelection set where they fit.
inline Bytes os2_table(std::uint16_t weight, std::uint16_t fs_selection, std::size_t size = 78) {
  Bytes out(std::max<std::size_t>(size, 64), 0);
  set16(out, 4, weight);
  set16(out, 62, fs_selection);
  out.resize(size);
  return out;
}

// A head table of `size` bytes with macStyle set where it fits.
inline Bytes head_table(std::uint16_t mac_style, std::size_t size = 54) {
  Bytes out(std::max<std::size_t>(size, 54), 0);
  set32(out, 0, 0x00010000);
  set32(out, 12, 0x5F0F3CF5);  // magicNumber
  set16(out, 44, mac_style);
  out.resize(size);
  return out;
}

struct Table {
  std::string tag;
  Bytes data;
};

inline std::uint32_t table_checksum(const Bytes& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      word = (word << 8) | (i + k < data.size() ? data[i + k] : 0);
    }
    sum += word;
  }
  return sum;
}

inline void pad4(Bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

// Writes one face's offset table and records at the end of `out`, with the tables' bytes placed
// after `tables_at` (absolute offsets), and returns the tables' bytes to append there.
inline Bytes face_directory(Bytes& out, const std::vector<Table>& tables, std::size_t tables_at,
                            std::uint32_t version) {
  put32(out, version);
  const auto n = static_cast<std::uint32_t>(tables.size());
  put16(out, n);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  Bytes data;
  for (const auto& t : tables) {
    out.insert(out.end(), t.tag.begin(), t.tag.end());
    put32(out, table_checksum(t.data));
    put32(out, static_cast<std::uint32_t>(tables_at + data.size()));
    put32(out, static_cast<std::uint32_t>(t.data.size()));
    data.insert(data.end(), t.data.begin(), t.data.end());
    pad4(data);
  }
  return data;
}

// A single-face font holding the tables in this order.
inline Bytes sfnt_font(const std::vector<Table>& tables, std::uint32_t version = 0x00010000) {
  Bytes out;
  const Bytes data = face_directory(out, tables, 12 + 16 * tables.size(), version);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A collection of the faces; each face's tables follow its own directory.
inline Bytes collection(const std::vector<std::vector<Table>>& faces) {
  Bytes out = {'t', 't', 'c', 'f'};
  put32(out, 0x00010000);
  put32(out, static_cast<std::uint32_t>(faces.size()));
  const std::size_t offsets_at = out.size();
  out.resize(out.size() + 4 * faces.size(), 0);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    set32(out, offsets_at + 4 * i, static_cast<std::uint32_t>(out.size()));
    const std::size_t tables_at = out.size() + 12 + 16 * faces[i].size();
    const Bytes data = face_directory(out, faces[i], tables_at, 0x00010000);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// The tables of a plain face: names, OS/2, head and an outline table.
inline std::vector<Table> simple_face(std::u32string_view family, std::u32string_view style,
                                      std::u32string_view postscript, std::uint16_t weight = 400,
                                      std::string outline_tag = "glyf") {
  return {
      {"name", name_table({win(1, family), win(2, style), win(6, postscript)})},
      {"OS/2", os2_table(weight, 0)},
      {"head", head_table(0)},
      {std::move(outline_tag), Bytes{0, 0, 0, 0}},
  };
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace system_fonts::testing
