/*
 * Builds ZIP archives in memory field by field, so a caller can give an entry a false size,
 * checksum, flag or method, and writes bytes to disk. Local headers and bodies go straight into
 * the output while the matching central directory records collect in a second string, which is
 * appended after the last body and followed by the end records. The OFD helpers produce XML
 * strings and entry lists for build_zip to take. No state is kept between calls.
 */
#include "tests/ofd-service/support/zip_writer.hpp"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace ofd::testing {

namespace {

// ZIP numbers are little-endian, so the low byte goes first whatever the host's order: 0x0314
// becomes 14 03. Only the low 16 bits are kept.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first as well, so 0x04034b50 comes out as 50 4B 03 04, the "PK" signature.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string raw_deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits make zlib emit a bare deflate stream, without zlib header or checksum,
  // which is what ZIP method 8 holds.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  // The bound covers the worst case, so a single deflate call with Z_FINISH can complete the
  // stream; the string is cut to the real length afterwards.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string build_zip(const std::vector<ZipEntrySpec>& entries, bool zip64_end, std::string_view prefix) {
  std::string out(prefix), central;
  for (const ZipEntrySpec& e : entries) {
    // Taken before the local header is appended, and counting the prefix: after a 10-byte prefix
    // the first entry is at offset 10.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    // An override changes only the number in the headers; the body still follows `deflate`.
    const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    // ZIP defines the CRC over the uncompressed data, so it is taken from e.data and not from
    // body.
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    // Only the uncompressed size can be forged. The compressed size written below is the real body
    // length, so the next entry can still be found.
    const auto size = static_cast<std::uint32_t>(e.declared_size.value_or(e.data.size()));
    std::uint16_t flags = 0;
    // Sets the flag bit alone; the body stays in the clear.
    if (e.encrypted) flags |= 0x0001;
    if (e.utf8_name) flags |= 0x0800;

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);       // time
    put16(out, 0x21);    // date: 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;

    // The directory record repeats the values of the local header, so a forged field reads the
    // same in both places.
    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by: Unix, 2.0
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  if (zip64_end) {
    auto put64 = [&](std::uint64_t v) {
      put32(out, static_cast<std::uint32_t>(v));
      put32(out, static_cast<std::uint32_t>(v >> 32));
    };
    // The locator below has to point back at the start of this record.
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    // The signature and this field are not counted: 2+2+4+4 bytes plus four 8-byte fields make 44.
    put64(44);  // size of the rest of the record
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(entries.size());
    put64(entries.size());
    put64(central.size());
    put64(central_offset);
    put32(out, 0x07064b50);  // locator
    put32(out, 0);
    put64(record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All-ones values send the reader to the ZIP64 record for the real counts, size and offset.
  put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, zip64_end ? 0xFFFFFFFF : central_offset);
  put16(out, 0);
  return out;
}

// Replaces an existing file. A failed open leaves the stream in a failed state, so the check after
// the write covers that too.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// The extra text lands inside DocBody, after DocRoot, and is inserted without escaping, so it must
// be well-formed XML.
std::string ofd_xml(std::string_view doc_body_extra) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<ofd:OFD xmlns:ofd=\"http://www.ofdspec.org/2016\" Version=\"1.0\" DocType=\"OFD\">"
             "<ofd:DocBody><ofd:DocInfo><ofd:DocID>d0</ofd:DocID><ofd:Title>Test</ofd:Title>"
             "</ofd:DocInfo><ofd:DocRoot>Doc_0/Document.xml</ofd:DocRoot>") +
         std::string(doc_body_extra) + "</ofd:DocBody></ofd:OFD>";
}

std::string document_xml(std::size_t pages, std::string_view extra) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ofd:Document xmlns:ofd=\"http://www.ofdspec.org/2016\"><ofd:CommonData>"
      "<ofd:MaxUnitID>10</ofd:MaxUnitID><ofd:PageArea><ofd:PhysicalBox>0 0 210 297"
      "</ofd:PhysicalBox></ofd:PageArea></ofd:CommonData><ofd:Pages>";
  // Ids and folders count from 0: two pages give p0 and p1, at Pages/Page_0 and Pages/Page_1. Only
  // the references are written here, not the page parts.
  for (std::size_t i = 0; i < pages; ++i) {
    out += "<ofd:Page ID=\"p" + std::to_string(i) + "\" BaseLoc=\"Pages/Page_" + std::to_string(i) +
           "/Content.xml\"/>";
  }
  out += "</ofd:Pages>";
  out += extra;
  out += "</ofd:Document>";
  return out;
}

std::vector<ZipEntrySpec> minimal_ofd(std::size_t pages, std::string_view document_extra) {
  return {ZipEntrySpec{.name = "OFD.xml", .data = ofd_xml()},
          ZipEntrySpec{.name = "Doc_0/Document.xml", .data = document_xml(pages, document_extra)}};
}

std::vector<ZipEntrySpec> media_ofd(std::string media, std::string_view document_extra) {
  auto entries = minimal_ofd(1, "<ofd:DocumentRes>DocumentRes.xml</ofd:DocumentRes>" + std::string(document_extra));
  entries.push_back({.name = "Doc_0/DocumentRes.xml",
                     .data = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<ofd:Res xmlns:ofd=\"http://www.ofdspec.org/2016\" BaseLoc=\"Res\"><ofd:MultiMedias>"
                             "<ofd:MultiMedia ID=\"m1\" Type=\"Video\"><ofd:MediaFile>media.bin</ofd:MediaFile>"
                             "</ofd:MultiMedia></ofd:MultiMedias></ofd:Res>"});
  // The name must match what the resource part resolves to: folder Doc_0, BaseLoc "Res", file
  // media.bin.
  entries.push_back({.name = "Doc_0/Res/media.bin", .data = std::move(media), .deflate = false});
  return entries;
}

std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(OFD_FIXTURE_DIR) / (std::string(name) + ".ofd");
}

}  // namespace ofd::testing
