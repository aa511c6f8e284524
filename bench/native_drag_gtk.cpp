// The native tab drag's cost with real GTK windows under a private Xvfb: one look of the drag
// thread and desktop_tab_destination with W other visible document windows, none of them under
// the pointer, so that every look walks all of them. Reported per look: how long it holds the
// main thread (the look run on the main thread itself, X round trips included; it must stay
// well under the 16 ms between two looks), and how long the drag thread waits for it (which
// also counts the time the main thread spends on the pages meanwhile). The goal at 64 windows
// is 1 ms median and 2 ms at the 95th percentile; the last line says whether it was met.
//
//   native_drag_gtk [--looks N]     (default 200 per count)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/process.hpp"
#include "base/test_support.hpp"
#include "framework/app.hpp"
#include "framework/test_display.hpp"
#include "src/windows/document_windows.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_portable.hpp"

// The X11 headers last: their macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None
#undef Bool

using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>tab</body></html>)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// "median / 95th percentile"
std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%8.1f / %-8.1f", median(v), percentile95(v));
  return text;
}

// The goal of a look at 64 windows, microseconds.
constexpr double kGoalMedian = 1000;
constexpr double kGoal95 = 2000;

const char* against_goal(const std::vector<double>& v) {
  return !v.empty() && median(v) <= kGoalMedian && percentile95(v) <= kGoal95 ? "met" : "missed";
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  int looks = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--looks") == 0) looks = std::max(1, std::atoi(argv[i + 1]));
  }
  auto display = framework::TestDisplay::start();
  if (!display) {
    std::fprintf(stderr, "native_drag_gtk: %s\n", display.error().message.c_str());
    return 1;
  }
  base::testing::TempDir home;
  base::testing::ScopedEnv h("HOME", home.path().string());
  base::testing::ScopedEnv c("XDG_CACHE_HOME", (home / "cache").string());

  framework::Context context;
  context.config.identifier = "org.example.native-drag-gtk";
  context.config.scheme = "bench";
  context.config.csp = "default-src 'self'";
  context.assets = std::make_shared<framework::MemoryAssets>(
      std::map<std::string, std::string, std::less<>>{{"/index.html", kPage}});
  auto tabs = std::make_shared<native_tabs::NativeTabs>();
  auto windows = std::make_shared<document_windows::DocumentWindows>();
  framework::Builder builder;
  builder.backend(framework::BackendKind::Gtk);
  builder.manage(tabs).manage(windows);
  // Pages that finished loading: a drag happens among windows that are open already.
  std::atomic<int> loaded{0};
  builder.on_page_load([&loaded](const framework::Window&, const framework::PageLoadEvent& event) {
    if (event.stage == framework::PageLoadEvent::Stage::Finished) ++loaded;
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "native_drag_gtk: %s\n", app.error().message.c_str());
    return 1;
  }
  framework::AppHandle handle = app->handle();
  std::string failure;
  struct Row {
    std::vector<double> look_main, look_seen, destination_main;
  };
  std::vector<std::pair<int, Row>> results;
  ::Display* x = XOpenDisplay(display->get()->name().c_str());
  if (x == nullptr) {
    std::fprintf(stderr, "native_drag_gtk: cannot open the display\n");
    return 1;
  }
  XTestFakeMotionEvent(x, 0, 0, 0, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XSync(x, False);
  std::thread driver([&] {
    const Json tabs_json = Json::array({{{"id", "a"}, {"left", 0}, {"width", 60}}, {{"id", "b"}, {"left", 60}, {"width", 60}}});
    int made = 0;  // windows besides "main"
    for (int others : {1, 16, 64}) {
      for (; made <= others && failure.empty(); ++made) {
        const std::string label = made == 0 ? "main" : "document-" + std::to_string(made);
        framework::WindowConfig config;
        config.label = label;
        config.width = 200;
        config.height = 150;
        config.x = 100 + 10 * made;
        config.y = 100 + 5 * made;
        if (!handle.create_window(config)) failure = "cannot create " + label;
        const Json zone = {{"left", 0}, {"top", 0}, {"width", 200}, {"height", 32}, {"tabs", tabs_json}};
        (void)native_tabs::native_tab_drop_zone(handle, label, zone);
        (void)document_windows::set_tab_drop_zone(*windows, label, document_windows::read_drop_zone(zone).value());
        document_windows::note_window_focus(*windows, label);
      }
      if (!failure.empty()) break;
      // The new pages load first (a minute at most), and the server draws them.
      for (int waited = 0; loaded.load() < made && waited < 600; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // The grab point lies left of and above the window, so that the carried window stays off
      // the pointer too.
      const native_tabs::DragSession session{"main", {"main"}, std::nullopt, std::nullopt, {400, 300},
                                             -50, -50, std::nullopt};
      {
        auto model = tabs->model.lock();
        (*model)->drag = session;
      }
      // The pointer stays at the top left corner of the screen, off every window, with the
      // button held.
      const framework::Window dragged = *handle.get_window("main");
      Row row;
      for (int i = 0; i < looks + 10 && failure.empty(); ++i) {
        // A look from the drag thread, waiting for the main thread three times.
        const auto wall0 = Clock::now();
        const bool going = native_tabs::native_drag_tick(handle, dragged);
        const double seen = std::chrono::duration<double, std::micro>(Clock::now() - wall0).count();
        if (!going) {
          if (i >= 10) failure = "the drag ended";
          // A warm-up look may still find the main thread busy with the new pages.
          auto model = tabs->model.lock();
          (*model)->drag = session;
        }
        // The same look run on the main thread itself, and desktop_tab_destination there: what
        // they hold the main thread for.
        double look_main = 0, destination_main = 0;
        (void)handle.run_on_main([&]() -> base::Status {
          const auto t0 = Clock::now();
          (void)native_tabs::native_drag_tick(handle, dragged);
          const auto t1 = Clock::now();
          auto d = document_windows::desktop_tab_destination(handle, *windows, "main");
          const auto t2 = Clock::now();
          if (!d || d->label) failure = d ? "the pointer is over " + *d->label : d.error().message;
          look_main = std::chrono::duration<double, std::micro>(t1 - t0).count();
          destination_main = std::chrono::duration<double, std::micro>(t2 - t1).count();
          return {};
        });
        if (i < 10) continue;  // warm-up
        row.look_main.push_back(look_main);
        row.look_seen.push_back(seen);
        row.destination_main.push_back(destination_main);
      }
      results.push_back({others, std::move(row)});
    }
    handle.exit(failure.empty() ? 0 : 1);
  });
  int code = app->run_return();
  driver.join();
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XCloseDisplay(x);
  // _exit skips the destructors: the X server is stopped here.
  display->reset();
  if (code != 0 || !failure.empty()) {
    std::fprintf(stderr, "native_drag_gtk: failed: %s\n", failure.c_str());
    std::fflush(stderr);
    _exit(1);
  }
  std::printf("microseconds per look, median / 95th percentile\n");
  std::printf("%-8s %-20s %-20s %-20s\n", "windows", "look, main thread", "look, drag thread", "destination, main");
  for (const auto& [others, row] : results) {
    std::printf("%-8d %-20s %-20s %-20s\n", others, spread(row.look_main).c_str(), spread(row.look_seen).c_str(),
                spread(row.destination_main).c_str());
  }
  for (const auto& [others, row] : results) {
    if (others != 64) continue;
    std::printf("goal at 64 windows, median <= %.0f and 95th percentile <= %.0f: main thread %s, drag thread %s\n",
                kGoalMedian, kGoal95, against_goal(row.look_main), against_goal(row.look_seen));
  }
  std::fflush(stdout);
  _exit(0);
}
