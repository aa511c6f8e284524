// ofd-package-gen OUT PAGES [ID_LENGTH]: writes a generated OFD package of PAGES pages (each
// with some text objects, a few shared images), page IDs padded to ID_LENGTH characters.
// ofd-package-gen OUT --media FILE: writes a package whose one document embeds FILE as the media
// resource "m1".
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <random>
#include <string>

#include "tests/ofd-service/support/zip_writer.hpp"

// Writes an OFD package for tests, either around one given media file or with as many generated
// pages as asked for. The generated form collects its entries in memory, first the document and
// its resources, then the pages, and zips them in one go at the end. The page list, the resource
// list and the entry names are built separately and must agree on their numbering. The same
// arguments give the same entries each time.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ofd-package-gen OUT PAGES [ID_LENGTH]\n";
    return 2;
  }
  const std::string out = argv[1];
  if (std::string(argv[2]) == "--media" && argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    std::ostringstream media;
    media << in.rdbuf();
    // A failed open stays recorded in the stream, so one check after the copy is enough.
    if (!in) {
      std::cerr << "ofd-package-gen: cannot read " << argv[3] << "\n";
      return 1;
    }
    ofd::testing::write_file(out, ofd::testing::build_zip(ofd::testing::media_ofd(media.str())));
    return 0;
  }
  // Text that is not a number is read as 0, which gives a document without pages.
  const std::size_t pages = std::strtoul(argv[2], nullptr, 10);
  const std::size_t id_length = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  const std::string ns = "xmlns:ofd=\"http://www.ofdspec.org/2016\"";

  using ofd::testing::ZipEntrySpec;
  std::vector<ZipEntrySpec> entries;
  entries.push_back({.name = "OFD.xml", .data = ofd::testing::ofd_xml()});

  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ofd:Document " + ns +
                    "><ofd:CommonData><ofd:MaxUnitID>" + std::to_string(pages * 40) +
                    "</ofd:MaxUnitID><ofd:PageArea><ofd:PhysicalBox>0 0 210 297</ofd:PhysicalBox>"
                    "</ofd:PageArea><ofd:PublicRes>PublicRes.xml</ofd:PublicRes>"
                    "<ofd:DocumentRes>DocumentRes.xml</ofd:DocumentRes></ofd:CommonData><ofd:Pages>";
  for (std::size_t i = 0; i < pages; ++i) {
    std::string id = std::to_string(i + 1);
    // With a length of 5, page 7 becomes "00007"; an ID that is already long enough is left whole.
    // Long IDs make the page list large without adding pages.
    if (id.size() < id_length) id.insert(0, id_length - id.size(), '0');
    // IDs count from 1 but folders from 0, and the location must match the entry name written for
    // the same page below.
    doc += "<ofd:Page ID=\"" + id + "\" BaseLoc=\"Pages/Page_" + std::to_string(i) + "/Content.xml\"/>";
  }
  doc += "</ofd:Pages></ofd:Document>";
  entries.push_back({.name = "Doc_0/Document.xml", .data = doc});
  entries.push_back({.name = "Doc_0/PublicRes.xml",
                     .data = "<ofd:Res " + ns + " BaseLoc=\"Res\"><ofd:Fonts><ofd:Font ID=\"1\" "
                             "FontName=\"SimSun\"/></ofd:Fonts></ofd:Res>"});
  std::string res = "<ofd:Res " + ns + " BaseLoc=\"Res\"><ofd:MultiMedias>";
  // A fixed seed, and a generator whose sequence the C++ standard defines, make the image bytes
  // the same on every run.
  std::mt19937 random(42);
  for (int k = 0; k < 20; ++k) {
    res += "<ofd:MultiMedia ID=\"img" + std::to_string(k) + "\" Type=\"Image\" Format=\"PNG\">"
           "<ofd:MediaFile>image_" + std::to_string(k) + ".png</ofd:MediaFile></ofd:MultiMedia>";
    std::string image(20000, '\0');
    // Noise rather than a real picture; it would hardly compress, and the entry is stored without
    // deflating. Twenty of these add 400,000 bytes however many pages there are.
    for (char& c : image) c = static_cast<char>(random() & 0xFF);
    entries.push_back({.name = "Doc_0/Res/image_" + std::to_string(k) + ".png", .data = image,
                       .deflate = false});
  }
  res += "</ofd:MultiMedias></ofd:Res>";
  entries.push_back({.name = "Doc_0/DocumentRes.xml", .data = res});

  for (std::size_t i = 0; i < pages; ++i) {
    std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ofd:Page " + ns +
                          "><ofd:Content><ofd:Layer ID=\"1\">";
    for (int t = 0; t < 30; ++t) {
      // Texts take the IDs 2 to 31, after the layer's 1. Lines are 9 apart, so the last starts at
      // 271 and ends at 279, within the page height of 297.
      content += "<ofd:TextObject ID=\"" + std::to_string(t + 2) + "\" Boundary=\"20 " +
                 std::to_string(10 + t * 9) + " 170 8\" Font=\"1\" Size=\"4.2\"><ofd:TextCode "
                 "X=\"0\" Y=\"4\">第 " + std::to_string(i + 1) + " 页 第 " + std::to_string(t + 1) +
                 " 行 文本内容 Text content</ofd:TextCode></ofd:TextObject>";
    }
    // The twenty images are shared in turn: the 21st page shows img0 again. The matrix stretches
    // the image to the 60 by 40 of its boundary.
    content += "<ofd:ImageObject ID=\"40\" ResourceID=\"img" + std::to_string(i % 20) +
               "\" Boundary=\"20 200 60 40\" CTM=\"60 0 0 40 0 0\"/></ofd:Layer></ofd:Content></ofd:Page>";
    entries.push_back({.name = "Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml",
                       .data = std::move(content)});
  }
  ofd::testing::write_file(out, ofd::testing::build_zip(entries));
  return 0;
}
