/*
 * Checks the host's start-up, hooks and exit sequence by running the app in a test harness and
 * comparing the order in which the hooks call their neighbours. RecordingNeighbours logs each call
 * and then passes it on to the real module, so a test can check both the log and the effect, such
 * as a deleted handshake file. Tests send window operations as JSON, let the app settle, then take
 * the log, which also empties it for the next step. The refresh runs on its own thread, so tests
 * wait for its entry before comparing whole logs. Subclasses change a single operation to hold up
 * the exit or make setup fail; the last tests cover the updater's access rules, the signal masks
 * and the out-of-memory report.
 */
#include "src/host/lib.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>

#include "src/host/host_test_app.hpp"

namespace host {
namespace {

using base::Json;
using testing::HostApp;

// The real neighbours, with every call written to a log first.
class RecordingNeighbours : public ModuleNeighbours {
 public:
  using ModuleNeighbours::ModuleNeighbours;

  void clear_ai_resources() override {
    // As in the overrides below, the entry is written before the real call. Seeing an entry
    // therefore means that the operation has begun, not that it has finished.
    log("clear_ai_resources");
    ModuleNeighbours::clear_ai_resources();
  }
  void start_cli_control(framework::AppHandle& app) override {
    log("start_cli_control");
    ModuleNeighbours::start_cli_control(app);
  }
  void refresh_ai_connections(framework::AppHandle& app) override {
    log("refresh_ai_connections");
    ModuleNeighbours::refresh_ai_connections(app);
  }
  void renderer_reloaded(std::string_view label, std::string_view reason) override {
    // Label and reason go into the entry, so one comparison with kReloaded checks the window and
    // the message together.
    log("renderer_reloaded " + std::string(label) + " " + std::string(reason));
    ModuleNeighbours::renderer_reloaded(label, reason);
  }
  void remove_control_handshake(framework::AppHandle& app) override {
    log("remove_control_handshake");
    ModuleNeighbours::remove_control_handshake(app);
  }
  base::Status create_main_window(framework::AppHandle& app) override {
    log("create_main_window");
    return ModuleNeighbours::create_main_window(app);
  }
  bool window_close_approved(const framework::Window& window) override {
    log("window_close_approved " + window.label());
    return ModuleNeighbours::window_close_approved(window);
  }
  void forget_document_window(const framework::Window& window) override {
    log("forget_document_window " + window.label());
    ModuleNeighbours::forget_document_window(window);
  }
  void forget_native_window(const framework::Window& window) override {
    log("forget_native_window " + window.label());
    ModuleNeighbours::forget_native_window(window);
  }
  void note_window_focus(const framework::Window& window) override {
    log("note_window_focus " + window.label());
    ModuleNeighbours::note_window_focus(window);
  }
  void unwatch_window_artifacts(const framework::Window& window) override {
    log("unwatch_window_artifacts " + window.label());
    ModuleNeighbours::unwatch_window_artifacts(window);
  }
  void shutdown_document_service(framework::AppHandle& app) override {
    log("shutdown_document_service");
    ModuleNeighbours::shutdown_document_service(app);
  }

  // Takes what was logged so far.
  std::vector<std::string> take() {
    std::lock_guard hold(mutex_);
    // Hands over the entries and leaves an empty log in one step under the lock, so an entry from
    // the refresh thread lands either in this batch or in the next, never in both.
    return std::exchange(entries_, {});
  }
  // Waits for an entry (from the refresh thread).
  bool wait_for(const std::string& entry, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The whole current log is searched, so an entry that is already there ends the wait at once,
    // while one removed by take() no longer counts. The result is false when the limit passes
    // first.
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return std::ranges::find(entries_, entry) != entries_.end(); });
  }

 protected:
  // Protected rather than private, so that subclasses can add entries of their own, which
  // wait_for() then treats like any other. Waiting threads are woken for each entry and check for
  // theirs again.
  void log(std::string entry) {
    std::lock_guard hold(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }

 private:
  // Guards entries_, which the main thread, the refresh thread and the test itself all use.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The message is spelled out here instead of using the constant, so a change to the text sent on a
// reload shows up as a failing test.
const std::string kReloaded =
    "renderer_reloaded main The document renderer reloaded; inspect recovery before retrying writes.";

class Hooks : public ::testing::Test {
 protected:
  Hooks()
      : app({"/opt/tarnwell/tarnwell-app", "one.docx", "--two", "three.pdf"}, [this](const HostStates& s) {
          // The factory keeps a second pointer to the neighbours that the app uses, which is how a
          // test reads the log of the running app.
          recording = std::make_shared<RecordingNeighbours>(s);
          return recording;
        }) {}

  // Fields are read with an empty default, so records of other types that lack a window or an
  // event are skipped and do not throw.
  Json window_events(const std::string& window, const std::string& event) {
    Json found = Json::array();
    for (const Json& r : app.recorder.all()) {
      if (r.value("type", "") == "event" && r.value("window", "") == window && r.value("event", "") == event) {
        found.push_back(r);
      }
    }
    return found;
  }

  // Must stay declared before app: the factory fills it while app is being constructed, and a
  // later member would then be initialised over that value. It is also destroyed after app.
  std::shared_ptr<RecordingNeighbours> recording;
  HostApp app;
};

TEST_F(Hooks, StartUpRegistersTheStatesAndSetupRunsInOrder) {
  // Leftovers of an earlier run in the temporary AI resource folder are cleared at start.
  std::filesystem::create_directories(app.runtime_dir() / "kestrine-office-resources" / "old");
  app.start();
  ASSERT_TRUE(recording->wait_for("refresh_ai_connections"));
  auto log = recording->take();
  // Five entries are expected at least: the three setup steps, the refresh and the first load of
  // main. The check also keeps begin() + 3 within the log.
  ASSERT_GE(log.size(), 5u);
  // Only these three have a fixed place. The refresh logs from its own thread and may come before
  // or after the page-load entry, so the rest is not compared by position.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"clear_ai_resources", "create_main_window", "start_cli_control"}));
  EXPECT_EQ(std::ranges::count(log, kReloaded), 1) << "the first load of main counts once";
  EXPECT_FALSE(std::filesystem::exists(app.runtime_dir() / "kestrine-office-resources"));
  EXPECT_TRUE(std::filesystem::exists(app.handshake_file()));

  framework::AppHandle& h = *app.handle;
  auto pending = h.state<pending_documents::PendingDocuments>();
  ASSERT_TRUE(pending);
  // Relative names are made absolute against the folder the app was started in.
  const std::string cwd = std::filesystem::current_path().string();
  // "--two" is expected as a document name like the others: the harness starts from the builder
  // and not from run(), so answer_options() never sees this command line. The program path is left
  // out.
  EXPECT_EQ(pending_documents::take_pending(*pending),
            (std::vector<std::string>{cwd + "/one.docx", cwd + "/--two", cwd + "/three.pdf"}));
  EXPECT_TRUE(h.state<native_tabs::NativeTabs>() && h.state<recent_files::RecentFiles>() &&
              h.state<font_downloads::FontDownloadLock>() && h.state<profile_service::ProfileService>() &&
              h.state<artifact_watch::ArtifactWatchState>() && h.state<document_windows::DocumentWindows>() &&
              h.state<cli_control::CliControlState>());
  EXPECT_EQ((*h.state<native_tabs::NativeTabs>()->model.lock())->revision, 0u);

  auto main = h.get_window("main");
  ASSERT_TRUE(main);
  // The main window is expected without the window system's own frame.
  EXPECT_EQ(*main->is_decorated(), false);
  EXPECT_EQ(main->url().value_or(""), "tarnwell://localhost/index.html");
}

TEST_F(Hooks, PageLoadsOfDocumentWindowsMarkTheRendererReloaded) {
  app.start();
  ASSERT_TRUE(recording->wait_for("refresh_ai_connections"));
  // Drops the entries of start-up, so that the comparisons below see only what the page loads
  // cause.
  recording->take();
  app.send({{"op", "page_load"}, {"window", "main"}, {"stage", "finished"}});
  ASSERT_TRUE(app.wait_loaded("main"));
  EXPECT_EQ(recording->take(), std::vector<std::string>{}) << "a finished load does nothing";
  app.send({{"op", "reload"}, {"window", "main"}});
  ASSERT_TRUE(app.wait_loaded("main"));
  EXPECT_EQ(recording->take(), std::vector<std::string>{kReloaded});
  auto status = app.invoke("main", "cli_control_status");
  // Main has had two started loads, the first one and the reload, and the generation has reached
  // 3. The finished stage sent by hand above must not have raised it.
  EXPECT_EQ(status["value"]["rendererGeneration"], 3);

  framework::WindowConfig audience;
  audience.label = "presentation-audience";
  ASSERT_TRUE(app.handle->create_window(audience));
  ASSERT_TRUE(app.wait_loaded("presentation-audience"));
  app.send({{"op", "reload"}, {"window", "presentation-audience"}});
  ASSERT_TRUE(app.wait_loaded("presentation-audience"));
  // The audience window has been loaded and reloaded, yet nothing is logged, because the hook
  // leaves at the label check before it looks at the stage.
  EXPECT_EQ(recording->take(), std::vector<std::string>{});
}

TEST_F(Hooks, CloseRequestsAreHeldUnlessApprovedAndDestroyedWindowsAreForgotten) {
  app.start();
  // The refresh thread logs at a time of its own: let it finish before the log is compared.
  ASSERT_TRUE(recording->wait_for("refresh_ai_connections"));
  framework::AppHandle& h = *app.handle;
  // Main's configuration with another label is enough for a second document window, since the
  // hooks tell windows apart by label alone.
  framework::WindowConfig second = *h.window_config("main");
  second.label = "document-2";
  ASSERT_TRUE(h.create_window(second));
  ASSERT_TRUE(app.wait_loaded("document-2"));
  framework::WindowConfig audience;
  audience.label = "presentation-audience";
  ASSERT_TRUE(h.create_window(audience));
  ASSERT_TRUE(app.wait_loaded("presentation-audience"));
  recording->take();

  // Not approved: held back, and only the closing window hears of it, each time.
  for (int i = 0; i < 2; ++i) {
    app.send({{"op", "close"}, {"window", "main"}});
    app.settle();
  }
  // Two closes give two events: a held close leaves no mark that would silence the next one. The
  // other document window must hear neither.
  EXPECT_EQ(window_events("main", "desktop:close-requested").size(), 2u);
  EXPECT_EQ(window_events("document-2", "desktop:close-requested").size(), 0u);
  EXPECT_TRUE(h.get_window("main"));

  // Approved: the window closes without an event, then the three neighbours forget it.
  {
    // The braces end the lock before the close is sent. The hooks read the same registry on the
    // main thread and would otherwise have to wait for this test to let go of it.
    auto registry = h.state<document_windows::DocumentWindows>()->registry.lock();
    (*registry)->close_approved.insert("document-2");
    (*registry)->focused_labels = {"document-2", "main"};
  }
  // Removes the two window_close_approved entries that the held closes of main have left behind.
  recording->take();
  app.send({{"op", "close"}, {"window", "document-2"}});
  app.settle();
  EXPECT_FALSE(h.get_window("document-2"));
  EXPECT_EQ(window_events("document-2", "desktop:close-requested").size(), 0u);
  // The first entry comes from the close request, the other three from the Destroyed event that
  // follows once the close is let through.
  EXPECT_EQ(recording->take(), (std::vector<std::string>{"window_close_approved document-2", "forget_document_window document-2",
                                                         "forget_native_window document-2",
                                                         "unwatch_window_artifacts document-2"}));
  // The order was set to document-2, then main; with document-2 forgotten, main has moved up to
  // the front.
  EXPECT_EQ(document_windows::focus_order_front(*h.state<document_windows::DocumentWindows>()), "main");

  // The audience window is no document window: it closes with no event, and only its artifact
  // watches are dropped.
  app.send({{"op", "close"}, {"window", "presentation-audience"}});
  app.settle();
  EXPECT_FALSE(h.get_window("presentation-audience"));
  // No window_close_approved entry either: a window of this kind is never asked about its close.
  EXPECT_EQ(recording->take(), std::vector<std::string>{"unwatch_window_artifacts presentation-audience"});
  EXPECT_EQ(window_events("presentation-audience", "desktop:close-requested").size(), 0u);
}

TEST_F(Hooks, FocusGainedMovesTheWindowToTheFront) {
  app.start();
  ASSERT_TRUE(recording->wait_for("refresh_ai_connections"));
  framework::AppHandle& h = *app.handle;
  framework::WindowConfig second = *h.window_config("main");
  second.label = "document-7";
  ASSERT_TRUE(h.create_window(second));
  ASSERT_TRUE(app.wait_loaded("document-7"));
  // Takes the focus from both windows first, so that the focus messages below start from a known
  // state. The take() after it drops whatever this step has logged.
  for (const char* label : {"main", "document-7"}) app.send({{"op", "focus"}, {"window", label}, {"focused", false}});
  app.settle();
  recording->take();
  app.send({{"op", "focus"}, {"window", "document-7"}});
  app.send({{"op", "focus"}, {"window", "main"}});
  app.send({{"op", "focus"}, {"window", "main"}, {"focused", false}});
  app.settle();
  // Three messages but two entries, because the last one reports a loss. Main stays at the front
  // although it no longer has the focus: the order remembers the latest gain.
  EXPECT_EQ(recording->take(), (std::vector<std::string>{"note_window_focus document-7", "note_window_focus main"}));
  EXPECT_EQ(document_windows::focus_order_front(*h.state<document_windows::DocumentWindows>()), "main");
}

TEST_F(Hooks, ExitClearsResourcesStopsTheServiceThenDeletesTheHandshake) {
  app.start();
  ASSERT_TRUE(recording->wait_for("refresh_ai_connections"));
  ASSERT_TRUE(std::filesystem::exists(app.handshake_file()));
  // Start-up has already cleared this folder, so it is made again here. Only then does its absence
  // at the end show that the exit cleared it too.
  std::filesystem::create_directories(app.runtime_dir() / "kestrine-office-resources");
  recording->take();
  EXPECT_EQ(app.stop(), 0);
  auto log = recording->take();
  // Every window goes first (no document window is held back at exit), then the three steps.
  ASSERT_GE(log.size(), 3u);
  // Compared from the end of the log, because the entries of the windows being destroyed come
  // before the three steps.
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"clear_ai_resources", "shutdown_document_service", "remove_control_handshake"}));
  EXPECT_FALSE(std::filesystem::exists(app.handshake_file()));
  EXPECT_FALSE(std::filesystem::exists(app.runtime_dir() / "kestrine-office-resources"));
}

// A refresh still running when the app is asked to end. Once the exit has begun (the windows go
// first) it gives the exit steps a second to overtake it, or when `held` goes on only once the
// test lets it, and needs the main thread once more before it ends.
class LateRefresh : public RecordingNeighbours {
 public:
  using RecordingNeighbours::RecordingNeighbours;
  void refresh_ai_connections(framework::AppHandle& app) override {
    log("refresh_ai_connections");
    // This entry shows that the exit has begun: main is destroyed only then. Waiting for it makes
    // sure that the refresh really overlaps with the exit and does not finish beforehand.
    EXPECT_TRUE(wait_for("forget_document_window main"));
    if (held) {
      EXPECT_TRUE(wait_for("let the refresh end"));
    } else {
      (void)wait_for("remove_control_handshake", std::chrono::seconds(1));
    }
    // The result tells whether the event loop still served the main thread at this moment, and the
    // next line turns it into an entry that the tests can compare.
    auto answered = app.run_on_main_for(std::chrono::seconds(60), [] { return base::Status{}; });
    log(answered ? "main thread answered" : "main thread gone");
    ModuleNeighbours::refresh_ai_connections(app);
    log("refresh ended");
  }
  // The log doubles as the signal: the held refresh is waiting for exactly this entry.
  void let_end() { log("let the refresh end"); }

  // Has to be set before app.start(), because the refresh thread reads it without a lock.
  bool held = false;
};

class RefreshAtExit : public ::testing::Test {
 protected:
  // No documents on the command line here; main is the one window whose end the refresh waits for.
  // The member order matters as it does in Hooks.
  RefreshAtExit()
      : app({"/opt/tarnwell/tarnwell-app"}, [this](const HostStates& s) {
          recording = std::make_shared<LateRefresh>(s);
          return recording;
        }) {}

  std::shared_ptr<LateRefresh> recording;
  HostApp app;
};

// The exit steps wait for the refresh, which meanwhile still reaches the main thread.
TEST_F(RefreshAtExit, TheExitStepsWaitForIt) {
  // A minute is far longer than the one second for which the refresh holds back, so the exit ends
  // through the refresh finishing and not through the grace running out.
  app.startup.builder.exit_grace(std::chrono::minutes(1));
  app.start();
  ASSERT_TRUE(recording->wait_for("refresh_ai_connections"));
  EXPECT_EQ(app.stop(), 0);
  auto log = recording->take();
  ASSERT_GE(log.size(), 5u);
  // The refresh's last two entries must come directly before the exit steps. If the exit did not
  // wait, remove_control_handshake would be logged during that second and the order would differ.
  EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
            (std::vector<std::string>{"main thread answered", "refresh ended", "clear_ai_resources",
                                      "shutdown_document_service", "remove_control_handshake"}));
}

// A refresh that does not end holds the exit for the exit's grace only.
TEST_F(RefreshAtExit, OneThatDoesNotEndHoldsTheExitForItsGraceOnly) {
  recording->held = true;
  // The held refresh waits for let_end(), which is called only after stop() has returned, so the
  // 100 milliseconds are bound to run out.
  app.startup.builder.exit_grace(std::chrono::milliseconds(100));
  app.start();
  ASSERT_TRUE(recording->wait_for("refresh_ai_connections"));
  EXPECT_EQ(app.stop(), 0);
  auto log = recording->take();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"clear_ai_resources", "shutdown_document_service", "remove_control_handshake"}));
  // The refresh thread is still alive after the app has stopped and uses the neighbours through
  // its own pointer. It is released and waited for here, so that it does not run on into the end
  // of the test.
  recording->let_end();
  EXPECT_TRUE(recording->wait_for("refresh ended"));
  // The take() above removed the exit's entries, leaving what the refresh did afterwards. Its call
  // to the main thread fails this time, because the loop has ended.
  EXPECT_EQ(recording->take(), (std::vector<std::string>{"let the refresh end", "main thread gone", "refresh ended"}));
}

// A main window that cannot be made: setup stops there and hands back the error; the control
// endpoint and the refresh thread are not started.
class NoMainWindow : public RecordingNeighbours {
 public:
  using RecordingNeighbours::RecordingNeighbours;
  // Logs and fails without calling the real module, so no window is made.
  base::Status create_main_window(framework::AppHandle& app) override {
    log("create_main_window");
    (void)app;
    return base::fail("the window system refused the window");
  }
};

// The updater plugin is set up from the application description and its four commands pass the
// access table like every plugin command: document windows may call them, other windows and
// other content may not.
TEST(Updater, TheAccessTableDecidesWhoMayCallTheFourCommands) {
  // The maker's feed is not for tests: every request ends at a proxy that refuses connections.
  base::testing::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9"), upper_proxy("HTTPS_PROXY", std::nullopt),
      no_proxy("no_proxy", std::nullopt), upper_no_proxy("NO_PROXY", std::nullopt);
  // Built after the proxy variables are set and destroyed before they are restored, so the app
  // runs with them for its whole life.
  HostApp app;
  app.start();
  framework::WindowConfig document = *app.handle->window_config("main");
  document.label = "document-3";
  ASSERT_TRUE(app.handle->create_window(document));
  framework::WindowConfig audience;
  audience.label = "presentation-audience";
  ASSERT_TRUE(app.handle->create_window(audience));
  ASSERT_TRUE(app.wait_loaded("document-3"));
  ASSERT_TRUE(app.wait_loaded("presentation-audience"));

  for (const std::string command : {"check", "download", "install", "download_and_install"}) {
    const std::string key = "plugin:updater|" + command;
    // The check needs no arguments. The other three are given resource id 7, which was never
    // handed out, so they stop at the id without fetching or installing anything.
    const Json args = command == "check" ? Json::object() : Json{{"rid", 7}};
    const std::string refused = "Command " + key + " not allowed by ACL";
    for (const char* window : {"main", "document-3"}) {
      const std::string error = HostApp::error_of(app.invoke(window, key, args));
      if (command == "check") {
        // An error from the updater itself proves that the call got past the access table. Only
        // the start is compared, as the rest depends on how the connection failed.
        EXPECT_TRUE(error.starts_with("cannot fetch the update feed: ")) << window << ": " << error;
      } else {
        EXPECT_EQ(error, "invalid resource id 7") << window << " " << key;
      }
    }
    EXPECT_EQ(HostApp::error_of(app.invoke("presentation-audience", key, args)), refused);
    // The window is an allowed one here, but the call names a foreign origin, and that alone is
    // enough for the refusal.
    EXPECT_EQ(HostApp::error_of(app.invoke("main", key, args, {{"origin", "https://elsewhere.example"}})), refused);
  }
}

TEST(Setup, StopsAtAFailedMainWindow) {
  std::shared_ptr<NoMainWindow> neighbours;
  HostApp app({"/opt/tarnwell/tarnwell-app"}, [&](const HostStates& s) {
    neighbours = std::make_shared<NoMainWindow>(s);
    return neighbours;
  });
  // The app is built but not run, and setup_desktop() is called by hand below, so that its Status
  // can be examined directly.
  auto built = app.startup.builder.build(framework_context(config::build_context_or_exit(config::embedded_web_assets())));
  ASSERT_TRUE(built) << built.error().message;
  framework::AppHandle handle = built->handle();
  std::shared_ptr<Neighbours> n = neighbours;
  auto status = setup_desktop(n, handle);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "the window system refused the window");
  // The log ends at the failed step: neither start_cli_control nor the refresh was called. The two
  // checks below confirm it by the missing state and handshake file.
  EXPECT_EQ(neighbours->take(), (std::vector<std::string>{"clear_ai_resources", "create_main_window"}));
  EXPECT_FALSE(handle.state<cli_control::CliControlState>());
  EXPECT_FALSE(std::filesystem::exists(app.handshake_file()));
}

// A second termination signal arriving inside the first one's handler could see a half-set
// state and end the process at once, skipping the clean exit: each blocks the other.
TEST(TerminationSignals, EachIsBlockedWhileTheOtherIsHandled) {
  struct sigaction saved_int {}, saved_term {};
  ::sigaction(SIGINT, nullptr, &saved_int);
  ::sigaction(SIGTERM, nullptr, &saved_term);
  // Only the handlers are installed, with no pipe or watcher, and no signal is sent: the test
  // reads the masks back instead. The earlier handlers are put back before the checks, so the rest
  // of the test process keeps them.
  install_termination_signal_handlers();
  struct sigaction on_int {}, on_term {};
  ::sigaction(SIGINT, nullptr, &on_int);
  ::sigaction(SIGTERM, nullptr, &on_term);
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
  EXPECT_EQ(sigismember(&on_int.sa_mask, SIGTERM), 1);
  EXPECT_EQ(sigismember(&on_term.sa_mask, SIGINT), 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child process is
// made before other tests have started threads.
TEST(OutOfMemoryDeathTest, AFailedAllocationAbortsWithAReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reports failed allocations itself";
#else
  // The statement runs in a child process, so the abort and the changed handler do not reach the
  // other tests. The size, 2 to the power of 62 bytes, is more than a process can map, and
  // volatile keeps the compiler from judging it in advance. The text is matched against the
  // child's standard error.
  EXPECT_DEATH(
      {
        install_out_of_memory_handler();
        volatile std::size_t huge = std::size_t{1} << 62;
        char* p = new char[huge];
        p[0] = 1;
      },
      "tarnwell-app: memory allocation failed");
#endif
}

}  // namespace
}  // namespace host
