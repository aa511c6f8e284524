// Document windows under a private Xvfb, with real WebKitGTK pages: a tab window's size at a
// scale factor of 2, the audience window that a page opens, and the stand-in page's tab strip
// following a document opened with `tarnwell open`.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "base/test_support.hpp"
#include "framework/app.hpp"
#include "framework/test_display.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/presentation_window.hpp"
#include "tests/host/host_process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// One X server for the whole program: GTK opens its display once per process. Servers that
// start at the same moment may race for a display number: the loser is started again.
const std::string& display_name() {
  static std::unique_ptr<framework::TestDisplay> display = [] {
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto started = framework::TestDisplay::start();
      if (started) return std::move(*started);
      why = started.error().message;
    }
    std::fprintf(stderr, "windows tests: %s\n", why.c_str());
    std::abort();
  }();
  return display->name();
}

const char* kPlain = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>tab</body></html>)";
const char* kAudiencePage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><script src="/audience.js"></script></body></html>)";
const char* kAudienceScript = R"JS(
const report = (name, value) => window.__BRIDGE__.invoke("report", { name, value });
(async () => {
  const audience = "about:blank#vesk-office-presentation-audience";
  const first = window.open(audience, "_blank", "width=480,height=270");
  await report("first", first !== null);
  const second = window.open(audience, "_blank", "width=480,height=270");
  await report("second", second !== null);
  await report("firstClosed", first !== null && first.closed);
  const other = window.open("about:blank#another-fragment");
  await report("other", other !== null);
  await report("done", true);
})();
)JS";

const char* kGroupClosePage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><script src="/close.js"></script></body></html>)";
const char* kGroupCloseScript = R"JS(
const bridge = window.__BRIDGE__;
(async () => {
  await bridge.listen("desktop:native-close-snapshot", (e) =>
    bridge.invoke("native_close_snapshot_reply", { id: e.payload.id, snapshot: { documents: [{ name: "a", dirty: true }] } }));
  const prepared = await bridge.invoke("prepare_native_group_close");
  await bridge.invoke("report", { name: "prepared", value: prepared });
  await bridge.invoke("finish_native_group_close", { ticket: prepared.ticket, confirmed: true });
})();
)JS";

// A framework application whose "main" is made the way the host makes it, on a page of ours.
class RealWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)display_name();
    ::setenv("GDK_SCALE", "2", 1);
    for (const char* sub : {"home", "roaming", "local", "cache"}) fs::create_directories(dir / sub);
    for (auto [k, v] : {std::pair{"HOME", "home"}, {"APPDATA", "roaming"}, {"LOCALAPPDATA", "local"},
                        {"XDG_CACHE_HOME", "cache"}}) {
      env_.push_back(std::make_unique<base::testing::ScopedEnv>(k, (dir / v).string()));
    }
    context.config.product_name = "Windows Test";
    context.config.identifier = "org.example.windows-gtk-test";
    context.config.version = "1.0.0";
    context.config.scheme = "testapp";
    context.config.csp = "default-src 'self'; connect-src 'self' ipc:; script-src 'self'";
    context.assets = std::make_shared<framework::MemoryAssets>(std::map<std::string, std::string, std::less<>>{
        {"/index.html", kPlain}, {"/audience.html", kAudiencePage}, {"/audience.js", kAudienceScript},
        {"/close.html", kGroupClosePage}, {"/close.js", kGroupCloseScript}});
    context.access = [](const framework::AccessRequest& r) -> base::Status {
      if (r.own_content) return {};
      return base::fail(framework::access_refusal_text(r.key));
    };
    builder.backend(framework::BackendKind::Gtk);
    builder.manage(tabs);
    builder.invoke_handler([this](framework::Invoke& call) {
      if (tab_command(call)) return true;
      if (call.command != "report") return false;
      std::lock_guard lock(mutex_);
      reports_[call.args.value("name", "")] = call.args.value("value", Json());
      changed_.notify_all();
      call.responder.json(nullptr);
      return true;
    });
    builder.on_window_event([this](const framework::Window& w, framework::WindowEvent& e) {
      if (e.kind != framework::WindowEvent::Kind::Destroyed) return;
      std::lock_guard lock(mutex_);
      destroyed_.push_back(w.label());
    });
    builder.setup([](framework::AppHandle& app) { return presentation_window::create_main_window(app); });
  }

  // The group-close commands, answered as the host answers them.
  static bool tab_command(framework::Invoke& call) {
    auto window = call.window();
    if (!window) return false;
    framework::Responder responder = call.responder;
    auto later = [responder](base::Result<Json> r) { responder.answer(std::move(r)); };
    if (call.command == "native_close_snapshot_reply") {
      responder.answer(native_tabs::native_close_snapshot_reply(call.app(), call.window_label,
                                                                call.args.value("id", ""), call.args["snapshot"]));
    } else if (call.command == "prepare_native_group_close") {
      native_tabs::prepare_native_group_close(call.app(), *window, later);
    } else if (call.command == "finish_native_group_close") {
      native_tabs::finish_native_group_close(call.app(), *window, call.args.value("ticket", ""), true, later);
    } else {
      return false;
    }
    return true;
  }

  // Runs the application with "main" on `page` until `drive` returns.
  int run(const std::string& page, std::function<void(framework::AppHandle)> drive) {
    framework::WindowConfig main;
    main.label = "main";
    main.create = false;
    main.url = page;
    main.width = 640;
    main.height = 400;
    context.config.windows = {main};
    auto app = builder.build(context);
    EXPECT_TRUE(app) << app.error().message;
    if (!app) return -1;
    std::thread driver;
    int code = app->run_return([&driver, drive](framework::AppHandle& handle, framework::RunEvent& e) {
      if (e.kind != framework::RunEvent::Kind::Ready) return;
      driver = std::thread([handle, drive] {
        drive(handle);
        handle.exit(0);
      });
    });
    if (driver.joinable()) driver.join();
    return code;
  }

  Json report(const std::string& name, std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return reports_.contains(name); });
    auto it = reports_.find(name);
    return it == reports_.end() ? Json("<missing>") : it->second;
  }
  std::vector<std::string> destroyed() {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }

  base::testing::TempDir dir;
  framework::Builder builder;
  framework::Context context;
  std::shared_ptr<native_tabs::NativeTabs> tabs = std::make_shared<native_tabs::NativeTabs>();

 private:
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Json> reports_;
  std::vector<std::string> destroyed_;
};

TEST_F(RealWindows, ATabWindowIsCreatedHiddenWithTheSourcesInnerSize) {
  tabs->open_wait = 1s;
  std::optional<base::Result<Json>> outcome;
  int code = run("index.html", [&](framework::AppHandle app) {
    auto main = app.get_window("main");
    ASSERT_TRUE(main);
    ASSERT_EQ(main->scale_factor().value_or(0), 2.0);
    const framework::PhysicalSize source = main->inner_size().value();
    EXPECT_EQ(source, (framework::PhysicalSize{1280, 800}));
    std::promise<base::Result<Json>> done;
    auto answered = done.get_future();
    native_tabs::open_native_tab(app, *main, Json{{"tabId", "t"}, {"stripItem", {{"label", "T"}}}},
                                 [&done](base::Result<Json> r) { done.set_value(std::move(r)); });
    auto tab = app.get_window("document-1000000001");
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->is_visible().value(), false);
    EXPECT_EQ(tab->scale_factor().value(), 2.0);
    EXPECT_EQ(tab->inner_size().value(), source);
    // Its page never completes the open: it is kept, and shown.
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    outcome = answered.get();
    EXPECT_EQ(tab->is_visible().value(), true);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message,
            "The new document window did not finish opening. Its window has been kept open.");
}

TEST_F(RealWindows, APageOpensTheAudienceWindowAndASecondReplacesIt) {
  std::vector<std::string> labels;
  std::string title;
  int code = run("audience.html", [&](framework::AppHandle app) {
    ASSERT_EQ(report("done"), true);
    labels = app.window_labels();
    if (auto audience = app.get_window("presentation-audience")) title = audience->title().value_or("");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report("first"), true);
  EXPECT_EQ(report("second"), true);
  EXPECT_EQ(report("firstClosed"), true) << "the page holds the window it opened, and sees it go";
  EXPECT_EQ(report("other"), true);
  // The other fragment got the default handling: a plain window, not an audience window.
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "popup-1", "presentation-audience"}));
  EXPECT_EQ(title, "Slide Show");
  auto gone = destroyed();
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.front(), "presentation-audience") << "the first audience window went before the run ended";
}

// A confirmed group close destroys the calling window while its own call is still open.
TEST_F(RealWindows, AConfirmedGroupCloseDestroysTheCallingWindow) {
  bool gone = false;
  int code = run("close.html", [&](framework::AppHandle app) {
    ASSERT_TRUE(report("prepared").is_object());
    for (int i = 0; i < 1200 && !gone; ++i) {
      gone = !app.window_exists("main");
      if (!gone) std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(gone);
  EXPECT_EQ(report("prepared")["dirty"], Json::array({"a"}));
  EXPECT_EQ(destroyed(), std::vector<std::string>{"main"});
}

// ---- The real app ----------------------------------------------------------------------------

class StandInPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("GDK_SCALE");
    display = {"DISPLAY=" + display_name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
    home.headless = false;
  }

  base::RunOutput run(std::vector<std::string> argv, const std::vector<std::string>& env) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = env;
    auto r = base::run_capture(o, std::nullopt, 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : base::RunOutput{};
  }
  std::vector<std::string> cli_env() {
    return {"PATH=/usr/bin:/bin", "APPDATA=" + home.appdata().string(), "HOME=" + home.appdata().string()};
  }
  // The page's answer to a forwarded "status", once the page answers it.
  std::optional<Json> status() {
    base::RunOutput r = run({kTarnwell, "status"}, cli_env());
    if (r.status.code != 0) return std::nullopt;
    auto data = base::json_read_strict(r.out);
    if (!data || !data->contains("tabs")) return std::nullopt;
    return *data;
  }
  std::optional<Json> poll_status(const std::function<bool(const Json&)>& until) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = status(); s && until(*s)) return s;
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // Whether the X window titled `title` is mapped.
  std::optional<bool> viewable(const std::string& title) {
    base::RunOutput tree = run({"/usr/bin/xwininfo", "-root", "-tree"}, display);
    std::smatch m;
    std::string quoted = "\"" + std::regex_replace(title, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\"";
    if (!std::regex_search(tree.out, m, std::regex("(0x[0-9a-f]+) " + quoted))) return std::nullopt;
    base::RunOutput info = run({"/usr/bin/xwininfo", "-id", m[1].str()}, display);
    return info.out.find("Map State: IsViewable") != std::string::npos;
  }

  const std::string kTarnwell = TARNWELL_PATH;
  host_test::AppHome home;
  std::vector<std::string> display;
};

TEST_F(StandInPage, TheTabStripFollowsADocumentOpenedFromTheCommandLine) {
  const fs::path docs = fs::canonical(home.dir.path());
  const fs::path file = docs / "quarterly report.txt";
  std::ofstream(file) << "numbers";
  host_test::AppProcess app(home, {}, display);
  auto before = poll_status([](const Json& s) { return s["tabs"].empty() && s["activeTab"] == "home"; });
  ASSERT_TRUE(before) << app.stderr_text();

  base::RunOutput opened = run({kTarnwell, "open", "--path", file.string()}, cli_env());
  ASSERT_EQ(opened.status.code, 0) << opened.out << opened.err;
  auto answer = base::json_read_strict(opened.out);
  ASSERT_TRUE(answer && (*answer)["tab"].is_string()) << opened.out;
  const std::string tab = (*answer)["tab"];

  // The strip shows the document as the new window reported it (no longer "opening").
  auto after = poll_status([&](const Json& s) {
    return s["tabs"].size() == 1 && s["activeTab"] == tab && !s["tabs"][0].value("opening", false);
  });
  ASSERT_TRUE(after) << app.stderr_text();
  Json document = (*after)["tabs"][0];
  EXPECT_EQ(document["path"], file.string());
  EXPECT_EQ(document["name"], "quarterly report.txt");
  // The new tab's window took the place of "main" on screen.
  bool swapped = false;
  for (int i = 0; i < 100 && !swapped; ++i) {
    swapped = viewable("quarterly report.txt") == true && viewable("Tarnwell") == false;
    if (!swapped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(swapped);

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_end().code, 0) << app.stderr_text();
}

}  // namespace
