// Real WebKitGTK pages under a private Xvfb: the bridge, events, the content-security policy,
// page loads, close requests, the asset protocol, new-window requests and dialogs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/test_support.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "framework/test_display.hpp"

namespace framework {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Inline script has no 'unsafe-inline' here, so an inline script runs on a page only when its hash
// is allowed. 'wasm-unsafe-eval' admits WebAssembly but not eval, which is why the bridge test
// expects "eval" to report false.
constexpr const char* kPolicy =
    "default-src 'self'; connect-src 'self' ipc: blob:; img-src 'self' asset: blob: data:; "
    "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";

// A 1x1 PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
    0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The text of the page's hashed inline script, read from the page itself.
std::string hashed_script() {
  std::ifstream in(std::string(PAGES_DIR) + "/index.html");
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The tag is matched literally, so index.html has to spell it exactly like this. The text is cut
  // right after the tag and right before the closing one, because a CSP hash covers every
  // character between them, white space included.
  const std::string open = "<script id=\"hashed\">";
  auto start = page.find(open) + open.size();
  return page.substr(start, page.find("</script>", start) - start);
}

// Each test calls run() with a page and a function. The main loop stays on the test's own thread,
// while the function drives the application from a second one. Pages hand their results back
// through the "report" command, which dispatch() stores and wait_done() and report() read. Since
// hooks, commands and the driving function may be on different threads, mutex_ guards the three
// maps.
class GtkPages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = TestDisplay::start();
    ASSERT_TRUE(display) << display.error().message;
    display_ = std::move(*display);
    for (const char* sub : {"home", "roaming", "local", "cache"}) fs::create_directories(dir / sub);
    env_.emplace_back("HOME", (dir / "home").string());
    env_.emplace_back("APPDATA", (dir / "roaming").string());
    env_.emplace_back("LOCALAPPDATA", (dir / "local").string());
    env_.emplace_back("XDG_CACHE_HOME", (dir / "cache").string());
    // env_ is complete before this loop starts, so no later growth of the vector moves the strings
    // passed here.
    for (auto& [k, v] : env_) scoped_.push_back(std::make_unique<base::testing::ScopedEnv>(k, v));

    context.config.product_name = "GTK Test";
    context.config.identifier = "org.example.framework-gtk-test";
    context.config.version = "4.5.6";
    context.config.scheme = "testapp";
    context.config.csp = kPolicy;
    WindowConfig main;
    main.label = "main";
    // The entry serves as a template: run() copies it, fills in the URL of the page under test and
    // creates the window itself.
    main.create = false;
    main.title = "Main";
    main.width = 640;
    main.height = 480;
    context.config.windows.push_back(main);
    context.package.version = "4.5.6";
    // The hash is computed from the page as it is on disk, so an edit of the inline script needs
    // no change here.
    context.assets = std::make_shared<DirectoryAssets>(
        PAGES_DIR, std::vector<CspHash>{{CspHash::Kind::Script, csp_hash_source(hashed_script())}});
    // Own content may call everything except keys that begin with "plugin:fs|remove". That one
    // refusal gives the page a command to see denied, which it reports as "acl".
    context.access = [](const AccessRequest& r) -> base::Status {
      if (r.own_content && !r.key.starts_with("plugin:fs|remove")) return {};
      return base::fail(access_refusal_text(r.key));
    };
    builder.backend(BackendKind::Gtk);
    builder.plugin(dialog_plugin());
    // Eight bytes is deliberately less than the page sends: the command then sees 9 bytes, the
    // limit plus one, with the truncated flag set.
    builder.body_limit("body_size", 8);
    builder.invoke_handler([this](Invoke& call) { return dispatch(call); });
    builder.on_page_load([this](const Window& w, const PageLoadEvent& e) {
      std::lock_guard lock(mutex_);
      if (e.stage == PageLoadEvent::Stage::Started) ++load_starts_[w.label()];
    });
    builder.on_window_event([this](const Window& w, WindowEvent& e) {
      if (e.kind != WindowEvent::Kind::CloseRequested) return;
      std::lock_guard lock(mutex_);
      ++close_requests_[w.label()];
      // Only "main" is held open. Other windows have their requests counted and then close as
      // usual.
      if (w.label() == "main") e.prevent_close();
    });
  }

  // Returning false means the name is not known here, and the page then gets the "Command ... not
  // found" error. Every branch that returns true has answered through the responder first.
  bool dispatch(Invoke& call) {
    const std::string& name = call.command;
    if (name == "report") {
      std::lock_guard lock(mutex_);
      // A report without a value is stored as null, which keeps it distinct from the "<missing>"
      // that report() returns for a name never sent. A repeated name overwrites the earlier value.
      reports_[call.args.value("name", "")] = call.args.contains("value") ? call.args["value"] : Json();
      changed_.notify_all();
      call.responder.json(nullptr);
    } else if (name == "load_count") {
      std::lock_guard lock(mutex_);
      call.responder.json(load_starts_[call.window_label]);
    } else if (name == "echo") {
      call.responder.json(call.args);
    } else if (name == "echo_bytes") {
      const std::string* title = call.headers.get("X-Office-Print-Title");
      // Without the header both iterators are value-initialized and compare equal, so the range is
      // empty and the answer starts directly with the separator.
      base::Bytes out(title ? title->begin() : std::string::const_iterator{},
                      title ? title->end() : std::string::const_iterator{});
      out.push_back('|');
      out.insert(out.end(), call.body.begin(), call.body.end());
      call.responder.bytes(std::move(out));
    } else if (name == "body_size") {
      call.responder.json({{"size", call.body.size()}, {"truncated", call.body_truncated}});
    } else if (name == "body_pattern") {
      // Byte i of the page's body is (i * 7 + 3) mod 256.
      bool intact = true;
      // The cast does the modulo: i = 36 gives 255, and i = 37 gives 262, which becomes 6. The
      // loop stops at the first wrong byte, and an empty body counts as intact.
      for (std::size_t i = 0; i < call.body.size() && intact; ++i) intact = call.body[i] == static_cast<std::uint8_t>(i * 7 + 3);
      call.responder.json({{"size", call.body.size()}, {"intact", intact}, {"truncated", call.body_truncated}});
    } else if (name == "fail") {
      call.responder.error("it failed on purpose");
    } else if (name == "ping_me") {
      // The event goes to the window that made the call, and the outcome of the emit becomes the
      // command's answer.
      call.responder.answer(call.app().emit_to(call.window_label, "ping", {{"n", 42}}));
    } else if (name == "paths") {
      call.responder.json({{"inside", inside.string()}, {"outside", outside.string()}});
    } else {
      return false;
    }
    return true;
  }

  // Waits for the page's "done" (or "error") report.
  bool wait_done(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    // An "error" report also ends the wait, so a page that fails does not use up the whole
    // timeout. Reports are never cleared, so one that arrived before the call returns at once;
    // false means the time ran out.
    return changed_.wait_for(lock, timeout, [&] { return reports_.contains("done") || reports_.contains("error"); });
  }
  Json report(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(name);
    return it == reports_.end() ? Json("<missing>") : it->second;
  }

  // Builds the application, opens "main" on `page` and runs until `drive` (on a thread of
  // its own, started when the application is ready) returns.
  int run(const std::string& page, std::function<void(AppHandle)> drive,
          NewWindowHandler on_new_window = {}) {
    builder.setup([page, on_new_window](AppHandle& app) -> base::Status {
      // This is a copy, so setting the URL leaves the configured entry untouched and a test can
      // copy it again for further windows.
      WindowConfig config = *app.window_config("main");
      config.url = page;
      auto w = app.create_window(config, on_new_window);
      if (!w) return std::unexpected(w.error());
      return {};
    });
    auto app = builder.build(context);
    EXPECT_TRUE(app) << app.error().message;
    // With -1 a failed build also fails the caller's check that the exit code is 0.
    if (!app) return -1;
    std::thread driver;
    int code = app->run_return([&driver, drive](AppHandle& handle, RunEvent& e) {
      if (e.kind != RunEvent::Kind::Ready) return;
      // The handle is captured by value because the thread goes on after this callback has
      // returned. A failed ASSERT inside `drive` only returns from `drive`, so exit(0) is still
      // reached and the main loop ends.
      driver = std::thread([handle, drive] {
        drive(handle);
        handle.exit(0);
      });
    });
    // The driving function holds references to the test's locals, so it must be over before run()
    // returns. The thread is not joinable when Ready never came.
    if (driver.joinable()) driver.join();
    return code;
  }

  // Declared first and therefore destroyed last: the folders named in the environment outlive the
  // builder, the context and the display.
  base::testing::TempDir dir;
  Builder builder;
  Context context;
  // Set by a test before run() and handed to the page by the "paths" command; empty in tests that
  // don't use them.
  fs::path inside, outside;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Json> reports_;
  std::map<std::string, int> load_starts_;
  std::map<std::string, int> close_requests_;

 private:
  std::unique_ptr<TestDisplay> display_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> scoped_;
};

TEST_F(GtkPages, APageTalksToTheBridge) {
  fs::create_directories(dir / "media");
  // The space and the "%41" test the encoding of asset URLs: a path decoded once too often would
  // turn "%41" into "A" and name a file that does not exist.
  inside = dir / "media" / "pixel one%41.png";
  outside = dir / "pixel two.png";
  for (const auto& p : {inside, outside}) {
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // the page asks for it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  bool held_back = false;
  int code = run("index.html", [&](AppHandle app) {
    // Only `inside` is granted. `outside` is an equally valid image on disk, so its failure to
    // load comes from the scope and not from the file.
    ASSERT_TRUE(app.asset_scope().allow_file(inside));
    ASSERT_TRUE(wait_done()) << "the page did not finish";
    // A close request that the hook holds back leaves the window open.
    auto main = app.get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->close());
    // close() succeeds even though the hook keeps the window, so only this lookup shows whether it
    // is still there.
    held_back = app.get_window("main").has_value();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report("error"), "<missing>");
  EXPECT_EQ(report("label"), "main");
  EXPECT_EQ(report("hashed"), true);
  EXPECT_EQ(report("unhashed"), false);
  EXPECT_EQ(report("eval"), false);
  EXPECT_EQ(report("echo"), (Json{{"a", {1, "x"}}, {"b", nullptr}}));
  // The header value arrives still percent-encoded, as the ten characters "T%C3%BCtle". The
  // separator and the four body bytes follow, among them a zero and one above 127.
  EXPECT_EQ(report("bytes"), (Json{'T', '%', 'C', '3', '%', 'B', 'C', 't', 'l', 'e', '|', 0, 1, 2, 250}));
  EXPECT_EQ(report("cut"), (Json{{"size", 9}, {"truncated", true}}));
  EXPECT_EQ(report("large"), (Json{{"size", 3 * 1048576 + 5}, {"intact", true}, {"truncated", false}}))
      << "a body of several reads arrives whole and in order";
  EXPECT_EQ(report("failed"), "it failed on purpose");
  EXPECT_EQ(report("unknown"), "Command no_such_command not found");
  EXPECT_EQ(report("acl"), "Command plugin:fs|remove not allowed by ACL");
  EXPECT_EQ(report("version"), "4.5.6");
  EXPECT_EQ(report("event"), (Json{{"n", 42}}));
  EXPECT_EQ(report("asset_inside"), true);
  EXPECT_EQ(report("asset_outside"), false);
  // report() takes the same non-recursive mutex, so this lock has to come after the last call of
  // it.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(load_starts_["main"], 2) << "the reload raises a second page-load start";
  EXPECT_EQ(close_requests_["main"], 1);
  EXPECT_TRUE(held_back);
}

TEST_F(GtkPages, WindowOperations) {
  // Four bytes for each pixel, 4096 in all.
  context.default_icon = Icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xff)};
  int code = run("plain.html", [&](AppHandle app) {
    // GTK may only be used from the main thread, and this function runs on the driving thread, so
    // the query is sent over and its result brought back.
    auto icons = app.run_on_main([]() -> base::Result<int> {
      GList* list = gtk_window_get_default_icon_list();
      int n = static_cast<int>(g_list_length(list));
      int width = list != nullptr ? gdk_pixbuf_get_width(GDK_PIXBUF(list->data)) : 0;
      // Frees the list alone; the pixbufs in it still belong to GTK.
      g_list_free(list);
      // Packs both numbers into one result: one icon 32 pixels wide gives 1 * 1000 + 32 = 1032,
      // and an empty list gives 0.
      return n * 1000 + width;
    });
    EXPECT_EQ(icons.value_or(0), 1032) << "one default icon, 32 pixels wide";
    auto main = app.get_window("main");
    ASSERT_TRUE(main);
    // Wait for the page so that the URL is committed.
    for (int i = 0; i < 600 && !main->url().value_or("").ends_with("plain.html"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(main->url().value(), "testapp://localhost/plain.html");
    ASSERT_TRUE(main->set_title("Renamed"));
    EXPECT_EQ(main->title().value(), "Renamed");
    EXPECT_EQ(main->is_visible().value(), true);
    ASSERT_TRUE(main->hide());
    EXPECT_EQ(main->is_visible().value(), false);
    ASSERT_TRUE(main->show());
    EXPECT_EQ(main->is_visible().value(), true);
    EXPECT_GT(main->native_handle().value(), 0u);
    EXPECT_EQ(main->scale_factor().value(), 1.0);
    EXPECT_EQ(main->set_content_protected(true).error().message,
              "content protection is unavailable on this platform");
    ASSERT_TRUE(main->set_size(LogicalSize{500, 400}));
    PhysicalSize size;
    // The window system applies a new size in its own time, so the size is polled, with up to 30
    // seconds of sleep. At the scale factor of 1.0 checked above, logical 500x400 is also physical
    // 500x400.
    for (int i = 0; i < 600; ++i) {
      size = main->inner_size().value();
      if (size == PhysicalSize{500, 400}) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(size, (PhysicalSize{500, 400}));
    EXPECT_TRUE(app.monitors().value().size() >= 1);
    ASSERT_TRUE(main->set_focus());
    bool focused = false;
    for (int i = 0; i < 600 && !focused; ++i) {
      // Both answers must hold in the same round, since the focus can reach the window and the
      // application's record of it at different moments.
      focused = main->is_focused().value_or(false) && app.focused_window().has_value();
      if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(focused);
    EXPECT_EQ(app.focused_window()->label(), "main");

    // A hidden copy of the entry, then destroyed without a close request.
    WindowConfig copy = *app.window_config("main");
    copy.label = "document-1";
    copy.visible = false;
    copy.url = "plain.html";
    auto doc = app.create_window(copy);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->is_visible().value(), false);
    EXPECT_EQ(app.create_window(copy).error().message, "a window with the label `document-1` already exists");
    // destroy() skips the close request, which is why the count for "document-1" is expected to
    // stay 0 after the run.
    ASSERT_TRUE(doc->destroy());
    EXPECT_FALSE(app.get_window("document-1"));
    EXPECT_EQ(app.windows().size(), 1u);
  });
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(close_requests_["document-1"], 0);
}

// when_drawn answers once for every window: true for one on screen once its page has drawn and
// the window has been painted, false for a hidden one and for one destroyed while it waits.
TEST_F(GtkPages, WhenDrawnAnswersOnceWhateverBecomesOfTheWindow) {
  // Collects every answer under the name of its question, appending and not overwriting, so that a
  // second answer shows up as a longer vector. The callbacks hold a plain pointer to this object,
  // so it has to outlive the run.
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<bool>> got;
    std::function<void(bool)> to(const std::string& name) {
      return [this, name](bool drawn) {
        std::lock_guard lock(mutex);
        got[name].push_back(drawn);
        changed.notify_all();
      };
    }
    std::optional<std::vector<bool>> wait(const std::string& name) {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return got.contains(name); })) return std::nullopt;
      return got[name];
    }
  };
  auto answers = std::make_shared<Answers>();
  int code = run("plain.html", [&](AppHandle app) {
    auto main = app.get_window("main");
    ASSERT_TRUE(main);
    // Waits for the page's URL, sleeping up to 60 seconds in all, before asking about drawing.
    for (int i = 0; i < 600 && !main->url().value_or("").ends_with("plain.html"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    main->when_drawn(answers->to("shown"));
    EXPECT_EQ(answers->wait("shown"), std::vector<bool>{true});

    WindowConfig copy = *app.window_config("main");
    copy.visible = false;
    copy.url = "plain.html";
    copy.label = "document-1";
    auto hidden = app.create_window(copy);
    ASSERT_TRUE(hidden) << hidden.error().message;
    hidden->when_drawn(answers->to("hidden"));
    EXPECT_EQ(answers->wait("hidden"), std::vector<bool>{false});

    copy.visible = true;
    copy.label = "document-2";
    auto going = app.create_window(copy);
    ASSERT_TRUE(going) << going.error().message;
    // Asked, then destroyed in the same turn of the main loop.
    auto asked = app.run_on_main([&]() -> base::Result<bool> {
      // Nothing else runs on the main loop between these two calls, so the window cannot be
      // painted first and answer true.
      going->when_drawn(answers->to("destroyed"));
      if (auto st = going->destroy(); !st) return std::unexpected(st.error());
      return true;
    });
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(answers->wait("destroyed"), std::vector<bool>{false});
    // Nothing answers twice once the timers of the waits have run out.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    std::lock_guard lock(answers->mutex);
    for (const auto& [name, got] : answers->got) EXPECT_EQ(got.size(), 1u) << name;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkPages, NewWindowRequests) {
  // Accepts exactly about:blank#audience and denies everything else, so open.html can see both
  // outcomes. A window that cannot be created is also answered with a denial.
  auto handler = [](const Window&, const NewWindowRequest& request, NewWindowContext& ctx) {
    if (request.scheme != "about" || request.path != "blank" || request.fragment != "audience") {
      return NewWindowResponse::deny();
    }
    WindowConfig config;
    config.label = "audience";
    config.title = "Slide Show";
    auto w = ctx.create(config);
    return w ? NewWindowResponse::created(*w) : NewWindowResponse::deny();
  };
  std::string audience_title;
  int code = run("open.html", [&](AppHandle app) {
    ASSERT_TRUE(wait_done());
    auto audience = app.get_window("audience");
    ASSERT_TRUE(audience);
    // Read while the application is still running, and kept in a local for the check after run()
    // has returned.
    audience_title = audience->title().value_or("");
  }, handler);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report("audience"), true);
  EXPECT_EQ(report("other"), false);
  EXPECT_EQ(audience_title, "Slide Show");
}

TEST_F(GtkPages, MessageDialogAnswered) {
  int code = run("dialog.html", [&](AppHandle app) {
    // Press "Yes" in the dialog once it is shown.
    bool pressed = false;
    // The page opens the dialog in its own time, so the search is repeated, with up to 60 seconds
    // of sleep.
    for (int i = 0; i < 1200 && !pressed; ++i) {
      auto r = app.run_on_main([]() -> base::Result<bool> {
        GList* all = gtk_window_list_toplevels();
        bool found = false;
        for (GList* it = all; it != nullptr; it = it->next) {
          if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            // Emits the response that a click on "Yes" would. The handler may destroy the dialog,
            // so the loop leaves right away and does not touch the widgets in the list again.
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_YES);
            found = true;
            break;
          }
        }
        g_list_free(all);
        return found;
      });
      pressed = r.value_or(false);
      if (!pressed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pressed) << "no dialog appeared";
    ASSERT_TRUE(wait_done());
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(report("button"), "Yes");
}

}  // namespace
}  // namespace framework
