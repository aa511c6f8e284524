// How long a valid control request takes while the endpoint is flooded, against the same request
// on an idle endpoint, and what the flood makes the endpoint hold. The endpoint is the control
// harness's (the real endpoint, with one scripted window that answers).
//
// The flood comes from a child process, by default of another user ("nobody"; this needs root,
// where that user is mapped): SILENT connections that send nothing, and FRAMES connections that
// each send one whole frame of BYTES bytes, an array of empty arrays under a wrong token. Every
// connection that ends is made again at once, so the flood lasts as long as the measurement.
// With "own" the flood is our own user's, which the endpoint serves under its limits.
//
// control_flood [other|own] [SILENT] [FRAMES] [BYTES]   (other, 64, 40 and 8 MiB by default)
// CONTROL_HARNESS names another build of the harness; REQUESTS how many valid requests are timed
// in each state (20).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "control_flood: " << message << "\n";
  std::exit(1);
}

struct Usage {
  long rss_kib = 0;
  long peak_kib = 0;
  long threads = 0;
};

Usage usage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Usage u;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") u.rss_kib = value;
    if (key == "VmHWM:") u.peak_kib = value;
    if (key == "Threads:") u.threads = value;
  }
  return u;
}

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the endpoint closes the connection.
std::string answer_of(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

std::string wrong_token_frame(std::size_t size) {
  const std::string head = "{\"token\":\"0\",\"op\":\"status\",\"params\":[";
  const std::string tail = "[]]}\n";
  std::string frame = head;
  while (frame.size() + 3 + tail.size() <= size) frame += "[],";
  return frame + tail;
}

// The flood, in a child process made before anything else: it becomes the other user, reads the
// endpoint's port from `go`, then runs one thread per connection, each connecting again as soon
// as its connection ends. Writes "u" to `ready` when it cannot become the other user, "c" once
// every connection has been made for the first time. Ends only when killed, or when `go` closes
// before the port came.
[[noreturn]] void flood(bool other_user, int silent, int frames, const std::string& frame, int go, int ready) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  if (other_user && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) {
    (void)!::write(ready, "u", 1);
    _exit(3);
  }
  std::uint16_t port = 0;
  if (::read(go, &port, sizeof port) != sizeof port) _exit(0);
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endpoint.sin_port = htons(port);
  std::atomic<int> first_round{0};
  const int total = silent + frames;
  std::vector<std::thread> threads;
  for (int i = 0; i < total; ++i) {
    threads.emplace_back([&, sends = i >= silent] {
      for (bool first = true;; first = false) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0) {
          if (first && ++first_round == total) (void)!::write(ready, "c", 1);
          if (sends) send_all(fd, frame);
          answer_of(fd);
        } else if (first && ++first_round == total) {
          (void)!::write(ready, "c", 1);
        }
        if (fd >= 0) ::close(fd);
        if (fd < 0) std::this_thread::sleep_for(10ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  _exit(0);
}

struct Timings {
  double median_ms = 0;
  double max_ms = 0;
  int failed = 0;
};

Timings time_requests(const cli_protocol::Handshake& handshake, int count) {
  cli_protocol::Request request;
  request.token = handshake.token;
  request.op = "status";
  const std::string line = cli_protocol::write_request(request) + "\n";
  std::vector<double> ms;
  Timings t;
  for (int i = 0; i < count; ++i) {
    const auto asked = Clock::now();
    auto sock = cli_protocol::connect_control_socket(handshake.socket, 60s);
    std::string answer;
    if (sock) {
      (void)sock->set_read_timeout(60s);
      if (send_all(sock->fd(), line)) answer = answer_of(sock->fd());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    if (answer.find("\"ok\":true") == std::string::npos) ++t.failed;
  }
  std::sort(ms.begin(), ms.end());
  t.median_ms = ms[ms.size() / 2];
  t.max_ms = ms.back();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string who = argc > 1 ? argv[1] : "other";
  const int silent = argc > 2 ? std::atoi(argv[2]) : 64;
  const int frames = argc > 3 ? std::atoi(argv[3]) : 40;
  const std::size_t bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : cli_protocol::FRAME_READ_LIMIT;
  const int requests = std::getenv("REQUESTS") != nullptr ? std::atoi(std::getenv("REQUESTS")) : 20;
  if ((who != "other" && who != "own") || silent < 0 || frames < 0 || silent + frames == 0 || bytes < 64 ||
      requests <= 0) {
    die("usage: control_flood [other|own] [SILENT] [FRAMES] [BYTES]");
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The flood's process is made first, while this one has a single thread.
  const std::string frame = wrong_token_frame(bytes);
  int go[2], ready[2];
  if (::pipe(go) != 0 || ::pipe(ready) != 0) die("no pipe");
  const pid_t flooder = ::fork();
  if (flooder < 0) die("could not start the flood");
  if (flooder == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    flood(who == "other", silent, frames, frame, go[0], ready[1]);
  }
  ::close(go[0]);
  ::close(ready[1]);
  ::fcntl(go[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
  auto stop_flood = [&] {
    ::kill(flooder, SIGKILL);
    ::waitpid(flooder, nullptr, 0);
  };

  const char* harness = std::getenv("CONTROL_HARNESS");
  const fs::path program = harness != nullptr ? fs::path(harness) : fs::path(argv[0]).parent_path() / "../tests/control_harness";

  char pattern[] = "/tmp/control-flood-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("no work folder");
  const fs::path appdata = pattern;

  base::SpawnOptions o;
  o.argv = {program.string(), "--lifetime", "900"};
  o.env = {"PATH=/usr/bin:/bin", "APPDATA=" + appdata.string(), "HOME=" + appdata.string()};
  o.out = base::Stdio::pipe();
  auto spawned = base::spawn(o);
  if (!spawned) {
    stop_flood();
    die(spawned.error().message);
  }
  base::Child app = std::move(*spawned);
  std::string line;
  for (char c = 0; ::read(app.stdout_fd(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  if (line.find("\"ready\"") == std::string::npos) die("the harness did not start: " + line);
  std::ifstream file(appdata / "com.morvane.office" / "cli-control.json");
  std::stringstream text;
  text << file.rdbuf();
  auto handshake = cli_protocol::parse_handshake_text(text.str(), cli_protocol::HandshakeWording::CommandLine);
  if (!handshake) die(handshake.error().message);
  const auto port = static_cast<std::uint16_t>(std::stoi(handshake->socket.substr(handshake->socket.rfind(':') + 1)));

  const Usage start = usage_of(app.pid());
  const Timings idle = time_requests(*handshake, requests);

  (void)!::write(go[1], &port, sizeof port);
  char said = 0;
  pollfd p{ready[0], POLLIN, 0};
  if (::poll(&p, 1, 120'000) != 1 || ::read(ready[0], &said, 1) != 1 || said != 'c') {
    stop_flood();
    (void)app.kill(SIGTERM);
    (void)app.wait_for(30s);
    die(said == 'u' ? "cannot become another user here (root is needed, with that user mapped); try \"own\""
                    : "the flood did not start");
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> most_threads{start.threads};
  std::thread sampler([&] {
    while (sampling) {
      const long threads = usage_of(app.pid()).threads;
      if (threads > most_threads) most_threads = threads;
      std::this_thread::sleep_for(20ms);
    }
  });
  const Timings flooded = time_requests(*handshake, requests);
  stop_flood();
  // The endpoint's threads end once their answers are out.
  for (int i = 0; i < 500 && usage_of(app.pid()).threads > start.threads; ++i) std::this_thread::sleep_for(10ms);
  sampling = false;
  sampler.join();
  const Usage after = usage_of(app.pid());

  std::printf("control flood by %s: %d silent connections and %d frames of %zu bytes, made again as they end\n",
              who == "other" ? "another user" : "our own user", silent, frames, bytes);
  std::printf("  valid request, idle:    median %.1f ms, at most %.1f ms (%d requests, %d failed)\n", idle.median_ms,
              idle.max_ms, requests, idle.failed);
  std::printf("  valid request, flooded: median %.1f ms, at most %.1f ms (%d requests, %d failed)\n",
              flooded.median_ms, flooded.max_ms, requests, flooded.failed);
  std::printf("  resident: %s at start, %s at the peak, %s after; threads: %ld at start, %ld at most, %ld after\n",
              mib(start.rss_kib).c_str(), mib(after.peak_kib).c_str(), mib(after.rss_kib).c_str(), start.threads,
              most_threads.load(), after.threads);

  (void)app.kill(SIGTERM);
  (void)app.wait_for(30s);
  std::error_code ignored;
  fs::remove_all(appdata, ignored);
  return flooded.failed == 0 && idle.failed == 0 ? 0 : 1;
}
