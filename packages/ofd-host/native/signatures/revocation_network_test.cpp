// Revocation over a real network: the whole process moves into a private network namespace with
// no route out, where 198.52.0.1 and 2001:db9::1 (public-looking addresses) sit on loopback and
// /etc/hosts names a few hosts. Real `openssl ocsp` responders and a plain HTTP server answer
// there. Where namespaces are not permitted the tests say so and skip.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>

#include "base/atomic_file.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/revocation.hpp"
#include "packages/ofd-host/native/signatures/revocation_checks.hpp"
#include "packages/ofd-host/native/signatures/revocation_fetch.hpp"
#include "packages/ofd-host/native/signatures/revocation_test_support.hpp"

namespace ofd {
namespace {

namespace fs = std::filesystem;
using testing::Issued;
using testing::KeyKind;
using testing::load;
using testing::Pki;
using testing::ScriptedHttpServer;
using testing::status_url_extensions;
using testing::TestCa;

constexpr const char* kPublic = "198.52.0.1";
constexpr const char* kPublic6 = "2001:db9::1";
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "198.52.0.1 ocsp.tarnwell.test\n"
    "198.52.0.1 mixed.tarnwell.test\n"
    "10.0.0.1 mixed.tarnwell.test\n";

struct Authority {
  std::unique_ptr<TestCa> ca;
  X509StorePtr store;
};

class RevocationNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto entered = testing::enter_private_network(kHosts, {std::string(kPublic) + "/32", std::string(kPublic6) + "/128"});
    if (!entered) {
      setup_error_ = new std::string(entered.error().message);
    } else if (*entered) {
      skip_reason_ = new std::string(**entered);
    } else {
      dir_ = new base::testing::TempDir();
      pki_ = new Pki(dir_->path());
    }
  }
  static void TearDownTestSuite() {
    authorities_.clear();
    delete pki_;
    delete dir_;
    pki_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    ERR_clear_error();
  }
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors"; }

  // The authority of that name, made on first use.
  static Authority& authority(const std::string& name, KeyKind kind) {
    auto& slot = authorities_[name];
    if (!slot) {
      slot = std::make_unique<Authority>();
      auto ca = TestCa::create(*pki_, name, kind, "/CN=" + name + " CA");
      EXPECT_TRUE(ca) << ca.error().message;
      if (!ca) return *slot;
      slot->ca = std::make_unique<TestCa>(std::move(*ca));
      TrustConfig config;
      config.systemRoots = false;
      config.anchors.push_back(Anchor{"", "", testing::read_text(slot->ca->cert().cert), 0});
      auto store = build_certificate_store(config);
      EXPECT_TRUE(store) << store.error().message;
      if (store) slot->store = std::move(*store);
    }
    return *slot;
  }
  static Authority& ec() { return authority("net", KeyKind::Ec); }
  static Authority& sm2() { return authority("sm2net", KeyKind::Sm2); }

  static Issued issue(Authority& a, const std::string& name, const std::vector<std::string>& ocsp,
                      const std::vector<std::string>& crl) {
    auto cert = a.ca->issue(name, status_url_extensions(ocsp, crl));
    EXPECT_TRUE(cert) << cert.error().message;
    return cert ? *cert : Issued{};
  }

  RevocationStatus check(Authority& a, const Issued& cert, bool online = true, RevocationFetchMemo* memo = nullptr) {
    TrustConfig config;
    config.onlineRevocation = online;
    return check_revocation(load(cert).get(), load(a.ca->cert()).get(), a.store.get(), config, cache_.path(),
                            cancel_, memo);
  }

  static std::string must(base::Result<std::string> made) {
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : std::string();
  }
  static void serve(ScriptedHttpServer& server, const std::string& address, int port) {
    auto started = server.start(address, port);
    ASSERT_TRUE(started) << started.error().message;
  }

  static std::string* skip_reason_;
  static std::string* setup_error_;
  static base::testing::TempDir* dir_;
  static Pki* pki_;
  static std::map<std::string, std::unique_ptr<Authority>> authorities_;

  base::testing::TempDir cache_;
  std::atomic<bool> cancel_{false};
};

std::string* RevocationNetwork::skip_reason_ = nullptr;
std::string* RevocationNetwork::setup_error_ = nullptr;
base::testing::TempDir* RevocationNetwork::dir_ = nullptr;
Pki* RevocationNetwork::pki_ = nullptr;
std::map<std::string, std::unique_ptr<Authority>> RevocationNetwork::authorities_;

ScriptedHttpServer::Route body(std::string text) {
  ScriptedHttpServer::Route route;
  route.body = std::move(text);
  return route;
}

TEST_F(RevocationNetwork, OcspResponderAnswersAndTheCacheServesOffline) {
  Authority& a = ec();
  const std::string url = "http://198.52.0.1/";
  const Issued good = issue(a, "good", {url}, {});
  const Issued revoked = issue(a, "revoked", {url}, {});
  auto unregistered = a.ca->issue_unregistered("unknown", status_url_extensions({url}, {}));
  ASSERT_TRUE(unregistered);
  const Issued unknown = *unregistered;
  ASSERT_TRUE(a.ca->revoke(revoked));

  {
    auto responder = a.ca->start_responder(80, {});
    ASSERT_TRUE(responder) << responder.error().message;
    for (const auto& [cert, status] : {std::pair{&good, kRevocationGood}, std::pair{&revoked, kRevocationRevoked},
                                       std::pair{&unknown, kRevocationUnknown}}) {
      const RevocationStatus online = check(a, *cert);
      EXPECT_EQ(online.status, status);
      EXPECT_EQ(online.source, url);
      EXPECT_EQ(online.detail, kRevocationOnlineText);
      EXPECT_TRUE(online.validUntil);
    }
    // Every answer was stored whole under its name; no temporary file is left.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names.size(), 3u);
    for (const auto& name : names) EXPECT_EQ(name.size(), 64u) << name;
    auto stored = base::read_file(cache_.path() / revocation_cache_name(url, load(good).get()));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(check_ocsp_response(byte_view(*stored), load(good).get(), load(a.ca->cert()).get(), a.store.get()));
  }

  // The responder is gone: the cache answers, offline and online alike; a cached "unknown"
  // decides nothing, so offline it is the offline text and online the failed fetch's.
  for (bool online : {false, true}) {
    SCOPED_TRACE(online);
    const RevocationStatus good_again = check(a, good, online);
    EXPECT_EQ(good_again.status, kRevocationGood);
    EXPECT_EQ(good_again.detail, kRevocationFromCacheText);
    EXPECT_EQ(check(a, revoked, online).status, kRevocationRevoked);
  }
  EXPECT_EQ(check(a, unknown, false).detail, kRevocationOfflineText);
  const RevocationStatus refetched = check(a, unknown, true);
  EXPECT_EQ(refetched.status, kRevocationUnknown);
  EXPECT_EQ(refetched.source, std::nullopt);
  EXPECT_NE(refetched.detail.find("198.52.0.1"), std::string::npos) << refetched.detail;
}

TEST_F(RevocationNetwork, NonPublicHostsAndOtherPortsAreNeverContacted) {
  Authority& a = ec();
  const Issued probe = issue(a, "probe", {}, {});
  const std::string answer = must(a.ca->ocsp_response(probe, {}));
  ScriptedHttpServer loopback, other_port, named;
  serve(loopback, "127.0.0.1", 80);
  serve(other_port, kPublic, 8080);
  serve(named, kPublic, 80);
  for (auto* server : {&loopback, &other_port, &named}) server->route("/", body(answer));

  struct Case {
    const char* url;
    const char* error;
  };
  const Case refused[] = {
      {"http://127.0.0.1/", kNonPublicStatusHostText},
      {"http://localhost/", kNonPublicStatusHostText},
      {"http://mixed.tarnwell.test/", kNonPublicStatusHostText},  // one public, one private address
      {"http://198.52.0.1:8080/", kStatusPortText},
  };
  for (const Case& c : refused) {
    auto fetched = fetch_status_response(c.url, std::nullopt, cancel_);
    ASSERT_FALSE(fetched) << c.url;
    EXPECT_EQ(fetched.error().message, c.error) << c.url;
  }
  const RevocationStatus status = check(a, issue(a, "loopback", {"http://127.0.0.1/"}, {}));
  EXPECT_EQ(status.status, kRevocationUnknown);
  EXPECT_EQ(status.detail, kNonPublicStatusHostText);
  EXPECT_EQ(loopback.connections(), 0);
  EXPECT_EQ(other_port.connections(), 0);
  EXPECT_EQ(named.connections(), 0);

  // A name that resolves to the public address alone is fetched, through the pinned address.
  const Issued by_name = issue(a, "by-name", {"http://ocsp.tarnwell.test/"}, {});
  const std::string by_name_answer = must(a.ca->ocsp_response(by_name, {}));
  named.route("/", body(by_name_answer));
  const RevocationStatus fetched = check(a, by_name);
  EXPECT_EQ(fetched.status, kRevocationGood) << fetched.detail;
  ASSERT_EQ(named.requests().size(), 1u);
  EXPECT_EQ(named.requests()[0].headers["host"], "ocsp.tarnwell.test");

  // A name nobody knows fails with the resolver's text.
  auto nowhere = fetch_status_response("http://nowhere.tarnwell.test/", std::nullopt, cancel_);
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(nowhere.error().message.empty());
  EXPECT_NE(nowhere.error().message, kNonPublicStatusHostText);
}

TEST_F(RevocationNetwork, CrlsOverPlainHttp) {
  Authority& a = ec();
  const std::string url = "http://198.52.0.1/net.crl";
  const Issued good = issue(a, "crl-good", {}, {url});
  const Issued revoked = issue(a, "crl-revoked", {}, {url});
  const Issued pem = issue(a, "crl-pem", {}, {"http://198.52.0.1/net.pem"});
  const Issued delta = issue(a, "crl-delta", {}, {"http://198.52.0.1/delta.crl"});
  const Issued missing = issue(a, "crl-missing", {}, {"http://198.52.0.1/missing.crl"});
  ASSERT_TRUE(a.ca->revoke(revoked));
  ScriptedHttpServer server;
  serve(server, kPublic, 80);
  server.route("/net.crl", body(must(a.ca->crl({}))));
  server.route("/net.pem", body(must(a.ca->crl({.pem = true}))));
  server.route("/delta.crl", body(must(a.ca->crl({.extensions = {"deltaCRL=critical,DER:02:01:01"}}))));

  const RevocationStatus listed_good = check(a, good);
  EXPECT_EQ(listed_good.status, kRevocationGood) << listed_good.detail;
  EXPECT_EQ(listed_good.source, url);
  EXPECT_EQ(listed_good.detail, kRevocationOnlineText);
  EXPECT_EQ(check(a, revoked).status, kRevocationRevoked);
  EXPECT_EQ(check(a, pem).status, kRevocationGood);
  EXPECT_EQ(check(a, delta).detail, kDeltaCrlText);
  EXPECT_EQ(check(a, missing).detail, "The requested URL returned error: 404");

  // The CRL was fetched with a plain GET.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.count("content-type"), 0u);
    EXPECT_TRUE(request.body.empty());
  }
}

TEST_F(RevocationNetwork, Sm2ResponsesAndCrlsOverTheNetwork) {
  Authority& a = sm2();
  const Issued ocsp_good = issue(a, "sm2-ocsp-good", {"http://198.52.0.1/"}, {});
  const Issued ocsp_revoked = issue(a, "sm2-ocsp-revoked", {"http://198.52.0.1/"}, {});
  const Issued crl_revoked = issue(a, "sm2-crl-revoked", {}, {"http://198.52.0.1/sm2.crl"});
  ASSERT_TRUE(a.ca->revoke(ocsp_revoked));
  ASSERT_TRUE(a.ca->revoke(crl_revoked));
  {
    auto responder = a.ca->start_responder(80, {});
    ASSERT_TRUE(responder) << responder.error().message;
    const RevocationStatus good = check(a, ocsp_good);
    EXPECT_EQ(good.status, kRevocationGood) << good.detail;
    EXPECT_EQ(check(a, ocsp_revoked).status, kRevocationRevoked);
  }
  ScriptedHttpServer server;
  serve(server, kPublic, 80);
  server.route("/sm2.crl", body(must(a.ca->crl({}))));
  const RevocationStatus listed = check(a, crl_revoked);
  EXPECT_EQ(listed.status, kRevocationRevoked) << listed.detail;
}

TEST_F(RevocationNetwork, AMemoFetchesEachAddressOncePerCall) {
  Authority& a = ec();
  const std::string junk = "http://198.52.0.1/junk.crl", crl = "http://198.52.0.1/once.crl";
  const Issued first = issue(a, "memo-first", {}, {junk, crl});
  const Issued second = issue(a, "memo-second", {}, {junk, crl});
  ASSERT_TRUE(a.ca->revoke(second));
  ScriptedHttpServer server;
  serve(server, kPublic, 80);
  server.route("/junk.crl", body("not a CRL"));
  server.route("/once.crl", body(must(a.ca->crl({}))));

  RevocationFetchMemo memo;
  const RevocationStatus good = check(a, first, true, &memo);
  EXPECT_EQ(good.status, kRevocationGood) << good.detail;
  const RevocationStatus revoked = check(a, second, true, &memo);
  EXPECT_EQ(revoked.status, kRevocationRevoked) << revoked.detail;
  EXPECT_EQ(revoked.detail, kRevocationOnlineText);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RevocationNetwork, RedirectsAreNotFollowed) {
  Authority& a = ec();
  const Issued leaf = issue(a, "redirected", {"http://198.52.0.1/moved"}, {});
  ScriptedHttpServer server;
  serve(server, kPublic, 80);
  ScriptedHttpServer::Route moved = body("moved elsewhere");
  moved.status = 302;
  moved.headers = {{"Location", "http://198.52.0.1/real"}};
  server.route("/moved", moved);
  server.route("/real", body(must(a.ca->ocsp_response(leaf, {}))));

  // The redirect's own body is what the check sees.
  auto fetched = fetch_status_response("http://198.52.0.1/moved", std::nullopt, cancel_);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), "moved elsewhere");
  const RevocationStatus status = check(a, leaf);
  EXPECT_EQ(status.status, kRevocationUnknown);
  EXPECT_FALSE(status.detail.empty());
  for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/moved");
}

TEST_F(RevocationNetwork, ProxyFromTheEnvironmentIsNotUsed) {
  Authority& a = ec();
  const Issued leaf = issue(a, "proxied", {}, {"http://198.52.0.1/net.crl"});
  ScriptedHttpServer proxy, server;
  serve(proxy, "127.0.0.1", 0);
  serve(server, kPublic, 80);
  server.route("/net.crl", body(must(a.ca->crl({}))));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
  base::testing::ScopedEnv http("http_proxy", proxy_url), https("https_proxy", proxy_url),
      all("ALL_PROXY", proxy_url), upper("HTTPS_PROXY", proxy_url), none("no_proxy", std::nullopt);
  EXPECT_EQ(check(a, leaf).status, kRevocationGood);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(RevocationNetwork, RequestsAndAnswersAreBounded) {
  ScriptedHttpServer server;
  serve(server, kPublic, 80);
  const std::string limit(kStatusResponseLimit, 'x');
  ScriptedHttpServer::Route declared = body("");
  declared.content_length = std::to_string(kStatusResponseLimit + 1);
  server.route("/declared", declared);
  ScriptedHttpServer::Route exact = body(limit);
  exact.no_content_length = true;
  server.route("/exact", exact);
  ScriptedHttpServer::Route over = body(limit + "x");
  over.no_content_length = true;
  server.route("/over", over);
  ScriptedHttpServer::Route failing = body("busy");
  failing.status = 503;
  server.route("/failing", failing);
  server.route("/ocsp", body("answer"));
  // A header line longer than the client takes, and an answer that is not HTTP at all.
  ScriptedHttpServer::Route long_header = body("answer");
  long_header.headers = {{"X-Filler", std::string(200000, 'h')}};
  server.route("/long-header", long_header);
  ScriptedHttpServer::Route garbage;
  garbage.raw = "SSH-2.0-not-http\r\n\r\n";
  server.route("/garbage", garbage);

  auto too_large = fetch_status_response("http://198.52.0.1/declared", std::nullopt, cancel_);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, kStatusResponseTooLargeText);
  auto at_limit = fetch_status_response("http://198.52.0.1/exact", std::nullopt, cancel_);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->size(), kStatusResponseLimit);
  // Too large is said as such whether declared or found while reading; nothing was cancelled.
  auto over_limit = fetch_status_response("http://198.52.0.1/over", std::nullopt, cancel_);
  ASSERT_FALSE(over_limit);
  EXPECT_EQ(over_limit.error().message, "Certificate status response is too large");
  for (const char* path : {"/long-header", "/garbage"}) {
    auto malformed = fetch_status_response(std::string("http://198.52.0.1") + path, std::nullopt, cancel_);
    ASSERT_FALSE(malformed) << path;
    EXPECT_EQ(malformed.error().message, "Certificate status response is malformed or too large") << path;
  }
  auto refused = fetch_status_response("http://198.52.0.1/failing", std::nullopt, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The requested URL returned error: 503");

  // An OCSP request is a POST of its bytes with the OCSP content type; a cancellation seen once
  // the body is in refuses it.
  const Bytes request{0x30, 0x03, 0x02, 0x01, 0x07};
  auto posted = fetch_status_response("http://198.52.0.1/ocsp", ByteView(request), cancel_);
  ASSERT_TRUE(posted) << posted.error().message;
  const auto last = server.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.headers.at("content-type"), "application/ocsp-request");
  EXPECT_EQ(last.body, std::string(request.begin(), request.end()));
  const std::atomic<bool> cancelled{true};
  auto late = fetch_status_response("http://198.52.0.1/ocsp", ByteView(request), cancelled);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Status response cancelled");

  // https on port 80 is allowed: TLS is tried there (and fails against a plain server).
  const int before = server.connections();
  auto tls = fetch_status_response("https://198.52.0.1:80/ocsp", std::nullopt, cancel_);
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().message, kStatusPortText);
  EXPECT_GT(server.connections(), before);

  // A server that never answers runs into the time limit.
  ScriptedHttpServer::Route stall;
  stall.stall = true;
  server.route("/stall", stall);
  auto slow = fetch_status_response("http://198.52.0.1/stall", std::nullopt, cancel_,
                                    {std::chrono::milliseconds(2000), std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("timed out"), std::string::npos) << slow.error().message;
}

TEST_F(RevocationNetwork, OnlyTheFirstLineOfEachHeadIsAStatusLine) {
  ScriptedHttpServer server;
  serve(server, kPublic, 80);
  auto raw = [](std::string text) {
    ScriptedHttpServer::Route route;
    route.raw = std::move(text);
    return route;
  };
  struct Case {
    const char* path;
    std::string answer;
    std::string outcome;  // "body: " and the body, or the fetch's error
  };
  const Case cases[] = {
      // A header line that looks like a status line turns neither an error into success...
      {"/error", "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "The requested URL returned error: 404"},
      // ...nor clears a declared length, after an interim head with its own headers.
      {"/length",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n"
       "HTTP/1.1 200 OK: x\r\nConnection: close\r\n\r\nhello",
       kStatusResponseTooLargeText},
      // A trailer of the same look after the body changes nothing either.
      {"/trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n"
       "HTTP/1.1 404 Not Found: x\r\n\r\n",
       "body: hello"},
      // Interim heads are followed by the final one, whose status decides.
      {"/interim", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "body: hello"},
      {"/interim-error", "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy",
       "The requested URL returned error: 503"},
  };
  for (const Case& c : cases) server.route(c.path, raw(c.answer));
  for (const Case& c : cases) {
    auto fetched = fetch_status_response(std::string("http://198.52.0.1") + c.path, std::nullopt, cancel_);
    EXPECT_EQ(fetched ? "body: " + std::string(fetched->begin(), fetched->end()) : fetched.error().message, c.outcome)
        << c.path;
  }
}

TEST_F(RevocationNetwork, Ipv6LiteralsAreFetched) {
  Authority& a = ec();
  const Issued leaf = issue(a, "ipv6", {}, {"http://[2001:db9::1]/net.crl"});
  ScriptedHttpServer server;
  serve(server, kPublic6, 80);
  server.route("/net.crl", body(must(a.ca->crl({}))));
  const RevocationStatus status = check(a, leaf);
  EXPECT_EQ(status.status, kRevocationGood) << status.detail;
}

TEST_F(RevocationNetwork, TheFourthCandidateMayAnswerButNeverTheFifth) {
  Authority& a = ec();
  ScriptedHttpServer server;
  serve(server, kPublic, 80);
  server.route("/net.crl", body(must(a.ca->crl({}))));
  const Issued fourth = issue(a, "fourth", {"ftp://198.52.0.1/", "http://10.0.0.1/", "http://198.52.0.1:8080/"},
                              {"http://198.52.0.1/net.crl"});
  const RevocationStatus answered = check(a, fourth);
  EXPECT_EQ(answered.status, kRevocationGood) << answered.detail;
  EXPECT_EQ(answered.source, "http://198.52.0.1/net.crl");

  const Issued fifth = issue(a, "fifth", {"ftp://198.52.0.1/", "http://10.0.0.1/", "http://198.52.0.1:8080/"},
                             {"http://198.52.0.1:81/", "http://198.52.0.1/net.crl"});
  const std::size_t before = server.requests().size();
  const RevocationStatus unanswered = check(a, fifth);
  EXPECT_EQ(unanswered.status, kRevocationUnknown);
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace ofd
