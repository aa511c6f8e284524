// Document windows under a private Xvfb, with real WebKitGTK pages: a tab window's size at a
// scale factor of 2, the audience window that a page opens, the native tab drag and the drag
// destination driven with the real pointer and keyboard (XTest), and the stand-in page driven
// through `tarnwell` and `tarnwell mcp`: its answers to open, select-tab, close and status, its
// tab strip under the real pointer and wheel, a second start's hand-over, and the verdicts of
// signed OFD documents.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_support.hpp"
#include "framework/app.hpp"
#include "framework/test_display.hpp"
#include "src/windows/document_windows.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_portable.hpp"
#include "src/windows/presentation_window.hpp"
#include "tests/host/host_process.hpp"

// The X11 headers last: their macros (None, Status among them) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool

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
    builder.manage(tabs).manage(windows);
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
      if (e.kind == framework::WindowEvent::Kind::Focused && e.focused) {
        document_windows::note_window_focus(*windows, w.label());
      }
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
  std::shared_ptr<document_windows::DocumentWindows> windows = std::make_shared<document_windows::DocumentWindows>();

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

// ---- The native tab drag with the real pointer -------------------------------------------------

// The pointer and the keyboard of the private X server, driven as a person would (XTest).
class FakeInput {
 public:
  FakeInput() : x_(XOpenDisplay(display_name().c_str())) {}
  ~FakeInput() {
    if (x_ == nullptr) return;
    button(false);
    escape(false);
    XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  void move(int x, int y) { sync(XTestFakeMotionEvent(x_, 0, x, y, CurrentTime)); }
  void button(bool down) { sync(XTestFakeButtonEvent(x_, 1, down, CurrentTime)); }
  void click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
  }
  // One notch of the wheel: down scrolls forward.
  void wheel(int x, int y, bool down) {
    move(x, y);
    const unsigned b = down ? 5 : 4;
    sync(XTestFakeButtonEvent(x_, b, True, CurrentTime));
    sync(XTestFakeButtonEvent(x_, b, False, CurrentTime));
  }
  void escape(bool down) { sync(XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, XK_Escape), down, CurrentTime)); }

 private:
  void sync(int) { XSync(x_, False); }
  ::Display* x_;
};

// At a scale factor of 2, in physical pixels: "main" (0, 0) 600×400 with the hidden tab window
// "document-2" (tab "t-2") in its group, and "document-3" (800, 600) 600×400, whose strip (logical
// 0, 0, 300×32) holds its own tab "t-3" (logical 0 to 100).
class RealDrag : public RealWindows {
 protected:
  void scene(const framework::AppHandle& app) {
    auto main = app.get_window("main");
    ASSERT_TRUE(main);
    ASSERT_EQ(main->scale_factor().value_or(0), 2.0);
    ASSERT_TRUE(main->set_position(framework::PhysicalPosition{0, 0}));
    ASSERT_TRUE(main->set_size(framework::PhysicalSize{600, 400}));
    auto other = presentation_window::create_document_window(app, "document-3");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->set_position(framework::PhysicalPosition{800, 600}));
    ASSERT_TRUE(other->set_size(framework::PhysicalSize{600, 400}));
    {
      auto model = tabs->model.lock();
      for (auto [label, tab] : {std::pair{"main", "t-main"}, {"document-2", "t-2"}, {"document-3", "t-3"}}) {
        (*model)->metadata[label] = Json{{"tab", tab}};
      }
    }
    const Json strip = {{"left", 0}, {"top", 0}, {"width", 300}, {"height", 32},
                        {"tabs", {{{"id", "t-3"}, {"left", 0}, {"width", 100}}}}};
    ASSERT_TRUE(native_tabs::native_tab_drop_zone(app, "document-3", strip));
    ASSERT_TRUE(document_windows::set_tab_drop_zone(*windows, "document-3",
                                                    document_windows::read_drop_zone(strip).value()));
    // The X server applies sizes and places when it gets to them.
    ASSERT_TRUE(wait([&] {
      return main->inner_size().value_or(framework::PhysicalSize{}) == framework::PhysicalSize{600, 400} &&
             other->inner_size().value_or(framework::PhysicalSize{}) == framework::PhysicalSize{600, 400} &&
             other->inner_position().value_or(framework::PhysicalPosition{}) == framework::PhysicalPosition{800, 600};
    }));
    // A tab window takes the size of the window on screen.
    ASSERT_TRUE(presentation_window::create_tab_window(app, "document-2", *main));
    {
      auto model = tabs->model.lock();
      tab_groups::set_tab_group((*model)->groups, {"main", "document-2"});
    }
  }
  // Presses on "main", starts the drag of "t-2" there and carries it over document-3's strip,
  // right of its tab's midpoint, until it has docked.
  void drag_into_strip(const framework::AppHandle& app, FakeInput& input) {
    input.move(200, 40);
    input.button(true);
    ASSERT_TRUE(native_tabs::begin_native_tab_drag(app, *app.get_window("main"), "t-2", 100, 20));
    ASSERT_TRUE(wait([&] { return session().has_value(); }));
    for (int step = 1; step <= 4; ++step) {
      input.move(200 + 225 * step, 40 + 145 * step);
      std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(wait([&] {
      auto s = session();
      return s && s->strip.has_value();
    }));
  }
  std::optional<native_tabs::DragSession> session() {
    auto model = tabs->model.lock();
    return (*model)->drag;
  }
  tab_groups::Labels group_of(const std::string& label) {
    auto model = tabs->model.lock();
    return tab_groups::tab_group_of((*model)->groups, label);
  }
  static bool wait(const std::function<bool()>& done) {
    for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  }
  // "x,y shown" or "x,y hidden" of each window, once they are as expected (the end of a drag
  // places the windows after the session is gone, and the X server moves them after that), or
  // as they are after a while.
  using Placement = std::map<std::string, std::string>;
  static Placement placed(const framework::AppHandle& app, const Placement& expected) {
    auto now = [&] {
      Placement out;
      for (const auto& [label, where] : expected) {
        auto w = app.get_window(label);
        auto at = w ? w->outer_position() : base::Result<framework::PhysicalPosition>(base::fail("gone"));
        out[label] = (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "?") +
                     (w && w->is_visible().value_or(false) ? " shown" : " hidden");
      }
      return out;
    };
    wait([&] { return now() == expected; });
    return now();
  }
};

TEST_F(RealDrag, PressMoveAndReleaseDockATabWindowIntoAnotherStrip) {
  FakeInput input;
  ASSERT_TRUE(input.ok());
  // The dragged tab in the strip's place; the old group's next member in the tab's old place.
  const Placement expected = {{"document-2", "800,600 shown"}, {"document-3", "800,600 hidden"}, {"main", "0,0 shown"}};
  Placement after;
  int code = run("index.html", [&](framework::AppHandle app) {
    scene(app);
    drag_into_strip(app, input);
    input.button(false);
    ASSERT_TRUE(wait([&] { return !session(); }));
    after = placed(app, expected);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(group_of("document-3"), (tab_groups::Labels{"document-3", "document-2"}));
  EXPECT_EQ(group_of("main"), tab_groups::Labels{"main"});
  EXPECT_EQ(after, expected);
}

TEST_F(RealDrag, EscapePutsTheTabBack) {
  FakeInput input;
  ASSERT_TRUE(input.ok());
  const Placement expected = {{"document-2", "0,0 shown"}, {"document-3", "800,600 shown"}, {"main", "0,0 hidden"}};
  Placement after;
  int code = run("index.html", [&](framework::AppHandle app) {
    scene(app);
    drag_into_strip(app, input);
    input.escape(true);
    ASSERT_TRUE(wait([&] { return !session(); }));
    input.escape(false);
    input.button(false);
    after = placed(app, expected);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(group_of("main"), (tab_groups::Labels{"main", "document-2"}));
  EXPECT_EQ(group_of("document-3"), tab_groups::Labels{"document-3"});
  EXPECT_EQ(after, expected);
}

TEST_F(RealDrag, TheDestinationFollowsTheRealPointer) {
  FakeInput input;
  ASSERT_TRUE(input.ok());
  std::vector<std::string> seen;
  int code = run("index.html", [&](framework::AppHandle app) {
    scene(app);
    // Left of the tab's midpoint, right of it, over the caller itself, and over nothing.
    for (auto [x, y] : {std::pair{880, 620}, {1010, 620}, {300, 200}, {1500, 50}}) {
      input.move(x, y);
      auto d = document_windows::desktop_tab_destination(app, *windows, "main");
      seen.push_back(d ? d->label.value_or("-") + " " + d->before.value_or("-") + " " + std::to_string(int(d->x)) +
                             "," + std::to_string(int(d->y))
                       : d.error().message);
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"document-3 t-3 880,620", "document-3 - 1010,620", "- - 300,200",
                                            "- - 1500,50"}));
}

// The drag looks at every window on every step, so where a window's client area lies is kept
// from the window's configure events: reading it asks the X server nothing, and what is read is
// where the server has the window once it has moved it.
TEST_F(RealDrag, AWindowsOriginIsKeptFromItsConfigureEvents) {
  ::Display* own = XOpenDisplay(display_name().c_str());
  ASSERT_NE(own, nullptr);
  std::vector<framework::PhysicalPosition> expected, read, server;
  std::optional<unsigned long> requests;
  int code = run("index.html", [&](framework::AppHandle app) {
    std::vector<framework::Window> placed;
    for (int i = 2; i <= 9; ++i) {
      auto w = presentation_window::create_document_window(app, "document-" + std::to_string(i));
      ASSERT_TRUE(w);
      expected.push_back({100 * i, 60 * i});
      ASSERT_TRUE(w->set_position(expected.back()));
      placed.push_back(*w);
    }
    ASSERT_TRUE(wait([&] {
      for (std::size_t i = 0; i < placed.size(); ++i) {
        if (placed[i].inner_position().value_or(framework::PhysicalPosition{}) != expected[i]) return false;
      }
      return true;
    }));
    ASSERT_TRUE(app.run_on_main([&]() -> base::Status {
      ::Display* gdk = gdk_x11_display_get_xdisplay(gdk_display_get_default());
      const unsigned long before = XNextRequest(gdk);
      for (const framework::Window& w : placed) {
        read.push_back(w.inner_position().value_or(framework::PhysicalPosition{-1, -1}));
      }
      requests = XNextRequest(gdk) - before;
      return {};
    }));
    for (const framework::Window& w : placed) {
      int x = -1, y = -1;
      ::Window child = 0;
      XTranslateCoordinates(own, static_cast<::Window>(w.native_handle().value_or(0)), DefaultRootWindow(own), 0, 0,
                            &x, &y, &child);
      server.push_back({x, y});
    }
  });
  XCloseDisplay(own);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(requests, 0u) << "requests sent to the X server while reading 8 windows' origins";
  EXPECT_EQ(read, expected);
  EXPECT_EQ(server, expected);
}

// ---- The real app ----------------------------------------------------------------------------

class StandInPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("GDK_SCALE");
    display = {"DISPLAY=" + display_name(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
    home.headless = false;
    docs = fs::canonical(home.dir.path());
  }
  // The app started by start() ends as a signal asks it to, also when the test failed half-way.
  void TearDown() override {
    if (!running) return;
    ASSERT_EQ(::kill(running->pid(), SIGTERM), 0);
    EXPECT_EQ(running->wait_end().code, 0) << running->stderr_text();
    // An app that ended on its own half-way says why here.
    if (HasFailure()) std::fprintf(stderr, "the app's standard error:\n%s\n", running->stderr_text().c_str());
  }

  base::RunOutput run(std::vector<std::string> argv, const std::vector<std::string>& env,
                      std::optional<std::string> input = std::nullopt, std::optional<fs::path> cwd = std::nullopt) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = env;
    o.cwd = std::move(cwd);
    for (std::string& e : base::testing::sanitizer_env()) o.env->push_back(std::move(e));
    auto r = base::run_capture(o, std::move(input), 120s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : base::RunOutput{};
  }
  std::vector<std::string> cli_env() {
    return {"PATH=/usr/bin:/bin", "APPDATA=" + home.appdata().string(), "HOME=" + home.appdata().string()};
  }
  // One `tarnwell` request command: its exit status and the JSON line it printed (a failed answer
  // goes to standard error).
  struct Answer {
    int code = -1;
    Json json;
  };
  Answer tarnwell(std::vector<std::string> args, std::optional<fs::path> cwd = std::nullopt) {
    args.insert(args.begin(), kTarnwell);
    base::RunOutput r = run(std::move(args), cli_env(), std::nullopt, std::move(cwd));
    auto json = base::json_read_strict(r.status.code == 0 ? r.out : r.err);
    EXPECT_TRUE(json) << r.out << r.err;
    return {r.status.code, json ? *json : Json()};
  }
  // Opens `path` with `tarnwell open`; the tab that holds it.
  std::string open(const fs::path& path) {
    Answer a = tarnwell({"open", "--path", path.string()});
    EXPECT_EQ(a.code, 0) << a.json;
    return a.json.value("tab", "");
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
    std::optional<Json> last;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = status()) {
        if (until(*s)) return s;
        last = s;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the page never answered as expected; last status: " << (last ? last->dump() : "none");
    return std::nullopt;
  }
  // Starts the app and waits until its page answers: the request under test is not sent to a
  // page that is still loading.
  void start(const std::vector<std::string>& args = {}) {
    running = std::make_unique<host_test::AppProcess>(home, args, display);
    EXPECT_TRUE(poll_status([](const Json& s) { return s["activeTab"] == "home"; })) << running->stderr_text();
  }

  // The tab id of the document at `path` in a status answer; empty when it has no tab.
  static std::string tab_of(const Json& s, const fs::path& path) {
    for (const Json& t : s["tabs"]) {
      if (t.value("path", "") == path.string()) return t.value("tab", "");
    }
    return "";
  }
  // The strip entry of `tab` in a status answer.
  static Json strip_entry(const Json& s, const std::string& tab) {
    for (const Json& t : s["strip"]["tabs"]) {
      if (t["tab"] == tab) return t;
    }
    return Json();
  }
  // The window on screen, the page it shows, the highlighted tab and the active tab agree: the
  // answering window is on screen and shows the active tab, highlighted in its strip, and the
  // only viewable window of the group is titled `title`.
  bool agrees(const Json& s, const std::string& title, const std::vector<std::string>& others) {
    const Json& active = s["activeTab"];
    if (s["visible"] != true || s["showing"] != active || s["strip"]["highlighted"] != active) return false;
    if (viewable(title) != true) return false;
    for (const std::string& other : others) {
      if (viewable(other) == true) return false;
    }
    return true;
  }

  // Whether the X window titled `title` is mapped.
  std::optional<bool> viewable(const std::string& title) {
    auto id = window_id(title);
    if (!id) return std::nullopt;
    base::RunOutput info = run({"/usr/bin/xwininfo", "-id", std::to_string(*id)}, display);
    return info.out.find("Map State: IsViewable") != std::string::npos;
  }
  // The X id of the window titled `title`; of the viewable one when there are several.
  std::optional<unsigned long> window_id(const std::string& title) {
    base::RunOutput tree = run({"/usr/bin/xwininfo", "-root", "-tree"}, display);
    std::string quoted = "\"" + std::regex_replace(title, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\"";
    std::optional<unsigned long> found;
    const std::regex line("(0x[0-9a-f]+) " + quoted);
    for (auto it = std::sregex_iterator(tree.out.begin(), tree.out.end(), line); it != std::sregex_iterator(); ++it) {
      unsigned long id = std::stoul((*it)[1].str(), nullptr, 16);
      base::RunOutput info = run({"/usr/bin/xwininfo", "-id", std::to_string(id)}, display);
      if (!found || info.out.find("Map State: IsViewable") != std::string::npos) found = id;
    }
    return found;
  }
  // Where the content of the window titled `title` lies on the screen.
  std::pair<int, int> origin(const std::string& title) {
    auto id = window_id(title);
    EXPECT_TRUE(id) << title;
    if (!id) return {0, 0};
    base::RunOutput info = run({"/usr/bin/xwininfo", "-id", std::to_string(*id)}, display);
    std::smatch x, y;
    EXPECT_TRUE(std::regex_search(info.out, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) &&
                std::regex_search(info.out, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
        << info.out;
    return {std::stoi(x[1].str()), std::stoi(y[1].str())};
  }
  // Clicks, with the real pointer, the point (x, y) of the content of the window titled `title`.
  void click(const std::string& title, const Json& point) {
    auto [ox, oy] = origin(title);
    FakeInput input;
    ASSERT_TRUE(input.ok());
    input.click(ox + point[0].get<int>(), oy + point[1].get<int>());
  }
  // Asks the window to close as its title bar's close button does, through the window manager's
  // protocol.
  void ask_to_close(unsigned long id) {
    ::Display* x = XOpenDisplay(display_name().c_str());
    ASSERT_NE(x, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, id, False, NoEventMask, &e);
    XSync(x, False);
    XCloseDisplay(x);
  }

  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(docs / name, std::ios::binary) << content;
    return docs / name;
  }

  const std::string kTarnwell = TARNWELL_PATH;
  host_test::AppHome home;
  fs::path docs;
  std::vector<std::string> display;
  std::unique_ptr<host_test::AppProcess> running;
};

TEST_F(StandInPage, TheTabStripFollowsADocumentOpenedFromTheCommandLine) {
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

// The stand-in page agrees when its window is asked to close: the last window goes, and the app
// ends.
TEST_F(StandInPage, ATitleBarCloseIsAgreedByThePage) {
  host_test::AppProcess app(home, {}, display);
  ASSERT_TRUE(poll_status([](const Json& s) { return s["activeTab"] == "home"; })) << app.stderr_text();
  auto id = window_id("Tarnwell");
  ASSERT_TRUE(id);
  ask_to_close(*id);
  EXPECT_EQ(app.wait_end().code, 0) << app.stderr_text();
}

// A document that cannot be read or opened gets an error answer that says why in plain words (the
// document service's own text beside them), through the command line and through MCP, and no tab.
TEST_F(StandInPage, OpenSaysWhyADocumentCannotBeOpenedAndMakesNoTab) {
  fs::create_directories(docs / "folder.ofd");
  struct Case {
    fs::path path;
    std::string why;
  };
  const std::string not_zip = "the file is not an OFD package (an OFD document is a ZIP archive, and this file is not "
                              "one) (document service: Not a zip archive)";
  std::string noise(60 * 1048576, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::vector<Case> cases = {
      {docs / "missing.txt", "the file does not exist"},
      {docs / "folder.ofd", "it is a folder, not a file"},
      {write("empty.ofd", ""), "the file is empty (document service: "},
      // Refused from its first bytes by the page, and by the service after them: in the same words.
      {write("notes.ofd", "plain words, not a package"), not_zip},
      {write("noise.ofd", noise), not_zip},
      {write("header only.ofd", std::string("PK\x03\x04", 4) + "and then plain words"), not_zip},
      // Its own memory, which the app cannot read from its start.
      {"/proc/self/mem", "the file could not be read ("},
  };
  start();

  for (const Case& c : cases) {
    Answer a = tarnwell({"open", "--path", c.path.string()});
    EXPECT_EQ(a.code, 1) << c.path;
    EXPECT_EQ(a.json["ok"], false) << a.json;
    EXPECT_EQ(a.json["error"]["code"], "OpenFailed") << a.json;
    const std::string message = a.json["error"].value("message", "");
    // The path as the OS resolves it for the app: /proc/self is the app's own folder of /proc.
    const std::string shown =
        c.path == "/proc/self/mem" ? "/proc/" + std::to_string(running->pid()) + "/mem" : c.path.string();
    EXPECT_TRUE(message.starts_with("Could not open " + shown + ": " + c.why)) << message;
    if (c.why == not_zip) {
      EXPECT_EQ(message, "Could not open " + c.path.string() + ": " + not_zip);
    }
  }
  // The service's text stays beside the plain words.
  Answer notes = tarnwell({"open", "--path", (docs / "notes.ofd").string()});
  EXPECT_NE(notes.json["error"].value("message", "").find("(document service: "), std::string::npos) << notes.json;

  // Through MCP the failure is a tool error.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"office_open","arguments":{"path":")" +
      (docs / "empty.ofd").string() + "\"}}}\n";
  base::RunOutput mcp = run({kTarnwell, "mcp"}, cli_env(), input);
  std::optional<Json> call;
  std::istringstream lines(mcp.out);
  for (std::string line; std::getline(lines, line);) {
    auto message = base::json_read_strict(line);
    if (message && (*message)["id"] == 2) call = *message;
  }
  ASSERT_TRUE(call) << mcp.out << mcp.err;
  EXPECT_EQ((*call)["result"]["isError"], true) << *call;
  EXPECT_EQ((*call)["result"]["structuredContent"]["error"]["code"], "OpenFailed") << *call;

  // No tab was made, not even for a moment's failure; the page lists what it can open.
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["tabs"], Json::array());
  EXPECT_EQ((*s)["activeTab"], "home");
  ASSERT_TRUE((*s)["formats"].is_array() && !(*s)["formats"].empty()) << *s;
  EXPECT_EQ((*s)["formats"][0]["extensions"], Json::array({"ofd"}));
}

// A path that is open already is not opened again: its tab comes forward.
TEST_F(StandInPage, OpeningAnOpenDocumentActivatesItsTab) {
  const fs::path first = write("first.txt", "1"), second = write("second.txt", "2");
  start();
  const std::string tab = open(first);
  open(second);
  Answer again = tarnwell({"open", "--path", first.string()});
  EXPECT_EQ(again.code, 0) << again.json;
  EXPECT_EQ(again.json["tab"], tab);
  EXPECT_EQ(again.json["reused"], true);
  auto s = poll_status([&](const Json& st) {
    return st["activeTab"] == tab && agrees(st, "first.txt", {"second.txt", "Tarnwell"});
  });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["documents"], (Json{first.string(), second.string()}));
}

// `select-tab` and `close` are served through the tab strip.
TEST_F(StandInPage, SelectTabAndCloseWorkThroughTheStrip) {
  const fs::path one = write("one.txt", "1"), two = write("two.txt", "2");
  start();
  const std::string first = open(one), second = open(two);

  Answer selected = tarnwell({"select-tab", "--target", first});
  EXPECT_EQ(selected.code, 0) << selected.json;
  auto s = poll_status([&](const Json& st) {
    return st["activeTab"] == first && agrees(st, "one.txt", {"two.txt", "Tarnwell"});
  });
  ASSERT_TRUE(s);

  Answer home_tab = tarnwell({"select-tab", "--target", "home"});
  EXPECT_EQ(home_tab.code, 0) << home_tab.json;
  ASSERT_TRUE(poll_status([&](const Json& st) { return st["activeTab"] == "home" && st["showing"] == "home"; }));
  // Home is no document.
  Answer no_document = tarnwell({"close"});
  EXPECT_EQ(no_document.code, 1);
  EXPECT_EQ(no_document.json["error"]["code"], "TabNotClosed") << no_document.json;
  Answer unknown = tarnwell({"select-tab", "--target", "no-such-tab"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.json["error"]["code"], "TabNotSelected") << unknown.json;

  // A tab of another window, by its id; then the active one, with --force.
  Answer closed = tarnwell({"close", "--target", second});
  EXPECT_EQ(closed.code, 0) << closed.json;
  EXPECT_EQ(closed.json["closed"], second);
  s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ(tab_of(*s, two), "");
  ASSERT_TRUE(tarnwell({"select-tab", "--target", first}).code == 0);
  Answer forced = tarnwell({"close", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.json;
  EXPECT_EQ(forced.json["closed"], first);
  s = poll_status([&](const Json& st) { return st["tabs"].empty() && agrees(st, "Tarnwell", {"one.txt", "two.txt"}); });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["activeTab"], "home");
}

// Tabs closed with their ✕ under the real pointer: the window on screen, what its page shows, the
// highlighted tab and `status` agree after each.
TEST_F(StandInPage, AfterACloseWithItsCrossTheScreenTheStripAndStatusAgree) {
  const fs::path a = write("alpha.txt", "a"), b = write("beta.txt", "b"), c = write("gamma.txt", "c");
  start();
  const std::string ta = open(a), tb = open(b), tc = open(c);
  auto s = poll_status([&](const Json& st) {
    return st["activeTab"] == tc && agrees(st, "gamma.txt", {"alpha.txt", "beta.txt"});
  });
  ASSERT_TRUE(s);

  // The active tab, the last one: the one before it comes forward.
  click("gamma.txt", strip_entry(*s, tc)["close"]);
  s = poll_status([&](const Json& st) {
    return st["tabs"].size() == 2 && st["activeTab"] == tb && agrees(st, "beta.txt", {"alpha.txt", "Tarnwell"});
  });
  ASSERT_TRUE(s);
  // A tab that is not the active one.
  click("beta.txt", strip_entry(*s, ta)["close"]);
  s = poll_status([&](const Json& st) {
    return st["tabs"].size() == 1 && st["activeTab"] == tb && agrees(st, "beta.txt", {"Tarnwell"});
  });
  ASSERT_TRUE(s);
  // The last document: Home is left.
  click("beta.txt", strip_entry(*s, tb)["close"]);
  s = poll_status([&](const Json& st) { return st["tabs"].empty() && agrees(st, "Tarnwell", {}); });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["activeTab"], "home");
}

// `status` asked right after an answer: what it says is already what the screen shows (the
// answering window is on screen and shows the active tab, highlighted in its strip).
void expect_settled(const std::optional<Json>& s, const std::string& active) {
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["activeTab"], active) << *s;
  EXPECT_EQ((*s)["visible"], true) << *s;
  EXPECT_EQ((*s)["showing"], active) << *s;
  EXPECT_EQ((*s)["strip"]["highlighted"], active) << *s;
}

// Five documents, the first selected and closed: the second comes forward (the strip's next tab,
// "main" holding none), and `status` says so at once; then the last, whose tab before it comes
// forward.
TEST_F(StandInPage, ClosingTheActiveTabBringsTheTabThatFollowedItForward) {
  start();
  std::vector<std::string> tabs;
  for (int i = 1; i <= 5; ++i) tabs.push_back(open(write("n" + std::to_string(i) + ".txt", std::to_string(i))));
  ASSERT_EQ(tarnwell({"select-tab", "--target", tabs[0]}).code, 0);
  ASSERT_TRUE(poll_status([&](const Json& st) { return st["activeTab"] == tabs[0] && agrees(st, "n1.txt", {}); }));

  Answer closed = tarnwell({"close"});
  ASSERT_EQ(closed.code, 0) << closed.json;
  EXPECT_EQ(closed.json, (Json{{"closed", tabs[0]}, {"done", true}}));
  expect_settled(status(), tabs[1]);
  ASSERT_TRUE(poll_status([&](const Json& st) { return agrees(st, "n2.txt", {"n3.txt", "n4.txt", "n5.txt", "Tarnwell"}); }));

  ASSERT_EQ(tarnwell({"select-tab", "--target", tabs[4]}).code, 0);
  ASSERT_TRUE(poll_status([&](const Json& st) { return st["activeTab"] == tabs[4] && agrees(st, "n5.txt", {}); }));
  ASSERT_EQ(tarnwell({"close"}).json, (Json{{"closed", tabs[4]}, {"done", true}}));
  expect_settled(status(), tabs[3]);
}

// Closing the last document: Home is on screen as soon as the answer comes (shown by "main", which
// takes the closing window's place), and the next request is served at once.
TEST_F(StandInPage, AfterTheLastDocumentClosesHomeIsOnScreenAtOnce) {
  start();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const std::string tab = open(write(name, name));
    ASSERT_TRUE(poll_status([&](const Json& st) { return st["activeTab"] == tab && agrees(st, name, {"Tarnwell"}); }));
    ASSERT_EQ(tarnwell({"close"}).json, (Json{{"closed", tab}, {"done", true}}));
    auto s = status();
    expect_settled(s, "home");
    EXPECT_EQ((*s)["window"], "main") << *s;
    EXPECT_EQ((*s)["tabs"], Json::array()) << *s;
  }
}

// One file is one document, however its path is spelt: `open` of another spelling, four opens
// at once under four spellings, and a second start naming it through a link each bring its one
// tab forward, which keeps the path it was opened with; `status` agrees as soon as they answer.
TEST_F(StandInPage, OneFileUnderAnySpellingHasOneTab) {
  fs::create_directories(docs / "d" / "sub");
  const fs::path x = write("d/x.txt", "x"), y = write("d/y.txt", "y"), other = write("other.txt", "o");
  fs::create_symlink(x, docs / "link.txt");
  fs::create_symlink(docs / "d", docs / "folder");
  start();
  const std::string tab = open(x);
  const std::string other_tab = open(other);
  for (const fs::path& spelling : {docs / "d" / "sub" / ".." / "x.txt", docs / "link.txt", docs / "folder" / "x.txt"}) {
    Answer again = tarnwell({"open", "--path", spelling.string()});
    EXPECT_EQ(again.code, 0) << again.json;
    EXPECT_EQ(again.json["tab"], tab) << spelling;
    EXPECT_EQ(again.json["reused"], true) << spelling;
    expect_settled(status(), tab);
    ASSERT_EQ(tarnwell({"select-tab", "--target", other_tab}).code, 0);
  }

  // Four at once.
  const std::vector<fs::path> spellings = {y, docs / "d" / "sub" / ".." / "y.txt", docs / "folder" / "y.txt",
                                           docs / "d" / "." / "y.txt"};
  std::vector<std::future<Answer>> opens;
  for (const fs::path& spelling : spellings) {
    opens.push_back(std::async(std::launch::async, [this, spelling] { return tarnwell({"open", "--path", spelling.string()}); }));
  }
  std::set<std::string> answered;
  for (auto& o : opens) {
    Answer a = o.get();
    EXPECT_EQ(a.code, 0) << a.json;
    answered.insert(a.json.value("tab", ""));
  }
  ASSERT_EQ(answered.size(), 1u);
  // Every open has answered: any other tab made for the file would be in the strip by now.
  auto s = status();
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)["tabs"].size(), 3u) << *s;
  EXPECT_EQ((*s)["tabs"][2]["tab"], *answered.begin()) << *s;

  // A second start naming the first document through its link.
  base::SpawnOptions second;
  second.argv = {host_test::kApp.string(), "link.txt"};
  second.env = home.env(display);
  second.cwd = docs;
  auto handed = base::run_capture(second, std::nullopt, 60s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status.code, 0) << handed->err;
  s = poll_status([&](const Json& st) { return st["activeTab"] == tab && agrees(st, "x.txt", {"other.txt", "y.txt"}); });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["tabs"].size(), 3u) << *s;
  EXPECT_EQ((*s)["documents"][0], x.string()) << *s;
}

// With 16 tabs the strip scrolls: the active tab is always in view, and the wheel and the pointer
// reach every tab.
TEST_F(StandInPage, SixteenTabsCanAllBeReachedAndTheActiveOneIsInView) {
  start();
  std::vector<std::string> tabs;
  for (int i = 1; i <= 16; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "report %02d.txt", i);
    tabs.push_back(open(write(name, std::to_string(i))));
  }
  auto s = poll_status([&](const Json& st) {
    return st["tabs"].size() == 16 && st["activeTab"] == tabs.back() && strip_entry(st, tabs.back())["inView"] == true;
  });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["strip"]["scrolls"], true) << "16 tabs at a readable width do not fit";
  EXPECT_EQ(strip_entry(*s, tabs.front())["inView"], false);

  // The first tab, by its id: the strip brings it into view.
  ASSERT_EQ(tarnwell({"select-tab", "--target", tabs.front()}).code, 0);
  s = poll_status([&](const Json& st) {
    return st["activeTab"] == tabs.front() && st["showing"] == tabs.front() &&
           strip_entry(st, tabs.front())["inView"] == true;
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(strip_entry(*s, tabs.back())["inView"], false);

  // The wheel over the strip scrolls to the last tab, and a click on it brings it forward. The
  // strip has settled at its end once the window on screen says that the last tab is in view
  // and no tab lies beyond it: then the wheel moves it no further (notches may still be on
  // their way), its marks are in step with it, and the boxes it reports are where the tabs stay.
  auto at_end = [&](const Json& st) {
    return st["visible"] == true && strip_entry(st, tabs.back())["inView"] == true &&
           st["strip"]["beyond"]["after"] == 0;
  };
  auto [ox, oy] = origin("report 01.txt");
  {
    FakeInput input;
    ASSERT_TRUE(input.ok());
    for (int notch = 0; notch < 60; ++notch) {
      input.wheel(ox + 700, oy + 21, true);
      if (notch % 10 == 9) {
        s = status();
        if (s && at_end(*s)) break;
      }
    }
  }
  s = poll_status(at_end);
  ASSERT_TRUE(s);
  const Json settled = *s;
  const Json box = strip_entry(settled, tabs.back())["box"];
  click("report 01.txt", Json{box[0].get<int>() + 20, box[1].get<int>() + box[3].get<int>() / 2});
  s = poll_status([&](const Json& st) {
    return st["activeTab"] == tabs.back() && strip_entry(st, tabs.back())["inView"] == true &&
           agrees(st, "report 16.txt", {"report 01.txt"});
  });
  ASSERT_TRUE(s) << "clicked at the box " << box << " of " << settled["strip"];
}

// A document handed over by a second start opens as a tab of its own, like `tarnwell open`.
TEST_F(StandInPage, ADocumentHandedOverByASecondStartOpensAsATab) {
  const fs::path first = write("first start.txt", "1");
  fs::create_directories(docs / "later");
  const fs::path later = write("later/handed over.txt", "2");
  running = std::make_unique<host_test::AppProcess>(home, std::vector<std::string>{first.string()}, display);
  auto s = poll_status([&](const Json& st) {
    return !tab_of(st, first).empty() && agrees(st, "first start.txt", {"Tarnwell"});
  });
  ASSERT_TRUE(s) << running->stderr_text();

  base::SpawnOptions second;
  second.argv = {host_test::kApp.string(), "handed over.txt"};
  second.env = home.env(display);
  second.cwd = docs / "later";
  auto handed = base::run_capture(second, std::nullopt, 60s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status.code, 0) << handed->err;
  s = poll_status([&](const Json& st) {
    const std::string tab = tab_of(st, later);
    return !tab.empty() && st["activeTab"] == tab && agrees(st, "handed over.txt", {"first start.txt", "Tarnwell"});
  });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["documents"], (Json{first.string(), later.string()}));
}

// A second start naming a file that cannot be opened: the window on screen says why, and
// `status` carries it. Alone, the open document's window stays on screen; beside a file that
// opens, the new tab's window comes on screen.
TEST_F(StandInPage, WhyASecondStartsFileCannotBeOpenedShowsOnTheWindowOnScreen) {
  const fs::path first = write("first.txt", "1"), arrived = write("arrived.txt", "2");
  const fs::path missing = docs / "missing.docx", gone = docs / "gone.docx";
  running = std::make_unique<host_test::AppProcess>(home, std::vector<std::string>{first.string()}, display);
  ASSERT_TRUE(poll_status([&](const Json& st) {
    return !tab_of(st, first).empty() && agrees(st, "first.txt", {"Tarnwell"});
  })) << running->stderr_text();

  struct Case {
    std::vector<std::string> args;
    std::string notice, on_screen;
    std::vector<std::string> off_screen;
    Json documents;
  };
  const std::vector<Case> cases = {
      {{missing.string()}, "Could not open " + missing.string() + ": the file does not exist", "first.txt",
       {"Tarnwell"}, Json{first.string()}},
      {{gone.string(), arrived.string()}, "Could not open " + gone.string() + ": the file does not exist",
       "arrived.txt", {"first.txt", "Tarnwell"}, Json{first.string(), arrived.string()}},
  };
  for (const Case& c : cases) {
    base::SpawnOptions second;
    second.argv = {host_test::kApp.string()};
    second.argv.insert(second.argv.end(), c.args.begin(), c.args.end());
    second.env = home.env(display);
    auto handed = base::run_capture(second, std::nullopt, 60s);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->status.code, 0) << handed->err;
    auto s = poll_status([&](const Json& st) {
      return st["notice"] == c.notice && st["documents"] == c.documents && agrees(st, c.on_screen, c.off_screen);
    });
    ASSERT_TRUE(s) << c.notice;
  }
}

// Signed OFD documents show each signature's verdict in words, naming the check that failed, and
// `status` carries it: a genuine signature by a signer this machine does not trust, the same
// document changed after signing, seals whose maker this machine does not trust, one of them past
// its validity period, and an unsigned document.
TEST_F(StandInPage, SignedOfdDocumentsShowEachSignaturesVerdict) {
  // One signature over one part of 100 bytes, by a signer under a CA of its own: CMS, a seal, an
  // expired seal.
  for (const char* kind : {"cms", "seal", "expired-seal"}) {
    base::RunOutput made =
        run({OFD_SIGNED_PACKAGE_GEN, (docs / kind).string(), "1", "1", "100", kind}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(made.status.code, 0) << made.err;
  }
  const fs::path genuine = docs / "signed.ofd", changed = docs / "changed.ofd", unsigned_doc = docs / "unsigned.ofd";
  const fs::path sealed = docs / "sealed.ofd", expired_seal = docs / "expired-seal.ofd";
  fs::copy_file(docs / "cms" / "signed.ofd", genuine);
  fs::copy_file(docs / "seal" / "signed.ofd", sealed);
  fs::copy_file(docs / "expired-seal" / "signed.ofd", expired_seal);
  fs::copy_file(genuine, changed);
  fs::create_directories(docs / "edit" / "Doc_0" / "Res");
  std::ofstream(docs / "edit" / "Doc_0" / "Res" / "data_0.bin", std::ios::binary) << std::string(100, 'x');
  base::SpawnOptions zip;
  zip.argv = {"/usr/bin/zip", "-q", "-X", "-u", changed.string(), "Doc_0/Res/data_0.bin"};
  zip.cwd = docs / "edit";
  auto zipped = base::run_capture(zip, std::nullopt, 60s);
  ASSERT_TRUE(zipped && zipped->status.code == 0) << (zipped ? zipped->err : zipped.error().message);
  fs::copy_file(fs::path(OFD_FIXTURE_DIR) / "restricted.ofd", unsigned_doc);

  start();
  for (const fs::path& p : {genuine, changed, unsigned_doc, sealed, expired_seal}) open(p);
  auto s = poll_status([&](const Json& st) {
    if (st["ofd"].size() != 5) return false;
    for (const Json& o : st["ofd"]) {
      if (o["signatures"].is_null()) return false;
    }
    return true;
  });
  ASSERT_TRUE(s);
  std::map<std::string, Json> by_path;
  for (const Json& o : (*s)["ofd"]) {
    by_path[o["path"]] = o["signatures"];
    EXPECT_EQ(o["signatureCheck"], "done") << o;
  }

  ASSERT_EQ(by_path[genuine.string()].size(), 1u) << *s;
  const Json& g = by_path[genuine.string()][0];
  EXPECT_EQ(g["format"], "CMS/PKCS#7");
  EXPECT_EQ(g["integrity"], "valid");
  EXPECT_EQ(g["cryptographicValidity"], "valid");
  EXPECT_EQ(g["trust"], "untrusted");
  const std::string unchanged = "the signed parts are unchanged; the signature value matches the signer's key; ";
  // The signer's CA is not among the machine's: the chain check's own words come beside.
  const std::string untrusted_signer =
      "the signer's certificate is not trusted (unable to get local issuer certificate)";
  EXPECT_EQ(g["verdict"], "Unconfirmed: " + unchanged + untrusted_signer + ".");

  ASSERT_EQ(by_path[changed.string()].size(), 1u) << *s;
  const Json& c = by_path[changed.string()][0];
  EXPECT_EQ(c["integrity"], "invalid");
  EXPECT_EQ(c["verdict"], "Not valid: the document was changed after it was signed; the signature value matches the "
                          "signer's key; " + untrusted_signer + ".");

  EXPECT_EQ(by_path[unsigned_doc.string()], Json::array());

  ASSERT_EQ(by_path[sealed.string()].size(), 1u) << *s;
  EXPECT_EQ(by_path[sealed.string()][0]["format"], "SES v4");
  EXPECT_EQ(by_path[sealed.string()][0]["verdict"],
            "Unconfirmed: " + unchanged + "the seal maker's certificate is not trusted; " + untrusted_signer + ".");
  ASSERT_EQ(by_path[expired_seal.string()].size(), 1u) << *s;
  EXPECT_EQ(by_path[expired_seal.string()][0]["verdict"],
            "Not valid: " + unchanged + "the seal did not pass its own checks, and the document service's report "
            "does not say which of them failed (its validity period, its list of signers, or its maker's signature); "
            "the seal maker's certificate is not trusted; " + untrusted_signer + ".");
}

// What the document service refused shows on the card, in plain words beside its own text, and
// `status` carries the same notes: a document outside its validity period (refused for its
// window), and one whose OFD.xml names a signature list the file lacks (a warning, not a
// failure). The fixtures that the README opens show none.
TEST_F(StandInPage, OfdCardsSayWhatTheServiceRefused) {
  const fs::path fixtures = OFD_FIXTURE_DIR;
  const fs::path expired = docs / "expired.ofd", listless = docs / "listless.ofd", basic = docs / "basic.ofd",
                 two = docs / "two-docs.ofd";
  for (const fs::path& p : {expired, basic, two}) fs::copy_file(fixtures / p.filename(), p);
  fs::copy_file(fixtures / "restricted.ofd", listless);
  fs::create_directories(docs / "edit");
  std::ofstream(docs / "edit" / "OFD.xml")
      << R"(<?xml version="1.0" encoding="UTF-8"?><ofd:OFD xmlns:ofd="http://www.ofdspec.org/2016" Version="1.1" )"
         R"(DocType="OFD"><ofd:DocBody><ofd:DocInfo><ofd:Title>listless</ofd:Title></ofd:DocInfo>)"
         R"(<ofd:DocRoot>Doc_0/Document.xml</ofd:DocRoot><ofd:Signatures>Doc_0/Signs/Signatures.xml</ofd:Signatures>)"
         R"(</ofd:DocBody></ofd:OFD>)";
  base::SpawnOptions zip;
  zip.argv = {"/usr/bin/zip", "-q", "-X", listless.string(), "OFD.xml"};
  zip.cwd = docs / "edit";
  auto zipped = base::run_capture(zip, std::nullopt, 60s);
  ASSERT_TRUE(zipped && zipped->status.code == 0) << (zipped ? zipped->err : zipped.error().message);

  start();
  for (const fs::path& p : {expired, listless, basic, two}) open(p);
  auto s = poll_status([&](const Json& st) {
    if (st["ofd"].size() != 4) return false;
    for (const Json& o : st["ofd"]) {
      if (o["signatures"].is_null() || o["window"].is_null()) return false;
    }
    return true;
  });
  ASSERT_TRUE(s);
  std::map<std::string, Json> by_path;
  for (const Json& o : (*s)["ofd"]) by_path[o["path"]] = o;

  EXPECT_EQ(by_path[expired.string()]["notes"],
            Json::parse(R"([{"level":"warning","text":"The document service refused this document for this window: )"
                        R"(the document may be opened only within its validity period, and that period is not now )"
                        R"((document service: 文档不在允许访问的有效期内)."}])"))
      << by_path[expired.string()];
  EXPECT_EQ(by_path[expired.string()]["window"]["error"], "文档不在允许访问的有效期内");
  EXPECT_EQ(by_path[expired.string()]["window"]["reason"],
            "the document may be opened only within its validity period, and that period is not now");
  EXPECT_EQ(by_path[listless.string()]["notes"],
            Json::parse(R"([{"level":"warning","text":"This document lists signatures that are not in the file )"
                        R"((document service: Missing OFD part Doc_0/Signs/Signatures.xml)."}])"))
      << by_path[listless.string()];
  for (const fs::path& clean : {basic, two}) {
    EXPECT_EQ(by_path[clean.string()]["notes"], Json::array()) << by_path[clean.string()];
    EXPECT_EQ(by_path[clean.string()]["signatures"], Json::array()) << by_path[clean.string()];
  }
}

// Sixteen OFD tabs of one family of names: each label keeps the part that tells it apart, with
// the full path as its tooltip, and the marks at the strip's ends count the tabs beyond them. A
// seventeenth OFD document is refused in plain words that say what helps, and closing a tab
// does help.
TEST_F(StandInPage, SixteenOfdTabsReadApartAndASeventeenthSaysWhatHelps) {
  const fs::path fixture = fs::path(OFD_FIXTURE_DIR) / "restricted.ofd";
  std::vector<fs::path> paths;
  for (int i = 1; i <= 17; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "ofdrw-helloworld-%02d-v4signed.ofd", i);
    paths.push_back(docs / name);
    fs::copy_file(fixture, paths.back());
  }
  start();
  std::vector<std::string> tabs;
  for (int i = 0; i < 16; ++i) tabs.push_back(open(paths[i]));
  auto s = poll_status([&](const Json& st) {
    if (st["tabs"].size() != 16 || st["activeTab"] != tabs.back() || strip_entry(st, tabs.back())["inView"] != true) {
      return false;
    }
    for (const Json& t : st["tabs"]) {
      if (t.value("opening", false)) return false;
    }
    return true;
  });
  ASSERT_TRUE(s);
  std::set<std::string> labels;
  for (int i = 0; i < 16; ++i) {
    const Json entry = strip_entry(*s, tabs[i]);
    const std::string label = entry.value("label", "");
    char number[8];
    std::snprintf(number, sizeof number, "%02d", i + 1);
    EXPECT_NE(label.find("…"), std::string::npos) << label << ": the name does not fit a tab";
    EXPECT_NE(label.find(number), std::string::npos) << label << " hides what tells it apart";
    EXPECT_EQ(entry["tooltip"], paths[i].string());
    labels.insert(label);
  }
  EXPECT_EQ(labels.size(), 16u);

  // Beyond either end of the strip: the marks count the tabs out of view.
  auto out_of_view = [&](const Json& st) {
    int n = 0;
    for (const std::string& tab : tabs) n += strip_entry(st, tab)["inView"] == false ? 1 : 0;
    return n;
  };
  EXPECT_GT((*s)["strip"]["beyond"]["before"].get<int>(), 0) << (*s)["strip"];
  EXPECT_EQ((*s)["strip"]["beyond"]["after"], 0) << (*s)["strip"];
  EXPECT_EQ((*s)["strip"]["beyond"]["before"].get<int>(), out_of_view(*s)) << (*s)["strip"];
  ASSERT_EQ(tarnwell({"select-tab", "--target", tabs.front()}).code, 0);
  s = poll_status([&](const Json& st) {
    return st["showing"] == tabs.front() && strip_entry(st, tabs.front())["inView"] == true &&
           st["strip"]["beyond"]["before"] == 0 && st["strip"]["beyond"]["after"].get<int>() > 0;
  });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["strip"]["beyond"]["after"].get<int>(), out_of_view(*s)) << (*s)["strip"];

  // The seventeenth.
  Answer refused = tarnwell({"open", "--path", paths[16].string()});
  EXPECT_EQ(refused.code, 1) << refused.json;
  EXPECT_EQ(refused.json["error"]["message"],
            "Could not open " + paths[16].string() + ": at most 16 OFD documents can be open at once, and together "
            "at most 512 MiB unpacked; closing one of them helps (document service: 打开的 OFD 文档超过当前内存预算)");
  Answer closed = tarnwell({"close", "--target", tabs[5]});
  EXPECT_EQ(closed.code, 0) << closed.json;
  open(paths[16]);
  ASSERT_TRUE(poll_status([&](const Json& st) { return !tab_of(st, paths[16]).empty() && st["tabs"].size() == 16; }));
}

// A path is opened as the OS resolves it. Where there is no folder "nosub", "d/nosub/../z.docx"
// does not exist, and "d/x.docx/../z.docx" leads through a file: each open fails with the OS's
// reason in plain words and makes no tab, through `tarnwell open` and through a second start,
// both with paths relative to their own folder. Through a link, ".." leads where the link leads.
TEST_F(StandInPage, APathIsOpenedAsTheOsResolvesIt) {
  fs::create_directories(docs / "d");
  fs::create_directories(docs / "e" / "f");
  const fs::path z = write("d/z.docx", "z"), elsewhere = write("e/z.docx", "e");
  write("d/x.docx", "x");
  fs::create_directory_symlink(docs / "e" / "f", docs / "d" / "link");
  start();
  const std::string tab = open(z);

  struct Case {
    std::string path;  // relative to the documents' folder
    std::string why;
  };
  const std::vector<Case> cases = {
      {"d/nosub/../z.docx", "the file does not exist"},
      {"d/x.docx/../z.docx", "a part of the path is not a folder"},
  };
  for (const Case& c : cases) {
    Answer a = tarnwell({"open", "--path", c.path}, docs);
    EXPECT_EQ(a.code, 1) << c.path << ": " << a.json;
    EXPECT_EQ(a.json["error"]["code"], "OpenFailed") << a.json;
    EXPECT_EQ(a.json["error"].value("message", ""), "Could not open " + (docs / c.path).string() + ": " + c.why)
        << a.json;
    auto s = status();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["documents"], Json{z.string()}) << c.path << " made a tab: " << *s;
  }

  // A second start naming one of them: the window on screen says why, and no tab is made.
  base::SpawnOptions second;
  second.argv = {host_test::kApp.string(), cases[0].path};
  second.env = home.env(display);
  second.cwd = docs;
  auto handed = base::run_capture(second, std::nullopt, 60s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status.code, 0) << handed->err;
  const std::string notice = "Could not open " + (docs / cases[0].path).string() + ": the file does not exist";
  ASSERT_TRUE(poll_status([&](const Json& st) { return st["notice"] == notice && st["documents"] == Json{z.string()}; }));

  // Through the link, "d/link/.." is "e": its z.docx is another document than d/z.docx.
  Answer linked = tarnwell({"open", "--path", "d/link/../z.docx"}, docs);
  ASSERT_EQ(linked.code, 0) << linked.json;
  EXPECT_NE(linked.json["tab"], tab);
  EXPECT_FALSE(linked.json.contains("reused")) << linked.json;
  Answer again = tarnwell({"open", "--path", elsewhere.string()});
  EXPECT_EQ(again.json["tab"], linked.json["tab"]) << again.json;
  EXPECT_EQ(again.json["reused"], true) << again.json;
}

// A close at any stage of an open ends that open at once ("its tab was closed while it opened"),
// gives its document back to the document service and leaves no tab: `tarnwell close` a moment
// after `tarnwell open` of a 20 MB OFD document and of a small file, after several delays, and a
// close that names the tab as soon as the strip shows it opening. Neither answer waits out its
// request's time, and no session or upload of the document service is left behind.
TEST_F(StandInPage, ACloseWhileADocumentOpensEndsTheOpenAndLeavesNoTabNorSession) {
  // A real OFD package with 20 MB stored beside its parts.
  const fs::path big = docs / "big.ofd";
  fs::copy_file(fs::path(OFD_FIXTURE_DIR) / "basic.ofd", big);
  {
    std::ofstream filler(docs / "filler.bin", std::ios::binary);
    const std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 20; ++i) filler << chunk;
  }
  base::RunOutput zipped = run({"/usr/bin/zip", "-q", "-0", big.string(), "filler.bin"}, {"PATH=/usr/bin:/bin"},
                               std::nullopt, docs);
  ASSERT_EQ(zipped.status.code, 0) << zipped.out << zipped.err;
  const fs::path small = write("small.txt", "small");
  start();
  const fs::path sessions = home.appdata() / "com.morvane.office" / "document-service" / "sessions";
  const fs::path uploads = home.dir / "home" / ".local" / "share" / "com.morvane.office" / "document-service-input";
  auto entries = [](const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };

  struct Round {
    fs::path file;
    int delay_ms;  // -1: as soon as the strip shows the tab
    bool named;    // the close names the tab
  };
  std::vector<Round> rounds;
  for (const fs::path& file : {big, small}) {
    for (int delay : file == big ? std::vector<int>{0, 900} : std::vector<int>{0, 300, 900, 2000}) {
      rounds.push_back({file, delay, false});
    }
    rounds.push_back({file, -1, false});
    rounds.push_back({file, -1, true});
  }
  int ended_by_close = 0;  // opens that a close of their tab ended
  for (const Round& r : rounds) {
    const std::string what = r.file.filename().string() + " closed " +
                             (r.delay_ms < 0 ? std::string("once its tab showed") : "after " + std::to_string(r.delay_ms) + " ms") +
                             (r.named ? ", by its tab" : "");
    auto opening = std::async(std::launch::async, [&] { return tarnwell({"open", "--path", r.file.string()}); });
    std::string tab;
    if (r.delay_ms < 0) {
      // Until the strip shows the tab, or the open has ended (on a loaded machine it may run out of
      // its request's time before it makes its tab).
      const auto give_up = std::chrono::steady_clock::now() + 90s;
      for (bool ended = false; tab.empty() && !ended && std::chrono::steady_clock::now() < give_up;) {
        ended = opening.wait_for(0s) == std::future_status::ready;
        if (auto st = status()) tab = tab_of(*st, r.file);
        if (tab.empty()) std::this_thread::sleep_for(100ms);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
    }
    const bool tried = r.delay_ms >= 0 || !tab.empty();
    Answer closed;
    if (tried) closed = r.named ? tarnwell({"close", "--target", tab}) : tarnwell({"close"});
    Answer opened = opening.get();
    const bool closed_it = tried && closed.code == 0;
    if (closed_it) {
      EXPECT_EQ(closed.json["done"], true) << what << ": " << closed.json;
      // The open ended at once, or had opened its document before the close came: it never ran
      // out of time waiting for a tab that had gone.
      if (opened.code == 0) {
        EXPECT_TRUE(opened.json["tab"].is_string()) << what << ": " << opened.json;
        EXPECT_FALSE(opened.json.value("opening", false)) << what << ": " << opened.json;
      } else {
        EXPECT_EQ(opened.json["error"].value("message", ""),
                  "Could not open " + r.file.string() + ": its tab was closed while it opened")
            << what << ": " << opened.json;
        ++ended_by_close;
      }
    } else if (tried) {
      // The close came before the open had made its tab: the strip showed Home.
      EXPECT_EQ(closed.json["error"].value("code", ""), "TabNotClosed") << what << ": " << closed.json;
    }
    // No tab is left, nor any session or upload of the document service. A tab that an open the
    // close did not meet has made is closed here.
    bool clean = false;
    std::optional<Json> last;
    for (const auto give_up = std::chrono::steady_clock::now() + 90s; !clean && std::chrono::steady_clock::now() < give_up;) {
      last = status();
      if (last && !closed_it) {
        for (const Json& t : (*last)["tabs"]) (void)tarnwell({"close", "--target", t.value("tab", "")});
      }
      clean = last && (*last)["tabs"].empty() && (*last)["showing"] == "home" && entries(sessions) == 0 &&
              entries(uploads) == 0;
      if (!clean) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(clean) << what << ": " << entries(sessions) << " sessions, " << entries(uploads)
                       << " uploads left; the open answered " << opened.json << ", the close " << closed.json
                       << "; last status " << (last ? last->dump() : "none");
  }
  EXPECT_GE(ended_by_close, 1) << "no close met an open under way";
  // The service still takes documents, and the strip shows them.
  const std::string tab = open(big);
  ASSERT_TRUE(poll_status([&](const Json& st) { return tab_of(st, big) == tab && entries(sessions) == 1; }));
}

// The window an open goes to (the one on screen, holding the active document) closes that
// document while the open is under way, before it has a tab: `tarnwell open` of a 20 MB OFD
// document, then `tarnwell close` of the document on screen after several delays. The window
// leaves only once the open has ended: the open answers (with its tab, or why not; never by
// running out of time), and no session of the document service is left without a tab.
TEST_F(StandInPage, AWindowWhoseDocumentClosesWhileItOpensAnotherLeavesNoSessionBehind) {
  const fs::path big = docs / "big.ofd";
  fs::copy_file(fs::path(OFD_FIXTURE_DIR) / "basic.ofd", big);
  {
    std::ofstream filler(docs / "filler.bin", std::ios::binary);
    const std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 20; ++i) filler << chunk;
  }
  base::RunOutput zipped = run({"/usr/bin/zip", "-q", "-0", big.string(), "filler.bin"}, {"PATH=/usr/bin:/bin"},
                               std::nullopt, docs);
  ASSERT_EQ(zipped.status.code, 0) << zipped.out << zipped.err;
  start();
  const fs::path sessions = home.appdata() / "com.morvane.office" / "document-service" / "sessions";
  auto entries = [](const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  for (int delay : {0, 300, 900}) {
    const std::string what = "closed after " + std::to_string(delay) + " ms";
    const std::string shown = open(write("shown-" + std::to_string(delay) + ".txt", "on screen"));
    ASSERT_FALSE(shown.empty());
    auto opening = std::async(std::launch::async, [&] { return tarnwell({"open", "--path", big.string()}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Answer closed = tarnwell({"close", "--target", shown});
    Answer opened = opening.get();
    EXPECT_EQ(closed.json["done"], true) << what << ": " << closed.json;
    if (opened.code != 0) {
      EXPECT_EQ(opened.json["error"].value("code", ""), "OpenFailed") << what << ": " << opened.json;
    }
    // Each session the service holds is a tab's.
    auto s = poll_status([&](const Json& st) {
      std::size_t ofd_tabs = 0;
      for (const Json& t : st["tabs"]) ofd_tabs += t.value("format", "") == "ofd" && !t.value("opening", false);
      return std::none_of(st["tabs"].begin(), st["tabs"].end(), [&](const Json& t) { return t["tab"] == shown; }) &&
             !st.value("busy", true) && entries(sessions) == ofd_tabs;
    });
    ASSERT_TRUE(s) << what << ": " << entries(sessions) << " sessions; the open answered " << opened.json;
    if (opened.code == 0) {
      EXPECT_EQ(tab_of(*s, big), opened.json.value("tab", "")) << what << ": " << *s;
    }
    for (const Json& t : (*s)["tabs"]) EXPECT_EQ(tarnwell({"close", "--target", t.value("tab", "")}).code, 0);
    ASSERT_TRUE(poll_status([&](const Json& st) { return st["tabs"].empty() && entries(sessions) == 0; })) << what;
  }
}

// Once the OS has resolved a path, the tab keeps the resolved path: "lnk/../z2.docx", where lnk
// leads to real/inner, is real/z2.docx in the answer, the label, tooltip, `tabs[].path`, tab id and
// Home's list. A hard link of the open document is that document: it selects its tab. A name
// that is not UTF-8 text (a Latin-1 "caf\xE9.txt", beside a "caf\uFFFD.txt" that is another file)
// is refused with a notice, through the command line and a second start, and the other file is
// never opened in its place.
TEST_F(StandInPage, ATabKeepsItsPathAsTheOsResolvedItAndANameThatIsNotUtf8IsRefused) {
  fs::create_directories(docs / "real" / "inner");
  const fs::path real = write("real/z2.docx", "real");
  write("z2.docx", "another document");
  fs::create_directory_symlink(docs / "real" / "inner", docs / "lnk");
  fs::create_hard_link(real, docs / "hard.docx");
  const fs::path latin1 = docs / "caf\xe9.txt", lookalike = docs / "caf\xef\xbf\xbd.txt";
  std::ofstream(latin1) << "latin-1";
  std::ofstream(lookalike) << "another file";
  start();

  Answer opened = tarnwell({"open", "--path", "lnk/../z2.docx"}, docs);
  ASSERT_EQ(opened.code, 0) << opened.json;
  EXPECT_EQ(opened.json["path"], real.string());
  const std::string tab = opened.json.value("tab", "");
  EXPECT_TRUE(tab.starts_with("file:" + real.string() + "#")) << tab;
  auto s = poll_status([&](const Json& st) { return st["tabs"].size() == 1 && !st["tabs"][0].value("opening", false); });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["tabs"][0]["path"], real.string()) << *s;
  EXPECT_EQ((*s)["tabs"][0]["tab"], tab) << *s;
  EXPECT_EQ((*s)["documents"], Json{real.string()}) << *s;
  EXPECT_EQ(strip_entry(*s, tab)["label"], "z2.docx") << (*s)["strip"];
  EXPECT_EQ(strip_entry(*s, tab)["tooltip"], real.string()) << (*s)["strip"];

  // The hard link, and the link's spelling again, through a second start: the same tab.
  Answer hard = tarnwell({"open", "--path", (docs / "hard.docx").string()});
  EXPECT_EQ(hard.code, 0) << hard.json;
  EXPECT_EQ(hard.json["tab"], tab) << hard.json;
  EXPECT_EQ(hard.json["reused"], true) << hard.json;

  // Through MCP, the link's spelling again: the same tab, under the resolved path.
  // What `tarnwell mcp` answers to an office_open of the JSON text `path_json`; none when it
  // answers nothing.
  auto mcp_open = [&](const std::string& path_json) -> std::optional<Json> {
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
        R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"office_open","arguments":{"path":)" +
        path_json + "}}}\n";
    base::RunOutput mcp = run({kTarnwell, "mcp"}, cli_env(), input);
    std::istringstream lines(mcp.out);
    for (std::string line; std::getline(lines, line);) {
      auto message = base::json_read_strict(line);
      if (message && (*message)["id"] == 2) return *message;
    }
    return std::nullopt;
  };
  auto via_mcp = mcp_open(Json((docs / "lnk" / ".." / "z2.docx").string()).dump());
  ASSERT_TRUE(via_mcp);
  EXPECT_EQ((*via_mcp)["result"]["structuredContent"]["tab"], tab) << *via_mcp;
  EXPECT_EQ((*via_mcp)["result"]["structuredContent"]["path"], real.string()) << *via_mcp;
  // A name that is not UTF-8 cannot be written in JSON; the lone surrogate a client may write for
  // its byte opens nothing, and is answered so.
  auto surrogate = mcp_open("\"" + docs.string() + "/caf\\udce9.txt\"");
  ASSERT_TRUE(surrogate) << "the request was not answered";
  EXPECT_EQ((*surrogate)["result"]["isError"], true) << *surrogate;

  // Not UTF-8: the command line refuses it as it is.
  Answer refused = tarnwell({"open", "--path", latin1.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.json["error"].value("message", "").find("caf\\xE9.txt is not valid UTF-8 text"), std::string::npos)
      << refused.json;
  // A second start hands it over byte for byte: the window on screen says why, and opens nothing.
  base::SpawnOptions second;
  second.argv = {host_test::kApp.string(), "caf\xe9.txt", "lnk/../z2.docx"};
  second.env = home.env(display);
  second.cwd = docs;
  auto handed = base::run_capture(second, std::nullopt, 60s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status.code, 0) << handed->err;
  const std::string notice = "Could not open " + docs.string() + "/caf\\xE9.txt: its path is not valid UTF-8 text (each "
                             "byte that is not shows as \\xNN), so it cannot be opened by its name, and no other file "
                             "is opened in its place; renaming the file helps";
  s = poll_status([&](const Json& st) { return st["notice"] == notice && st["activeTab"] == tab; });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["documents"], Json{real.string()}) << "another file was opened: " << *s;
}

// Sixteen tabs: the strip scrolls by whole tabs under the wheel, so no tab lies half under Home
// (where it would read as part of Home), and the marks count exactly the tabs out of sight.
// Documents of one name in two folders go by the part of their folder that tells them apart.
TEST_F(StandInPage, TabLabelsReadApartAndNoTabLiesHalfUnderHome) {
  fs::create_directories(docs / "left");
  fs::create_directories(docs / "right");
  const fs::path left = write("left/report.docx", "l"), right = write("right/report.docx", "r");
  start();
  const std::string left_tab = open(left), right_tab = open(right);
  auto s = poll_status([&](const Json& st) {
    return st["tabs"].size() == 2 && strip_entry(st, left_tab)["label"] == "left/report.docx" &&
           strip_entry(st, right_tab)["label"] == "right/report.docx";
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(strip_entry(*s, left_tab)["tooltip"], left.string());
  EXPECT_EQ(strip_entry(*s, right_tab)["tooltip"], right.string());

  std::vector<std::string> tabs = {left_tab, right_tab};
  for (int i = 3; i <= 16; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "quarterly-report-v%02d.docx", i);
    tabs.push_back(open(write(name, name)));
  }
  ASSERT_EQ(tarnwell({"select-tab", "--target", tabs.front()}).code, 0);
  s = poll_status([&](const Json& st) {
    return st["showing"] == tabs.front() && st["visible"] == true && st["strip"]["beyond"]["before"] == 0 &&
           st["strip"]["beyond"]["after"].get<int>() > 0;
  });
  ASSERT_TRUE(s);
  auto [ox, oy] = origin("report.docx");
  for (int notch = 1; notch <= 3; ++notch) {
    {
      FakeInput input;
      ASSERT_TRUE(input.ok());
      input.wheel(ox + 700, oy + 21, true);
    }
    // Once the page has taken the notch: some tab lies before the strip.
    s = poll_status([&](const Json& st) { return st["strip"]["beyond"]["before"].get<int>() >= notch; });
    ASSERT_TRUE(s) << "notch " << notch;
    const Json& strip = (*s)["strip"];
    const Json home = strip_entry(*s, "home")["box"];
    const int home_right = home[0].get<int>() + home[2].get<int>();
    int in_view_right = 0;
    for (const Json& t : strip["tabs"]) {
      if (t["tab"] != "home" && t["inView"] == true) in_view_right = std::max(in_view_right, t["box"][0].get<int>() + t["box"][2].get<int>());
    }
    int before = 0, after = 0;
    for (const Json& t : strip["tabs"]) {
      if (t["tab"] == "home" || t["inView"] == true) continue;
      const int l = t["box"][0].get<int>(), r = l + t["box"][2].get<int>();
      if (r <= home_right + 1) {
        ++before;
      } else if (l >= in_view_right - 1) {
        ++after;
      } else {
        ADD_FAILURE() << "notch " << notch << ": " << t << " lies half under Home (its right end " << home_right << ")";
      }
    }
    EXPECT_EQ(strip["beyond"], (Json{{"after", after}, {"before", before}})) << strip;
  }
}

// What the window titled `title` shows on screen right now, read from the X server: 0xRRGGBB by
// row; empty when no viewable window has that title.
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;
  unsigned long at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
Shot screenshot(::Display* x, const std::string& title) {
  Shot shot;
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, root, &root, &parent, &children, &count) == 0) return shot;
  for (unsigned int i = 0; i < count && shot.pixels.empty(); ++i) {
    char* name = nullptr;
    XWindowAttributes a{};
    if (XFetchName(x, children[i], &name) == 0) continue;
    const bool named = name != nullptr && title == name;
    XFree(name);
    if (!named || XGetWindowAttributes(x, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    XImage* image = XGetImage(x, children[i], 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    shot.width = a.width;
    shot.height = a.height;
    for (int py = 0; py < a.height; ++py) {
      for (int px = 0; px < a.width; ++px) shot.pixels.push_back(XGetPixel(image, px, py) & 0xffffff);
    }
    XDestroyImage(image);
  }
  if (children != nullptr) XFree(children);
  return shot;
}
bool near(unsigned long pixel, unsigned long colour) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((pixel >> shift) & 0xff) - static_cast<int>((colour >> shift) & 0xff)) > 4) return false;
  }
  return true;
}

// `open` and `select-tab` answer once the window that shows the document has drawn it: a picture
// of that window taken at once shows the page (its title bar) with the document's tab
// highlighted, never a blank window. Five opens and five selections in a row.
TEST_F(StandInPage, OpenAndSelectAnswerOnceTheDocumentIsDrawn) {
  constexpr unsigned long kTitleBar = 0x23415f, kActiveTab = 0xf6f7f9;
  start();
  ::Display* x = XOpenDisplay(display_name().c_str());
  ASSERT_NE(x, nullptr);
  struct Seen {
    std::string title, tab;
    Shot shot;
    Json answer;
  };
  std::vector<Seen> seen;
  std::vector<std::string> tabs;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "drawn-" + std::to_string(i) + ".txt";
    const fs::path file = write(name, name);
    Answer a = tarnwell({"open", "--path", file.string()});
    Shot shot = screenshot(x, name);
    ASSERT_EQ(a.code, 0) << a.json;
    tabs.push_back(a.json.value("tab", ""));
    seen.push_back({name, tabs.back(), std::move(shot), a.json});
  }
  for (int i : {0, 2, 4, 1, 3}) {
    Answer a = tarnwell({"select-tab", "--target", tabs[i]});
    Shot shot = screenshot(x, seen[i].title);
    ASSERT_EQ(a.code, 0) << a.json;
    EXPECT_EQ(a.json["shown"], true) << a.json;
    seen.push_back({seen[i].title, tabs[i], std::move(shot), a.json});
  }
  XCloseDisplay(x);

  // Where each tab lies in the strip of its window, once all is still.
  auto s = poll_status([&](const Json& st) { return st["activeTab"] == tabs[3] && st["visible"] == true; });
  ASSERT_TRUE(s);
  // An open whose window was still loading as its request was about to expire says so
  // ("opening"), and makes no claim about the screen: its tab's selection below is checked
  // instead. On a machine so loaded that every window took that long, nothing would be shown.
  int opens_checked = 0;
  for (const Seen& v : seen) {
    if (v.answer.value("opening", false)) continue;
    if (!v.answer.contains("shown")) ++opens_checked;
    ASSERT_FALSE(v.shot.pixels.empty()) << v.title << " was not on screen when its answer came";
    EXPECT_TRUE(near(v.shot.at(4, 4), kTitleBar)) << v.title << ": the window was blank (" << std::hex << v.shot.at(4, 4) << ") when " << v.answer << " came";
    const Json box = strip_entry(*s, v.tab)["box"];
    ASSERT_TRUE(box.is_array()) << v.tab;
    const int cx = box[0].get<int>() + 6, cy = box[1].get<int>() + box[3].get<int>() - 4;
    ASSERT_TRUE(cx < v.shot.width && cy < v.shot.height);
    EXPECT_TRUE(near(v.shot.at(cx, cy), kActiveTab))
        << v.title << ": its tab was not drawn highlighted (" << std::hex << v.shot.at(cx, cy) << " at " << std::dec
        << cx << "," << cy << ")";
  }
  EXPECT_GE(opens_checked, 1) << "every open answered while its window was still loading";
}

// A window that showed Home in its document's place has to draw its document again before a
// selection of its tab answers: a picture taken at once shows the tab highlighted.
TEST_F(StandInPage, SelectingATabBackFromHomeAnswersOnceItIsDrawnAgain) {
  constexpr unsigned long kActiveTab = 0xf6f7f9;
  start();
  ::Display* x = XOpenDisplay(display_name().c_str());
  ASSERT_NE(x, nullptr);
  const std::string a = open(write("again-a.txt", "a")), b = open(write("again-b.txt", "b"));
  std::vector<Shot> shots;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(tarnwell({"select-tab", "--target", a}).json["shown"], true);
    Answer home = tarnwell({"select-tab", "--target", "home"});
    ASSERT_EQ(home.code, 0) << home.json;
    Answer back = tarnwell({"select-tab", "--target", a});
    shots.push_back(screenshot(x, "again-a.txt"));
    ASSERT_EQ(back.code, 0) << back.json;
    EXPECT_EQ(back.json["shown"], true) << back.json;
    ASSERT_EQ(tarnwell({"select-tab", "--target", b}).code, 0);
  }
  XCloseDisplay(x);
  ASSERT_EQ(tarnwell({"select-tab", "--target", a}).code, 0);
  auto s = poll_status([&](const Json& st) { return st["activeTab"] == a && st["visible"] == true; });
  ASSERT_TRUE(s);
  const Json box = strip_entry(*s, a)["box"];
  ASSERT_TRUE(box.is_array());
  const int cx = box[0].get<int>() + 6, cy = box[1].get<int>() + box[3].get<int>() - 4;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    ASSERT_FALSE(shots[i].pixels.empty()) << "round " << i << ": the window was not on screen";
    ASSERT_TRUE(cx < shots[i].width && cy < shots[i].height);
    EXPECT_TRUE(near(shots[i].at(cx, cy), kActiveTab))
        << "round " << i << ": its tab was not drawn highlighted (" << std::hex << shots[i].at(cx, cy) << ")";
  }
}

}  // namespace
