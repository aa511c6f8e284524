/*
 * Checks the embedding step on small inputs, from finding scripts and collecting a folder to the
 * generated C++ text. Files are written to a temporary folder, collected, and passed on to the
 * generator, whose source is searched for expected pieces but not compiled. The icon cases read
 * real files from the brand folder.
 */
#include "tools/embed/embedder.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/test_support.hpp"
#include "src/config/content_security_policy.hpp"

namespace embed {
namespace {

TEST(Embedder, FindsInlineScriptsOnly) {
  // Tag names match in any case but must end at white space or ">", so <scripts> is passed over.
  // data-src is not src, since white space must come before the name; a line break counts as that.
  std::string html =
      "<html><head><SCRIPT>one()</SCRIPT><script src=\"a.js\"></script>"
      "<script type=\"module\" src='b.js' defer></script><script type=\"module\">\ntwo();\n</script>"
      "<scripts>not a script</scripts><script data-src=\"x\">three</script><noscript>x</noscript>"
      "<script\nsrc=c.js></script><script></script></head></html>";
  // An empty element still gives an entry, so the count follows the elements.
  EXPECT_EQ(inline_scripts(html), (std::vector<std::string>{"one()", "\ntwo();\n", "three", ""}));
  EXPECT_TRUE(inline_scripts("<script>unterminated").empty());
}

TEST(Embedder, ADamagedStoredStreamFailsTheBuild) {
  std::string text = "console.log('tarnwell');\n";
  auto stored = config::brotli_compress(base::as_bytes(text));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(verify_stored("/a.js", *stored, text));
  EXPECT_FALSE(verify_stored("/a.js", *stored, text + "x"));
  // Without its last byte the stream is incomplete. The prefix checked below fits both of
  // verify_stored's messages.
  base::Bytes cut(stored->begin(), stored->end() - 1);
  auto st = verify_stored("/a.js", cut, text);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("stored stream of /a.js does not decompress")) << st.error().message;
}

TEST(Embedder, CollectsAFolderWithItsEntryPage) {
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir / "assets/sub");
  ASSERT_TRUE(base::atomic_write_file(dir / "assets/sub/LICENSE", "text"));
  ASSERT_TRUE(base::atomic_write_file(dir / "assets/app-1a2b3c4d.js", "x()"));
  auto missing = collect_dist(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("has no entry page index.html"), std::string::npos);
  ASSERT_TRUE(base::atomic_write_file(dir / "index.html", "<script>y()</script>"));
  auto files = collect_dist(dir.path());
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 3u);
  // The order is by whole path, so "/assets/app-..." comes before "/assets/sub/..." and
  // "/index.html" is last.
  EXPECT_EQ((*files)[0].path, "/assets/app-1a2b3c4d.js");
  EXPECT_EQ((*files)[1].path, "/assets/sub/LICENSE");
  EXPECT_EQ((*files)[2].path, "/index.html");
  EXPECT_FALSE(collect_dist(dir / "absent"));

  // The blob path is only written into the source text, so blob.bin need not exist.
  auto out = generate_assets(*files, {}, dir / "blob.bin", "probe_assets");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->source.find("AssetSource probe_assets()"), std::string::npos);
  EXPECT_NE(out->source.find(".incbin"), std::string::npos);
  // "y()" is the page's inline script and "x()" the content of the .js file; both hashes must
  // appear.
  EXPECT_NE(out->source.find(config::csp_sha256_source(base::as_bytes(std::string_view("y()")))), std::string::npos);
  EXPECT_NE(out->source.find(config::csp_sha256_source(base::as_bytes(std::string_view("x()")))), std::string::npos);
}

TEST(Embedder, IconMustBe32By32) {
  auto icon = generate_icon(TARNWELL_TEST_BRAND_DIR "/icons/32x32.png");
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_NE(icon->find("kDefaultIconRgba"), std::string::npos);
  auto wrong = generate_icon(TARNWELL_TEST_BRAND_DIR "/icons/128x128.png");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("is 128 x 128, not 32 x 32"), std::string::npos);
  // A file that is not a PNG already fails when its header is read.
  EXPECT_FALSE(generate_icon(TARNWELL_TEST_BRAND_DIR "/profile.json"));
}

TEST(Embedder, StringLiteralsCarryAnyBytes) {
  // Other bytes become three octal digits, so a digit after them cannot join the escape; "?" is
  // escaped too, which rules out trigraphs.
  EXPECT_EQ(cpp_string_literal("a\"b\\c\n\xff?"), "\"a\\\"b\\\\c\\012\\377\\077\"");
}

}  // namespace
}  // namespace embed
