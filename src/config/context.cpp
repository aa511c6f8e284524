/*
 * Assembles the application context from build inputs, either as a result the caller can inspect
 * or with process exit on failure. `build_context_or_exit` passes a task on its own stack to a
 * worker thread, which runs `generate_context` and leaves the result there; the join hands it
 * back.
 */
#include "src/config/context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace config {
namespace {

base::Error at_step(const char* step, const base::Error& e) {
  return base::Error(std::string("generate_context (") + step + "): " + e.message);
}

// `_Exit` ends the process without running destructors or flushing buffered streams, so the line
// goes out by a direct `write` first.
[[noreturn]] void fatal(const std::string& text) {
  std::string line = "tarnwell-app: " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(kFatalExitStatus);
}

struct ContextTask {
  AssetSource assets;
  const BuildInputs* inputs;
  std::optional<base::Result<AppContext>> result;
};

void* run_context_task(void* arg) {
  auto* task = static_cast<ContextTask*>(arg);
  task->result.emplace(generate_context(task->assets, *task->inputs));
  return nullptr;
}

}  // namespace

base::Result<AppContext> generate_context(AssetSource assets, const BuildInputs& inputs) {
  AppContext context;
  auto description = build_app_description(inputs);
  if (!description) return std::unexpected(at_step("application description", description.error()));
  context.description = std::move(*description);

  context.assets = std::make_unique<AssetProvider>(assets);

  auto package = build_package_info(inputs);
  if (!package) return std::unexpected(at_step("package information", package.error()));
  context.package = std::move(*package);

  PermissionCatalogue catalogue = build_permission_catalogue();

  auto desktop = desktop_capability();
  if (!desktop) return std::unexpected(at_step("command access table", desktop.error()));
  auto table = resolve_capabilities(context.description.app.security.capabilities, {std::move(*desktop)}, catalogue);
  if (!table) return std::unexpected(at_step("command access table", table.error()));

  // The catalogue is moved only here because `resolve_capabilities` above still needs it.
  context.authority = std::make_unique<AccessAuthority>(std::move(catalogue), std::move(*table));
  // The icon holds a span, so the pixels must outlive the context.
  context.default_icon = Icon{build::kDefaultIconSize, build::kDefaultIconSize, inputs.icon_rgba};
  return context;
}

AppContext build_context_or_exit(AssetSource assets, const BuildInputs& inputs) {
  ContextTask task{assets, &inputs, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  // The pthread calls return the error number, so `rc` carries the first failure to the message
  // below.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_context_task, &task);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + base::os_error_text(rc));
  // The name says what the thread does (at most 15 characters on Linux).
  pthread_setname_np(thread, "gen-app-context");
  // The thread writes into `task` in this frame, so the join must come before `task` is read or
  // the function returns.
  pthread_join(thread, nullptr);
  if (!task.result || !*task.result) {
    fatal("failed to create the generated application context: " +
          (task.result ? task.result->error().message : std::string("no result")));
  }
  return std::move(**task.result);
}

}  // namespace config
