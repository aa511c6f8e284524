#pragma once
// The desktop host run in-process on the headless backend, for the host's own tests: the real
// start-up (states, plugins, dispatcher, hooks, the compiled-in context) with private per-user
// folders, driven through the framework's headless commands.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/test_support.hpp"
#include "framework/headless_fixture.hpp"
#include "src/config/context.hpp"
#include "src/config/web_assets.hpp"
#include "src/host/lib.hpp"

namespace host::testing {

class HostApp : public framework::testing::DriverClient {
 public:
  explicit HostApp(std::vector<std::string> command_line = {"/opt/tarnwell/tarnwell-app"},
                   const NeighboursFactory& factory = {})
      : runtime_dir_(make_private(dir_ / "runtime")),
        runtime_env_("XDG_RUNTIME_DIR", runtime_dir_.string()),
        appdata_env_("APPDATA", (dir_ / "appdata").string()),
        home_env_("HOME", (dir_ / "home").string()),
        startup(make_startup(command_line, factory)) {
    startup.builder.backend(framework::BackendKind::Headless).headless_sink(recorder.sink());
  }

  ~HostApp() { stop(); }
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Builds and runs the app; waits until "main" has loaded.
  void start() {
    auto app = startup.builder.build(framework_context(config::build_context_or_exit(config::embedded_web_assets())));
    ASSERT_TRUE(app) << app.error().message;
    handle = app->handle();
    std::shared_ptr<Neighbours> n = startup.neighbours;
    runner = std::thread([this, n, a = std::move(*app)]() mutable {
      exit_code = a.run_return([n](framework::AppHandle& h, framework::RunEvent& e) { on_run_event(*n, h, e); });
    });
    ASSERT_TRUE(recorder.wait_type("ready"));
    ASSERT_TRUE(wait_loaded("main"));
  }

  // Waits until everything sent so far has run on the main thread, and what that work posted
  // in turn (events, page loads) too: the second ping queues behind it.
  void settle() {
    command(Json{{"op", "ping"}});
    command(Json{{"op", "ping"}});
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  std::filesystem::path handshake_file() const { return dir_ / "appdata" / "com.morvane.office" / "cli-control.json"; }

 private:
  static std::filesystem::path make_private(const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), 0700);
    return p;
  }

  base::testing::TempDir dir_;
  std::filesystem::path runtime_dir_;
  base::testing::ScopedEnv runtime_env_, appdata_env_, home_env_;

 public:
  Startup startup;
};

}  // namespace host::testing
