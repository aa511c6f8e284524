// tarnwell-app with its real window under a private Xvfb, started with an OFD document: the
// stand-in page uploads it, the real service opens it, and the page shows its title, page count,
// permissions and the window's capture protection, which X11 cannot give ("unavailable"). What
// the page shows is read back through the control endpoint, in its answer to "status".

#include <signal.h>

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

}  // namespace
