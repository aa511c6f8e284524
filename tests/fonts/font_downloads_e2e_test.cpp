// Downloadable fonts over real HTTPS on loopback: a release folder served by openssl s_server
// (and by the scripted responder for redirects and statuses) with a certificate from a test CA
// that the download client is given through its CA setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/https_test_server.hpp"
#include "src/fonts/font_downloads.hpp"

namespace font_downloads {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using base::testing::HttpsTestServer;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// The folder on disk and the URL path are both built from this, so the two stay in step and the
// server finds the files. It also goes into the manifest's release field.
constexpr const char* kVersion = "0.1.0-0123456789ab";
// A real font from the system's DejaVu package. Without it SetUp stops each test before its body
// runs.
constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A failed read is recorded but does not stop the test. The caller gets empty text, which is why
// SetUp checks the font for emptiness afterwards.
std::string file_text(const fs::path& path) {
  auto text = base::read_file(path);
  EXPECT_TRUE(text) << path;
  return text.value_or("");
}

// The digest goes in as raw bytes and comes out as Base64 after the prefix. The manifest's pin and
// the cached file's name use SHA-256 in hexadecimal instead, so the two forms cannot be compared
// as text.
std::string integrity_of(std::string_view content) {
  return "sha256-" + base::base64_encode(base::sha256(base::as_bytes(content)));
}

class FontRelease : public ::testing::Test {
 protected:
  // The server needs the path of the served folder, so that folder must be declared before the
  // server: members are initialised in the order of their declaration.
  explicit FontRelease(HttpsTestServer::Kind kind = HttpsTestServer::Kind::OpensslWww) : server(served.path(), kind) {}

  void SetUp() override {
    ASSERT_TRUE(server.error().empty()) << server.error();
    font = file_text(kDejaVuSans);
    ASSERT_FALSE(font.empty());
    fs::create_directories(folder());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any request can read it.
    std::ofstream(folder() / "DejaVuSans.ttf", std::ios::binary) << font;
  }

  fs::path folder() const { return served / "fonts" / "releases" / kVersion; }
  // The release is addressed by name, so that the name can also be written in capitals.
  std::string base_url() const {
    // The port is known only once the server runs, so URLs are built on demand. The closing slash
    // matters because file names are appended directly.
    return "https://localhost:" + std::to_string(server.port()) + "/fonts/releases/" + kVersion + "/";
  }
  std::string manifest_url() const { return base_url() + "office-fonts-manifest.json"; }

  // The digest is that of the DejaVu font whatever name is given, so several names can stand for
  // the same content. A file with other content needs its integrity replaced afterwards. The byte
  // count is the caller's claim and may be wrong on purpose.
  Json entry(const std::string& name, std::uint64_t bytes) const {
    return {{"url", base_url() + name}, {"bytes", bytes}, {"integrity", integrity_of(font)}, {"family", "DejaVu Sans"}};
  }

  // Publishes a manifest and points the commands at it, pinned to its digest.
  void publish(const Json& fonts) {
    // The same string is written and hashed. Dumping the JSON a second time with other spacing
    // would give a digest that does not match the file.
    const std::string text = Json{{"fonts", fonts}, {"release", kVersion}}.dump(2);
    ASSERT_TRUE(base::atomic_write_file(folder() / "office-fonts-manifest.json", text));
    state.release = {manifest_url(), base::sha256_hex(text)};
  }

  // Both helpers go through the fixture's one state, data folder and downloader, so what an
  // earlier call stored is there for a later one.
  base::Result<Json> catalog() { return load_downloadable_font_catalog(state, local, downloader); }
  base::Result<Bytes> read(const std::string& url) { return read_downloadable_font(state, local, url, downloader); }

  TempDir served, data;
  HttpsTestServer server;
  // Whatever proxy the machine running the tests has is not for loopback.
  ScopedEnv no_proxy{"no_proxy", "*"};
  std::string font;
  FontDownloadLock state;
  // Asks for the path when called, and holds a pointer to the fixture, so it must not be used
  // after the fixture is gone.
  LocalDataDir local = [this]() -> base::Result<fs::path> { return data.path(); };
  // Trusts the test CA and otherwise keeps the default limits. A test can assign another
  // downloader before its first read.
  Downloader downloader = font_downloader({.ca_file = HttpsTestServer::ca_file()});
  fs::path cache() const { return data / "fonts"; }
};

TEST_F(FontRelease, FetchedVerifiedCachedAndServedOfflineAfterwards) {
  publish(Json::array({entry("DejaVuSans.ttf", font.size())}));
  auto manifest = catalog();
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ((*manifest)["fonts"][0]["family"], "DejaVu Sans");
  auto first = read(base_url() + "DejaVuSans.ttf");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(std::string(first->begin(), first->end()), font);
  // The file is named after the digest of its content and not after the URL. Two entries with the
  // same digest therefore share one stored file.
  const fs::path stored = cache() / "assets" / (base::sha256_hex(font) + ".font");
  EXPECT_EQ(file_text(stored), font);

  // The host in capitals is another text: not listed.
  std::string upper = base_url() + "DejaVuSans.ttf";
  // Nine is the length of "localhost". The address would reach the same server, so the refusal
  // shows that the lookup compares the URL as text.
  upper.replace(upper.find("localhost"), 9, "LOCALHOST");
  EXPECT_EQ(read(upper).error().message, "Font is not in the pinned catalog");

  // From here no request can succeed, so the font and the catalogue below must come from what the
  // earlier calls kept.
  server.stop();
  auto offline = read(base_url() + "DejaVuSans.ttf");
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_EQ(*offline, *first);
  auto offline_catalog = catalog();
  ASSERT_TRUE(offline_catalog) << offline_catalog.error().message;
  EXPECT_EQ(*offline_catalog, *manifest);
}

TEST_F(FontRelease, ChangedManifestsAndShortDeclaredSizesStoreNothing) {
  // The manifest itself is valid and matches its pin. Only the declared size is wrong, which
  // becomes the limit for the download.
  publish(Json::array({entry("DejaVuSans.ttf", font.size() - 1)}));
  // The font is one byte longer than its entry says.
  EXPECT_EQ(read(base_url() + "DejaVuSans.ttf").error().message, "Font response exceeds the download limit");
  EXPECT_FALSE(fs::exists(cache() / "assets"));
  // The manifest passed its own check before the font failed, so it stays cached under its pinned
  // digest.
  EXPECT_TRUE(fs::exists(cache() / ("manifest-" + state.release.pinned_sha256 + ".json")));

  // One byte of the published manifest changed: refused, nothing cached.
  fs::remove_all(cache());
  // The file is edited directly because publish() would pin the new digest as well, and the
  // mismatch would be gone.
  std::string text = file_text(folder() / "office-fonts-manifest.json");
  // The search text has a space, so it finds the family and not the file name in the URL. Turning
  // "D" into "d" keeps the length and the JSON valid, leaving the digest as the thing that
  // differs.
  text[text.find("DejaVu Sans")] = 'd';
  ASSERT_TRUE(base::atomic_write_file(folder() / "office-fonts-manifest.json", text));
  EXPECT_EQ(catalog().error().message, "Font manifest integrity mismatch");
  EXPECT_EQ(read(base_url() + "DejaVuSans.ttf").error().message, "Font manifest integrity mismatch");
  // A missing cache folder and an empty one are both accepted.
  EXPECT_FALSE(fs::exists(cache()) && !fs::is_empty(cache()));
}

class FontReleaseResponder : public FontRelease {
 protected:
  // This kind answers by the routes a test sets. Paths without a route still come from the served
  // folder, which is how the manifest and the redirect's target are found.
  FontReleaseResponder() : FontRelease(HttpsTestServer::Kind::Responder) {}
};

TEST_F(FontReleaseResponder, RedirectsOnlyToHttpsAndStatusesAsFailures) {
  const std::string path = std::string("/fonts/releases/") + kVersion + "/";
  // Same port and path as the real font but with plain http, so the scheme is what the refusal is
  // about.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + path + "DejaVuSans.ttf";
  // Routes are keyed by path without the host. The first Location is relative and has to be
  // resolved against the URL that was asked for.
  server.set_routes({
      {path + "moved.ttf", {{"status", 301}, {"headers", {{"Location", "DejaVuSans.ttf"}}}}},
      {path + "insecure.ttf", {{"status", 302}, {"headers", {{"Location", plain}}}}},
      {path + "gone.ttf", {{"status", 404}, {"body", "not here"}}},
      {path + "broken.ttf", {{"status", 503}}},
      {"/echo", {{"echo", true}}},
  });
  // All four entries carry the same digest, so one stored font would answer for each of them.
  publish(Json::array({entry("moved.ttf", font.size()), entry("insecure.ttf", font.size()),
                       entry("gone.ttf", font.size()), entry("broken.ttf", font.size())}));
  auto moved = read(base_url() + "moved.ttf");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->size(), font.size());
  // The same digest: served from the file the redirect stored.
  ASSERT_TRUE(read(base_url() + "insecure.ttf"));
  // Without this the remaining reads would be answered from the stored font and never meet their
  // routes.
  fs::remove_all(cache() / "assets");
  EXPECT_EQ(read(base_url() + "insecure.ttf").error().message,
            "Font download failed: a redirect to a non-https address was refused");
  EXPECT_EQ(read(base_url() + "gone.ttf").error().message, "Font download failed: the server answered with status 404");
  EXPECT_EQ(read(base_url() + "broken.ttf").error().message,
            "Font download failed: the server answered with status 503");
  EXPECT_FALSE(fs::exists(cache() / "assets") && !fs::is_empty(cache() / "assets"));

  // What the download client sends.
  auto echo = download_font_resource(server.url("/echo"), 4096, {.ca_file = HttpsTestServer::ca_file()});
  ASSERT_TRUE(echo) << echo.error().message;
  // The echo route answers with a JSON description of the request it received.
  Json request = Json::parse(std::string(echo->begin(), echo->end()));
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["headers"]["user-agent"], "Office-Fonts/1");
  EXPECT_EQ(request["headers"]["accept"], "*/*");
  // Without the test CA the server is not trusted.
  auto untrusted = download_font_resource(server.url("/echo"), 4096);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("Font download failed: ")) << untrusted.error().message;
}

TEST_F(FontReleaseResponder, FailuresSayWhatHappenedAndRedirectsStayOffThisMachine) {
  const std::string path = std::string("/fonts/releases/") + kVersion + "/";
  // A second server whose request log shows whether the redirect was followed.
  TempDir elsewhere_root;
  HttpsTestServer elsewhere(elsewhere_root.path());
  ASSERT_TRUE(elsewhere.error().empty()) << elsewhere.error();
  server.set_routes({
      // The connection ends after 10 of the 100 bytes the head declares.
      {path + "short.ttf", {{"body", "0123456789"}, {"length", 100}}},
      {path + "long-header.ttf", {{"body", "x"}, {"headers", {{"X-Filler", std::string(200000, 'h')}}}}},
      {path + "elsewhere.ttf", {{"status", 302}, {"headers", {{"Location", elsewhere.url("/DejaVuSans.ttf")}}}}},
  });
  // The declared sizes are those of the real font, far above the 10 bytes and the 1 byte sent, so
  // the size limit is not what fails here.
  publish(Json::array({entry("short.ttf", font.size()), entry("long-header.ttf", font.size()),
                       entry("elsewhere.ttf", font.size())}));
  auto short_body = read(base_url() + "short.ttf");
  ASSERT_FALSE(short_body);
  EXPECT_TRUE(short_body.error().message.starts_with("Font download failed: ")) << short_body.error().message;
  EXPECT_EQ(read(base_url() + "long-header.ttf").error().message,
            "Font download failed: the server's answer was malformed or too large");
  EXPECT_EQ(read(base_url() + "elsewhere.ttf").error().message,
            "Font download failed: a redirect to a non-public address was refused");
  // An error message alone would not show when the refusal came. The empty log shows that no
  // request was sent to the redirect's target.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(fs::exists(cache() / "assets") && !fs::is_empty(cache() / "assets"));
}

TEST_F(FontReleaseResponder, ASilentServerHoldsUpOnlyTheFontItWasAskedFor) {
  const std::string path = std::string("/fonts/releases/") + kVersion + "/";
  // The bytes reversed give a font of the same size with another digest, so it cannot be answered
  // from the first font's stored file.
  const std::string other(font.rbegin(), font.rend());
  std::ofstream(folder() / "Other.ttf", std::ios::binary) << other;
  server.set_routes({{path + "silent.ttf", {{"stall_before_head", true}}}});
  Json other_entry = entry("Other.ttf", other.size());
  other_entry["integrity"] = integrity_of(other);
  publish(Json::array({entry("silent.ttf", font.size()), other_entry}));
  // The server's silence, not a time limit, is what this test is about.
  downloader = font_downloader({.ca_file = HttpsTestServer::ca_file(), .total_timeout = std::chrono::minutes(10)});
  // Loads the manifest beforehand, so the requests below do not have to fetch it while the server
  // is silent.
  ASSERT_TRUE(catalog());

  auto silent = std::async(std::launch::async, [&] { return read(base_url() + "silent.ttf"); });
  const std::string asked = "GET " + path + "silent.ttf";
  bool asking = false;
  // At most 6000 rounds of 10 ms, about a minute. The other requests must not start until the
  // server has this one, or they would not meet a download under way.
  for (int i = 0; i < 6000 && !asking; ++i) {
    const auto requests = server.requests();
    asking = std::find(requests.begin(), requests.end(), asked) != requests.end();
    if (!asking) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asking) << "the download did not start";

  // The cached catalogue and another font answer meanwhile; a second request for the silent font
  // waits for the download under way instead of asking again. Were the answers to wait, the
  // bound here would pass first; stopping the server then ends the download, and the test.
  auto cached = std::async(std::launch::async, [&] { return catalog(); });
  auto another = std::async(std::launch::async, [&] { return read(base_url() + "Other.ttf"); });
  auto again = std::async(std::launch::async, [&] { return read(base_url() + "silent.ttf"); });
  // The outcomes are kept and checked after the server has stopped. A fatal assertion here would
  // leave the function, and the futures from std::async would block in their destructors until the
  // silent download ended.
  const bool catalog_answered = cached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool font_answered = another.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  bool joined = false;
  for (int i = 0; i < 6000 && !joined; ++i) {
    joined = state.downloads.waiting() == 1;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A wait of zero seconds only looks at the state. It shows that the others were not let through
  // by the silent download ending.
  const bool still_silent = silent.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  server.stop();
  EXPECT_TRUE(catalog_answered) << "the catalogue waited for a silent server";
  EXPECT_TRUE(font_answered) << "a font waited for another font's silent server";
  EXPECT_TRUE(joined) << "a second request for the silent font did not join its download";
  EXPECT_TRUE(still_silent);
  auto manifest = cached.get();
  ASSERT_TRUE(manifest) << manifest.error().message;
  auto other_font = another.get();
  ASSERT_TRUE(other_font) << other_font.error().message;
  EXPECT_EQ(std::string(other_font->begin(), other_font->end()), other);

  // Both requests for the silent font end with the one download's failure.
  auto first = silent.get();
  auto second = again.get();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(first.error().message.starts_with("Font download failed: ")) << first.error().message;
  EXPECT_EQ(second.error().message, first.error().message);
  const auto requests = server.requests();
  // One request in the log for two callers is the proof that the second joined the first.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), asked), 1);
}

}  // namespace
}  // namespace font_downloads
