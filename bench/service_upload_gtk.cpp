// Uploads as users make them: a generated OFD package of about 1 MB and one of just under 64 MiB,
// posted by the app's own page in a real WebKitGTK view under a private Xvfb with the call the page
// makes for a document (profile_service_upload with its metadata header), through the real host
// (start-up, dispatcher, document service host) into tarnwell-ofd-service; against the same bytes
// handed to the service directly: written into its input folder and flushed, as the host must,
// then named in "upload.accept". The page times its call from the request to the reply; the
// direct round is timed from the write to the reply. Rounds alternate, so both meet the same
// load. Also printed, to show where the time goes: the service's own work (the file hard-linked
// into its input folder), the host's share from the dispatcher to the answer, and the bridge's
// transport of the body both ways (the same body refused at once for want of metadata).
//
// service_upload_gtk [SMALL_ROUNDS] [LARGE_ROUNDS]      (default 15 and 5)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "base/unique_fd.hpp"
#include "framework/app.hpp"
#include "framework/test_display.hpp"
#include "src/config/context.hpp"
#include "src/config/web_assets.hpp"
#include "src/host/commands.hpp"
#include "src/host/lib.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::steady_clock;

// The private X server and the work folder; ended and removed by every way out of the program,
// which ends with _exit (the window system is not torn down).
std::unique_ptr<framework::TestDisplay> g_display;
fs::path g_work;

[[noreturn]] void end(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  g_display.reset();
  std::error_code ec;
  if (!g_work.empty()) fs::remove_all(g_work, ec);
  _exit(code);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "service_upload_gtk: %s\n", message.c_str());
  end(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string input_id() {
  auto bytes = base::random_bytes(24);
  if (!bytes) die(bytes.error().message);
  return base::hex_lower(*bytes);
}

// tarnwell-ofd-service on pipes of ours, one request and one reply at a time.
class DirectService {
 public:
  explicit DirectService(const fs::path& dir) : input_(dir / "input") {
    for (const fs::path& d : {dir / "state", input_, dir / "resources"}) fs::create_directories(d);
    base::SpawnOptions o;
    o.argv = {OFD_SERVICE_PROGRAM, "--state-dir", (dir / "state").string(), "--input-dir", input_.string(),
              "--resource-dir", (dir / "resources").string()};
    o.in = base::Stdio::pipe();
    o.out = base::Stdio::pipe();
    auto child = base::spawn(o);
    if (!child) die(child.error().message);
    child_ = std::move(*child);
  }
  ~DirectService() {
    child_.close_stdin();
    (void)child_.wait_for(std::chrono::seconds(30));
  }

  Json call(const std::string& method, const Json& params) {
    std::string line = base::json_compact(Json{{"id", id_++}, {"method", method}, {"params", params}}) + "\n";
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t n = ::write(child_.stdin_fd(), rest.data(), rest.size());
      if (n <= 0) die("the service stopped reading");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        auto reply = base::json_read_strict(std::string_view(buffer_).substr(0, lf));
        buffer_.erase(0, lf + 1);
        if (!reply || !reply->contains("result")) die(method + " failed: " + (reply ? reply->dump() : "unreadable"));
        return (*reply)["result"];
      }
      char chunk[65536];
      ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) die("the service ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The bytes written into the input folder and flushed, then accepted: milliseconds to the
  // reply. The session is closed afterwards, untimed.
  double handed_over(const std::string& bytes) {
    const std::string name = input_id();
    const auto start = Clock::now();
    base::UniqueFd fd(::open((input_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) die("cannot create an input file");
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) die("cannot write an input file");
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || fd.close_checked() != 0) die("cannot flush an input file");
    return accept(name, start);
  }

  // The service's own work: the package hard-linked into the input folder, then accepted.
  double linked(const fs::path& package) {
    const std::string name = input_id();
    const auto start = Clock::now();
    fs::create_hard_link(package, input_ / name);
    return accept(name, start);
  }

 private:
  double accept(const std::string& name, Clock::time_point start) {
    Json opened = call("upload.accept", {{"inputId", name}, {"meta", {{"kind", "document"}}}});
    const double ms = ms_since(start);
    call("session.close", {{"documentId", opened["id"]}});
    return ms;
  }

  fs::path input_;
  base::Child child_;
  std::string buffer_;
  std::uint64_t id_ = 1;
};

// What the page does, installed once its load has finished. load() reads a package through the
// file-system plugin, as the page reads a document; round() uploads it as the page does, closes
// the session, then posts the same body without metadata, which the command refuses before it
// writes anything; each answers with bench_result.
const char* kPageScript = R"JS(
(function () {
  const bridge = window.__BRIDGE__;
  const bodies = {};
  const meta = encodeURIComponent(JSON.stringify({ kind: "document", name: "bench.ofd" }));
  const report = (value) => bridge.invoke("bench_result", value);
  window.__uploadBench = {
    load(key, path) {
      bridge.invoke("plugin:fs|read_file", { path }).then((bytes) => {
        bodies[key] = bytes;
        return report({ loaded: key, size: bytes.byteLength });
      }).catch((e) => report({ error: String(e) }));
    },
    round(key) {
      (async () => {
        const body = bodies[key];
        let start = performance.now();
        const info = await bridge.invoke("profile_service_upload", body, { headers: { "x-profile-upload": meta } });
        const uploadMs = performance.now() - start;
        await bridge.invoke("profile_service_call", { method: "session.close", params: { documentId: info.id } });
        start = performance.now();
        let refused = null;
        try {
          await bridge.invoke("profile_service_upload", body);
        } catch (e) {
          refused = String(e);
        }
        const transportMs = performance.now() - start;
        await report({ uploadMs, transportMs, refused });
      })().catch((e) => report({ error: String(e) }));
    },
  };
  report({ ready: true });
})();
)JS";

// Results the page sends, one at a time.
class Mailbox {
 public:
  void put(Json value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    changed_.notify_all();
  }
  Json take() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(600), [&] { return value_.has_value(); })) {
      die("no answer from the page within 600 s");
    }
    Json out = std::move(*value_);
    value_.reset();
    if (out.contains("error")) die("the page failed: " + out["error"].get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Json> value_;
};

// The host's share of an upload: from the dispatcher's call (the body read whole) to the answer.
struct HostShare {
  std::mutex mutex;
  std::vector<double> ms;
};

struct Size {
  std::string key;
  fs::path package;
  std::string bytes;
  int rounds;
  int warmup;
  std::vector<double> hosted, direct, linked, host_share, transport;
};

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  const int small_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int large_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  auto display = framework::TestDisplay::start();
  if (!display) die(display.error().message);
  g_display = std::move(*display);
  base::testing::TempDir home;
  const fs::path work = home.path();
  g_work = work;
  for (const char* d : {"runtime", "home", "appdata", "local", "cache"}) fs::create_directories(work / d);
  // No session bus: none is started on demand, so none outlives the benchmark.
  base::testing::ScopedEnv env_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work / "no-session-bus").string());
  fs::permissions(work / "runtime", fs::perms::owner_all);
  base::testing::ScopedEnv env_home("HOME", (work / "home").string());
  base::testing::ScopedEnv env_appdata("APPDATA", (work / "appdata").string());
  base::testing::ScopedEnv env_local("LOCALAPPDATA", (work / "local").string());
  base::testing::ScopedEnv env_runtime("XDG_RUNTIME_DIR", (work / "runtime").string());
  base::testing::ScopedEnv env_cache("XDG_CACHE_HOME", (work / "cache").string());

  // The packages: 1,000 pages (about 1 MB), and one whose media file fills it to just under the
  // 64 MiB upload limit.
  std::vector<Size> sizes;
  {
    base::SpawnOptions gen;
    gen.argv = {OFD_PACKAGE_GEN, (work / "small.ofd").string(), "1000"};
    auto r = base::run_capture(gen, std::nullopt, std::chrono::minutes(2));
    if (!r || !r->status.success()) die("could not generate the 1 MB package");
    auto random = base::random_bytes((std::size_t{64} << 20) - 8192);
    if (!random) die(random.error().message);
    std::ofstream(work / "media.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(random->data()), static_cast<std::streamsize>(random->size()));
    gen.argv = {OFD_PACKAGE_GEN, (work / "large.ofd").string(), "--media", (work / "media.bin").string()};
    r = base::run_capture(gen, std::nullopt, std::chrono::minutes(2));
    if (!r || !r->status.success()) die("could not generate the 64 MiB package");
    fs::remove(work / "media.bin");
  }
  for (auto [key, rounds, warmup] : {std::tuple<const char*, int, int>{"small", small_rounds, 20}, {"large", large_rounds, 1}}) {
    Size s{key, work / (std::string(key) + ".ofd"), {}, rounds, warmup, {}, {}, {}, {}, {}};
    std::ifstream in(s.package, std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (s.bytes.size() > (std::size_t{64} << 20)) die("the large package is over the upload limit");
    sizes.push_back(std::move(s));
  }

  // The host as tarnwell-app builds it, on the GTK backend; its service is the one beside the
  // app in the build, with its folders here. One command is added for the page's results, and the
  // dispatcher's answers to uploads are timed on their way out.
  host::Startup startup = host::make_startup({"/opt/tarnwell/tarnwell-app"});
  startup.states.profile_service->environment = [&work](const framework::AppHandle&) {
    profile_service::ServiceEnvironment e;
    e.executable_path = []() -> base::Result<fs::path> { return fs::path(TARNWELL_APP); };
    e.resource_dir = [r = work / "resources"]() -> base::Result<fs::path> { return r; };
    e.app_data_dir = [d = work / "appdata" / "com.morvane.office"]() -> base::Result<fs::path> { return d; };
    e.app_local_data_dir = [d = work / "local" / "com.morvane.office"]() -> base::Result<fs::path> { return d; };
    return e;
  };
  fs::create_directories(work / "resources");
  Mailbox mailbox;
  auto share = std::make_shared<HostShare>();
  startup.builder.backend(framework::BackendKind::Gtk);
  startup.builder.invoke_handler([&mailbox, share](framework::Invoke& call) {
    if (call.command == "bench_result") {
      mailbox.put(call.args);
      call.responder.json(nullptr);
      return true;
    }
    if (call.command == "profile_service_upload" && call.headers.get("x-profile-upload") != nullptr) {
      const auto start = Clock::now();
      framework::Responder answer = call.responder;
      call.responder = framework::Responder(call.command, [answer, share, start](framework::Reply reply) {
        {
          std::lock_guard lock(share->mutex);
          share->ms.push_back(ms_since(start));
        }
        answer.reply(std::move(reply));
      });
    }
    return commands::invoke_handler(call);
  });
  std::shared_ptr<host::Neighbours> neighbours = startup.neighbours;
  startup.builder.on_page_load([neighbours](const framework::Window& w, const framework::PageLoadEvent& e) {
    host::on_document_page_load(*neighbours, w, e);
    if (w.label() == "main" && e.stage == framework::PageLoadEvent::Stage::Finished) {
      if (auto st = w.eval(kPageScript); !st) die("cannot run the bench script: " + st.error().message);
    }
  });
  auto app = startup.builder.build(host::framework_context(config::build_context_or_exit(config::embedded_web_assets())));
  if (!app) die(app.error().message);
  framework::AppHandle handle = app->handle();
  for (const Size& s : sizes) {
    if (auto st = handle.fs_scope().allow_file(s.package); !st) die(st.error().message);
  }

  // Two services of their own: one takes the same requests as the host's (written and flushed
  // input, then "upload.accept"), so that both meet the same history; the other takes hard links.
  DirectService direct(work / "direct"), alone(work / "alone");
  std::thread driver([&] {
    if (!mailbox.take().contains("ready")) die("the page did not start");
    auto page = [&](const std::string& script) {
      auto w = handle.get_window("main");
      if (!w) die("the main window is gone");
      if (auto st = w->eval(script); !st) die(st.error().message);
      return mailbox.take();
    };
    for (Size& s : sizes) {
      Json loaded = page("window.__uploadBench.load(" + Json(s.key).dump() + ", " + Json(s.package.string()).dump() + ")");
      if (loaded["size"] != s.bytes.size()) die("the page read " + loaded.dump());
    }
    for (Size& s : sizes) {
      // Warm-up rounds each way (the service's memory settles over its first requests), then the
      // rounds, alternating.
      for (int round = -s.warmup; round < s.rounds; ++round) {
        const double d = direct.handed_over(s.bytes);
        const double l = alone.linked(s.package);
        Json r = page("window.__uploadBench.round(" + Json(s.key).dump() + ")");
        if (r["refused"] != "Missing upload metadata") die("the transport round was not refused: " + r.dump());
        double host_ms = 0;
        {
          std::lock_guard lock(share->mutex);
          if (share->ms.empty()) die("no upload reached the dispatcher");
          host_ms = share->ms.back();
          share->ms.clear();
        }
        if (round < 0) continue;
        s.direct.push_back(d);
        s.linked.push_back(l);
        s.hosted.push_back(r["uploadMs"].get<double>());
        s.transport.push_back(r["transportMs"].get<double>());
        s.host_share.push_back(host_ms);
      }
    }
    handle.exit(0);
  });
  const int code = app->run_return();
  driver.join();
  if (code != 0) die("the app ended with " + std::to_string(code));

  for (const Size& s : sizes) {
    const double hosted = median(s.hosted), given = median(s.direct), linked = median(s.linked);
    const double host_share = median(s.host_share), transport = median(s.transport);
    std::printf("service_upload_gtk: %s, %zu bytes, %d rounds (medians)\n", s.key == "small" ? "1 MB" : "64 MiB",
                s.bytes.size(), s.rounds);
    std::printf("service_upload_gtk:   posted by the page through the host %.1f ms, handed to the service directly "
                "%.1f ms, ratio %.2f\n",
                hosted, given, hosted / given);
    std::printf("service_upload_gtk:   where it goes: the service alone (hard-linked input) %.1f ms; the host from "
                "its dispatcher to the answer %.1f ms; the bridge carrying the body and a refusal back %.1f ms\n",
                linked, host_share, transport);
  }
  end(0);
}
