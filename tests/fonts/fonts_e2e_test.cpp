// The installed-font catalogue on real fonts and on hostile ones: Debian's DejaVu and Noto CJK
// fonts cross-checked with fontconfig's fc-scan, fontTools-made fonts with byte patches, and the
// probe program run as a real process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "src/fonts/system_fonts.hpp"

namespace system_fonts {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu";
constexpr const char* kNotoSansCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// A program that cannot be run, or exits with a failure, fails the test without stopping it. In
// the first case the caller gets an empty result. The limit of 300 seconds keeps a hung program
// from blocking the suite.
base::RunOutput run(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  auto out = base::run_capture(std::move(options), std::nullopt, 300s);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << options.argv.front() << ": " << out->err;
  return *out;
}

// A line feed at the end of the text does not produce an empty last entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The PostScript names fc-scan finds under a folder or in a file, sorted, each once.
std::vector<std::string> fc_scan_names(const fs::path& where) {
  // The doubled backslash passes a backslash and an "n" to fc-scan, which turns them into a line
  // feed after each face.
  auto names = lines(run({"/usr/bin/fc-scan", "--format", "%{postscriptname}\\n", where}).out);
  std::set<std::string> unique(names.begin(), names.end());
  return {unique.begin(), unique.end()};
}

// Keeps the order of the reply. One test sorts the names before comparing, the other checks the
// order itself.
std::vector<std::string> postscript_names(const base::OrderedJson& reply) {
  std::vector<std::string> out;
  for (const auto& face : reply) out.push_back(face["postscriptName"].get<std::string>());
  return out;
}

// The pointer leads into the reply, so it is valid only while that reply lives and is unchanged.
// It is null when no face has the name.
const base::OrderedJson* face_named(const base::OrderedJson& reply, std::string_view name) {
  for (const auto& face : reply) {
    if (face["postscriptName"] == name) return &face;
  }
  return nullptr;
}

base::Bytes file_bytes(const fs::path& path) {
  auto text = base::read_file(path);
  EXPECT_TRUE(text) << path;
  return text ? base::Bytes(text->begin(), text->end()) : base::Bytes{};
}

// The folder is moved into the function object, which can therefore outlive the caller's path.
// Listing just this folder keeps the machine's other fonts out of the exact counts.
RootsProvider only(fs::path root) {
  return [root = std::move(root)] { return std::vector<fs::path>{root}; };
}

TEST(SystemFontsRealFonts, ListingMatchesFcScanAndRebuiltFacesReadBack) {
  TempDir dir;
  const fs::path fonts = dir / "fonts";
  fs::create_directories(fonts / "truetype");
  fs::create_directories(fonts / "opentype/noto");
  for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf",
                           "DejaVuSansMono-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf"}) {
    fs::copy_file(fs::path(kDejaVu) / name, fonts / "truetype" / name);
  }
  fs::copy_file(kNotoSansCjk, fonts / "opentype/noto/NotoSansCJK-Regular.ttc");

  FontCatalogue catalogue;
  auto listed = list_system_fonts(catalogue, only(fonts));
  ASSERT_TRUE(listed) << listed.error().message;
  auto names = postscript_names(*listed);
  // Six DejaVu files with one face each and ten faces in the Noto collection. Checking the count
  // first also catches a duplicate or missing name that is easier to read here than in the
  // comparison below.
  ASSERT_EQ(names.size(), 16u);
  // fc_scan_names returns its names sorted, while the listing has its own order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, fc_scan_names(fonts));

  const auto* bold = face_named(*listed, "DejaVuSans-Bold");
  ASSERT_NE(bold, nullptr);
  EXPECT_EQ((*bold)["family"], "DejaVu Sans");
  EXPECT_EQ((*bold)["style"], "Bold");
  EXPECT_EQ((*bold)["weight"], 700);
  EXPECT_EQ((*bold)["italic"], false);
  EXPECT_EQ((*bold)["outlines"], "truetype");
  const auto* sc = face_named(*listed, "NotoSansCJKsc-Regular");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ((*sc)["family"], "Noto Sans CJK SC");
  EXPECT_EQ((*sc)["outlines"], "cff");
  EXPECT_EQ((*sc)["weight"], 400);
  // Its Chinese-language family record repeats the English name, so it is no alias.
  EXPECT_EQ((*sc)["familyAliases"], base::OrderedJson::array());

  // The probe program gives the same reply as a process of its own.
  const auto probe_list = run({TARNWELL_FONT_PROBE, "list", fonts.string()});
  // The comparison covers the ids too. The reads below depend on that, because they take an id
  // from this process's listing and hand it to a new probe process.
  EXPECT_EQ(probe_list.out, base::json_compact(*listed) + "\n");

  // Collection faces rebuilt as standalone fonts: fontconfig reads them back by their names.
  const auto original_size = fs::file_size(kNotoSansCjk);
  // One proportional and one monospaced face of the same collection.
  for (const char* wanted : {"NotoSansCJKjp-Regular", "NotoSansMonoCJKhk-Regular"}) {
    const auto* face = face_named(*listed, wanted);
    ASSERT_NE(face, nullptr) << wanted;
    const fs::path out = dir / (std::string(wanted) + ".otf");
    run({TARNWELL_FONT_PROBE, "read", std::to_string((*face)["id"].get<std::uint32_t>()),
         out.string(), fonts.string()});
    const base::Bytes rebuilt = file_bytes(out);
    // A rebuilt face must not carry the whole collection along.
    EXPECT_LT(rebuilt.size(), original_size);
    // An sfnt file sums to this constant when the adjustment in its head table fits the file. The
    // rebuilt font has a new layout, so an adjustment copied from the collection would not do.
    EXPECT_EQ(sfnt::sfnt_checksum(rebuilt), sfnt::kChecksumMagic) << wanted;
    EXPECT_EQ(fc_scan_names(out), std::vector<std::string>{wanted});
    // The format has no separator, so a file with several faces would print their indexes run
    // together. A plain "0" means a single face at index zero.
    EXPECT_EQ(run({"/usr/bin/fc-scan", "--format", "%{index}", out.string()}).out, "0");
  }

  // A single-face file comes back byte for byte.
  auto whole = read_system_font(catalogue, (*bold)["id"].get<std::uint32_t>());
  ASSERT_TRUE(whole) << whole.error().message;
  // The original bytes are expected here, not a rebuilt font with equal content.
  EXPECT_EQ(*whole, file_bytes(fonts / "truetype/DejaVuSans-Bold.ttf"));
}

TEST(SystemFontsHostileFonts, BoundedAnswers) {
  TempDir dir;
  const fs::path fonts = dir / "hostile";
  // The script writes its fonts into the folder that is then listed.
  run({"/usr/bin/python3", TARNWELL_MAKE_FONTS, fonts.string()});

  FontCatalogue catalogue;
  auto listed = list_system_fonts(catalogue, only(fonts));
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> expected;
  for (int i = 0; i < 128; ++i) {
    std::string n = std::to_string(i);
    // Pads the number to three digits: 7 gives "Face007" and 127 gives "Face127".
    expected.push_back("Face" + std::string(3 - n.size(), '0') + n);
  }
  // These follow the 128 collection faces. The comparison is exact, so a face from any other file
  // in the folder would fail it.
  expected.insert(expected.end(), {"NameAtLimit", "TinyCff-Bold", "TinySans-Regular"});
  EXPECT_EQ(postscript_names(*listed), expected);

  const auto* cff = face_named(*listed, "TinyCff-Bold");
  ASSERT_NE(cff, nullptr);
  // Comparing the compact text also fixes the order of the keys and the type of each value. The id
  // 129 is the face's place in the list, counted from zero: 128 collection faces, then NameAtLimit
  // at 128.
  EXPECT_EQ(base::json_compact(*cff),
            R"({"id":129,"family":"Tiny Cff","familyAliases":[],"fullName":"Tiny Cff Bold Italic",)"
            R"("postscriptName":"TinyCff-Bold","style":"Bold Italic","weight":700,"italic":true,)"
            R"("outlines":"cff"})");
  EXPECT_EQ((*face_named(*listed, "TinySans-Regular"))["outlines"], "truetype");

  // The 128th face of the 200-face collection is served as a font of its own; the 129th is not.
  auto last = read_system_font(catalogue, 127);
  ASSERT_TRUE(last) << last.error().message;
  // Checks the rebuilt file's sum, and fontconfig then reads the name back from a copy on disk.
  EXPECT_EQ(sfnt::sfnt_checksum(*last), sfnt::kChecksumMagic);
  const fs::path out = dir / "face127.ttf";
  ASSERT_TRUE(base::atomic_write_file(
      out, std::string_view(reinterpret_cast<const char*>(last->data()), last->size())));
  EXPECT_EQ(fc_scan_names(out), std::vector<std::string>{"Face127"});
  // Indexes start at zero, so 128 is the 129th face. The extraction is called directly here
  // because in the catalogue the id 128 belongs to another font.
  EXPECT_FALSE(sfnt::extract_collection_face(file_bytes(fonts / "many-faces.ttc"), 128));

  auto at_limit = read_system_font(catalogue, 128);
  ASSERT_TRUE(at_limit);
  // A font whose name is just at the limit is still listed, and comes back unchanged from its
  // single-face file.
  EXPECT_EQ(*at_limit, file_bytes(fonts / "name-at-limit.ttf"));
}

}  // namespace
}  // namespace system_fonts
