#include "src/cli/cli_connect.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace cli {

namespace {

using cli_protocol::IoError;
using cli_protocol::IoErrorKind;

std::string display(const std::filesystem::path& path) { return base::utf8_lossy(path.string()); }

std::string unreachable(std::string_view socket_text, const IoError& error) {
  return "could not reach the app on " + std::string(socket_text) + ": " + error.text;
}

// What the thread that reaps the started app has seen: its exit status once it has ended.
struct AppExit {
  std::mutex mutex;
  std::optional<base::ExitStatus> status;
};

struct StartedApp {
  std::filesystem::path path;
  std::shared_ptr<AppExit> exit;

  // The exit status when the app has already ended with a failure; none while it runs, or
  // when it ended well (a second start that handed itself over to the running instance,
  // which may still publish the handshake).
  std::optional<base::ExitStatus> failed() const {
    std::lock_guard<std::mutex> hold(exit->mutex);
    if (!exit->status || exit->status->success()) return std::nullopt;
    return exit->status;
  }
};

base::ExitStatus exit_status_of(int raw) {
  base::ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

bool environment_names(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The likeliest reason why a started app ended before it opened its control channel, from how
// it ended and what it was given.
std::string likely_cause(const std::filesystem::path& app, const base::ExitStatus& status) {
  const char* headless = std::getenv(kHeadlessVariable);
  const bool needs_display = headless == nullptr || *headless == '\0' || std::string_view(headless) == "0";
  if (status.signal == 0 && needs_display && !environment_names("DISPLAY") && !environment_names("WAYLAND_DISPLAY")) {
    return "there is no display to open its window on (neither DISPLAY nor WAYLAND_DISPLAY is set). Run it in a "
           "desktop session, or set DISPLAY.";
  }
  std::string why;
  if (status.signal != 0) {
    why = "it crashed or was killed";
  } else if (status.code == kHandOverFailedStatus) {
    why = "an instance of it is already running but did not take this start over";
  } else if (status.code == kFatalStartStatus) {
    why = "it stopped on an error while starting, such as a display it cannot open";
  } else {
    why = "it failed while starting";
  }
  return why + ". Run " + display(app) + " from a terminal to see its error.";
}

std::string ended_text(const std::filesystem::path& app, const base::ExitStatus& status) {
  const std::string how =
      status.signal != 0 ? "signal " + std::to_string(status.signal) : "exit status " + std::to_string(status.code);
  return "started " + display(app) + " but it ended with " + how +
         " before it opened its control channel. Likely cause: " + likely_cause(app, status);
}

// Starts the app detached: a session of its own, standard streams on the null device, our
// folder and environment. It is not waited for; a thread reaps it should it end while we
// still run, so it never lingers as a zombie, and notes how it ended.
std::expected<StartedApp, std::string> start_app() {
  auto path = app_executable_path();
  if (!path) {
    return std::unexpected(cli_protocol::product_name() +
                           " is not running, and the app is not beside this binary to start.");
  }
  base::SpawnOptions options;
  options.argv = {path->string()};
  options.in = base::Stdio::null();
  options.out = base::Stdio::null();
  options.err = base::Stdio::null();
  options.new_session = true;
  auto child = base::spawn(options);
  if (!child) {
    const base::Error& e = child.error();
    return std::unexpected("could not start " + display(*path) + ": " +
                           (e.os_error != 0 ? base::os_error_text(e.os_error) : e.message));
  }
  const pid_t pid = child->detach();
  auto exit = std::make_shared<AppExit>();
  try {
    std::thread([pid, exit] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return;
      }
      std::lock_guard<std::mutex> hold(exit->mutex);
      exit->status = exit_status_of(raw);
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the app is reaped by init once we end, and an early end goes unseen.
  }
  return StartedApp{*path, std::move(exit)};
}

// One waiting attempt's read of the handshake; a failure becomes the last error.
std::optional<Handshake> try_load(HandshakeLoader loader, std::string& last_error) {
  auto fresh = loader();
  if (!fresh) {
    last_error = fresh.error();
    return std::nullopt;
  }
  return std::move(*fresh);
}

// Attempts until one succeeds, the app has ended with a failure, or the wait limit passes.
template <class Attempt>
auto poll_until_ready(const StartedApp& app, Attempt attempt) -> decltype(attempt(std::declval<std::string&>())) {
  const auto deadline = std::chrono::steady_clock::now() + kStartWaitLimit;
  std::string last_error;
  for (;;) {
    std::this_thread::sleep_for(kStartPollInterval);
    if (auto done = attempt(last_error)) return done;
    if (auto ended = app.failed()) return std::unexpected(ended_text(app.path, *ended));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("started " + display(app.path) + " but it did not open its control channel within " +
                             std::to_string(kStartWaitLimit.count()) + "s: " + last_error);
    }
  }
}

}  // namespace

std::optional<std::filesystem::path> handshake_path() { return cli_protocol::handshake_file_path(); }

std::optional<std::filesystem::path> app_executable_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  auto app = self.parent_path() / cli_protocol::platform_executable_name(cli_protocol::app_executable_stem());
  struct stat st {};
  if (::stat(app.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return app;
}

std::expected<Handshake, std::string> load_handshake() {
  auto h = cli_protocol::load_handshake_file(cli_protocol::HandshakeWording::CommandLine);
  if (!h) return std::unexpected(h.error().message);
  return *h;
}

std::expected<Handshake, std::string> ensure_handshake(HandshakeLoader loader) {
  auto path = handshake_path();
  if (!path) return std::unexpected(std::string("no home directory"));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return start_app_and_wait(loader);
  return loader();
}

IoResult<Socket> connect_loopback(std::string_view socket_text) {
  return cli_protocol::connect_control_socket(socket_text, kConnectTimeout);
}

IoResult<Socket> connect_with_timeouts(std::string_view socket_text) {
  auto stream = connect_loopback(socket_text);
  if (!stream) return stream;
  auto set = stream->set_read_timeout(kSocketTimeout);
  if (set) set = stream->set_write_timeout(kSocketTimeout);
  if (!set) return std::unexpected(set.error());
  return stream;
}

std::expected<Connected, std::string> connect_or_start_app(Handshake handshake, HandshakeLoader loader) {
  auto stream = connect_with_timeouts(handshake.socket);
  if (stream) return Connected{std::move(handshake), std::move(*stream)};
  const IoErrorKind kind = stream.error().kind;
  if (kind != IoErrorKind::NotFound && kind != IoErrorKind::ConnectionRefused) {
    return std::unexpected(unreachable(handshake.socket, stream.error()));
  }
  auto app = start_app();
  if (!app) return std::unexpected(app.error());
  return poll_until_ready(*app, [&](std::string& last_error) -> std::expected<Connected, std::string> {
    auto fresh = try_load(loader, last_error);
    if (!fresh) return std::unexpected(std::string());
    auto connected = connect_with_timeouts(fresh->socket);
    if (!connected) {
      last_error = unreachable(fresh->socket, connected.error());
      return std::unexpected(std::string());
    }
    return Connected{std::move(*fresh), std::move(*connected)};
  });
}

std::expected<Handshake, std::string> start_app_and_wait(HandshakeLoader loader) {
  auto app = start_app();
  if (!app) return std::unexpected(app.error());
  return poll_until_ready(*app, [&](std::string& last_error) -> std::expected<Handshake, std::string> {
    auto fresh = try_load(loader, last_error);
    if (!fresh) return std::unexpected(std::string());
    return std::move(*fresh);
  });
}

}  // namespace cli
