#pragma once
// The real tarnwell-app as a child process on the headless backend (TARNWELL_HEADLESS=1),
// driven with JSON lines on its standard input, its records read from its standard output.
// Each AppHome gives the app private per-user folders, so tests never meet each other's
// instance, handshake or temporary files.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"

namespace host_test {

using base::Json;
using namespace std::chrono_literals;

inline const std::filesystem::path kApp = TARNWELL_APP_PATH;

// Private folders of one test: runtime (the single-instance channel and temporary files),
// roaming data (the control handshake) and home.
class AppHome {
 public:
  AppHome() {
    for (const char* name : {"runtime", "appdata", "home"}) std::filesystem::create_directories(dir / name);
    ::chmod((dir / "runtime").c_str(), 0700);
  }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=/usr/local/bin:/usr/bin:/bin", headless ? "TARNWELL_HEADLESS=1" : "TARNWELL_HEADLESS=0",
                                  "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                  "APPDATA=" + (dir / "appdata").string(), "HOME=" + (dir / "home").string()};
    for (std::string& s : base::testing::sanitizer_env()) e.push_back(std::move(s));
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::filesystem::path appdata() const { return dir / "appdata"; }
  std::filesystem::path runtime() const { return dir / "runtime"; }
  std::filesystem::path handshake() const { return dir / "appdata" / "com.morvane.office" / "cli-control.json"; }

  base::testing::TempDir dir;
  // Off: the GTK backend, on the display named in the extra environment.
  bool headless = true;
};

class AppProcess {
 public:
  // `program`: the tarnwell-app to start, the build's own unless a test installed one elsewhere.
  AppProcess(const AppHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
             std::optional<std::filesystem::path> cwd = std::nullopt, const std::filesystem::path& program = kApp) {
    base::SpawnOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = home.env(extra_env);
    o.cwd = cwd;
    o.in = base::Stdio::pipe();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    auto child = base::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (child) child_ = std::move(*child);
  }
  ~AppProcess() { finish(); }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  void send(const Json& command) {
    std::string line = base::json_compact(command) + "\n";
    ASSERT_EQ(::write(child_.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // A command with a raw body: its line announces the length, the bytes follow it as they are.
  void send(Json command, std::string_view body) {
    command["body_length"] = body.size();
    std::string frame = base::json_compact(command) + "\n";
    frame.append(body);
    for (std::string_view rest = frame; !rest.empty();) {
      const ssize_t n = ::write(child_.stdin_fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "the app stopped reading";
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The first record not taken yet that matches, which is then taken; none at the end of
  // output or after the limit.
  std::optional<Json> next(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (match(*it)) {
          Json found = std::move(*it);
          open_.erase(it);
          return found;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return std::nullopt;
    }
  }

  // Waits for the app to be ready with "main" loaded, so that calls come from its page.
  bool wait_ready() {
    return next([](const Json& r) { return r.value("type", "") == "ready"; }).has_value() && wait_loaded("main");
  }
  bool wait_loaded(const std::string& label) {
    return next([&](const Json& r) {
             return r.value("type", "") == "page_load" && r.value("window", "") == label && r.value("stage", "") == "finished";
           })
        .has_value();
  }

  // Calls a command as the window's page and waits for its reply record.
  Json invoke(const std::string& window, const std::string& command, const Json& args = Json::object()) {
    const int id = next_id_++;
    send(Json{{"op", "invoke"}, {"id", id}, {"window", window}, {"command", command}, {"args", args}});
    auto reply = next([&](const Json& r) { return r.value("type", "") == "reply" && r["id"] == id; });
    EXPECT_TRUE(reply) << "no reply to " << command;
    return reply.value_or(Json{{"ok", false}, {"error", "<no reply>"}});
  }
  // Waits until every command sent so far has run, and what it posted in turn (events, page
  // loads): the second ping queues behind that.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      const std::string id = "ping-" + std::to_string(next_id_++);
      send(Json{{"op", "ping"}, {"id", id}});
      EXPECT_TRUE(next([&](const Json& r) { return r.value("type", "") == "pong" && r["id"] == id; }));
    }
  }
  std::optional<Json> event(const std::string& window, const std::string& name) {
    return next([&](const Json& r) {
      return r.value("type", "") == "event" && r.value("window", "") == window && r.value("event", "") == name;
    });
  }

  // Ends the input (the app then exits) and waits; answers the exit status.
  base::ExitStatus finish() {
    if (child_.pid() < 0) return {};
    if (!child_.exited()) {
      child_.close_stdin();
      return wait_end();
    }
    drain_stderr();
    return status_;
  }
  // Waits for the app to end by itself (after a signal or an exit request). Its output is read
  // meanwhile: an app that still has records or diagnostics to write must not stall on a full pipe.
  base::ExitStatus wait_end() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    read_until_closed(deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto st = child_.wait_for(std::max(left, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(st && st->has_value()) << "the app did not end";
    if (st && *st) status_ = **st;
    drain_stderr();
    return status_;
  }
  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return child_.pid(); }

  std::vector<Json> records;

 private:
  bool read_some(std::chrono::milliseconds left) {
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
      auto parsed = base::json_read_strict(pending_.substr(0, lf));
      EXPECT_TRUE(parsed) << pending_.substr(0, lf);
      if (parsed) {
        records.push_back(*parsed);
        open_.push_back(std::move(*parsed));
      }
      pending_.erase(0, lf + 1);
    }
    return true;
  }
  void drain_stderr() {
    if (child_.stderr_fd() < 0 || drained_) return;
    drained_ = true;
    char buf[65536];
    for (ssize_t n; (n = ::read(child_.stderr_fd(), buf, sizeof buf)) > 0;) stderr_.append(buf, static_cast<std::size_t>(n));
  }
  // Reads standard output (into records) and standard error until the app has ended or closed
  // both, or until the deadline.
  void read_until_closed(std::chrono::steady_clock::time_point deadline) {
    bool out_open = child_.stdout_fd() >= 0 && !out_closed_;
    bool err_open = child_.stderr_fd() >= 0 && !drained_;
    char buf[65536];
    while (out_open || err_open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p[2] = {{out_open ? child_.stdout_fd() : -1, POLLIN, 0}, {err_open ? child_.stderr_fd() : -1, POLLIN, 0}};
      const int ready = ::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 100)));
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) {
        // Quiet pipes: an app that has ended is done, whoever else still holds its output.
        if (auto st = child_.wait_for(0ms); st && st->has_value()) return;
        continue;
      }
      if (p[0].revents != 0) {
        if (!read_some(0ms)) out_open = false, out_closed_ = true;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
        if (n > 0) {
          stderr_.append(buf, static_cast<std::size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
          err_open = false;
          drained_ = true;
        }
      }
    }
  }

  base::Child child_;
  std::deque<Json> open_;
  std::string pending_;
  std::string stderr_;
  bool drained_ = false;
  bool out_closed_ = false;
  base::ExitStatus status_;
  int next_id_ = 1;
};

// A second start: runs to its end and answers its status and output. With `windowed`, it is
// started for the GTK backend, with whatever display its environment names (none by default).
inline base::RunOutput start_again(const AppHome& home, const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd, bool windowed = false) {
  base::SpawnOptions o;
  o.argv = {kApp.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = home.env();
  if (windowed) {
    for (std::string& e : *o.env) {
      if (e.starts_with("TARNWELL_HEADLESS=")) e = "TARNWELL_HEADLESS=0";
    }
  }
  o.cwd = cwd;
  auto r = base::run_capture(o, std::string(), 60s);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : base::RunOutput{};
}

}  // namespace host_test
