#include "src/cli/cli_connect.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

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

// Starts the app detached: a session of its own, standard streams on the null device, our
// folder and environment. It is not waited for; a thread reaps it should it end while we
// still run, so it never lingers as a zombie.
std::expected<std::filesystem::path, std::string> start_app() {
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
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the app is reaped by init once we end.
  }
  return *path;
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

template <class Attempt>
auto poll_until_ready(const std::filesystem::path& app, Attempt attempt) -> decltype(attempt(std::declval<std::string&>())) {
  const auto deadline = std::chrono::steady_clock::now() + kStartWaitLimit;
  std::string last_error;
  for (;;) {
    std::this_thread::sleep_for(kStartPollInterval);
    if (auto done = attempt(last_error)) return done;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("started " + display(app) + " but it did not open its control channel within " +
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
