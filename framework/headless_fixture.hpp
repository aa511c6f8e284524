#pragma once
// A headless application run on a thread of its own, for the framework's tests.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "framework/app.hpp"
#include "framework/headless.hpp"
#include "framework/plugins.hpp"

namespace framework::testing {

// A headless application running on a thread of the test, and the driver commands that talk
// to it; shared by the framework's and the host's in-process fixtures.
class DriverClient {
 public:
  using Json = base::Json;

  // Asks the application to exit and waits for its thread; the exit code.
  int stop() {
    if (runner.joinable()) {
      handle->exit(0);
      runner.join();
    }
    return exit_code;
  }


  bool wait_loaded(const std::string& label) {
    return recorder
        .wait_for([&](const Json& r) {
          return r.value("type", "") == "page_load" && r.value("window", "") == label &&
                 r.value("stage", "") == "finished";
        })
        .has_value();
  }

  // A driver command that answers with no record of its own (page loads, closes, focus).
  void send(Json cmd) { ASSERT_TRUE(headless::send(*handle, std::move(cmd))); }

  // A driver command that answers with a record carrying its id.
  Json command(Json cmd) {
    auto r = recorder.request(*handle, std::move(cmd));
    EXPECT_TRUE(r) << "no answer";
    return r.value_or(Json{{"type", "timeout"}});
  }

  Json invoke(const std::string& window, const std::string& command_name, Json args = Json::object(),
              Json extra = Json::object()) {
    Json cmd = {{"op", "invoke"}, {"window", window}, {"command", command_name}, {"args", std::move(args)}};
    for (auto& [k, v] : extra.items()) cmd[k] = v;
    return command(std::move(cmd));
  }

  // A binary call: the body's bytes, handed over as they are, with request headers.
  Json invoke_bytes(const std::string& window, const std::string& command_name, std::string body,
                    Json headers = Json::object()) {
    auto r = recorder.request(*handle,
                              Json{{"op", "invoke"}, {"window", window}, {"command", command_name}, {"headers", std::move(headers)}},
                              std::move(body));
    EXPECT_TRUE(r) << "no answer";
    return r.value_or(Json{{"type", "timeout"}});
  }

  // The error text of a failed reply.
  static std::string error_of(const Json& reply) { return reply.value("error", std::string("<no error>")); }

  headless::Recorder recorder;
  std::optional<AppHandle> handle;
  std::thread runner;
  int exit_code = -1;
};

class HeadlessApp : public DriverClient {
 public:
  HeadlessApp() {
    context.config.product_name = "Test";
    context.config.identifier = "org.example.framework-test";
    context.config.version = "2.0.0";
    context.config.scheme = "testapp";
    WindowConfig main;
    main.label = "main";
    main.title = "Main";
    context.config.windows.push_back(main);
    context.package = {"Test", "2.0.0", "Someone", "A test", "test-app"};
    builder.backend(BackendKind::Headless).headless_sink(recorder.sink()).args({"/bin/test-app"});
  }

  ~HeadlessApp() { stop(); }

  // Builds and runs the application; waits until "main" has loaded (when it is configured).
  void start() {
    auto app = builder.build(context);
    ASSERT_TRUE(app) << app.error().message;
    handle = app->handle();
    runner = std::thread([this, a = std::move(*app)]() mutable {
      exit_code = a.run_return([this](AppHandle&, RunEvent& e) {
        static const char* names[] = {"ready", "exit_requested", "exit"};
        log(std::string("run:") + names[static_cast<int>(e.kind)]);
        if (e.kind == RunEvent::Kind::ExitRequested && prevent_exits > 0) {
          --prevent_exits;
          e.prevent_exit();
        }
      });
    });
    ASSERT_TRUE(recorder.wait_type("ready"));
    bool has_main = false;
    for (const auto& w : context.config.windows) has_main |= w.create && w.label == "main";
    if (has_main) {
      ASSERT_TRUE(wait_loaded("main"));
    }
  }

  // Waits for the application to end by itself.
  int join() {
    if (runner.joinable()) runner.join();
    return exit_code;
  }

  void log(std::string entry) {
    std::lock_guard lock(log_mutex);
    log_entries.push_back(std::move(entry));
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex);
    return log_entries;
  }

  Builder builder;
  Context context;
  int prevent_exits = 0;
  std::mutex log_mutex;
  std::vector<std::string> log_entries;
};

}  // namespace framework::testing
