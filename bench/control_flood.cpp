// What strangers can make the control endpoint hold: CONNECTIONS connections to the control
// harness (the real endpoint, with one scripted window that answers), each sending BYTES bytes
// and then waiting for the answer, as a client without the token would. "raw" sends no line
// feed, so the endpoint holds the bytes until its receive timeout; "json" sends one frame of
// that size, an array of empty arrays under a wrong token, which the endpoint reads into a
// request before it looks at the token. Once every stranger is connected, one valid request is
// sent and timed. Prints the harness's resident memory and threads at the start, at the peak
// and once the strangers have gone.
//
// control_flood [CONNECTIONS] [BYTES] [raw|json]   (150, 8 MiB - 1 and raw by default)
// CONTROL_HARNESS names another build of the harness.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
std::string answer_of(const cli_protocol::Socket& sock) {
  (void)sock.set_read_timeout(600s);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sock.fd(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

std::string stranger_bytes(const std::string& mode, std::size_t size) {
  if (mode == "raw") return std::string(size, 'x');
  const std::string head = "{\"token\":\"0\",\"op\":\"status\",\"params\":[";
  const std::string tail = "[]]}\n";
  std::string frame = head;
  while (frame.size() + 3 + tail.size() <= size) frame += "[],";
  return frame + tail;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 150;
  const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : cli_protocol::FRAME_READ_LIMIT - 1;
  const std::string mode = argc > 3 ? argv[3] : "raw";
  if (connections <= 0 || bytes == 0 || (mode != "raw" && mode != "json")) {
    die("usage: control_flood [CONNECTIONS] [BYTES] [raw|json]");
  }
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
  if (!spawned) die(spawned.error().message);
  base::Child app = std::move(*spawned);
  std::string line;
  for (char c = 0; ::read(app.stdout_fd(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  if (line.find("\"ready\"") == std::string::npos) die("the harness did not start: " + line);
  std::ifstream file(appdata / "com.morvane.office" / "cli-control.json");
  std::stringstream text;
  text << file.rdbuf();
  auto handshake = cli_protocol::parse_handshake_text(text.str(), cli_protocol::HandshakeWording::CommandLine);
  if (!handshake) die(handshake.error().message);

  const Usage start = usage_of(app.pid());
  std::atomic<bool> sampling{true};
  std::atomic<long> most_threads{start.threads};
  std::thread sampler([&] {
    while (sampling) {
      const long threads = usage_of(app.pid()).threads;
      if (threads > most_threads) most_threads = threads;
      std::this_thread::sleep_for(20ms);
    }
  });

  const std::string payload = stranger_bytes(mode, bytes);
  std::atomic<int> connected{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> strangers;
  const auto began = Clock::now();
  for (int i = 0; i < connections; ++i) {
    strangers.emplace_back([&] {
      auto sock = cli_protocol::connect_control_socket(handshake->socket, 60s);
      ++connected;
      if (!sock) return;
      if (send_all(sock->fd(), payload) && !answer_of(*sock).empty()) ++answered;
    });
  }
  while (connected < connections) std::this_thread::sleep_for(10ms);

  cli_protocol::Request request;
  request.token = handshake->token;
  request.op = "status";
  const auto asked = Clock::now();
  auto sock = cli_protocol::connect_control_socket(handshake->socket, 60s);
  if (!sock) die("could not connect: " + sock.error().text);
  if (!send_all(sock->fd(), cli_protocol::write_request(request) + "\n")) die("could not send the valid request");
  const std::string valid = answer_of(*sock);
  const double valid_s = std::chrono::duration<double>(Clock::now() - asked).count();

  for (auto& t : strangers) t.join();
  const double all_s = std::chrono::duration<double>(Clock::now() - began).count();
  // The endpoint's threads end once their answers are out.
  for (int i = 0; i < 500 && usage_of(app.pid()).threads > start.threads; ++i) std::this_thread::sleep_for(10ms);
  sampling = false;
  sampler.join();
  const Usage after = usage_of(app.pid());

  std::printf("control flood: %d strangers x %zu bytes (%s), %d answered, all gone after %.1f s\n", connections,
              bytes, mode.c_str(), answered.load(), all_s);
  std::printf("  valid request: %s after %.1f s\n",
              valid.find("\"ok\":true") != std::string::npos ? "answered" : "NOT answered", valid_s);
  std::printf("  resident: %s at start, %s at the peak, %s after; threads: %ld at start, %ld at most, %ld after\n",
              mib(start.rss_kib).c_str(), mib(after.peak_kib).c_str(), mib(after.rss_kib).c_str(), start.threads,
              most_threads.load(), after.threads);

  (void)app.kill(SIGTERM);
  (void)app.wait_for(30s);
  std::error_code ignored;
  fs::remove_all(appdata, ignored);
  return 0;
}
