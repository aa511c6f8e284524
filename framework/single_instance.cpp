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
#include <optional>
#include <thread>

#include "base/encoding.hpp"
#include "base/folders.hpp"
#include "framework/plugins.hpp"
#include "framework/thread.hpp"

namespace framework {

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::size_t kMaxMessage = 1u << 20;
// How long a second start tries to hand over (or to take the lock of an instance that ends).
constexpr std::chrono::seconds kHandOverLimit{10};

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

// The hand-over message: the command line and working folder as text ("args", "cwd"), and byte
// for byte in base64 ("bytes": {"args", "cwd"}), since a name need not be UTF-8 text and the
// text form would turn it into another name.
std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd) {
  Json raw_args = Json::array();
  for (const std::string& a : args) raw_args.push_back(base::base64_encode(a));
  return base::json_compact(
      Json{{"args", args}, {"cwd", cwd}, {"bytes", {{"args", std::move(raw_args)}, {"cwd", base::base64_encode(cwd)}}}});
}

// The command line and working folder of a hand-over message, byte for byte when it carries
// them so; none when it is not one.
std::optional<std::pair<std::vector<std::string>, std::string>> read_hand_over(const Json& message) {
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array() || !message.contains("cwd") ||
      !message["cwd"].is_string()) {
    return std::nullopt;
  }
  auto decoded = [](const Json& text) -> std::optional<std::string> {
    if (!text.is_string()) return std::nullopt;
    auto bytes = base::base64_decode_strict(text.get<std::string>());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  if (auto raw = message.find("bytes"); raw != message.end() && raw->is_object() && raw->contains("args") &&
                                        (*raw)["args"].is_array() && raw->contains("cwd")) {
    std::vector<std::string> args;
    bool whole = true;
    for (const Json& a : (*raw)["args"]) {
      auto arg = decoded(a);
      if (!arg) {
        whole = false;
        break;
      }
      args.push_back(std::move(*arg));
    }
    auto cwd = decoded((*raw)["cwd"]);
    if (whole && cwd) return std::make_pair(std::move(args), std::move(*cwd));
  }
  std::vector<std::string> args;
  for (const auto& a : message["args"]) {
    if (a.is_string()) args.push_back(a.get<std::string>());
  }
  return std::make_pair(std::move(args), message["cwd"].get<std::string>());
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

// How a hand-over ended for the start that made it.
enum class HandOver {
  Confirmed,  // the running instance has the command line
  Declined,   // it closed the connection unanswered: it is ending, and has dropped it
  Withdrawn,  // no answer by the deadline: this start withdrew, and the instance drops it
};

// Sends the message and waits, until `deadline`, for the running instance to confirm. It
// confirms only while it can act on the documents: an instance that has begun to end closes the
// connection unanswered, and one that ends meanwhile resets it.
//
// The confirmation settles the hand-over on both sides. The instance sends it before it acts
// and acts only when it went out; a start that gives up first shuts its receiving side, after
// which a confirmation can no longer be sent. Whichever comes first wins, in the kernel's order:
// a confirmation that went out before the shutdown is still read here and counts.
HandOver hand_over_once(int fd, const std::string& message, std::chrono::steady_clock::time_point deadline) {
  if (!send_all(fd, message)) return HandOver::Declined;
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[64];
  auto confirmed = [&] { return answer.starts_with("ok\n"); };
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return confirmed() ? HandOver::Confirmed : HandOver::Declined;
    answer.append(buf, static_cast<std::size_t>(n));
    if (confirmed()) return HandOver::Confirmed;
    if (answer.size() >= 3) return HandOver::Declined;
  }
  ::shutdown(fd, SHUT_RD);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return confirmed() ? HandOver::Confirmed : HandOver::Withdrawn;
}

// The second start: hand the command line over and end. An instance on its way out takes no
// hand-over but still holds the lock until it has ended: this start then waits for the lock,
// takes it and returns, to run the application itself with its own command line. All of it
// within 10 s of the start; a start that gives up has handed nothing over.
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
  std::string message = hand_over_message(args, cwd);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(std::strerror(errno));
    std::string why;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!peer_is_us(fd.get())) fail("the socket belongs to another user");
      switch (hand_over_once(fd.get(), message, deadline)) {
        case HandOver::Confirmed:
          std::fflush(stdout);
          std::fflush(stderr);
          ::_exit(0);
        case HandOver::Declined:
          why = "the running instance did not confirm";
          break;
        case HandOver::Withdrawn:
          why = "the running instance did not confirm within 10 s; nothing was handed over";
          break;
      }
    } else {
      // The first start holds the lock but may not listen yet, or no longer.
      const int connect_error = errno;
      if (connect_error != ECONNREFUSED && connect_error != ENOENT) fail(std::strerror(connect_error));
      why = std::strerror(connect_error);
    }
    fd.reset();
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return;
    if (std::chrono::steady_clock::now() > deadline) fail(why);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Listener {
  Fd lock;
  Fd socket;
  fs::path socket_path;
  // Set on the main thread once the instance has begun to end; read there before a hand-over is
  // taken, and by the thread that accepts.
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
    for (;;) {
      Fd peer(::accept4(l->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (l->stopped) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // A start still queued when the socket was shut is let go unanswered: it waits for the lock.
      if (l->stopped || !peer_is_us(peer.get())) continue;
      std::string message;
      if (!read_message(peer.get(), message, std::chrono::seconds(5))) continue;
      auto parsed = base::json_read_strict(message);
      if (!parsed) continue;
      auto handed = read_hand_over(*parsed);
      if (!handed) continue;
      std::vector<std::string> args = std::move(handed->first);
      std::string cwd = std::move(handed->second);
      // The main thread decides, in turn with the exit: the start is confirmed only once its
      // documents are with an instance that has not begun to end. Unanswered (the exit came
      // first, or the loop ended before this ran), the connection closes with the job. The
      // answer goes out first and the callback follows in the same step, so nothing can come
      // between them; an answer that cannot go out means the start gave up, and its documents
      // are dropped as it reported.
      auto connection = std::make_shared<Fd>(std::move(peer));
      (void)app.post([l, app, cb, connection, args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (l->stopped) return;
        if (!confirm(connection->get())) {
          std::fprintf(stderr, "single instance: a second start gave up before it was confirmed; its command line is dropped\n");
          std::fflush(stderr);
          return;
        }
        if (cb) cb(app, std::move(args), std::move(cwd));
      });
    }
  }

  // True once the confirmation is with the start; false when it has withdrawn (shut its
  // receiving side) or gone.
  static bool confirm(int fd) {
    for (;;) {
      ssize_t n = ::send(fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      return n == 3;
    }
  }

  // On the main thread. The socket goes before the mark: a start that is turned away and tries
  // again finds no socket, and waits for the lock.
  void stop_listening() {
    if (!listener_ || !serving_ || listener_->stopped) return;
    ::unlink(listener_->socket_path.c_str());
    ::shutdown(listener_->socket.get(), SHUT_RDWR);
    listener_->stopped = true;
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
