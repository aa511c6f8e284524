// The native tab drag's cost on the headless backend: one look of the drag thread (button poll,
// pointer, carrying the floating window, the walk over the candidate windows) and
// desktop_tab_destination, with W other document windows, none of them under the pointer, so
// that every look walks all of them. Besides the wall time per look, `main_us` is the main
// thread's CPU time per look (the time a tick takes away from the windows), which must stay
// well under the 16 ms between two looks.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <ctime>
#include <thread>

#include "framework/app.hpp"
#include "src/windows/document_windows.hpp"
#include "src/windows/native_drag.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_portable.hpp"

namespace {

using base::Json;

// A running headless application: "main" is the dragged (or asking) window, W other visible
// document windows lie side by side right of the pointer, each with both kinds of drop zone
// and a place in the focus order.
class DragWorld {
 public:
  explicit DragWorld(int others) {
    framework::Context context;
    context.config.identifier = "org.example.native-drag-bench";
    context.config.scheme = "bench";
    framework::Builder builder;
    builder.backend(framework::BackendKind::Headless).headless_sink([](const Json&) {}).args({"/bench"});
    builder.manage(tabs_).manage(windows_);
    auto app = builder.build(std::move(context));
    if (!app) std::abort();
    handle_ = app->handle();
    runner_ = std::thread([a = std::move(*app)]() mutable { (void)a.run_return(); });

    const Json tabs = Json::array({{{"id", "a"}, {"left", 0}, {"width", 120}}, {{"id", "b"}, {"left", 120}, {"width", 120}}});
    for (int i = 0; i <= others; ++i) {
      const std::string label = i == 0 ? "main" : "document-" + std::to_string(i);
      framework::WindowConfig config;
      config.label = label;
      auto window = handle_->create_window(config);
      if (!window) std::abort();
      (void)window->set_position(framework::PhysicalPosition{100 + 50 * i, 100});
      (void)window->set_size(framework::PhysicalSize{1200, 800});
      Json zone = {{"left", 0}, {"top", 0}, {"width", 1200}, {"height", 32}, {"tabs", tabs}};
      if (!native_tabs::native_tab_drop_zone(*handle_, label, zone)) std::abort();
      if (!document_windows::set_tab_drop_zone(*windows_, label,
                                               document_windows::read_drop_zone(zone).value())) {
        std::abort();
      }
      document_windows::note_window_focus(*windows_, label);
    }
    {
      auto model = tabs_->model.lock();
      (*model)->drag = native_tabs::DragSession{"main", {"main"}, std::nullopt, std::nullopt, {1200, 800},
                                                10, 10, std::nullopt};
    }
    // The button stays down; the pointer is left of every window (the cursor of the headless
    // backend stays at (0, 0), also left of every window).
    native_drag::scripted_system().reset({true, false, {0, 0}, {}});
    (void)handle_->run_on_main([this]() -> base::Status {
      pthread_getcpuclockid(pthread_self(), &main_clock_);
      return {};
    });
  }
  ~DragWorld() {
    {
      auto model = tabs_->model.lock();
      (*model)->drag.reset();
    }
    handle_->exit(0);
    runner_.join();
  }
  const framework::AppHandle& app() const { return *handle_; }
  framework::Window main() const { return *handle_->get_window("main"); }
  document_windows::DocumentWindows& windows() { return *windows_; }
  double main_cpu_us() const {
    timespec t{};
    clock_gettime(main_clock_, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  }

 private:
  std::shared_ptr<native_tabs::NativeTabs> tabs_ = std::make_shared<native_tabs::NativeTabs>();
  std::shared_ptr<document_windows::DocumentWindows> windows_ = std::make_shared<document_windows::DocumentWindows>();
  std::optional<framework::AppHandle> handle_;
  std::thread runner_;
  clockid_t main_clock_{};
};

void BM_DragTick(benchmark::State& state) {
  DragWorld world(static_cast<int>(state.range(0)));
  const framework::Window dragged = world.main();
  double main_us = 0;
  for (auto _ : state) {
    const double before = world.main_cpu_us();
    if (!native_tabs::native_drag_tick(world.app(), dragged)) {
      state.SkipWithError("the drag ended");
      break;
    }
    main_us += world.main_cpu_us() - before;
  }
  state.counters["main_us"] = main_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DragTick)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

void BM_DesktopTabDestination(benchmark::State& state) {
  DragWorld world(static_cast<int>(state.range(0)));
  double main_us = 0;
  for (auto _ : state) {
    const double before = world.main_cpu_us();
    auto destination = document_windows::desktop_tab_destination(world.app(), world.windows(), "main");
    if (!destination || destination->label) {
      state.SkipWithError("unexpected destination");
      break;
    }
    main_us += world.main_cpu_us() - before;
  }
  state.counters["main_us"] = main_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DesktopTabDestination)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
