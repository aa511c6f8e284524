// The command bridge's round trip (page -> C++ -> page) against a fetch of a static JSON from
// a loopback HTTP server, both from the same WebKitGTK page under a private Xvfb.
//
//   framework_bridge [--calls N]     (default 1000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/process.hpp"
#include "base/test_support.hpp"
#include "framework/app.hpp"
#include "framework/test_display.hpp"

using namespace framework;
using base::Json;

namespace {

// Has the same shape as the object that bench_echo sends back, so both round trips carry a JSON of
// about the same size.
const char* kStatic = R"({"ok":true,"n":1})";

// A tiny HTTP/1.1 server with keep-alive that answers every request with kStatic.
class LoopbackServer {
 public:
  // The port is left at 0, so the kernel picks a free one. Listening begins before the thread
  // starts, so a connection made right after the return is queued even if accept_loop is not
  // running yet.
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      return false;
    }
    // Reads back the port the kernel chose; main needs it for both the URL and the content policy.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
    return true;
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // One thread per connection, since a kept-alive connection stays in serve until its peer
      // closes it and would otherwise hold up the next one.
      std::thread([c] { serve(c); }).detach();
    }
  }
  static void serve(int c) {
    std::string buffer;
    char buf[8192];
    for (;;) {
      // A request ends at the blank line. One recv may bring half a head or more than one, so
      // bytes gather in the buffer until the mark is found, and whatever follows it stays for the
      // next pass.
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        buffer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // The page has another origin than this server, so the engine may ask with OPTIONS first;
      // that gets a 204 without a body.
      bool options = buffer.starts_with("OPTIONS");
      // Drops the head and its four end bytes. Request bodies are not read, which suits the page's
      // plain GETs; a body would be taken for the start of the next request.
      buffer.erase(0, end + 4);
      std::string body = options ? "" : kStatic;
      // On a connection that stays open, Content-Length tells the client where the body ends: 17
      // for kStatic, 0 for OPTIONS. The allow-origin header lets the page read the answer.
      std::string response = std::string(options ? "HTTP/1.1 204 No Content" : "HTTP/1.1 200 OK") +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: "
                             "*\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n\r\n" + body;
      if (::send(c, response.data(), response.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
};

// The script is a file of its own because the policy's script-src 'self' blocks inline scripts.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><script src="/bench.js"></script></body></html>)";

// Each kind of call first runs 50 times untimed as a warm-up. The timed calls are awaited one by
// one, so the total is a sum of single round trips, not of overlapping ones. The fetch side also
// parses its JSON, so both sides end with an object. A failure is reported through bench_result
// too, which ends the run without waiting for the time limit.
const char* kScript = R"JS(
const bridge = window.__BRIDGE__;
async function time(label, calls, once) {
  for (let i = 0; i < 50; i++) await once(i);
  const start = performance.now();
  for (let i = 0; i < calls; i++) await once(i);
  return performance.now() - start;
}
(async () => {
  try {
    const setup = await bridge.invoke("bench_setup");
    const bridgeMs = await time("bridge", setup.calls, (i) => bridge.invoke("bench_echo", { ok: true, n: i }));
    const fetchMs = await time("fetch", setup.calls, (i) =>
      fetch(setup.url, { cache: "no-store" }).then((r) => r.json()));
    await bridge.invoke("bench_result", { bridgeMs, fetchMs });
  } catch (e) {
    await bridge.invoke("bench_result", { error: String(e) });
  }
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  int calls = 1000;
  // Stops one short of the end so that a value always follows the option. Text that is not a
  // number becomes 0 and is raised to 1, which also keeps the per-call divisions below from
  // dividing by zero.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[i + 1]));
  }
  auto display = TestDisplay::start();
  if (!display) {
    std::fprintf(stderr, "framework_bridge: %s\n", display.error().message.c_str());
    return 1;
  }
  base::testing::TempDir home;
  base::testing::ScopedEnv h("HOME", home.path().string());
  base::testing::ScopedEnv a("APPDATA", (home / "roaming").string());
  base::testing::ScopedEnv l("LOCALAPPDATA", (home / "local").string());
  base::testing::ScopedEnv c("XDG_CACHE_HOME", (home / "cache").string());
  LoopbackServer server;
  if (!server.start()) {
    std::fprintf(stderr, "framework_bridge: cannot listen on the loopback interface\n");
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/static.json";

  Context context;
  context.config.identifier = "org.example.framework-bridge-bench";
  context.config.scheme = "bench";
  // The policy must name the server's exact port, or the page's fetch would be blocked; the server
  // therefore starts before the context is filled in.
  context.config.csp = "default-src 'self'; connect-src 'self' ipc: http://127.0.0.1:" +
                       std::to_string(server.port()) + "; script-src 'self'";
  WindowConfig main;
  main.label = "main";
  context.config.windows.push_back(main);
  context.assets = std::make_shared<MemoryAssets>(
      std::map<std::string, std::string, std::less<>>{{"/index.html", kPage}, {"/bench.js", kScript}});

  // Stays null until the page reports, and is read only after run_return.
  Json result;
  Builder builder;
  builder.backend(BackendKind::Gtk);
  builder.invoke_handler([&](Invoke& call) {
    if (call.command == "bench_setup") {
      call.responder.json({{"calls", calls}, {"url", url}});
    } else if (call.command == "bench_echo") {
      call.responder.json(call.args);
    } else if (call.command == "bench_result") {
      result = call.args;
      call.responder.json(nullptr);
      call.app().exit(0);
    } else {
      return false;
    }
    return true;
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "framework_bridge: %s\n", app.error().message.c_str());
    return 1;
  }
  AppHandle handle = app->handle();
  // Ends a run whose page never reports: exit code 1 leads to the failure branch below. The thread
  // is detached, so a run that finishes early does not wait for the sleep.
  std::thread([handle] {
    std::this_thread::sleep_for(std::chrono::seconds(300));
    std::fprintf(stderr, "framework_bridge: no result within 300 s\n");
    handle.exit(1);
  }).detach();
  int code = app->run_return();
  // The missing-key test also catches a run that ended without any report.
  if (code != 0 || result.contains("error") || !result.contains("bridgeMs")) {
    std::fprintf(stderr, "framework_bridge: failed: %s\n", result.dump().c_str());
    std::fflush(stderr);
    _exit(1);
  }
  double bridge_ms = result["bridgeMs"].get<double>();
  double fetch_ms = result["fetchMs"].get<double>();
  std::printf("bridge round trip, %d calls: %.1f ms total, %.3f ms per call\n", calls, bridge_ms,
              bridge_ms / calls);
  std::printf("loopback fetch,    %d calls: %.1f ms total, %.3f ms per call\n", calls, fetch_ms,
              fetch_ms / calls);
  // Below 1 the bridge is faster: 200 ms against 400 ms gives 0.50.
  std::printf("ratio bridge / fetch: %.2f\n", bridge_ms / fetch_ms);
  std::fflush(stdout);
  // _exit does not flush stdio, hence the fflush before it.
  _exit(0);
}
