// A small application on the framework, for the process-level tests: the JSON-lines driver
// (headless), single instance, restart and fatal set-up.
//
//   framework-test-app [--gtk] [--single-instance] [--fail-setup] [--identifier ID] [ARGS...]
//
// Commands: echo, pid, args, bytes, "hold" {path}, which runs as a task until that file exists, and
// "block" {path, started}, which holds the main thread until that file exists (after creating
// the file `started`).
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/process.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"

using namespace framework;
using base::Json;

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  bool gtk = false, single = false, fail_setup = false;
  std::string identifier = "org.example.framework-test-app";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtk") == 0) gtk = true;
    if (std::strcmp(argv[i], "--single-instance") == 0) single = true;
    if (std::strcmp(argv[i], "--fail-setup") == 0) fail_setup = true;
    if (std::strcmp(argv[i], "--identifier") == 0 && i + 1 < argc) identifier = argv[++i];
  }

  Context context;
  context.config.product_name = "Test App";
  context.config.identifier = identifier;
  context.config.version = "0.3.0";
  context.config.scheme = "testapp";
  WindowConfig main;
  main.label = "main";
  main.create = false;
  main.title = "Test App";
  context.config.windows.push_back(main);
  context.package = {"Test App", "0.3.0", "", "", "framework-test-app"};
  context.access = [](const AccessRequest& r) -> base::Status {
    if (r.own_content) return {};
    return base::fail(access_refusal_text(r.key));
  };

  Builder builder;
  builder.backend(gtk ? BackendKind::Gtk : BackendKind::Headless);
  if (single) {
    builder.plugin(single_instance_plugin([](AppHandle& app, std::vector<std::string> args, std::string cwd) {
      (void)app.emit("second-instance", Json{{"args", args}, {"cwd", cwd}});
    }));
  }
  builder.plugin(dialog_plugin()).plugin(fs_plugin()).plugin(process_plugin());
  builder.setup([fail_setup](AppHandle& app) -> base::Status {
    if (fail_setup) return base::fail("no main window entry");
    auto w = app.create_window(*app.window_config("main"));
    if (!w) return std::unexpected(w.error());
    return {};
  });
  builder.invoke_handler([](Invoke& call) {
    if (call.command == "echo") {
      call.responder.json(call.args);
    } else if (call.command == "pid") {
      call.responder.json(static_cast<int>(::getpid()));
    } else if (call.command == "args") {
      call.responder.json(call.app().args());
    } else if (call.command == "bytes") {
      call.responder.bytes(call.body);
    } else if (call.command == "hold") {
      // Runs until the file named by "path" exists (a minute at most).
      const std::string path = call.args.value("path", std::string());
      call.app().runtime().spawn_command(call.responder, [path] {
        for (int i = 0; i < 3000 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(20000);
        return Reply::value("released");
      });
    } else if (call.command == "block") {
      // Holds the main thread until the file named by "path" exists (a minute at most).
      const std::string path = call.args.value("path", std::string());
      std::ofstream(call.args.value("started", std::string())) << "blocked";
      for (int i = 0; i < 3000 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(20000);
      call.responder.json("released");
    } else {
      return false;
    }
    return true;
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "test app: %s\n", app.error().message.c_str());
    return 101;
  }
  app->run();
}
