// tarnwell-app with its real window under a private Xvfb: the frameless 1440x940 "main"
// window shows the embedded page, which takes the documents of the command line and of a
// second start. What the page holds is read back through the control endpoint: the page
// answers a forwarded "status" with the documents of its tab strip.

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "framework/test_display.hpp"
#include "tests/host/host_process.hpp"

namespace host_test {
namespace {

namespace fs = std::filesystem;

const fs::path kTarnwell = TARNWELL_PATH;

class GtkApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = framework::TestDisplay::start();
    ASSERT_TRUE(started) << started.error().message;
    display_ = std::move(*started);
    home.headless = false;
    display_env = {"DISPLAY=" + display_->name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  }

  base::RunOutput run(std::vector<std::string> argv, const std::vector<std::string>& env) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = env;
    for (std::string& e : base::testing::sanitizer_env()) o.env->push_back(std::move(e));
    auto r = base::run_capture(o, std::nullopt, 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : base::RunOutput{};
  }

  // The documents of the page's tab strip, from its answer to a forwarded status (which waits
  // for the page to declare itself); none when the status did not come from the page.
  std::optional<Json> page_documents() {
    base::RunOutput r = run({kTarnwell.string(), "status"}, {"PATH=/usr/bin:/bin", "APPDATA=" + home.appdata().string(),
                                                             "HOME=" + home.appdata().string()});
    if (r.status.code != 0) return std::nullopt;
    auto data = base::json_read_strict(r.out);
    if (!data || !data->contains("documents")) return std::nullopt;
    return (*data)["documents"];
  }

  // Polls until the page lists `expected` (the page loads on its own time).
  bool page_lists(const Json& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto docs = page_documents(); docs && *docs == expected) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  AppHome home;
  std::vector<std::string> display_env;

 private:
  std::unique_ptr<framework::TestDisplay> display_;
};

TEST_F(GtkApp, FramelessMainWindowShowsThePageWithTheDocuments) {
  const fs::path docs = fs::canonical(home.dir.path());
  std::ofstream(docs / "first.txt") << "1";
  AppProcess app(home, {(docs / "first.txt").string()}, display_env);
  ASSERT_TRUE(page_lists(Json{(docs / "first.txt").string()})) << app.finish().describe() << app.stderr_text();

  // The window: "main", titled with the product name, 1440 x 940, without decorations.
  base::RunOutput tree = run({"/usr/bin/xwininfo", "-root", "-tree"}, display_env);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tree.out, m, std::regex("(0x[0-9a-f]+) \"Tarnwell\": \\([^)]*\\)  ([0-9]+x[0-9]+)\\+")))
      << tree.out;
  EXPECT_EQ(m[2].str(), "1440x940");
  base::RunOutput hints = run({"/usr/bin/xprop", "-id", m[1].str(), "_MOTIF_WM_HINTS"}, display_env);
  EXPECT_EQ(hints.out, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0\n") << "decorations off";

  // A second start with a relative path: handed over, made absolute, and opened by the page.
  fs::create_directories(docs / "later");
  std::ofstream(docs / "later" / "second.txt") << "2";
  base::SpawnOptions second;
  second.argv = {kApp.string(), "second.txt"};
  second.env = home.env(display_env);
  second.cwd = docs / "later";
  auto handed = base::run_capture(second, std::nullopt, 60s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status.code, 0) << handed->err;
  EXPECT_TRUE(page_lists(Json{(docs / "first.txt").string(), (docs / "later" / "second.txt").string()}));

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_end().code, 0) << app.stderr_text();
  EXPECT_FALSE(fs::exists(home.handshake()));
}

}  // namespace
}  // namespace host_test
