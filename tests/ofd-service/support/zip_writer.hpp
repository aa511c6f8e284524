#pragma once
// Test helpers for the document service: a ZIP writer that can also write what no honest writer
// would (forged sizes and checksums, encryption flags, odd methods, any names), small OFD
// packages in memory, and the paths of the fixtures zipped at build time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ofd::testing {

struct ZipEntrySpec {
  std::string name;
  std::string data;
  bool deflate = true;
  // Forgeries: a declared uncompressed size or CRC-32 other than the real one, the "encrypted"
  // flag bit, another compression method number, the UTF-8 name flag.
  std::optional<std::uint64_t> declared_size;
  std::optional<std::uint32_t> crc;
  bool encrypted = false;
  std::optional<std::uint16_t> method;
  bool utf8_name = false;
};

// The bytes of a ZIP archive holding the entries in this order (central directory in the same
// order). With `zip64_end` the directory is found through a ZIP64 end record. `prefix` comes
// first, and the archive's offsets count it.
std::string build_zip(const std::vector<ZipEntrySpec>& entries, bool zip64_end = false, std::string_view prefix = "");

void write_file(const std::filesystem::path& path, std::string_view bytes);

// OFD.xml naming one document whose root part is Doc_0/Document.xml.
std::string ofd_xml(std::string_view doc_body_extra = "");
// A document root part with `pages` Page entries and optional extra content (Permissions, ...).
std::string document_xml(std::size_t pages, std::string_view extra = "");
// A minimal valid package: OFD.xml and Doc_0/Document.xml with `pages` pages.
std::vector<ZipEntrySpec> minimal_ofd(std::size_t pages = 1, std::string_view document_extra = "");

// A package whose one document declares one media resource, "m1" (the part Doc_0/Res/media.bin,
// stored, holding `media`), with optional extra content in its root part (Permissions, ...).
std::vector<ZipEntrySpec> media_ofd(std::string media, std::string_view document_extra = "");

// A fixture zipped at build time from tests/ofd-service/fixtures/<name>.
std::filesystem::path fixture(std::string_view name);

}  // namespace ofd::testing
