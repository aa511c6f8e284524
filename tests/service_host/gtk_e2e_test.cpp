// tarnwell-app with its real window under a private Xvfb, started with an OFD document: the
// stand-in page uploads it, the real service opens it, and the page shows its title, page count,
// permissions and the window's capture protection, which X11 cannot give ("unavailable"). What
// the page shows is read back through the control endpoint, in its answer to "status". And a
// copy of the app beside a stand-in service that is busy, or slow to open an upload: the page's
// open stays within its request's time and makes no tab after it, and a busy service costs no
// upload.

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "framework/test_display.hpp"
#include "tests/host/host_process.hpp"

namespace {

using base::Json;
using host_test::AppHome;
using host_test::AppProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ServiceHostGtk, ThePageOpensAnOfdDocumentAndTheWindowCannotBeProtected) {
  auto display = framework::TestDisplay::start();
  ASSERT_TRUE(display) << display.error().message;
  AppHome home;
  home.headless = false;
  const std::vector<std::string> display_env = {"DISPLAY=" + (*display)->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  const fs::path document = fs::path(OFD_FIXTURE_DIR) / "restricted.ofd";
  AppProcess app(home, {document.string()}, display_env);

  // Polls the page's answer until it shows the document with its window policy.
  std::optional<Json> shown;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    base::SpawnOptions o;
    o.argv = {TARNWELL_PATH, "status"};
    o.env = {"PATH=/usr/bin:/bin", "APPDATA=" + home.appdata().string(), "HOME=" + home.appdata().string()};
    for (std::string& e : base::testing::sanitizer_env()) o.env->push_back(std::move(e));
    auto r = base::run_capture(o, std::nullopt, 60s);
    if (r && r->status.code == 0) {
      auto data = base::json_read_strict(r->out);
      if (data && data->contains("ofd") && !(*data)["ofd"].empty()) {
        const Json& entry = (*data)["ofd"][0];
        if (!entry["error"].is_null() || !entry["window"].is_null()) shown = entry;
      }
    }
    if (!shown) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(shown) << app.stderr_text();
  EXPECT_EQ((*shown)["error"], nullptr) << *shown;
  EXPECT_EQ((*shown)["path"], document.string());
  EXPECT_EQ((*shown)["title"], "restricted");
  EXPECT_EQ((*shown)["pages"], 1);
  EXPECT_EQ((*shown)["permissions"]["printScreen"], false);
  EXPECT_EQ((*shown)["permissions"]["copies"], 2);
  EXPECT_EQ((*shown)["window"], (Json{{"captureProtection", "unavailable"}, {"fullscreen", false}, {"protectedRequested", true}}));

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_end().code, 0) << app.stderr_text();
}

// The app copied into a folder of its own, beside the stand-in service (which it starts from
// there), under a private display. The stand-in logs each method it is asked, one a line.
class AppBesideAStandInService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = framework::TestDisplay::start();
    ASSERT_TRUE(started) << started.error().message;
    display = std::move(*started);
    home.headless = false;
    fs::create_directories(bin);
    // A link where the file system allows one (the app is large), else a copy.
    std::error_code linked;
    fs::create_hard_link(TARNWELL_APP_PATH, bin / "tarnwell-app", linked);
    if (linked) fs::copy_file(TARNWELL_APP_PATH, bin / "tarnwell-app");
    fs::create_symlink(SERVICE_STUB_PROGRAM, bin / "tarnwell-ofd-service");
    // Its first bytes are a ZIP archive's, so the page hands it to the service.
    std::ofstream(document, std::ios::binary) << std::string("PK\x03\x04", 4) << std::string(1000, 'z');
  }
  void TearDown() override {
    if (!app) return;
    EXPECT_EQ(::kill(app->pid(), SIGTERM), 0);
    EXPECT_EQ(app->wait_end().code, 0) << app->stderr_text();
  }

  // Starts the app with the stand-in set up by `env`; waits until its page answers.
  void start(std::vector<std::string> env) {
    env.insert(env.end(), {"DISPLAY=" + display->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "STUB_LOG=" + log.string()});
    app = std::make_unique<AppProcess>(home, std::vector<std::string>{}, env, std::nullopt, bin / "tarnwell-app");
    ASSERT_TRUE(status_until([](const Json& s) { return s["activeTab"] == "home"; })) << app->stderr_text();
  }
  // One `tarnwell` command: its exit status and the JSON line it printed.
  std::pair<int, Json> tarnwell(std::vector<std::string> args) {
    base::SpawnOptions o;
    o.argv = {TARNWELL_PATH};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin", "APPDATA=" + home.appdata().string(), "HOME=" + home.appdata().string()};
    for (std::string& e : base::testing::sanitizer_env()) o.env->push_back(std::move(e));
    auto r = base::run_capture(o, std::nullopt, 120s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return {-1, Json()};
    auto json = base::json_read_strict(r->status.code == 0 ? r->out : r->err);
    return {r->status.code, json ? *json : Json()};
  }
  // The page's status once `until` holds (90 s at most).
  std::optional<Json> status_until(const std::function<bool(const Json&)>& until) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::optional<Json> last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto [code, s] = tarnwell({"status"});
      if (code == 0 && s.contains("tabs")) {
        if (until(s)) return s;
        last = s;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "last status: " << (last ? last->dump() : "none");
    return std::nullopt;
  }
  // The methods the stand-in has been asked so far, in order.
  std::vector<std::string> asked() const {
    std::ifstream in(log);
    std::vector<std::string> methods;
    for (std::string line; std::getline(in, line);) methods.push_back(line);
    return methods;
  }
  std::size_t count(const std::string& method) const {
    auto methods = asked();
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
  }

  std::unique_ptr<framework::TestDisplay> display;
  AppHome home;
  const fs::path bin = home.dir.path() / "bin";
  const fs::path log = home.dir.path() / "service.log";
  const fs::path document = home.dir.path() / "report.ofd";
  std::unique_ptr<AppProcess> app;
};

// The service's four long requests stay taken: the open fails in plain words once it has waited
// for them, and the host never wrote the document for it, since the service said busy when a
// place was asked for.
TEST_F(AppBesideAStandInService, ABusyServiceIsFoundOutBeforeTheUploadIsWritten) {
  start({"STUB_UPLOADS_BUSY=1"});
  auto [code, answer] = tarnwell({"open", "--path", document.string()});
  EXPECT_EQ(code, 1) << answer;
  EXPECT_EQ(answer["error"]["code"], "OpenFailed") << answer;
  EXPECT_EQ(answer["error"]["message"],
            "Could not open " + document.string() + ": the document service stayed busy with other documents; try "
            "again in a moment (document service: 文档服务繁忙，请稍后重试)");
  EXPECT_GT(count("upload.reserve"), 1u) << "asked again while it was busy";
  EXPECT_EQ(count("upload.accept"), 0u) << "an upload was written and offered";
  auto s = status_until([](const Json&) { return true; });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["tabs"], Json::array());
  EXPECT_EQ((*s)["busy"], false);
}

// The service opens the upload only after the request that asked for it has expired: the open
// is answered in time, as a failure, and the document that the service opens after all is let
// go with no tab made for it.
TEST_F(AppBesideAStandInService, AnOpenAnsweredInTimeMakesNoTabAfterwards) {
  start({"STUB_ACCEPT_DELAY_MS=25000"});
  auto [code, answer] = tarnwell({"open", "--path", document.string()});
  EXPECT_EQ(code, 1) << answer;
  EXPECT_EQ(answer["error"]["code"], "OpenFailed") << answer;
  EXPECT_EQ(answer["error"]["message"],
            "Could not open " + document.string() + ": the document service had not opened it when the time of the "
            "request ran out; no tab was made for it");
  // The service answers the upload in the end: the page closes the session it opened.
  auto s = status_until([&](const Json&) { return count("session.close") > 0; });
  ASSERT_TRUE(s) << "asked: " << ::testing::PrintToString(asked());
  EXPECT_EQ(count("upload.accept"), 1u);
  // A moment more for a tab that would come only now.
  std::this_thread::sleep_for(2s);
  s = status_until([](const Json&) { return true; });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["tabs"], Json::array());
}

}  // namespace
