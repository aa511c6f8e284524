// The sfnt reader on arbitrary bytes: describing every face, reading the bytes as a name table
// and rebuilding collection faces must give an answer or nothing, never crash, and what it
// answers must keep the reader's promises.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/utf8.hpp"
#include "src/fonts/sfnt.hpp"

namespace sfnt = system_fonts::sfnt;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool ascii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("sfnt_fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::span<const std::uint8_t> bytes(data, size);

  const auto offsets = sfnt::collection_face_offsets(fd);
  check(offsets.size() <= sfnt::kMaxCollectionFaces);
  for (std::uint32_t offset : offsets) {
    auto face = sfnt::parse_sfnt_face(fd, offset);
    if (!face) continue;
    check(!face->family.empty() && !face->full_name.empty() && !face->style.empty());
    check(base::utf8_valid(face->family) && base::utf8_valid(face->full_name));
    check(ascii(face->postscript_name));
    check((face->weight >= 1 && face->weight <= 1000));
  }

  if (auto records = sfnt::read_name_table(bytes)) {
    check(!records->empty());
    for (const auto& record : *records) check(!record.text.empty() && base::utf8_valid(record.text));
  }

  if (size >= 12 && std::memcmp(data, "ttcf", 4) == 0) {
    for (std::size_t index = 0; index <= offsets.size(); ++index) {
      auto face = sfnt::extract_collection_face(bytes, index);
      if (!face) continue;
      // The rebuilt face is its directory plus at most the file's length of padded tables.
      check(face->size() % 4 == 0);
      check(face->size() <= 12 + 16 * std::size_t{sfnt::kMaxTables} + size);
    }
  }
  return 0;
}
