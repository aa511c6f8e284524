// Redirects to other hosts, in a private network namespace of the test's own with no route out:
// 198.52.0.1 (a public-looking address) sits on loopback and /etc/hosts names a storage host
// there and a host on this machine. The release host that the client is pointed at listens on
// 127.0.0.1, as in every other test. Where namespaces are not permitted the tests say so and skip.
#include <gtest/gtest.h>

#include <fstream>

#include "base/http_client.hpp"
#include "base/https_test_server.hpp"
#include "base/private_network_testing.hpp"

namespace base::http {
namespace {

using base::testing::HttpsTestServer;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kPublic = "198.52.0.1";
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "198.52.0.1 storage.tarnwell.test\n"
    "127.0.0.1 inside.tarnwell.test\n";

class HttpRedirects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto entered = base::testing::enter_private_network(kHosts, {std::string(kPublic) + "/32"});
    if (!entered) {
      setup_error_ = new std::string(entered.error().message);
    } else if (*entered) {
      skip_reason_ = new std::string(**entered);
    }
  }
  void SetUp() override {
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    ASSERT_TRUE(release.error().empty()) << release.error();
    ASSERT_TRUE(storage.error().empty()) << storage.error();
    std::ofstream(release_root / "hello.txt") << "hello";
    std::ofstream(storage_root / "update.zip") << "the update";
  }

  static Options follow() {
    Options o;
    o.ca_file = HttpsTestServer::ca_file();
    o.environment_proxy = false;
    o.redirects = Redirects::HttpsOnly;
    o.total_timeout = 20s;
    return o;
  }
  static Result<Response> get(const std::string& url, Options o = follow()) {
    auto client = Client::create(std::move(o));
    if (!client) return std::unexpected(client.error());
    return client->send({.url = url});
  }
  static std::string describe(const Result<Response>& r) {
    if (r) return "status " + std::to_string(r->status);
    return std::string(error_kind_name(r.error().kind)) + ": " + r.error().message;
  }
  // The release host answers `path` with a redirect to `location`.
  void redirect(const std::string& path, const std::string& location) {
    routes[path] = {{"status", 302}, {"headers", {{"Location", location}}}};
    release.set_routes(routes);
  }

  inline static std::string* setup_error_ = nullptr;
  inline static std::string* skip_reason_ = nullptr;
  TempDir release_root, storage_root;
  HttpsTestServer release{release_root.path()};
  HttpsTestServer storage{storage_root.path(), HttpsTestServer::Kind::Responder, kPublic};
  Json routes = Json::object();
};

TEST_F(HttpRedirects, OnToAPublicHostIsFollowed) {
  const std::string port = std::to_string(storage.port());
  redirect("/by-name", "https://storage.tarnwell.test:" + port + "/update.zip");
  redirect("/by-address", storage.url("/update.zip"));
  for (const char* path : {"/by-name", "/by-address"}) {
    auto r = get(release.url(path));
    ASSERT_TRUE(r) << path << ": " << describe(r);
    EXPECT_EQ(r->body, "the update") << path;
    EXPECT_NE(r->url.find(":" + port + "/update.zip"), std::string::npos) << r->url;
  }
  EXPECT_EQ(storage.requests().size(), 2u);
}

TEST_F(HttpRedirects, NeverToThisMachineOrItsNetwork) {
  const std::string port = std::to_string(release.port());
  // Neither directly nor by way of the public host.
  storage.set_routes({{"/inside", {{"status", 302}, {"headers", {{"Location", "https://inside.tarnwell.test:" + port + "/hello.txt"}}}}}});
  const std::pair<const char*, std::string> refused[] = {
      {"/inside-by-name", "https://inside.tarnwell.test:" + port + "/hello.txt"},
      {"/private", "https://10.9.9.9/x"},
      {"/link-local", "https://169.254.1.1/x"},
      {"/shared", "https://100.64.0.1/x"},
      {"/via-public", storage.url("/inside")},
  };
  for (const auto& [path, location] : refused) redirect(path, location);
  for (const auto& [path, location] : refused) {
    auto r = get(release.url(path));
    ASSERT_FALSE(r) << path << " reached " << location;
    EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << path << ": " << describe(r);
    EXPECT_EQ(r.error().message, kNonPublicRedirectText) << path;
    EXPECT_EQ(r.error().status, 302) << path;
  }
  for (const std::string& line : release.requests()) EXPECT_NE(line, "GET /hello.txt");
}

TEST_F(HttpRedirects, ThroughAProxyTheHostIsJudgedByItsName) {
  // The proxy's own address is allowed (nobody serves it: the connection is refused); a host
  // whose name leads here is refused before that.
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
  ScopedEnv upper("HTTPS_PROXY", std::nullopt);
  ScopedEnv none("NO_PROXY", std::nullopt);
  // The host on this machine goes direct, as a host of the user's own network would.
  ScopedEnv none_lower("no_proxy", "127.0.0.1,localhost,inside.tarnwell.test");
  Options o = follow();
  o.environment_proxy = true;
  const std::string storage_port = std::to_string(storage.port()), release_port = std::to_string(release.port());
  redirect("/public", "https://storage.tarnwell.test:" + storage_port + "/update.zip");
  redirect("/inside", "https://inside.tarnwell.test:" + release_port + "/hello.txt");
  // The public host's name and port as a user name: the host is the one on this machine.
  redirect("/masked", "https://storage.tarnwell.test:" + storage_port + "\\@inside.tarnwell.test:" + release_port +
                          "/hello.txt");
  auto through = get(release.url("/public"), o);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, ErrorKind::Connect) << describe(through);
  for (const char* path : {"/inside", "/masked"}) {
    auto inside = get(release.url(path), o);
    ASSERT_FALSE(inside) << path;
    EXPECT_EQ(inside.error().kind, ErrorKind::Redirect) << path << ": " << describe(inside);
    EXPECT_EQ(inside.error().message, kNonPublicRedirectText) << path;
  }
  EXPECT_TRUE(storage.requests().empty());
  for (const std::string& line : release.requests()) EXPECT_NE(line, "GET /hello.txt");
}

}  // namespace
}  // namespace base::http
