// The two downloadable-font commands through the desktop host's dispatcher, driven as the page
// of a window on the headless backend: a release on loopback HTTPS, and the build's own release
// served from a cache filled beforehand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/https_test_server.hpp"
#include "framework/headless.hpp"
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

// Three hundred requests for one font whose server holds its answer share one download, and
// none of them holds a thread of the app while it waits (the app has 256 for its command tasks):
// a command that needs no network answers meanwhile. When the download ends, every one of them
// gets the font.
TEST_F(FontCommands, RequestsWaitingForADownloadHoldNoThread) {
  TempDir served;
  HttpsTestServer server(served.path());
  ASSERT_TRUE(server.error().empty()) << server.error();
  const std::string folder = "/fonts/releases/0.1.0-00000000beef/";
  const std::string font = "the bytes of a font held by its server";
  fs::create_directories(served.path() / folder.substr(1));
  const std::string base = server.url(folder);
  const std::string text =
      Json{{"fonts",
            {{{"url", base + "held.ttf"},
              {"bytes", font.size()},
              {"integrity", "sha256-" + base::base64_encode(base::sha256(base::as_bytes(font)))}}}}}
          .dump();
  ASSERT_TRUE(base::atomic_write_file(served.path() / folder.substr(1) / "office-fonts-manifest.json", text));
  server.set_routes({{folder + "held.ttf", {{"hold_until", "released"}, {"body", font}}}});

  HostApp app;
  const auto state = app.startup.states.font_download_lock;
  state->release = {base + "office-fonts-manifest.json", base::sha256_hex(text)};
  state->download.ca_file = HttpsTestServer::ca_file();
  // The server's hold, not a time limit, is what ends the download here.
  state->download.total_timeout = std::chrono::minutes(10);
  app.start();
  ASSERT_EQ(app.invoke("main", "load_downloadable_font_catalog")["ok"], true);

  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(framework::headless::send(*app.handle, Json{{"op", "invoke"},
                                                            {"id", "font-" + std::to_string(i)},
                                                            {"window", "main"},
                                                            {"command", "read_downloadable_font"},
                                                            {"args", {{"url", base + "held.ttf"}}}}));
  }
  const std::string asked = "GET " + folder + "held.ttf";
  bool joined = false;
  for (int i = 0; i < 6000 && !joined; ++i) {
    const auto requests = server.requests();
    joined = std::find(requests.begin(), requests.end(), asked) != requests.end() &&
             state->downloads.waiting() == kRequests - 1;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(joined) << state->downloads.waiting() << " requests joined the download";

  // A command of its own answers while they all wait (were it to queue behind them, the bound
  // here would pass first).
  auto recent = app.recorder.request(
      *app.handle, Json{{"op", "invoke"}, {"window", "main"}, {"command", "recent_files_state"}, {"args", Json::object()}},
      std::chrono::seconds(60));
  bool font_answered = false;
  for (const Json& record : app.recorder.all()) {
    font_answered |= record.value("type", "") == "reply" && record.contains("id") && record["id"].is_string() &&
                     record["id"].get<std::string>().starts_with("font-");
  }
  std::ofstream(served.path() / "released") << "go";
  ASSERT_TRUE(recent) << "recent_files_state waited for the font requests";
  EXPECT_EQ((*recent)["ok"], true) << *recent;
  EXPECT_FALSE(font_answered) << "a font request was answered before its download ended";

  // The download's end answers every request with the font.
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "font-" + std::to_string(i);
    auto reply = app.recorder.wait_for([&](const Json& r) { return r.value("type", "") == "reply" && r.value("id", Json()) == id; },
                                       std::chrono::seconds(120));
    ASSERT_TRUE(reply) << id << " was not answered";
    ASSERT_EQ((*reply)["ok"], true) << *reply;
    auto bytes = base::base64_decode_strict((*reply)["bytes"].get<std::string>());
    ASSERT_TRUE(bytes) << id;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), font) << id;
  }
  const auto requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), asked), 1);
  EXPECT_EQ(state->downloads.waiting(), 0u);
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
