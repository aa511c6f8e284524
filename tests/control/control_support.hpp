#pragma once
// Helpers of the control end-to-end tests: the harness app as a child process with its output
// lines, the real `tarnwell` program, and raw loopback connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace control_test {

using base::Json;
using namespace std::chrono_literals;

inline const std::filesystem::path kHarness = CONTROL_HARNESS_PATH;
inline const std::filesystem::path kTarnwell = TARNWELL_PATH;

// A clean environment: no agent variables of whoever runs the tests, our own data folder; only
// the suite's sanitizer settings are passed on.
inline std::vector<std::string> clean_env(const std::filesystem::path& appdata,
                                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "APPDATA=" + appdata.string(),
                                  "HOME=" + appdata.string()};
  for (std::string& e : base::testing::sanitizer_env()) env.push_back(std::move(e));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

inline std::filesystem::path handshake_file(const std::filesystem::path& appdata) {
  return appdata / "com.morvane.office" / "cli-control.json";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline cli_protocol::Handshake read_handshake(const std::filesystem::path& appdata) {
  auto h = cli_protocol::parse_handshake_text(read_text(handshake_file(appdata)), cli_protocol::HandshakeWording::CommandLine);
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  return h ? *h : cli_protocol::Handshake{};
}

// Ended: no such process, or one that only waits to be reaped by whoever adopted it. Waits up to
// 30 seconds.
inline bool process_gone(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The harness app, driven through its standard input.
class Harness {
 public:
  explicit Harness(const std::filesystem::path& appdata, std::vector<std::string> args = {}) {
    base::SpawnOptions o;
    o.argv = {kHarness.string(), "--driven"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = clean_env(appdata);
    o.in = base::Stdio::pipe();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    auto child = base::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (child) child_ = std::move(*child);
    ready = wait_for([](const Json& l) { return l["type"] == "ready"; });
  }
  ~Harness() { quit(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void send(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(::write(child_.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Runs a driver command and waits until the harness has done it.
  void command(const std::string& line) {
    send(line);
    auto verb = line.substr(0, line.find(' '));
    ASSERT_TRUE(wait_for([&](const Json& l) { return l["type"] == "done" && l["command"] == verb; }));
  }

  // The first output line from now on that matches, or none after the limit.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (next_ < lines.size()) {
        const Json& l = lines[next_++];
        if (match(l)) return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child_.stdout_fd() < 0) return std::nullopt;
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
        lines.push_back(Json::parse(pending_.substr(0, lf)));
        pending_.erase(0, lf + 1);
      }
    }
  }
  // The last line seen so far that matches.
  std::optional<Json> last(const std::function<bool(const Json&)>& match) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (match(*it)) return *it;
    }
    return std::nullopt;
  }
  std::optional<Json> wait_event(const std::string& op) {
    return wait_for([&](const Json& l) { return l["type"] == "event" && l["payload"]["op"] == op; });
  }

  // Quits, and answers what the harness wrote on standard error.
  std::string quit() {
    if (child_.pid() < 0 || child_.exited()) return stderr_;
    child_.close_stdin();
    auto st = child_.wait_for(30s);
    EXPECT_TRUE(st && st->has_value());
    if (child_.stderr_fd() >= 0) {
      char buf[65536];
      for (ssize_t n; (n = ::read(child_.stderr_fd(), buf, sizeof buf)) > 0;) stderr_.append(buf, static_cast<std::size_t>(n));
    }
    return stderr_;
  }
  pid_t pid() const { return child_.pid(); }

  std::optional<Json> ready;
  std::vector<Json> lines;

 private:
  base::Child child_;
  std::size_t next_ = 0;
  std::string pending_;
  std::string stderr_;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs `tarnwell` (or another copy of it) to its end.
inline Outcome run_tarnwell(const std::vector<std::string>& args, const std::filesystem::path& appdata,
                        std::optional<std::string> input = std::nullopt,
                        const std::filesystem::path& program = kTarnwell, const std::vector<std::string>& extra_env = {}) {
  base::SpawnOptions o;
  o.argv = {program.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = clean_env(appdata, extra_env);
  auto r = base::run_capture(o, std::move(input), 90s);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  return Outcome{r->status.code, r->out, r->err};
}

// A raw connection to the endpoint: sends the bytes, optionally ends the sending side, and
// reads until the app closes.
inline std::string raw_exchange(const std::string& socket_text, const std::string& bytes, bool shut_write = false,
                                bool close_without_reading = false) {
  auto sock = cli_protocol::connect_control_socket(socket_text, 15s);
  EXPECT_TRUE(sock);
  if (!sock) return {};
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::send(sock->fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (shut_write) ::shutdown(sock->fd(), SHUT_WR);
  if (close_without_reading) return {};
  (void)sock->set_read_timeout(60s);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(sock->fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

inline std::string request_line(const std::string& token, const std::string& op, const Json& params = Json::object()) {
  cli_protocol::Request r;
  r.token = token;
  r.op = op;
  r.params = params;
  return cli_protocol::write_request(r) + "\n";
}

}  // namespace control_test

namespace control_test {

// Writes a handshake file by hand.
inline void write_handshake(const std::filesystem::path& appdata, const std::string& socket_text,
                            std::uint32_t version = 3, const std::string& token = std::string(64, 'c')) {
  std::filesystem::create_directories(handshake_file(appdata).parent_path());
  std::ofstream(handshake_file(appdata)) << cli_protocol::handshake_text(
      cli_protocol::Handshake{version, socket_text, token, 4242});
}

// A loopback port on which nobody listens.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A one-shot stand-in for the app's endpoint: takes one request line and answers with the
// given bytes, then closes.
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    socket_text = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char ch;
      while (::recv(c, &ch, 1, 0) == 1) {
        received.push_back(ch);
        if (ch == '\n') break;
      }
      std::string_view rest = answer_;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      char sink[4096];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~ScriptedEndpoint() {
    finish();
    ::close(listener_);
  }
  // The request line it took, once its exchange is over.
  const std::string& request() {
    finish();
    return received;
  }
  std::string socket_text;

 private:
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }
  std::string received;
  std::string answer_;
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace control_test
