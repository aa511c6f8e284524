/*
 * Checks revocation lookups against a throwaway certificate authority. One CA and one certificate
 * store serve the whole suite, while gtest builds a new fixture object, and so an empty cache
 * folder, for each test. Tests steer the outcome by planting cache files or memo entries, then
 * calling check() and comparing status, source and detail. The online checks name addresses that
 * are refused before any connection, run with the cancel flag already set, or find a remembered
 * fetch, so their results depend on no server. The CA's index carries over from test to test, so a
 * revocation made in one shows in CRLs generated later.
 */
#include "packages/ofd-host/native/signatures/revocation.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/revocation_fetch.hpp"
#include "packages/ofd-host/native/signatures/revocation_test_support.hpp"

namespace ofd {
namespace {

namespace fs = std::filesystem;
using testing::Issued;
using testing::KeyKind;
using testing::load;
using testing::Pki;
using testing::status_url_extensions;
using testing::TestCa;

class Revocation : public ::testing::Test {
 protected:
  // Runs once before the first test. An early return leaves ca_ and store_ null, which SetUp turns
  // into a failure of each test instead of a null dereference.
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    pki_ = new Pki(dir_->path());
    auto ca = TestCa::create(*pki_, "rev", KeyKind::Ec, "/CN=Revocation CA");
    if (!ca) {
      ADD_FAILURE() << ca.error().message;
      return;
    }
    // TestCa keeps a pointer to *pki_, so pki_ must outlive it; teardown deletes them in that
    // order.
    ca_ = new TestCa(std::move(*ca));
    TrustConfig config;
    // With the system roots off, the test CA is the only anchor and the machine's own certificates
    // can't change a result.
    config.systemRoots = false;
    config.anchors.push_back(Anchor{"", "", testing::read_text(ca_->cert().cert), 0});
    auto store = build_certificate_store(config);
    // Ownership passes to the raw static pointer, which TearDownTestSuite frees. If building
    // failed, store_ stays null.
    if (store) store_ = store->release();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation. Both X509_STORE_free and delete accept null, so this also works
    // after a failed setup.
    X509_STORE_free(store_);
    delete ca_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(ca_, nullptr);
    ASSERT_NE(store_, nullptr);
    // OpenSSL's error queue belongs to the thread and outlives a test. Without this, errors left
    // by the suite setup would be blamed on the first test in TearDown.
    ERR_clear_error();
  }
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors"; }

  // Returns a value, so the ASSERT macros can't be used here: a failure is recorded and an empty
  // Issued is returned, and the test carries on.
  static Issued issue(const std::string& name, const std::vector<std::string>& ocsp, const std::vector<std::string>& crl) {
    auto cert = ca_->issue(name, status_url_extensions(ocsp, crl));
    EXPECT_TRUE(cert) << cert.error().message;
    return cert ? *cert : Issued{};
  }

  // Trust comes from store_ and not from this config, in which only the online switch is set.
  // Repeated calls in one test share cache_, so an answer stored by one call can serve the next.
  RevocationStatus check(const Issued& cert, bool online, const std::atomic<bool>& cancel,
                         RevocationFetchMemo* memo = nullptr) {
    TrustConfig config;
    config.onlineRevocation = online;
    return check_revocation(load(cert).get(), load(ca_->cert()).get(), store_, config, cache_.path(), cancel, memo);
  }
  RevocationStatus check(const Issued& cert, bool online) {
    const std::atomic<bool> cancel{false};
    return check(cert, online, cancel);
  }

  // Puts `body` into the cache as the answer of `url` for `cert`.
  void cache(const std::string& url, const Issued& cert, const std::string& body) {
    // The name depends on the URL and the certificate's serial, so one body meant for two
    // certificates has to be planted twice. A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_TRUE(base::atomic_write_file(cache_.path() / revocation_cache_name(url, load(cert).get()), body));
  }

  static base::testing::TempDir* dir_;
  static Pki* pki_;
  static TestCa* ca_;
  static X509_STORE* store_;
  base::testing::TempDir cache_;
};

base::testing::TempDir* Revocation::dir_ = nullptr;
Pki* Revocation::pki_ = nullptr;
TestCa* Revocation::ca_ = nullptr;
X509_STORE* Revocation::store_ = nullptr;

// Unwraps a result inside an expression; a failure is recorded and gives an empty string.
std::string must(base::Result<std::string> made) {
  EXPECT_TRUE(made) << made.error().message;
  return made ? *made : std::string();
}

// Entries that give no URL are left out: the caIssuers entry, both email names and the relative
// name of dp2. The ldap URL is kept, because listing does not judge whether a scheme can be
// fetched.
TEST_F(Revocation, UrlsComeFromTheExtensionsInOrder) {
  // Lines after a bracketed header belong to that section, so the two extensions must come before
  // [dp1].
  const std::vector<std::string> extensions{
      "authorityInfoAccess=OCSP;URI:http://a.example/1,caIssuers;URI:http://a.example/ca.crt,"
      "OCSP;email:ocsp@example.com,OCSP;URI:https://a.example/2",
      "crlDistributionPoints=dp1,dp2,dp3",
      "[dp1]",
      "fullname=URI:http://c.example/1.crl,email:crl@example.com,URI:ldap://c.example/cn=CA",
      "[dp2]",
      "relativename=rdn",
      "[dp3]",
      "fullname=URI:http://c.example/3.crl",
      "[rdn]",
      "CN=partition"};
  auto cert = ca_->issue("urls", extensions);
  ASSERT_TRUE(cert) << cert.error().message;
  EXPECT_EQ(ocsp_urls(load(*cert).get()), (std::vector<std::string>{"http://a.example/1", "https://a.example/2"}));
  EXPECT_EQ(crl_urls(load(*cert).get()), (std::vector<std::string>{"http://c.example/1.crl", "ldap://c.example/cn=CA",
                                                                   "http://c.example/3.crl"}));
  auto bare = ca_->issue("bare", {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(ocsp_urls(load(*bare).get()).empty());
  EXPECT_TRUE(crl_urls(load(*bare).get()).empty());
}

TEST_F(Revocation, SerialTextsAndCacheNames) {
  Certificate cert = load(ca_->cert());
  struct Case {
    long serial;
    const char* text;
  };
  // Whole bytes in upper-case hex with a leading minus sign where needed: 10 gives 0A, and -10
  // gives -0A.
  for (const Case& c : {Case{0, "0"}, Case{0x0A, "0A"}, Case{0x1234, "1234"}, Case{0x0102030405, "0102030405"},
                        Case{-10, "-0A"}}) {
    // Changes only the parsed copy in memory; the CA's certificate file keeps its serial.
    ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), c.serial), 1);
    EXPECT_EQ(revocation_serial_text(cert.get()), c.text);
    EXPECT_EQ(revocation_cache_name("http://ocsp.example/", cert.get()),
              base::sha256_hex("http://ocsp.example/:" + std::string(c.text)));
  }
}

TEST_F(Revocation, TheOcspRequestIsTheStandardOne) {
  const Issued leaf = issue("request", {}, {});
  auto ours = build_ocsp_request(load(leaf).get(), load(ca_->cert()).get());
  ASSERT_TRUE(ours) << ours.error().message;
  const fs::path file = dir_->path() / "openssl-request.der";
  // A nonce is random and would make the two requests differ on each run; without it they can be
  // compared byte for byte.
  ASSERT_TRUE(testing::run_openssl({"ocsp", "-issuer", ca_->cert().cert.string(), "-cert", leaf.cert.string(),
                                    "-no_nonce", "-reqout", file.string()}));
  const std::string theirs = testing::read_text(file);
  EXPECT_EQ(std::string(ours->begin(), ours->end()), theirs);
}

TEST_F(Revocation, WithoutUrlsOrOfflineNothingIsDecided) {
  const Issued bare = issue("no-urls", {}, {});
  const RevocationStatus online = check(bare, true);
  // Compares the whole struct, so source and validUntil must be absent too. The next check shows
  // that being offline takes precedence over having no address.
  EXPECT_EQ(online, (RevocationStatus{kRevocationUnknown, std::nullopt, kRevocationNoAddressText, std::nullopt}));
  EXPECT_EQ(check(bare, false).detail, kRevocationOfflineText);
  // Offline, a certificate with URLs but nothing cached says the same.
  EXPECT_EQ(check(issue("offline", {"http://198.52.0.1/"}, {}), false).detail, kRevocationOfflineText);
}

TEST_F(Revocation, FourCandidatesAreTriedInOrderAndTheirFailuresJoined) {
  // Three OCSP URLs and two CRL URLs, each failing with its own text before any connection.
  const Issued many = issue("five", {"ftp://a.example/", "http://a.example:8080/", "http://127.0.0.1/"},
                            {"ldap://c.example/", "http://10.0.0.1/"});
  EXPECT_EQ(check(many, true).detail, std::string(kUnsupportedStatusUrlText) + "; " + kStatusPortText + "; " +
                                          kNonPublicStatusHostText + "; " + kUnsupportedStatusUrlText);
}

TEST_F(Revocation, CancellationIsRecordedPerOnlineCandidateAndTheCacheStillAnswers) {
  const Issued leaf = issue("cancelled", {"http://198.52.0.1/a", "http://198.52.0.1/b"}, {});
  // Set before the check starts, so neither of the two URLs is fetched and each adds its own
  // cancelled text.
  const std::atomic<bool> cancel{true};
  EXPECT_EQ(check(leaf, true, cancel).detail, "Operation cancelled; Operation cancelled");

  // Only the second URL gets a cached answer, so the first one's failure must not end the search.
  cache("http://198.52.0.1/b", leaf, must(ca_->ocsp_response(leaf, {})));
  const RevocationStatus cached = check(leaf, true, cancel);
  EXPECT_EQ(cached.status, kRevocationGood);
  EXPECT_EQ(cached.source, "http://198.52.0.1/b");
  EXPECT_EQ(cached.detail, kRevocationFromCacheText);
}

TEST_F(Revocation, CachedAnswersAreProvenAgainWhenRead) {
  const std::string ocsp_url = "http://198.52.0.1/ocsp";
  const std::string crl_url = "http://198.52.0.1/rev.crl";
  const Issued leaf = issue("cached", {ocsp_url}, {crl_url});
  // Signed by the CA but absent from its index, which makes the responder answer "unknown" for it.
  auto unregistered = ca_->issue_unregistered("cached-unknown", status_url_extensions({ocsp_url}, {}));
  ASSERT_TRUE(unregistered) << unregistered.error().message;
  const Issued unknown = *unregistered;

  // A good OCSP answer is believed, offline as well.
  const std::string answer = must(ca_->ocsp_response(leaf, {}));
  cache(ocsp_url, leaf, answer);
  const RevocationStatus from_cache = check(leaf, false);
  EXPECT_EQ(from_cache.status, kRevocationGood);
  EXPECT_EQ(from_cache.source, ocsp_url);
  EXPECT_EQ(from_cache.detail, kRevocationFromCacheText);
  ASSERT_TRUE(from_cache.validUntil);

  // Garbage, an OCSP body under the CRL URL, and an expired answer are all passed over; the
  // CRL candidate then answers from its own cache file.
  cache(ocsp_url, leaf, "garbage");
  cache(crl_url, leaf, answer);
  EXPECT_EQ(check(leaf, false).detail, kRevocationOfflineText);
  // Both times are seconds from now: issued two hours ago, expired one hour ago. The CA itself
  // signs it, so only the dates can rule it out.
  cache(ocsp_url, leaf,
        must(testing::build_ocsp_response(leaf, ca_->cert(), ca_->cert(), {.this_update = -7200, .next_update = -3600})));
  EXPECT_EQ(check(leaf, false).detail, kRevocationOfflineText);
  // Replaces the OCSP body under the CRL URL. The OCSP file still holds the expired answer, so the
  // good status must come from the second candidate.
  cache(crl_url, leaf, must(ca_->crl({})));
  const RevocationStatus from_crl = check(leaf, false);
  EXPECT_EQ(from_crl.status, kRevocationGood);
  EXPECT_EQ(from_crl.source, crl_url);

  // A cached "unknown" decides nothing.
  cache(ocsp_url, unknown, must(ca_->ocsp_response(unknown, {})));
  EXPECT_EQ(check(unknown, false).detail, kRevocationOfflineText);
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(Revocation, TheFetchMemoStandsInForEarlierFetches) {
  const std::string url = "http://127.0.0.1/ocsp";
  // Both hosts are non-public, so the first check fails twice without connecting and leaves two
  // failures in the memo.
  const Issued leaf = issue("memo", {url}, {"http://10.0.0.1/x.crl"});
  auto request = build_ocsp_request(load(leaf).get(), load(ca_->cert()).get());
  ASSERT_TRUE(request);

  RevocationFetchMemo memo;
  const std::atomic<bool> cancel{false};
  EXPECT_EQ(check(leaf, true, cancel, &memo).detail,
            std::string(kNonPublicStatusHostText) + "; " + kNonPublicStatusHostText);
  const RevocationFetchMemo::Fetch* failed = memo.find(url, *request);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->failed);
  EXPECT_EQ(failed->error, kNonPublicStatusHostText);
  ASSERT_NE(memo.find("http://10.0.0.1/x.crl", {}), nullptr);
  EXPECT_EQ(memo.find(url, {}), nullptr);  // the request is part of what was fetched

  // A remembered failure is recorded without fetching again.
  memo.remember_failure(url, *request, "remembered");
  memo.remember_failure("http://10.0.0.1/x.crl", {}, "also remembered");
  EXPECT_EQ(check(leaf, true, cancel, &memo).detail, "remembered; also remembered");

  // A remembered answer is checked again for each certificate that names it, as if it had just
  // arrived: one CRL speaks for a listed and an unlisted certificate, and is stored for each.
  const std::string crl_url = "http://127.0.0.1/memo.crl";
  const Issued listed = issue("memo-listed", {}, {crl_url});
  const Issued unlisted = issue("memo-unlisted", {}, {crl_url});
  // Must come before the CRL is made, since a CRL lists what the index holds at that moment.
  ASSERT_TRUE(ca_->revoke(listed));
  // A loopback URL would be refused if fetched, so the answers below can only come from the memo.
  memo.remember_answer(crl_url, {}, bytes_of(must(ca_->crl({}))));
  for (const auto& [cert, status] : {std::pair{&listed, kRevocationRevoked}, std::pair{&unlisted, kRevocationGood}}) {
    const RevocationStatus answered = check(*cert, true, cancel, &memo);
    EXPECT_EQ(answered.status, status) << answered.detail;
    EXPECT_EQ(answered.source, crl_url);
    EXPECT_EQ(answered.detail, kRevocationOnlineText);
    // The two serials differ, so the single CRL ends up in two cache files.
    EXPECT_TRUE(fs::exists(cache_.path() / revocation_cache_name(crl_url, load(*cert).get())));
  }
  // An answer that fails its check fails it again, without a fetch.
  const Issued junk = issue("memo-junk", {}, {"http://127.0.0.1/junk.crl"});
  memo.remember_answer("http://127.0.0.1/junk.crl", {}, bytes_of("junk"));
  const RevocationStatus refused = check(junk, true, cancel, &memo);
  EXPECT_EQ(refused.status, kRevocationUnknown);
  // The host refusal would appear here if the URL had been tried again.
  EXPECT_NE(refused.detail, kNonPublicStatusHostText);
  EXPECT_FALSE(refused.detail.empty());

  // Answers are kept within a budget; one beyond it is not remembered.
  RevocationFetchMemo bounded;
  // Leaves room for one byte. The two-byte body would reach the budget plus one and is dropped;
  // the one-byte body then fits exactly, so the limit is inclusive and a dropped answer uses up
  // nothing.
  bounded.remember_answer("http://a/", {}, Bytes(kRevocationMemoBodyBudget - 1, 0));
  bounded.remember_answer("http://b/", {}, Bytes(2, 0));
  bounded.remember_answer("http://c/", {}, Bytes(1, 0));
  EXPECT_NE(bounded.find("http://a/", {}), nullptr);
  EXPECT_EQ(bounded.find("http://b/", {}), nullptr);
  EXPECT_NE(bounded.find("http://c/", {}), nullptr);
}

TEST_F(Revocation, StaleCacheTemporaryFilesAreRemovedAndEntriesKept) {
  const fs::path folder = cache_.path() / kRevocationCacheFolderName;
  fs::create_directories(folder);
  // Has the length and alphabet of a real entry name, a SHA-256 in hex.
  const std::string entry(64, 'a');
  ASSERT_TRUE(base::atomic_write_file(folder / entry, "entry"));
  ASSERT_TRUE(base::atomic_write_file(folder / ".tmp0123456789abcdef", "half"));
  ASSERT_TRUE(base::atomic_write_file(folder / ".tmp-other", "not ours"));
  auto removed = remove_stale_revocation_cache_files(folder);
  ASSERT_TRUE(removed) << removed.error().message;
  // Only .tmp followed by 16 hex digits goes. That file was written a moment ago, so the name
  // decides and not the age.
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(fs::exists(folder / entry));
  EXPECT_FALSE(fs::exists(folder / ".tmp0123456789abcdef"));
  EXPECT_TRUE(fs::exists(folder / ".tmp-other"));
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(*remove_stale_revocation_cache_files(cache_.path() / "missing"), 0u);
}

TEST(RevocationStatusJson, KeysSortedAndAbsentValuesNull) {
  EXPECT_EQ(base::json_compact(write_revocation_status({kRevocationUnknown, std::nullopt, "why", std::nullopt})),
            R"({"detail":"why","source":null,"status":"unknown","validUntil":null})");
  // A negative time stays a plain number, and the Chinese text is written as UTF-8 without
  // escapes.
  EXPECT_EQ(base::json_compact(write_revocation_status({kRevocationGood, "http://x/", kRevocationOnlineText, -5})),
            R"({"detail":"已验证在线吊销信息","source":"http://x/","status":"good","validUntil":-5})");
}

}  // namespace
}  // namespace ofd
