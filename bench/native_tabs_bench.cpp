// publish_native_tabs for W windows in tab groups of 8, each window with a document of the size
// the editors report, on a headless application whose main thread delivers the events.
#include <benchmark/benchmark.h>

#include <thread>

#include "framework/app.hpp"
#include "src/windows/native_tabs.hpp"

namespace {

using base::Json;

// A running headless application with W document windows in groups of 8.
class TabWorld {
 public:
  explicit TabWorld(int windows) {
    framework::Context context;
    context.config.identifier = "org.example.native-tabs-bench";
    context.config.scheme = "bench";
    framework::Builder builder;
    builder.backend(framework::BackendKind::Headless).headless_sink([](const Json&) {}).args({"/bench"});
    builder.manage(tabs_);
    auto app = builder.build(std::move(context));
    if (!app) std::abort();
    // The handle is taken before the app is moved into the thread below; after that move it is
    // this class's only way to reach the app.
    handle_ = app->handle();
    runner_ = std::thread([a = std::move(*app)]() mutable { (void)a.run_return(); });
    std::vector<std::string> group;
    // The lock is held until the constructor returns, so other code that locks the model waits
    // until all windows and groups are registered.
    auto model = tabs_->model.lock();
    for (int i = 0; i < windows; ++i) {
      std::string label = "document-" + std::to_string(i + 1);
      framework::WindowConfig config;
      config.label = label;
      if (!handle_->create_window(config)) std::abort();
      (*model)->metadata[label] = Json{{"tab", "tab-" + std::to_string(i)},
                                       {"name", "Quarterly report " + std::to_string(i) + ".docx"},
                                       {"path", "/home/user/Documents/Quarterly report " + std::to_string(i) + ".docx"},
                                       {"format", "docx"},
                                       {"dirty", i % 3 == 0},
                                       {"stripItem", {{"label", "Quarterly report"}, {"kind", "docx"}, {"icon", "word"}}}};
      group.push_back(label);
      // A group closes at its eighth window or at the last one, so 10 windows give groups of 8 and
      // 2.
      if (group.size() == 8 || i + 1 == windows) {
        tab_groups::set_tab_group((*model)->groups, group);
        // Labels count from 1 and tabs from 0: the first full group is named by "document-1" and
        // gets "tab-7", the tab of its last window, document-8.
        native_tabs::set_group_active(**model, group.front(), "tab-" + std::to_string(i));
        group.clear();
      }
    }
  }
  // The exit must come before the join, which waits for run_return to end.
  ~TabWorld() {
    handle_->exit(0);
    runner_.join();
  }
  // Waits until the main thread has delivered what was emitted so far.
  void drain() { (void)handle_->run_on_main([]() -> base::Status { return {}; }); }
  const framework::AppHandle& app() const { return *handle_; }

 private:
  std::shared_ptr<native_tabs::NativeTabs> tabs_ = std::make_shared<native_tabs::NativeTabs>();
  std::optional<framework::AppHandle> handle_;
  std::thread runner_;
};

void BM_PublishNativeTabs(benchmark::State& state) {
  const int windows = static_cast<int>(state.range(0));
  TabWorld world(windows);
  for (auto _ : state) {
    native_tabs::publish_native_tabs(world.app());
    // Delivery is left out of the time but finished before the next round, so events do not pile
    // up across iterations.
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.SetComplexityN(windows);
  // Rate and invert together give time / (iterations * windows): 1,000 iterations over 8 windows
  // in 0.04 s show 5 microseconds per window.
  state.counters["per_window"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * windows, benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
// Sizes double from 1 to 256: up to 8 windows form one group, 256 form 32.
BENCHMARK(BM_PublishNativeTabs)->RangeMultiplier(2)->Range(1, 256)->Complexity();

}  // namespace

BENCHMARK_MAIN();
