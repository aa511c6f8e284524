// A new tab's round trip under a private Xvfb: open_native_tab until the new window's page has
// completed the open (its window is then on screen), against creating the same window directly
// (visible) until its page has started. Both pages are the same: the page asks for a pending
// open; a tab window completes it, a direct window reports that it has loaded.
//
//   tab_open [--rounds N]     (default 20 of each, alternating)
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include "base/process.hpp"
#include "base/test_support.hpp"
#include "framework/app.hpp"
#include "framework/test_display.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/presentation_window.hpp"

using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The script is a separate asset and not inline, because the content policy set in main admits
// scripts from 'self' alone.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p>document</p><script src="/tab.js"></script></body></html>)";
const char* kScript = R"JS(
const bridge = window.__BRIDGE__;
bridge.invoke("take_native_tab_open").then((taken) => {
  if (!taken) return bridge.invoke("loaded");
  const doc = { tab: taken.payload.tabId, name: "Report.docx" };
  return bridge.invoke("complete_native_tab_open", { document: doc });
});
)JS";

// Shared by the invoke handler, which writes, and the driver thread, which waits. Entries are
// keyed by window label and stay for the whole run, so a label can be waited for just once; a
// reused one would count as loaded at once.
struct Loaded {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Clock::time_point> at;
};

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the middle
// two: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  int rounds = 20;
  // The loop stops one short of argc so that argv[i + 1] exists; a trailing --rounds without a
  // value is ignored. Text that is not a number reads as 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  auto display = framework::TestDisplay::start();
  if (!display) {
    std::fprintf(stderr, "tab_open: %s\n", display.error().message.c_str());
    return 1;
  }
  base::testing::TempDir home;
  base::testing::ScopedEnv h("HOME", home.path().string());
  base::testing::ScopedEnv a("APPDATA", (home / "roaming").string());
  base::testing::ScopedEnv l("LOCALAPPDATA", (home / "local").string());
  base::testing::ScopedEnv c("XDG_CACHE_HOME", (home / "cache").string());

  framework::Context context;
  context.config.identifier = "org.example.tab-open-bench";
  context.config.scheme = "bench";
  context.config.csp = "default-src 'self'; connect-src 'self' ipc:; script-src 'self'";
  framework::WindowConfig main;
  main.label = "main";
  // The setup hook creates this window. Its entry must stay in the configuration all the same,
  // since the driver copies it as the template for the direct windows.
  main.create = false;
  main.width = 1024;
  main.height = 700;
  context.config.windows.push_back(main);
  context.assets = std::make_shared<framework::MemoryAssets>(
      std::map<std::string, std::string, std::less<>>{{"/index.html", kPage}, {"/tab.js", kScript}});

  auto loaded = std::make_shared<Loaded>();
  framework::Builder builder;
  builder.backend(framework::BackendKind::Gtk);
  builder.manage(std::make_shared<native_tabs::NativeTabs>());
  builder.setup([](framework::AppHandle& app) { return presentation_window::create_main_window(app); });
  builder.invoke_handler([loaded](framework::Invoke& call) {
    auto app = call.app();
    auto window = call.window();
    if (!window) return false;
    if (call.command == "take_native_tab_open") {
      call.responder.answer(native_tabs::take_native_tab_open(app, call.window_label));
    } else if (call.command == "complete_native_tab_open") {
      call.responder.answer(native_tabs::complete_native_tab_open(app, *window, call.args["document"], std::nullopt));
    } else if (call.command == "loaded") {
      {
        // The inner block releases the lock before notify_all, so the woken driver does not run
        // straight into a held mutex.
        std::lock_guard lock(loaded->mutex);
        loaded->at[call.window_label] = Clock::now();
      }
      loaded->changed.notify_all();
      call.responder.json(nullptr);
    } else {
      return false;
    }
    return true;
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "tab_open: %s\n", app.error().message.c_str());
    return 1;
  }
  framework::AppHandle handle = app->handle();
  std::vector<double> opened_ms, direct_ms;
  std::string failure;
  // The rounds need a thread of their own: run_return occupies this one, and create_window hands
  // its work to it. The locals are captured by reference, so main reads failure and the samples
  // only after join.
  std::thread driver([&] {
    auto wait_loaded = [&](const std::string& label) {
      std::unique_lock lock(loaded->mutex);
      // The predicate is tested before sleeping, so a page that reported earlier is still seen.
      // After 60 seconds without a report the result is false.
      return loaded->changed.wait_for(lock, std::chrono::seconds(60), [&] { return loaded->at.contains(label); });
    };
    if (!wait_loaded("main")) {
      failure = "main did not load";
      return handle.exit(1);
    }
    auto source = handle.get_window("main");
    framework::WindowConfig copy = *handle.window_config("main");
    // Round 0 is timed but not kept, hence the extra pass: with 20 rounds the loop runs 0 to 20
    // and stores 20 samples. The first failure ends it.
    for (int round = 0; round < rounds + 1 && failure.empty(); ++round) {
      // Through the tab model.
      std::promise<base::Result<Json>> done;
      auto answered = done.get_future();
      auto start = Clock::now();
      native_tabs::open_native_tab(handle, *source, Json{{"tabId", "t" + std::to_string(round)}, {"stripItem", nullptr}},
                                   [&done](base::Result<Json> r) { done.set_value(std::move(r)); });
      // Blocks until the callback has set the promise, which lives in this iteration and is
      // captured by reference.
      auto outcome = answered.get();
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!outcome) failure = outcome.error().message;
      // Worked out only to find the window for destruction below: kTabWindowBase + 1 in round 0, +
      // 3 in round 1, + 5 in round 2.
      std::string tab = "document-" + std::to_string(native_tabs::kTabWindowBase + 2 * round + 1);
      // Directly.
      copy.label = "document-" + std::to_string(500 + round);
      start = Clock::now();
      if (!handle.create_window(copy) || !wait_loaded(copy.label)) failure = "the direct window did not load";
      double direct = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (round > 0) {  // the first round warms the web process up
        opened_ms.push_back(ms);
        direct_ms.push_back(direct);
      }
      for (const std::string& label : {tab, copy.label}) {
        if (auto w = handle.get_window(label)) (void)w->destroy();
      }
      (void)source->show();
    }
    handle.exit(failure.empty() ? 0 : 1);
  });
  // run_return and not run, because run ends the process and the figures are still to be printed.
  int code = app->run_return();
  driver.join();
  if (code != 0 || !failure.empty()) {
    std::fprintf(stderr, "tab_open: failed: %s\n", failure.c_str());
    std::fflush(stderr);
    _exit(1);
  }
  double open_median = median(opened_ms), direct_median = median(direct_ms);
  // Without a failure each vector holds one sample per kept round, and rounds is at least 1, so
  // neither mean divides by zero.
  double open_mean = std::accumulate(opened_ms.begin(), opened_ms.end(), 0.0) / opened_ms.size();
  double direct_mean = std::accumulate(direct_ms.begin(), direct_ms.end(), 0.0) / direct_ms.size();
  std::printf("open_native_tab to shown, %d rounds: median %.1f ms, mean %.1f ms\n", rounds, open_median, open_mean);
  std::printf("create_window to loaded,  %d rounds: median %.1f ms, mean %.1f ms\n", rounds, direct_median, direct_mean);
  std::printf("ratio open / direct (medians): %.2f\n", open_median / direct_median);
  // _exit does not flush stdio, so buffered figures would be lost without this.
  std::fflush(stdout);
  _exit(0);
}
