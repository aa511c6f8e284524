// The "single-instance" plugin: a lock and a Unix socket in the private runtime folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/folders.hpp"
#include "framework/plugins.hpp"
#include "framework/thread.hpp"

namespace framework {

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::size_t kMaxMessage = 1u << 20;

std::string file_stem(const std::string& identifier) {
  std::string out;
  for (char c : identifier) out.push_back(c == '/' ? '_' : c);
  return out.empty() ? "app" : out;
}

base::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return base::fail("the runtime folder path is too long for a socket: " + path.string());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Reads until the peer closes its side, within `limit` and a deadline.
bool read_message(int fd, std::string& out, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The second start: hand the command line over and end. An instance on its way out has taken
// its socket away but still holds the lock: when the lock comes free meanwhile, this start takes
// it and returns, to run the application itself.
void hand_over(const fs::path& socket_path, int lock, const std::vector<std::string>& args) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "single instance: could not hand over to the running instance: %s\n",
                 why.c_str());
    std::fflush(stderr);
    ::_exit(1);
  };
  auto addr = socket_address(socket_path);
  if (!addr) fail(addr.error().message);
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  std::string message = base::json_compact(Json{{"args", args}, {"cwd", cwd}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!peer_is_us(fd.get())) fail("the socket belongs to another user");
      if (!send_all(fd.get(), message)) fail(std::strerror(errno));
      ::shutdown(fd.get(), SHUT_WR);
      std::string answer;
      if (!read_message(fd.get(), answer, std::chrono::seconds(10)) || answer != "ok\n") {
        fail("the running instance did not confirm");
      }
      std::fflush(stdout);
  std::fflush(stderr);
      ::_exit(0);
    }
    // The first start holds the lock but may not listen yet, or no longer.
    const int connect_error = errno;
    if (connect_error != ECONNREFUSED && connect_error != ENOENT) fail(std::strerror(connect_error));
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return;
    if (std::chrono::steady_clock::now() > deadline) fail(std::strerror(connect_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Listener {
  Fd lock;
  Fd socket;
  fs::path socket_path;
  std::atomic<bool> stopped{false};
};

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback cb) : callback_(std::move(cb)) {}
  std::string name() const override { return "single-instance"; }
  void invoke(std::string_view, Invoke& call) override {
    call.responder.error(not_found_text(call.command));
  }

  // A second start hands its command line over before it needs a display of its own, so it
  // works from a terminal without one.
  base::Status before_window_system(AppHandle& app) override {
    auto dir = base::private_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    std::string stem = file_stem(app.config().identifier);
    fs::path lock_path = *dir / (stem + ".instance.lock");
    fs::path socket_path = *dir / (stem + ".instance.sock");
    auto listener = std::make_shared<Listener>();
    listener->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!listener->lock) return base::fail_errno("cannot open " + lock_path.string());
    if (::flock(listener->lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return base::fail_errno("cannot lock " + lock_path.string());
      hand_over(socket_path, listener->lock.get(), app.args());
    }
    listener->socket_path = socket_path;
    listener_ = listener;
    return {};
  }

  base::Status setup(AppHandle& app) override {
    if (!listener_) return base::fail("the instance lock was not taken");
    auto listener = listener_;
    const fs::path socket_path = listener->socket_path;
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    ::unlink(socket_path.c_str());
    listener->socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener->socket) return base::fail_errno("cannot create the instance socket");
    if (::bind(listener->socket.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
      return base::fail_errno("cannot bind " + socket_path.string());
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listener->socket.get(), 16) != 0) {
      return base::fail_errno("cannot listen on " + socket_path.string());
    }
    auto thread = spawn_thread({"single-instance", 0}, [listener, app, cb = callback_] {
      serve(listener, app, cb);
    });
    if (!thread) return std::unexpected(thread.error());
    serving_ = true;
    return {};
  }

  // An instance on its way out takes no hand-over: the documents would go with it. A start from
  // now on finds no socket and waits for the lock instead.
  void on_exiting(AppHandle&) override { stop_listening(); }
  void on_exit(AppHandle&) override { stop_listening(); }

 private:
  static void serve(std::shared_ptr<Listener> l, AppHandle app, SecondInstanceCallback cb) {
    while (!l->stopped) {
      Fd peer(::accept4(l->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (l->stopped) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!peer_is_us(peer.get())) continue;
      std::string message;
      if (!read_message(peer.get(), message, std::chrono::seconds(5))) continue;
      auto parsed = base::json_read_strict(message);
      if (!parsed || !parsed->is_object() || !(*parsed)["args"].is_array() ||
          !(*parsed)["cwd"].is_string()) {
        continue;
      }
      std::vector<std::string> args;
      for (const auto& a : (*parsed)["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      std::string cwd = (*parsed)["cwd"].get<std::string>();
      auto posted = app.post([app, cb, args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (cb) cb(app, std::move(args), std::move(cwd));
      });
      if (posted) send_all(peer.get(), "ok\n");
    }
  }

  void stop_listening() {
    if (!listener_ || !serving_ || listener_->stopped.exchange(true)) return;
    ::unlink(listener_->socket_path.c_str());
    ::shutdown(listener_->socket.get(), SHUT_RDWR);
  }

  SecondInstanceCallback callback_;
  std::shared_ptr<Listener> listener_;
  bool serving_ = false;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback on_second_instance) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace framework
