#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/https_test_server.hpp"

namespace base::http {
namespace {

using base::testing::HttpsTestServer;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Takes one connection on loopback and, only once `delay` has passed, relays it to `port`: the
// client's TLS handshake waits that long for the server's first word. Ends with the connection.
class SlowHandshakeRelay {
 public:
  SlowHandshakeRelay(int port, std::chrono::milliseconds delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, port, delay] { relay(port, delay); });
  }
  ~SlowHandshakeRelay() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that still waits
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void relay(int port, std::chrono::milliseconds delay) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::this_thread::sleep_for(delay);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[16384];
      for (bool open = true; open;) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
          open = n > 0 && ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.error().empty()) << server.error();
    std::ofstream(root / "hello.txt") << "hello";
  }

  // Options that trust the test CA and ignore any proxy of the machine running the tests.
  static Options options() {
    Options o;
    o.ca_file = HttpsTestServer::ca_file();
    o.environment_proxy = false;
    o.connect_timeout = 10s;
    o.total_timeout = 20s;
    return o;
  }

  static Result<Response> get(const std::string& url, Options o = options()) {
    auto client = Client::create(std::move(o));
    if (!client) return std::unexpected(client.error());
    return client->send({.url = url});
  }

  static std::string describe(const Result<Response>& r) {
    if (r) return "status " + std::to_string(r->status);
    return std::string(error_kind_name(r.error().kind)) + ": " + r.error().message;
  }

  TempDir root;
  HttpsTestServer server{root.path()};
};

TEST_F(Http, GetsOverVerifiedTlsOnlyWithAllowedSchemes) {
  auto ok = get(server.url("/hello.txt"));
  ASSERT_TRUE(ok) << describe(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  ASSERT_NE(ok->header("content-length"), nullptr);
  EXPECT_EQ(*ok->header("content-length"), "5");
  EXPECT_EQ(ok->url, server.url("/hello.txt"));
  // The name in the certificate counts too: it names localhost and 127.0.0.1.
  auto by_name = get("https://localhost:" + std::to_string(server.port()) + "/hello.txt");
  EXPECT_TRUE(by_name) << describe(by_name);

  // Without the test CA the system's store does not know the server.
  Options system = options();
  system.ca_file.clear();
  auto unknown = get(server.url("/hello.txt"), system);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Tls) << describe(unknown);

  // Refused before anything is sent.
  const std::size_t seen = server.requests().size();
  auto plain = get("http://127.0.0.1:" + std::to_string(server.port()) + "/hello.txt");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ErrorKind::SchemeRefused);
  EXPECT_EQ(plain.error().message, "the scheme \"http\" is not allowed");
  auto bad = get("https://exa mple.org/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidUrl);
  EXPECT_EQ(server.requests().size(), seen);

  // Options that cannot work are refused when the client is built.
  Options ftp = options();
  ftp.schemes = {"ftp"};
  Options missing_ca = options();
  missing_ca.ca_file = root.path() / "no-such-ca.pem";
  Options no_time = options();
  no_time.total_timeout = 0ms;
  for (Options* o : {&ftp, &missing_ca, &no_time}) {
    auto client = Client::create(*o);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::Setup) << client.error().message;
  }
}

TEST_F(Http, RequestsCarryTheirMethodHeadersAndBody) {
  server.set_routes({{"/echo", {{"echo", true}}}});
  Options o = options();
  o.user_agent = "Test-Agent/2";
  auto client = Client::create(o);
  ASSERT_TRUE(client);
  auto posted = client->send({.method = "POST",
                              .url = server.url("/echo"),
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"a":1})"});
  ASSERT_TRUE(posted) << describe(posted);
  Json echo = Json::parse(posted->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_EQ(echo["headers"]["user-agent"], "Test-Agent/2");
  EXPECT_EQ(echo["headers"]["accept"], "*/*");
  EXPECT_FALSE(echo["headers"].contains("expect"));
  EXPECT_FALSE(echo["headers"].contains("accept-encoding"));

  // The same client sends again, with another method.
  auto put = client->send({.method = "PUT", .url = server.url("/echo"), .body = "x"});
  ASSERT_TRUE(put) << describe(put);
  EXPECT_EQ(Json::parse(put->body)["method"], "PUT");
  auto head = client->send({.method = "HEAD", .url = server.url("/hello.txt")});
  ASSERT_TRUE(head) << describe(head);
  EXPECT_EQ(head->body, "");

  for (const Request& bad : {Request{.method = "GE T", .url = server.url("/echo")},
                             Request{.url = server.url("/echo"), .headers = {{"X-A", "1\r\nX-B: 2"}}},
                             Request{.url = server.url("/echo"), .headers = {{"Bad Name", "1"}}}}) {
    auto r = client->send(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Setup) << r.error().message;
  }
}

TEST_F(Http, RedirectsAreRefusedOrFollowedOnlyToHttps) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/hello.txt";
  Json routes = {
      {"/to-plain", {{"status", 302}, {"headers", {{"Location", plain}}}}},
      {"/see-other", {{"status", 303}, {"headers", {{"Location", "/echo"}}}}},
      {"/echo", {{"echo", true}}},
  };
  // /r1 -> /r2 -> ... -> /r6 -> /hello.txt, relative and absolute addresses mixed.
  for (int i = 1; i <= 6; ++i) {
    std::string next = i == 6 ? "hello.txt" : (i % 2 ? server.url("/r" + std::to_string(i + 1)) : "/r" + std::to_string(i + 1));
    routes["/r" + std::to_string(i)] = {{"status", i == 3 ? 307 : 301}, {"headers", {{"Location", next}}}};
  }
  server.set_routes(routes);

  // Not followed: the redirect is the answer, refused by the default status rule.
  auto refused = get(server.url("/r1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Status);
  EXPECT_EQ(refused.error().status, 301);
  auto client = Client::create(options());
  ASSERT_TRUE(client);
  auto seen = client->send({.url = server.url("/r1"), .accept_status = [](long) { return true; }});
  ASSERT_TRUE(seen) << describe(seen);
  EXPECT_EQ(seen->status, 301);
  EXPECT_EQ(*seen->header("location"), server.url("/r2"));

  Options follow = options();
  follow.redirects = Redirects::HttpsOnly;
  follow.max_redirects = 6;
  auto followed = get(server.url("/r1"), follow);
  ASSERT_TRUE(followed) << describe(followed);
  EXPECT_EQ(followed->body, "hello");
  EXPECT_EQ(followed->url, server.url("/hello.txt"));

  follow.max_redirects = 5;
  auto too_many = get(server.url("/r1"), follow);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, ErrorKind::Redirect);
  EXPECT_EQ(too_many.error().message, "more than 5 redirects");

  // Even a client that allows http follows redirects only to https.
  follow.schemes = {"https", "http"};
  auto downgrade = get(server.url("/to-plain"), follow);
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().kind, ErrorKind::Redirect);
  EXPECT_EQ(downgrade.error().message, "a redirect to a non-https address was refused");

  // 303 turns a POST into a GET without its body.
  auto follower = Client::create(follow);
  ASSERT_TRUE(follower);
  auto other = follower->send({.method = "POST", .url = server.url("/see-other"), .body = "data"});
  ASSERT_TRUE(other) << describe(other);
  EXPECT_EQ(Json::parse(other->body)["method"], "GET");
  EXPECT_EQ(Json::parse(other->body)["body"], "");
}

TEST_F(Http, TheBodyLimitHoldsWhetherDeclaredOrNot) {
  server.set_routes({
      {"/exact", {{"repeat", {"a", 1000}}}},
      {"/declared", {{"repeat", {"a", 1001}}}},
      {"/undeclared", {{"repeat", {"a", 1001}}, {"length", nullptr}}},
      // Declares far more than the limit and never sends it: refused from the head alone.
      {"/huge", {{"repeat", {"a", 10}}, {"length", 1ull << 40}, {"stall_after", 0}}},
  });
  Options o = options();
  o.max_response_bytes = 1000;
  auto exact = get(server.url("/exact"), o);
  ASSERT_TRUE(exact) << describe(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  for (const char* path : {"/declared", "/undeclared", "/huge"}) {
    auto r = get(server.url(path), o);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << path << ": " << describe(r);
    EXPECT_EQ(r.error().message, "the response is larger than the limit of 1000 bytes");
    EXPECT_EQ(r.error().status, 200);
  }
}

TEST_F(Http, ABodyReceiverGetsThePiecesWithinTheLimitAndMayStop) {
  server.set_routes({
      {"/declared", {{"repeat", {"b", 300000}}}},
      {"/undeclared", {{"repeat", {"b", 300000}}, {"length", nullptr}}},
      {"/over", {{"repeat", {"b", 300001}}, {"length", nullptr}}},
  });
  Options o = options();
  o.max_response_bytes = 300000;
  auto client = Client::create(o);
  ASSERT_TRUE(client);
  for (const char* path : {"/declared", "/undeclared"}) {
    std::string received;
    std::vector<std::optional<std::uint64_t>> declared;
    Request request{.url = server.url(path)};
    request.on_body = [&](std::string_view piece, std::optional<std::uint64_t> length) {
      received.append(piece);
      declared.push_back(length);
      return true;
    };
    auto r = client->send(request);
    ASSERT_TRUE(r) << path << ": " << describe(r);
    EXPECT_TRUE(r->body.empty()) << "the receiver took the body";
    EXPECT_EQ(received, std::string(300000, 'b'));
    ASSERT_FALSE(declared.empty());
    for (const auto& d : declared) {
      EXPECT_EQ(d, std::string_view(path) == "/declared" ? std::optional<std::uint64_t>(300000) : std::nullopt) << path;
    }
  }

  std::size_t over = 0;
  Request too_long{.url = server.url("/over")};
  too_long.on_body = [&](std::string_view piece, std::optional<std::uint64_t>) {
    over += piece.size();
    return true;
  };
  auto refused = client->send(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge) << describe(refused);
  EXPECT_LE(over, 300000u);

  Request stopped{.url = server.url("/declared")};
  stopped.on_body = [](std::string_view, std::optional<std::uint64_t>) { return false; };
  auto stop = client->send(stopped);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind, ErrorKind::Read) << describe(stop);
}

TEST_F(Http, FailuresBeforeAndAfterTheResponseHead) {
  server.set_routes({
      {"/missing", {{"status", 404}, {"repeat", {"x", 1 << 20}}, {"stall_after", 0}}},
      {"/short", {{"body", "0123456789"}, {"length", 100}}},
      {"/slow-body", {{"body", "0123456789"}, {"stall_after", 5}}},
      {"/silent", {{"stall_before_head", true}}},
  });
  // A refused status fails at once, without waiting for a body that never comes.
  auto missing = get(server.url("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Status);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "the server answered with status 404");
  // The caller decides which statuses it takes.
  auto client = Client::create(options());
  ASSERT_TRUE(client);
  auto any = client->send({.url = server.url("/short"), .accept_status = [](long s) { return s < 400 || s > 599; }});
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().kind, ErrorKind::Read) << describe(any);

  Options quick = options();
  quick.total_timeout = 300ms;
  auto slow = get(server.url("/slow-body"), quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::Read) << describe(slow);
  EXPECT_EQ(slow.error().status, 200);
  auto silent = get(server.url("/silent"), quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::Timeout) << describe(silent);
  EXPECT_EQ(silent.error().status, 0);

  // Nobody listening.
  TempDir other;
  HttpsTestServer gone(other.path());
  ASSERT_TRUE(gone.error().empty());
  const std::string address = gone.url("/hello.txt");
  gone.stop();
  auto refused = get(address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect) << describe(refused);
}

TEST_F(Http, AProxyComesOnlyFromTheEnvironment) {
  // A proxy that nobody serves: a client that uses it cannot connect.
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
  ScopedEnv upper("HTTPS_PROXY", std::nullopt);
  ScopedEnv all("ALL_PROXY", std::nullopt);
  ScopedEnv all_lower("all_proxy", std::nullopt);
  ScopedEnv none("NO_PROXY", std::nullopt);
  ScopedEnv none_lower("no_proxy", std::nullopt);
  Options o = options();
  o.environment_proxy = true;
  auto through = get(server.url("/hello.txt"), o);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, ErrorKind::Connect) << describe(through);
  o.environment_proxy = false;
  auto direct = get(server.url("/hello.txt"), o);
  ASSERT_TRUE(direct) << describe(direct);
  EXPECT_EQ(direct->body, "hello");
}

TEST_F(Http, ARedirectAwayFromTheFirstOriginNeverReachesThisMachine) {
  // Another server on this machine, which a redirect must not reach.
  TempDir other_root;
  std::ofstream(other_root / "hello.txt") << "other";
  HttpsTestServer other(other_root.path());
  ASSERT_TRUE(other.error().empty()) << other.error();
  const std::string port = std::to_string(server.port());
  const std::pair<const char*, std::string> refused[] = {
      {"/to-other-server", other.url("/hello.txt")},
      {"/to-localhost", "https://localhost:" + port + "/hello.txt"},
      {"/to-loopback-2", "https://127.0.0.2:" + port + "/hello.txt"},
      {"/to-any", "https://0.0.0.0:" + port + "/hello.txt"},
      {"/to-v6-loopback", "https://[::1]:" + port + "/hello.txt"},
      {"/to-mapped", "https://[::ffff:127.0.0.1]:" + port + "/hello.txt"},
      // 127.0.0.1 wrapped by 6to4, and as a Teredo client (inverted) behind a public server.
      {"/to-6to4", "https://[2002:7f00:1::1]:" + port + "/hello.txt"},
      {"/to-teredo", "https://[2001:0:4136:e378:8000:63bf:80ff:fffe]:" + port + "/hello.txt"},
      // The first origin's host and port as a user name: the host is the other server.
      {"/as-user-name", "https://127.0.0.1:" + port + "\\@127.0.0.1:" + std::to_string(other.port()) + "/hello.txt"},
      {"/as-user-name-2", "//127.0.0.1:" + port + "\\@localhost:" + std::to_string(other.port()) + "/hello.txt"},
  };
  Json routes = Json::object();
  for (const auto& [path, location] : refused) routes[path] = {{"status", 302}, {"headers", {{"Location", location}}}};
  // Back to the first origin, by a relative address: followed as before.
  routes["/same-origin"] = {{"status", 307}, {"headers", {{"Location", "/hello.txt"}}}};
  server.set_routes(routes);

  Options follow = options();
  follow.redirects = Redirects::HttpsOnly;
  for (const auto& [path, location] : refused) {
    auto r = get(server.url(path), follow);
    ASSERT_FALSE(r) << path << " reached " << location;
    EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << path << ": " << describe(r);
    EXPECT_EQ(r.error().message, kNonPublicRedirectText) << path;
    EXPECT_EQ(r.error().status, 302) << path;
  }
  EXPECT_TRUE(other.requests().empty());
  std::size_t seen = 0;
  for (const std::string& line : server.requests()) seen += line == "GET /hello.txt";
  EXPECT_EQ(seen, 0u) << "a redirect reached the first server by another address";
  auto same = get(server.url("/same-origin"), follow);
  ASSERT_TRUE(same) << describe(same);
  EXPECT_EQ(same->body, "hello");

  // With a proxy named in the environment the proxy would connect on its own: the redirect's host
  // is judged by the addresses of its name, before anything is sent. (The first request goes
  // direct: no_proxy names this machine.)
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
  ScopedEnv upper("HTTPS_PROXY", std::nullopt);
  ScopedEnv none("NO_PROXY", std::nullopt);
  ScopedEnv none_lower("no_proxy", "127.0.0.1,localhost");
  follow.environment_proxy = true;
  for (const char* path : {"/to-other-server", "/to-localhost", "/as-user-name"}) {
    auto r = get(server.url(path), follow);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << path << ": " << describe(r);
    EXPECT_EQ(r.error().message, kNonPublicRedirectText) << path;
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Http, AnExchangeThatMovesTooSlowlyStalls) {
  server.set_routes({
      // One byte every 50 ms: far below a kilobyte a second, yet never silent.
      {"/trickle", {{"repeat", {"t", 100000}}, {"trickle", 0.05}}},
      {"/silent", {{"stall_before_head", true}}},
      // A burst far over the quota buys no time beyond its own period.
      {"/burst", {{"repeat", {"b", 1 << 20}}, {"stall_after", 256 << 10}}},
  });
  Options o = options();
  o.total_timeout = 600s;
  o.least_speed = {1024, 2s};
  for (const char* path : {"/trickle", "/silent", "/burst"}) {
    auto r = get(server.url(path), o);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::Stalled) << path << ": " << describe(r);
    EXPECT_EQ(r.error().message, "the transfer stalled: fewer than 1024 bytes a second for 2 seconds") << path;
    EXPECT_EQ(r.error().status, std::string_view(path) == "/silent" ? 0 : 200) << path;
  }
  // A transfer that keeps the speed is not troubled by it (over a period that a loaded machine's
  // handshake cannot fill).
  std::ofstream(root / "big.bin") << std::string(4 << 20, 'b');
  o.least_speed = {1024, 30s};
  auto fast = get(server.url("/big.bin"), o);
  ASSERT_TRUE(fast) << describe(fast);
  EXPECT_EQ(fast->body.size(), 4u << 20);

  // Nor is one whose connection took longer than the period: the connect limit bounds that phase,
  // and the speed is measured once the request can go.
  o.least_speed = {1024, 3s};
  o.connect_timeout = 60s;
  SlowHandshakeRelay relay(server.port(), 5s);
  ASSERT_NE(relay.port(), 0);
  auto slow_start = get("https://127.0.0.1:" + std::to_string(relay.port()) + "/big.bin", o);
  ASSERT_TRUE(slow_start) << describe(slow_start);
  EXPECT_EQ(slow_start->body.size(), 4u << 20);
}

TEST_F(Http, AnswersThatAreNotReadableHttpSaySo) {
  Json many = Json::object();
  // 3000 header lines of 100 bytes: each one short, the head far too long.
  for (int i = 0; i < 3000; ++i) many["X-Line-" + std::to_string(i)] = std::string(88, 'm');
  server.set_routes({
      {"/long-line", {{"body", "x"}, {"headers", {{"X-Filler", std::string(200000, 'h')}}}}},
      {"/many-lines", {{"body", "x"}, {"headers", many}}},
      {"/fine", {{"body", "x"}, {"headers", {{"X-Filler", std::string(50000, 'h')}}}}},
      {"/not-http", {{"raw", "SSH-2.0-other\r\n\r\n"}}},
  });
  for (const char* path : {"/long-line", "/many-lines"}) {
    auto r = get(server.url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::Malformed) << path << ": " << describe(r);
    EXPECT_EQ(r.error().message, "the server's answer was malformed or too large") << path;
  }
  // Not HTTP at all: the same, with the library's detail.
  auto other = get(server.url("/not-http"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::Malformed) << describe(other);
  EXPECT_TRUE(other.error().message.starts_with("the server's answer was malformed or too large (")) << describe(other);
  auto fine = get(server.url("/fine"));
  ASSERT_TRUE(fine) << describe(fine);
  EXPECT_EQ(fine->header("x-filler")->size(), 50000u);
}

}  // namespace
}  // namespace base::http
