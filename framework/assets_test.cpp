/*
 * Checks how a request becomes an answer: own content is looked up in memory with its fallbacks
 * and policy header, local files go through a scope and byte ranges, and the folder provider is
 * asked directly. The own-content tests share one small set of files and hashes. The local-file
 * tests need real files and a symbolic link in a temporary folder, because the scope's decision
 * depends on where a path really leads. The scope is granted before a file is asked for.
 */
#include "framework/assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/test_support.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;

// One hash of each kind is enough to show which directive it ends up in. The nested index page
// lets "/guide" tell the "/index.html" step from the final entry page, since the two bodies
// differ.
MemoryAssets sample() {
  return MemoryAssets({{"/index.html", "<html>entry</html>"},
                       {"/about.html", "<html>about</html>"},
                       {"/guide/index.html", "<html>guide</html>"},
                       {"/assets/app-1.js", "console.log(1)"},
                       {"/assets/codec.wasm", "\0asm"}},
                      {{CspHash::Kind::Script, "'sha256-AAA='"},
                       {CspHash::Kind::Style, "'sha256-BBB='"}});
}

TEST(OwnContent, LookupWithFallbacks) {
  auto assets = sample();
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // The rows stop at different steps of the lookup. "/guide" misses as itself and as
  // "/guide.html", then hits "/guide/index.html". "/Index.html" misses in all three forms because
  // names are case-sensitive, so the entry page answers. "%2D" becomes "-" before the lookup.
  const Case cases[] = {
      {"/", "<html>entry</html>", "text/html; charset=utf-8"},
      {"", "<html>entry</html>", "text/html; charset=utf-8"},
      {"/about", "<html>about</html>", "text/html; charset=utf-8"},
      {"/guide", "<html>guide</html>", "text/html; charset=utf-8"},
      {"/editor/route/42", "<html>entry</html>", "text/html; charset=utf-8"},
      {"/Index.html", "<html>entry</html>", "text/html; charset=utf-8"},
      {"/assets/app-1.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/codec.wasm", "\0asm", "application/wasm"},
      {"/assets/app%2D1.js", "console.log(1)", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve_own_content(assets, c.path, std::nullopt);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.type);
  }
  MemoryAssets empty({});
  EXPECT_EQ(serve_own_content(empty, "/x", std::nullopt).status, 404);
}

// An asset that exists but cannot be given fails its request; the entry page never stands in.
TEST(OwnContent, AProviderErrorIsNotReplacedByTheEntryPage) {
  // The entry page exists here, so a fallback that went on after the error would show up as a 200
  // with that page's body.
  class Damaged : public AssetProvider {
   public:
    base::Result<std::optional<std::string>> get(std::string_view path) const override {
      if (path == "/broken.js") return base::fail("stored asset /broken.js is damaged");
      if (path == "/index.html") return std::optional<std::string>("<html>entry</html>");
      return std::optional<std::string>();
    }
  } assets;
  auto r = serve_own_content(assets, "/broken.js", std::nullopt);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("entry"), std::string::npos);
  // A name that is merely absent still runs through the whole chain with the same provider.
  EXPECT_EQ(serve_own_content(assets, "/elsewhere", std::nullopt).body, "<html>entry</html>");
}

TEST(OwnContent, PolicyGoesWithPagesOnlyWithTheHashes) {
  auto assets = sample();
  std::string policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";
  auto page = serve_own_content(assets, "/index.html", policy);
  ASSERT_NE(page.header("Content-Security-Policy"), nullptr);
  EXPECT_EQ(*page.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA='; style-src "
            "'self' 'unsafe-inline' 'sha256-BBB='");
  // The same policy is passed in, but the asset found is a script, so the answer carries no policy
  // header.
  auto script = serve_own_content(assets, "/assets/app-1.js", policy);
  EXPECT_EQ(script.header("Content-Security-Policy"), nullptr);
}

TEST(CspWithHashes, AddsMissingDirectivesFromDefaultSrc) {
  // The new directive copies the sources of "default-src", takes the hash at its end and goes
  // last. The input's bare ";" comes out as "; ". With no style hash given, no "style-src"
  // appears.
  EXPECT_EQ(csp_with_hashes("default-src 'self' blob:;img-src data:", {{CspHash::Kind::Script, "'h'"}}),
            "default-src 'self' blob:; img-src data:; script-src 'self' blob: 'h'");
  EXPECT_EQ(csp_with_hashes("script-src 'none'", {}), "script-src 'none'");
  EXPECT_EQ(csp_hash_source("console.log(1)"), "'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='");
}

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "media");
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before a test reads them.
    std::ofstream(dir / "media/clip.mp4") << std::string(10000, 'v');
    std::ofstream(dir / "secret.txt") << "secret";
    fs::create_symlink(dir / "secret.txt", dir / "media/link.mp4");
    ASSERT_TRUE(scope.allow_directory(dir / "media", true));
  }
  std::string url(const fs::path& p) { return "/" + percent_encode(p.string()); }
  base::testing::TempDir dir;
  FsScope scope;
};

TEST_F(LocalFiles, WholeFileInScope) {
  auto r = serve_local_file(scope, url(dir / "media/clip.mp4"), std::nullopt);
  EXPECT_EQ(r.status, 200);
  // A whole file is handed over through `file` and `file_length`, while the ranges below arrive as
  // bytes in `body`.
  EXPECT_TRUE(r.file);
  EXPECT_EQ(r.file_length, 10000u);
  EXPECT_EQ(*r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(*r.header("Accept-Ranges"), "bytes");
  // The raw (unencoded) form of the path works too.
  EXPECT_EQ(serve_local_file(scope, (dir / "media/clip.mp4").string(), std::nullopt).status, 200);
}

TEST_F(LocalFiles, OutsideTheScopeOrThroughALinkIsRefused) {
  EXPECT_EQ(serve_local_file(scope, url(dir / "secret.txt"), std::nullopt).status, 403);
  EXPECT_EQ(serve_local_file(scope, url(dir / "media/../secret.txt"), std::nullopt).status, 403);
  // The link lies in the granted folder, but it leads outside it.
  EXPECT_EQ(serve_local_file(scope, url(dir / "media/link.mp4"), std::nullopt).status, 403);
  EXPECT_EQ(serve_local_file(scope, url(dir / "media/gone.mp4"), std::nullopt).status, 404);
  EXPECT_EQ(serve_local_file(scope, "/%zz", std::nullopt).status, 400);
}

TEST_F(LocalFiles, Ranges) {
  auto path = url(dir / "media/clip.mp4");
  // Both ends of a range are inclusive, so 100-199 is 100 bytes. A suffix range counts from the
  // end: the last 10 of 10000 bytes are 9990-9999. A start beyond the end gives 416 with the size
  // alone.
  auto r = serve_local_file(scope, path, "bytes=100-199");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(*r.header("Content-Range"), "bytes 100-199/10000");
  r = serve_local_file(scope, path, "bytes=-10");
  EXPECT_EQ(*r.header("Content-Range"), "bytes 9990-9999/10000");
  r = serve_local_file(scope, path, "bytes=20000-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(*r.header("Content-Range"), "bytes */10000");
}

TEST(LocalFilesLarge, OpenEndedRangesComeInChunks) {
  base::testing::TempDir dir;
  fs::path big = dir / "big.webm";
  {
    std::ofstream out(big, std::ios::binary);
    // Writing one byte at offset 3 * 4 MiB - 1 makes a file of exactly three chunks without
    // writing the rest. The block closes the stream before the file is served.
    out.seekp(static_cast<std::streamoff>(kOpenRangeChunk * 3 - 1));
    out.put('z');
  }
  FsScope scope;
  ASSERT_TRUE(scope.allow_file(big));
  auto r = serve_local_file(scope, "/" + percent_encode(big.string()), "bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), kOpenRangeChunk);
  EXPECT_EQ(*r.header("Content-Range"),
            "bytes 0-" + std::to_string(kOpenRangeChunk - 1) + "/" + std::to_string(kOpenRangeChunk * 3));
}

TEST(DirectoryAssets, ServesInsideTheFolderOnly) {
  base::testing::TempDir dir;
  fs::create_directories(dir / "site");
  std::ofstream(dir / "site/index.html") << "hi";
  std::ofstream(dir / "outside.txt") << "no";
  DirectoryAssets assets(dir / "site");
  EXPECT_EQ(assets.get("/index.html"), "hi");
  // Absence is a successful result holding nullopt, not an error, so the result and its content
  // are checked separately. The last path lacks the leading "/" and therefore finds nothing.
  for (const char* absent : {"/../outside.txt", "/missing", "index.html"}) {
    auto found = assets.get(absent);
    ASSERT_TRUE(found) << absent;
    EXPECT_FALSE(found->has_value()) << absent;
  }
}

}  // namespace
}  // namespace framework
