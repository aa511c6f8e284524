// The two downloadable-font commands through the desktop host's dispatcher, driven as the page
// of a window on the headless backend: a release on loopback HTTPS, and the build's own release
// served from a cache filled beforehand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/https_test_server.hpp"
#include "src/fonts/font_downloads.hpp"
#include "src/host/host_test_app.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::HttpsTestServer;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using host::testing::HostApp;

// The app keeps its font cache under the local application-data folder named by its identifier.
class FontCommands : public ::testing::Test {
 protected:
  fs::path cache() const { return local / "com.morvane.office" / "fonts"; }

  TempDir local;
  ScopedEnv local_env{"LOCALAPPDATA", local.path().string()};
  ScopedEnv no_proxy{"no_proxy", "*"};
};

TEST_F(FontCommands, BothCommandsAnswerTheCallingWindow) {
  TempDir served;
  HttpsTestServer server(served.path());
  ASSERT_TRUE(server.error().empty()) << server.error();
  const std::string folder = "/fonts/releases/0.1.0-00000000beef/";
  const std::string font("\0\1\2font bytes\xff", 15);
  fs::create_directories(served.path() / folder.substr(1));
  std::ofstream(served.path() / folder.substr(1) / "a.ttf", std::ios::binary) << font;
  const std::string base = server.url(folder);
  const Json manifest = {{"fonts",
                          {{{"url", base + "a.ttf"},
                            {"bytes", font.size()},
                            {"integrity", "sha256-" + base::base64_encode(base::sha256(base::as_bytes(font)))},
                            {"family", "A"}}}},
                         {"z", 1},
                         {"a", 2}};
  const std::string text = manifest.dump();
  ASSERT_TRUE(base::atomic_write_file(served.path() / folder.substr(1) / "office-fonts-manifest.json", text));

  HostApp app;
  app.startup.states.font_download_lock->release = {base + "office-fonts-manifest.json", base::sha256_hex(text)};
  app.startup.states.font_download_lock->download.ca_file = HttpsTestServer::ca_file();
  app.start();

  Json catalog = app.invoke("main", "load_downloadable_font_catalog");
  ASSERT_EQ(catalog["ok"], true) << catalog;
  EXPECT_EQ(catalog["value"], manifest);
  Json read = app.invoke("main", "read_downloadable_font", {{"url", base + "a.ttf"}});
  ASSERT_EQ(read["ok"], true) << read;
  auto bytes = base::base64_decode_strict(read["bytes"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), font);
  EXPECT_TRUE(fs::exists(cache() / ("manifest-" + base::sha256_hex(text) + ".json")));
  EXPECT_TRUE(fs::exists(cache() / "assets" / (base::sha256_hex(font) + ".font")));

  const std::string p = "invalid args `url` for command `read_downloadable_font`: ";
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), p + "command read_downloadable_font missing required key url"},
      {{{"url", 5}}, p + "invalid type: integer `5`, expected a string"},
      {{{"url", base + "A.ttf"}}, "Font is not in the pinned catalog"},
      {{{"url", base + "a.ttf#"}}, "Font is not in the pinned catalog"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(HostApp::error_of(app.invoke("main", "read_downloadable_font", args)), error) << args;
  }
  // Only the application's own content may call them.
  for (const char* command : {"load_downloadable_font_catalog", "read_downloadable_font"}) {
    EXPECT_EQ(HostApp::error_of(app.invoke("main", command, {{"url", base + "a.ttf"}},
                                           {{"origin", "https://elsewhere.example"}})),
              std::string("Command ") + command + " not allowed by ACL");
  }
  // Served from the cache once the release is gone.
  server.stop();
  Json again = app.invoke("main", "read_downloadable_font", {{"url", base + "a.ttf"}});
  EXPECT_EQ(again["bytes"], read["bytes"]) << again;
}

TEST_F(FontCommands, TheBuildsReleaseIsServedFromTheCacheOffline) {
  const font_downloads::FontRelease release = font_downloads::build_font_release();
  auto text = base::read_file(fs::path(TARNWELL_FONT_RELEASE_DIR) / "office-fonts-manifest.json");
  ASSERT_TRUE(text);
  if (base::sha256_hex(*text) != release.pinned_sha256) GTEST_SKIP() << "this build pins another release";
  fs::create_directories(cache());
  ASSERT_TRUE(base::atomic_write_file(cache() / ("manifest-" + release.pinned_sha256 + ".json"), *text));

  HostApp app;
  app.start();
  Json catalog = app.invoke("main", "load_downloadable_font_catalog");
  ASSERT_EQ(catalog["ok"], true) << catalog;
  EXPECT_EQ(catalog["value"], Json::parse(*text));
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "read_downloadable_font", {{"url", "https://service.tarnwell.example/"}})),
            "Font is not in the pinned catalog");
}

}  // namespace
