/*
 * Checks the embedded web assets in two ways: the real table is compared with the files under
 * TARNWELL_TEST_WEB_DIST, and a small table built by hand supplies streams that must fail to
 * decode. The tests reach the content through AssetProvider, where get answers for an exact path
 * and serve also maps routes to the entry page and attaches a policy. HandBuilt lays its entries
 * out with phf_build, so its look-ups run through real hashing. The last test exercises the Brotli
 * helpers on their own.
 */
#include "src/config/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/atomic_file.hpp"
#include "src/config/brotli_stream.hpp"
#include "src/config/web_assets.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, EveryFileOfTheWebFolderRoundTrips) {
  AssetProvider provider(embedded_web_assets());
  provider.prepare();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(TARNWELL_TEST_WEB_DIST)) {
    if (!entry.is_regular_file()) continue;
    // Table paths start with "/" and use forward slashes; generic_string gives that form on every
    // platform, so a nested file compares equal to its key.
    std::string path = "/" + fs::relative(entry.path(), TARNWELL_TEST_WEB_DIST).generic_string();
    on_disk.insert(path);
    auto expected = base::read_file(entry.path());
    ASSERT_TRUE(expected);
    auto got = provider.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(std::string(got->begin(), got->end()), *expected) << path;
  }
  std::set<std::string> iterated;
  for (const AssetEntry& e : provider.iterate()) {
    EXPECT_TRUE(iterated.insert(std::string(e.path)).second) << "each path once";
    EXPECT_FALSE(e.content.empty());
  }
  // The loop over the folder only proves that each file is embedded. Comparing the sets also
  // catches an embedded entry that has no file on disk.
  EXPECT_EQ(iterated, on_disk);
  EXPECT_TRUE(on_disk.contains("/index.html"));
}

TEST(EmbeddedAssets, PagesGetTheirOwnHashesThenTheGlobalOnes) {
  AssetProvider provider(embedded_web_assets());
  std::size_t scripts = 0;
  for (const AssetEntry& e : provider.iterate()) scripts += e.path.ends_with(".js");
  const AssetSource& src = provider.source();
  EXPECT_EQ(src.global_hashes.size(), scripts);
  for (const CspHash& h : src.global_hashes) {
    EXPECT_EQ(h.kind, CspHashKind::Script);
    // A SHA-256 digest is 32 bytes, which is 44 base64 characters ending in one "=". With the 8
    // characters of 'sha256- and the closing quote that makes 8 + 44 + 1 = 53.
    EXPECT_EQ(h.source.size(), 53u);
    EXPECT_TRUE(h.source.starts_with("'sha256-") && h.source.ends_with("='"));
  }
  auto index = provider.hashes_for_page("/index.html");
  const PageHashes* own = src.page_hashes.find("/index.html");
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(index.size(), own->hashes.size() + src.global_hashes.size());
  // Order matters here: the page's own hashes come first, in their stored order, and the global
  // ones follow.
  for (std::size_t i = 0; i < own->hashes.size(); ++i) EXPECT_EQ(index[i].source, own->hashes[i].source);
  EXPECT_EQ(provider.hashes_for_page("/not-a-page").size(), src.global_hashes.size());
}

TEST(EmbeddedAssets, RootAndRoutesServeTheEntryPageWithItsPolicy) {
  AssetProvider provider(embedded_web_assets());
  auto direct = provider.get("/index.html");
  ASSERT_TRUE(direct);
  // Apart from the exact path, these are the empty request, the root, a route without a file and a
  // path in the wrong case; each must end at the entry page.
  for (const char* request : {"", "/", "/index.html", "/documents/42", "/Index.html"}) {
    auto served = provider.serve(request, "script-src 'self'");
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->path, "/index.html") << request;
    EXPECT_EQ(served->body, *direct);
    ASSERT_TRUE(served->content_security_policy);
    EXPECT_TRUE(served->content_security_policy->starts_with("script-src 'self' 'sha256-"));
  }
  auto script = provider.serve("/app.js", "script-src 'self'");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->path, "/app.js");
  EXPECT_FALSE(script->content_security_policy) << "only pages carry the policy";
}

// A table built at run time: one good page, one damaged stream, one truncated stream.
struct HandBuilt {
  std::vector<std::string> paths{"/index.html", "/broken.js", "/cut.css"};
  std::vector<base::Bytes> streams;
  std::vector<AssetEntry> entries;
  std::vector<PhfDisplacement> displacements;
  AssetSource source;

  // The source refers to vectors held by this object, so the object must outlive any provider made
  // from it.
  HandBuilt() {
    base::Bytes page = *brotli_compress(base::as_bytes(std::string_view("<!doctype html><p>entry</p>")));
    base::Bytes broken = *brotli_compress(base::as_bytes(std::string(4000, 'x') + "tail"));
    // The damage keeps the stream's length: one byte in the middle has all its bits flipped and
    // the last byte is altered too.
    broken[broken.size() / 2] ^= 0xff;
    broken.back() ^= 0x5a;
    base::Bytes cut = *brotli_compress(base::as_bytes(std::string_view("body { color: red }")));
    cut.resize(cut.size() - 2);
    streams = {page, broken, cut};
    std::vector<std::string_view> keys(paths.begin(), paths.end());
    auto build = phf_build({keys});
    entries.resize(paths.size());
    // Look-ups index entries by slot, so each entry goes to the slot that the layout gave its key,
    // not to its input position.
    for (std::size_t i = 0; i < paths.size(); ++i) entries[build->layouts[0].slot_of[i]] = {paths[i], streams[i]};
    displacements = build->layouts[0].displacements;
    source = AssetSource{{build->key, displacements, entries}, {}, {}};
  }
};

TEST(EmbeddedAssets, DamagedStreamsAnswerAnErrorInsteadOfTheEntryPage) {
  HandBuilt table;
  AssetProvider provider(table.source);
  for (const char* path : {"/broken.js", "/cut.css"}) {
    ::testing::internal::CaptureStderr();
    auto got = provider.get(path);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), AssetError::Damaged);
    EXPECT_TRUE(err.starts_with(std::string("assets: stored asset ") + path + " is damaged (")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    ::testing::internal::CaptureStderr();
    auto served = provider.serve(path, "");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), AssetError::Damaged);
  }
  // The two calls differ on an unknown path: get reports NotFound, while serve falls back to the
  // entry page. A damaged asset gets no such fallback.
  EXPECT_EQ(provider.get("/absent.js").error(), AssetError::NotFound);
  EXPECT_EQ(provider.serve("/absent.js", "")->path, "/index.html");
}

TEST(EmbeddedAssets, BrotliStreamEdges) {
  std::string text(100000, 'q');
  base::Bytes stream = *brotli_compress(base::as_bytes(text));
  auto back = brotli_decompress(stream);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), text.size());
  base::Bytes extra = stream;
  // One byte after the end of a complete stream is enough for the whole input to be refused.
  extra.push_back(0);
  EXPECT_FALSE(brotli_decompress(extra));
  EXPECT_FALSE(brotli_decompress({}));
  EXPECT_TRUE(brotli_decompress(*brotli_compress({})));
}

}  // namespace
}  // namespace config
