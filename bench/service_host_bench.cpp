// The document service host's overhead: one round of upload, "upload.accept" and "session.close"
// of a generated 1,000-page OFD package, sent through tarnwell-app (headless, driven by JSON
// lines: profile_service_upload, then profile_service_call) against the same requests sent
// straight to tarnwell-ofd-service with the package hard-linked into its input folder. Prints
// the medians and their ratio; the share of the headless driver's own transport (the body as raw
// bytes after the line that announces its length), measured with the same body refused at once by
// the command; and the cost of what the host adds by design: writing the body to a file and
// flushing it to the disk. service_upload_gtk measures uploads as the page makes them.
//
// service_host_bench [ROUNDS] [PAGES]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "service_host_bench: " << message << "\n";
  std::exit(1);
}

// Line-wise access to a child's standard input and output.
class Peer {
 public:
  explicit Peer(base::SpawnOptions options) {
    options.in = base::Stdio::pipe();
    options.out = base::Stdio::pipe();
    auto child = base::spawn(options);
    if (!child) die(child.error().message);
    child_ = std::move(*child);
  }
  ~Peer() {
    child_.close_stdin();
    (void)child_.wait_for(std::chrono::seconds(30));
  }
  void send(const std::string& line) {
    std::string_view rest(line);
    while (!rest.empty()) {
      ssize_t n = ::write(child_.stdin_fd(), rest.data(), rest.size());
      if (n < 0) die("write failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  Json read_json() {
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        auto parsed = base::json_read_strict(line);
        if (!parsed) die("unreadable line: " + line.substr(0, 200));
        return *parsed;
      }
      char chunk[65536];
      ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) die("the peer's output ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next record that matches.
  Json until(const std::function<bool(const Json&)>& match) {
    for (;;) {
      Json record = read_json();
      if (match(record)) return record;
    }
  }

 private:
  base::Child child_;
  std::string buffer_;
};

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double timed_ms(F work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string input_id() {
  auto bytes = base::random_bytes(24);
  if (!bytes) die(bytes.error().message);
  return base::hex_lower(*bytes);
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  const int count = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string pages = argc > 2 ? argv[2] : "1000";
  char tmpl[] = "/tmp/service-host-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("no temporary folder");
  const fs::path work = tmpl;
  const fs::path package = work / "package.ofd";
  {
    base::SpawnOptions gen;
    gen.argv = {OFD_PACKAGE_GEN, package.string(), pages};
    auto r = base::run_capture(gen, std::nullopt, std::chrono::minutes(2));
    if (!r || !r->status.success()) die("could not generate the package");
  }
  std::ifstream in(package, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  std::cout << "service_host: " << pages << " pages, " << body.size() << " bytes, " << count << " rounds\n";

  // Straight to the service: the package hard-linked into its input folder.
  const fs::path state = work / "direct-state", input = work / "direct-input", resources = work / "resources";
  for (const fs::path& d : {state, input, resources}) fs::create_directories(d);
  base::SpawnOptions direct_options;
  direct_options.argv = {OFD_SERVICE_PROGRAM, "--state-dir", state.string(), "--input-dir", input.string(),
                         "--resource-dir", resources.string()};
  Peer service(direct_options);
  std::uint64_t service_id = 1;
  auto direct_round = [&] {
    const std::string name = input_id();
    fs::create_hard_link(package, input / name);
    service.send(base::json_compact(Json{{"id", service_id++},
                                         {"method", "upload.accept"},
                                         {"params", {{"inputId", name}, {"meta", {{"kind", "document"}}}}}}) +
                 "\n");
    Json opened = service.read_json();
    if (!opened.contains("result")) die("upload.accept failed: " + opened.dump());
    service.send(base::json_compact(
                     Json{{"id", service_id++}, {"method", "session.close"}, {"params", {{"documentId", opened["result"]["id"]}}}}) +
                 "\n");
    if (!service.read_json().contains("result")) die("session.close failed");
  };

  // Through the host: the body travels raw after the driver's invoke line.
  for (const char* d : {"appdata", "local", "home", "runtime"}) fs::create_directories(work / d);
  fs::permissions(work / "runtime", fs::perms::owner_all);
  base::SpawnOptions app_options;
  app_options.argv = {TARNWELL_APP};
  app_options.env = {"PATH=/usr/bin:/bin", "TARNWELL_HEADLESS=1", "APPDATA=" + (work / "appdata").string(),
                     "LOCALAPPDATA=" + (work / "local").string(), "HOME=" + (work / "home").string(),
                     "XDG_RUNTIME_DIR=" + (work / "runtime").string()};
  app_options.err = base::Stdio::null();
  Peer app(app_options);
  app.until([](const Json& r) {
    return r.value("type", "") == "page_load" && r.value("window", "") == "main" && r.value("stage", "") == "finished";
  });
  // The driver lines are built once: only their ids change, so the rounds time the app, not the
  // writing of the JSON.
  const std::string meta = "%7B%22kind%22%3A%22document%22%7D";
  const std::string with_meta = base::json_compact(Json{{"body_length", body.size()},
                                                        {"command", "profile_service_upload"},
                                                        {"headers", {{"x-profile-upload", meta}}},
                                                        {"op", "invoke"},
                                                        {"window", "main"}});
  const std::string without_meta = base::json_compact(
      Json{{"body_length", body.size()}, {"command", "profile_service_upload"}, {"op", "invoke"}, {"window", "main"}});
  auto line = [&body](const std::string& object, int id) {
    return object.substr(0, object.size() - 1) + ",\"id\":" + std::to_string(id) + "}\n" + body;
  };
  int app_id = 1;
  auto reply = [&](int want) {
    return app.until([&](const Json& r) { return r.value("type", "") == "reply" && r["id"] == want; });
  };
  auto hosted_round = [&] {
    const int upload_id = app_id++;
    app.send(line(with_meta, upload_id));
    Json opened = reply(upload_id);
    if (opened["ok"] != true) die("upload failed: " + opened.dump());
    const int close_id = app_id++;
    app.send(base::json_compact(Json{{"op", "invoke"},
                                     {"id", close_id},
                                     {"window", "main"},
                                     {"command", "profile_service_call"},
                                     {"args", {{"method", "session.close"}, {"params", {{"documentId", opened["value"]["id"]}}}}}}) +
             "\n");
    if (reply(close_id)["ok"] != true) die("session.close failed");
  };
  // The driver's own share: the same body carried to the command, which refuses it at once (no
  // metadata header) before anything is written or sent to the service.
  auto transport_round = [&] {
    const int upload_id = app_id++;
    app.send(line(without_meta, upload_id));
    if (reply(upload_id)["error"] != "Missing upload metadata") die("the transport round did not fail as meant");
  };
  // What the host adds by design: the body written to a new file and flushed.
  auto copy_round = [&] {
    const fs::path file = work / "local" / input_id();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) || ::fsync(fd) != 0) {
      die("could not write the copy");
    }
    ::close(fd);
    fs::remove(file);
  };

  // Each round runs the four one after the other, so that they meet the same load.
  std::vector<double> direct, hosted, transport, copy, host_share;
  for (int round = 0; round < count + 3; ++round) {
    const double d = timed_ms(direct_round), h = timed_ms(hosted_round), t = timed_ms(transport_round),
                 c = timed_ms(copy_round);
    if (round < 3) continue;  // warm-up
    direct.push_back(d);
    hosted.push_back(h);
    transport.push_back(t);
    copy.push_back(c);
    host_share.push_back((h - t) / d);
  }

  const double d = median_ms(direct), h = median_ms(hosted), t = median_ms(transport), c = median_ms(copy);
  std::printf("service_host: direct %.2f ms, through the host %.2f ms, ratio %.2f\n", d, h, h / d);
  std::printf("service_host: the headless driver's transport alone (raw body after its line) %.2f ms; "
              "without it the ratio is %.2f (median of the rounds)\n",
              t, median_ms(host_share));
  std::printf("service_host: copy and fsync of the body alone %.2f ms; direct + copy %.2f ms, ratio %.2f\n", c, d + c,
              (d + c) / d);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
