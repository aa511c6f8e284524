/*
 * Runs the OCSP check, the CRL check and the time parser against material issued on the spot for
 * an EC and an SM2 authority. The fixture keeps both authorities for the whole suite; a test asks
 * one for a certificate, has a response or CRL built, and passes both to ocsp() or crl(), which
 * add the CA certificate. Certificates are made on first request and then cached, so one that a
 * CRL is to list as revoked must be requested before that CRL is built. Most refusals are compared
 * by message text, which shows that the intended rule refused the input and not an earlier one.
 */
#include "packages/ofd-host/native/signatures/revocation_checks.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <ctime>
#include <memory>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/revocation_test_support.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {
namespace {

using testing::Issued;
using testing::KeyKind;
using testing::load;
using testing::OcspAnswer;
using testing::Pki;
using testing::TestCa;

// One authority's material, each piece made on first use (a test process pays only for what its
// test needs): its CA, certificates in every state, responders, and look-alikes that must not
// pass.
class Authority {
 public:
  // Generates nothing yet. The Pki is kept by reference and has to outlive the authority.
  Authority(Pki& pki, std::string name, KeyKind kind) : pki_(pki), name_(std::move(name)), kind_(kind) {}

  const std::string& label() const { return name_; }
  TestCa& ca() {
    if (!ca_) {
      auto ca = TestCa::create(pki_, name_, kind_, "/C=CN/O=吊销测试/CN=" + name_ + " CA");
      // The message is streamed only when the expectation fails, so error() is not called on a
      // successful result. After a failure an empty TestCa is stored: the returned reference stays
      // valid, and creation is not tried again.
      EXPECT_TRUE(ca) << ca.error().message;
      ca_ = std::make_unique<TestCa>(ca ? std::move(*ca) : TestCa());
    }
    return *ca_;
  }
  // Trusts this CA and nothing else, since the system roots are switched off. If the build fails
  // the member stays null, null is returned, and the next call tries again.
  X509_STORE* store() {
    if (!store_) {
      TrustConfig config;
      config.systemRoots = false;
      config.anchors.push_back(Anchor{"", "", testing::read_text(ca().cert().cert), 0});
      auto store = build_certificate_store(config);
      EXPECT_TRUE(store) << store.error().message;
      if (store) store_ = std::move(*store);
    }
    return store_.get();
  }

  const Issued& good() { return made("good", [&] { return ca().issue("good", {}); }); }
  // Issuing and revoking happen together inside the cached step, so the certificate is revoked
  // exactly once and no caller sees it in its unrevoked state.
  const Issued& revoked() { return made("revoked", [&] { return revoked_with("revoked", "keyCompromise"); }); }
  // Revoked with the reason removeFromCRL.
  const Issued& removed() { return made("removed", [&] { return revoked_with("removed", "removeFromCRL"); }); }
  // Signed by the same CA, but its OCSP answer is expected to be "unknown" where good() gets
  // "good".
  const Issued& unregistered() {
    return made("unregistered", [&] { return ca().issue_unregistered("unregistered", {}); });
  }
  // Issued through the Pki directly, with CA extensions, and never revoked here. The scope test
  // uses it to tell CA certificates from end-entity ones.
  const Issued& sub_ca() {
    return made("sub", [&] {
      return pki_.issue(name_ + "-sub", {kind_}, "/CN=" + name_ + " sub CA", ca().cert(), testing::kCaExtensions);
    });
  }
  const Issued& responder() { return made("responder", [&] { return ca().issue_responder("responder"); }); }
  // The false argument is the only difference in the call from responder(), so a refusal of this
  // signer comes down to the missing OCSP signing purpose.
  const Issued& responder_without_eku() {
    return made("plain", [&] { return ca().issue_responder("plain", false); });
  }
  // A CA of the same name with a key of its own.
  const Issued& impostor() {
    // The subject has to stay character for character the one ca() uses. If they differed, a
    // forged CRL would be refused for its issuer name and the signature check would go untested.
    return made("impostor", [&] {
      return pki_.self_signed(name_ + "-impostor", {kind_}, "/C=CN/O=吊销测试/CN=" + name_ + " CA");
    });
  }
  // The CA's own key under another name.
  const Issued& alias() {
    return made("alias", [&] { return ca().same_key_other_name("alias", "/CN=" + name_ + " renamed"); });
  }

 private:
  // An error from either step travels back to made(), which reports it under the role's name.
  base::Result<Issued> revoked_with(const std::string& name, const std::string& reason) {
    auto cert = ca().issue(name, {});
    if (!cert) return cert;
    if (auto st = ca().revoke(*cert, reason); !st) return std::unexpected(st.error());
    return cert;
  }
  // Runs `make` only when the role is not cached yet. A failure is reported once and leaves an
  // empty Issued in the cache. References into a std::map survive later insertions, so tests can
  // keep pointers such as &a->good() in their tables while further certificates are being made.
  template <class Make>
  const Issued& made(const std::string& role, Make make) {
    auto it = made_.find(role);
    if (it == made_.end()) {
      auto issued = make();
      EXPECT_TRUE(issued) << role << ": " << issued.error().message;
      it = made_.emplace(role, issued ? *issued : Issued{}).first;
    }
    return it->second;
  }

  Pki& pki_;
  std::string name_;
  KeyKind kind_;
  std::unique_ptr<TestCa> ca_;
  X509StorePtr store_;
  std::map<std::string, Issued> made_;
};

class RevocationChecks : public ::testing::Test {
 protected:
  // The order matters: the Pki works in the temporary directory, and both authorities hold a
  // reference to the Pki.
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    pki_ = new Pki(dir_->path());
    ec_ = new Authority(*pki_, "ec", KeyKind::Ec);
    sm2_ = new Authority(*pki_, "sm2", KeyKind::Sm2);
  }
  // Takes things down in the reverse direction: the authorities before the Pki they refer to, and
  // the directory last.
  static void TearDownTestSuite() {
    delete ec_;
    delete sm2_;
    delete pki_;
    delete dir_;
  }
  // OpenSSL's error queue belongs to the thread and outlives a test. Starting empty means that
  // whatever TearDown finds was left during this very test.
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors"; }

  static std::vector<Authority*> authorities() { return {ec_, sm2_}; }

  // The certificates returned by load() are temporaries that live until the end of the full
  // expression, which keeps the raw pointers valid for the whole call.
  static base::Result<StatusCheck> ocsp(Authority& a, const std::string& body, const Issued& cert) {
    return check_ocsp_response(byte_view(body), load(cert).get(), load(a.ca().cert()).get(), a.store());
  }
  // Unlike ocsp(), this passes no trust store: the CA certificate is the only issuer the CRL can
  // be measured against.
  static base::Result<StatusCheck> crl(Authority& a, const std::string& body, const Issued& cert) {
    return check_crl(byte_view(body), load(cert).get(), load(a.ca().cert()).get());
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. When the material
  // could not be made, the caller goes on with an empty body; a test that expects a refusal still
  // fails, since the failure is already recorded.
  static std::string must(base::Result<std::string> made) {
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : std::string();
  }

  static base::testing::TempDir* dir_;
  static Pki* pki_;
  static Authority* ec_;
  static Authority* sm2_;
};

// Null until SetUpTestSuite has run, so the authorities can be used inside test bodies but not in
// static initialisers.
base::testing::TempDir* RevocationChecks::dir_ = nullptr;
Pki* RevocationChecks::pki_ = nullptr;
Authority* RevocationChecks::ec_ = nullptr;
Authority* RevocationChecks::sm2_ = nullptr;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The same response with one bit of its signature value changed (the last byte, so that a DER
// signature stays well-formed).
std::string corrupt_signature(const std::string& der) {
  // d2i_OCSP_RESPONSE moves the pointer it is given past what it read, hence a separate variable.
  // The input must be a successful response that carries a basic response.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  OpensslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free> response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  OpensslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(OCSP_response_get1_basic(response.get()));
  // The accessor returns a pointer into `basic`, not a copy, so the change below alters the
  // response itself.
  auto* signature = const_cast<ASN1_OCTET_STRING*>(OCSP_resp_get0_signature(basic.get()));
  // An ECDSA or SM2 signature is a DER sequence of two integers. The last byte is the low end of
  // the second integer, so flipping its lowest bit changes the number but no tag or length, and
  // the refusal has to come from verification and not from parsing.
  signature->data[signature->length - 1] ^= 0x01;
  OpensslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free> again(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
  auto out = der_encode(i2d_OCSP_RESPONSE, again.get());
  return out ? std::string(out->begin(), out->end()) : std::string();
}

// ---- OCSP ----

TEST_F(RevocationChecks, OcspAnswersOfTheResponderGiveTheirStatus) {
  for (Authority* a : authorities()) {
    SCOPED_TRACE(a->label());
    // Read before any answer is built. The build time lies between this moment and the later
    // now(), so both bounds on validUntil hold however slow the run is.
    const std::int64_t before = now();
    struct Case {
      const Issued* cert;
      const char* status;
    };
    // All three are successful checks: "unknown" is a status that the caller receives, not an
    // error.
    for (const Case& c : {Case{&a->good(), kRevocationGood}, Case{&a->revoked(), kRevocationRevoked},
                          Case{&a->unregistered(), kRevocationUnknown}}) {
      auto check = ocsp(*a, must(a->ca().ocsp_response(*c.cert, {})), *c.cert);
      ASSERT_TRUE(check) << check.error().message;
      EXPECT_EQ(check->status, c.status);
      // nextUpdate, an hour after the answer was made.
      EXPECT_GE(check->validUntil, before + 3600);
      EXPECT_LE(check->validUntil, now() + 3600);
    }
    // A delegated responder that the CA authorised for OCSP signing answers as well.
    auto delegated = ocsp(*a, must(a->ca().ocsp_response(a->good(), {.responder = &a->responder()})), a->good());
    ASSERT_TRUE(delegated) << delegated.error().message;
    EXPECT_EQ(delegated->status, kRevocationGood);
  }
}

TEST_F(RevocationChecks, OcspAnswersFromUnauthorisedOrForgedSignersAreRefused) {
  for (Authority* a : authorities()) {
    SCOPED_TRACE(a->label());
    // A certificate of the CA without the OCSP signing purpose may not answer for it.
    EXPECT_FALSE(ocsp(*a, must(a->ca().ocsp_response(a->good(), {.responder = &a->responder_without_eku()})), a->good()));
    // A CA of the same name with another key is no issuer of ours.
    auto impostor = testing::build_ocsp_response(a->good(), a->ca().cert(), a->impostor(), {});
    // The impostor stands where the time tests pass the CA's own certificate, as the signer. Its
    // name matches, so only its key can give it away.
    EXPECT_FALSE(ocsp(*a, must(std::move(impostor)), a->good()));
    // A revoked answer whose signature was altered.
    auto tampered = ocsp(*a, corrupt_signature(must(a->ca().ocsp_response(a->revoked(), {}))), a->revoked());
    ASSERT_FALSE(tampered);
    // The exact text is required for SM2 only; for EC the refusal itself is enough.
    if (a == sm2_) {
      EXPECT_EQ(tampered.error().message, kOcspSignatureInvalidText);
    }
    // Empties the queue after each round, so TearDown says nothing about OpenSSL errors that these
    // refusals may leave.
    ERR_clear_error();
  }
}

TEST_F(RevocationChecks, OcspStatusAndCoverageFaults) {
  Authority& a = *ec_;
  // A tryLater response has no answer about any certificate in it, so it has to be refused before
  // a status is looked for.
  auto busy = ocsp(a, testing::unsuccessful_ocsp_response(OCSP_RESPONSE_STATUS_TRYLATER), a.good());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kOcspUnsuccessfulText);

  // An answer about another serial number.
  auto other = ocsp(a, must(a.ca().ocsp_response(a.good(), {})), a.revoked());
  // The answer itself is valid and properly signed. It speaks for good() while the question is
  // about revoked(), and taking it would turn a revoked certificate into a good one.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kOcspNotCoveredText);

  // Only a non-empty message is required here, because no particular wording is fixed for
  // undecodable input.
  auto garbage = ocsp(a, "not DER at all", a.good());
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().message.empty());
}

TEST_F(RevocationChecks, OcspTimesAllowFiveMinutesOfSkewAndADayOfAge) {
  Authority& a = *ec_;
  struct Case {
    // Both times are offsets in seconds from the moment the response is built.
    std::int64_t this_update;
    std::optional<std::int64_t> next_update;
    bool fresh;
  };
  // The rows sit close to the limits but leave room for a slow run. With 300 seconds of skew, 290
  // passes and 310 fails; the latter holds as long as fewer than 10 seconds pass before the check.
  // The age limit of 86,400 seconds is approached from 100 seconds on either side.
  const Case cases[] = {
      {290, 3600, true},         // thisUpdate a little ahead of our clock
      {310, 3600, false},        // too far ahead
      {-86'300, 3600, true},     // almost a day old
      {-86'500, 3600, false},    // older than a day, although nextUpdate is still ahead
      {-3600, -290, true},       // nextUpdate a little behind our clock
      {-3600, -310, false},      // nextUpdate passed
      {0, std::nullopt, true},   // no nextUpdate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.this_update);
    auto body = testing::build_ocsp_response(a.good(), a.ca().cert(), a.ca().cert(),
                                             {.this_update = c.this_update, .next_update = c.next_update});
    auto check = ocsp(a, must(std::move(body)), a.good());
    if (c.fresh) {
      ASSERT_TRUE(check) << check.error().message;
    } else {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().message, kOcspStaleText);
    }
  }

  // validUntil: nextUpdate, even five days on; without one, a day after thisUpdate.
  const std::int64_t base = now();
  auto later = ocsp(a, must(testing::build_ocsp_response(a.good(), a.ca().cert(), a.ca().cert(),
                                                         {.this_update = 0, .next_update = 5 * 86'400})),
                    a.good());
  ASSERT_TRUE(later) << later.error().message;
  // 432,000 seconds ahead: the one-day limit concerns the age of thisUpdate and does not shorten a
  // later nextUpdate.
  EXPECT_GE(later->validUntil, base + 5 * 86'400);
  EXPECT_LE(later->validUntil, now() + 5 * 86'400);
  auto open = ocsp(a, must(testing::build_ocsp_response(a.good(), a.ca().cert(), a.ca().cert(),
                                                        {.this_update = -600, .next_update = std::nullopt})),
                   a.good());
  ASSERT_TRUE(open) << open.error().message;
  // The default period counts from thisUpdate, not from the time of the check, so 600 seconds of
  // it are already used up.
  EXPECT_GE(open->validUntil, base - 600 + kOcspDefaultValidity);
  EXPECT_LE(open->validUntil, now() - 600 + kOcspDefaultValidity);

  // A time with a fraction of a second prints with it, and does not convert.
  auto fraction = ocsp(a, must(testing::build_ocsp_response(a.good(), a.ca().cert(), a.ca().cert(),
                                                            {.this_update = -60, .fraction_next_update = true})),
                       a.good());
  // An unreadable nextUpdate is an error of its own. It is not treated like a missing one, which
  // would have been accepted with the default period.
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message, kRevocationTimeText);
}

// Needs no certificates, so it stands outside the fixture and does not pay for its setup.
TEST(RevocationTimeText, OpensslPrintedTimes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The accepted rows include -1, which shows that a negative result is a valid time and no error
  // mark, a leap day, and 2147483648, one more than a signed 32-bit integer holds. The refused
  // rows show that the whole text has to match: a fraction, another zone name or a single trailing
  // space is enough to fail.
  const Case cases[] = {
      {"Jan  1 00:00:00 1970 GMT", 0},
      {"Dec 31 23:59:59 1969 GMT", -1},
      {"Jan  2 03:04:05 2026 GMT", 1767323045},
      {"Feb 29 12:00:00 2024 GMT", 1709208000},
      {"Dec 17 10:30:00 2049 GMT", 2523349800},
      {"Jan 19 03:14:08 2038 GMT", 2147483648},
      {"Jan  2 03:04:05.5 2026 GMT", std::nullopt},
      {"error", std::nullopt},
      {"Bad time value", std::nullopt},
      {"Jan  2 03:04:05 2026 UTC", std::nullopt},
      {"Jan  2 03:04:05 2026 GMT ", std::nullopt},
      {"Jnu  2 03:04:05 2026 GMT", std::nullopt},
      {"Jan 32 03:04:05 2026 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto seconds = parse_asn1_time_text(c.text);
    // Tests whether the row has a value, not whether that value is non-zero: the first row expects
    // 0 and still takes this branch.
    if (c.seconds) {
      ASSERT_TRUE(seconds) << c.text;
      EXPECT_EQ(*seconds, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(seconds) << c.text;
      EXPECT_EQ(seconds.error().message, kRevocationTimeText) << c.text;
    }
  }
}

// ---- CRLs ----

TEST_F(RevocationChecks, CrlsGiveTheListedStatus) {
  for (Authority* a : authorities()) {
    SCOPED_TRACE(a->label());
    // The certificates exist, and are revoked, before the CRLs are made.
    a->good();
    a->revoked();
    a->removed();
    // Computed once, so the DER and the PEM list carry the same nextUpdate and share one set of
    // bounds.
    const std::string next = testing::generalized_time(3 * 86'400);
    const std::string der = must(a->ca().crl({.next_update = next}));
    const std::string pem = must(a->ca().crl({.next_update = next, .pem = true}));
    // Makes sure that the second body really is PEM; otherwise the loop below could run over two
    // DER lists and prove nothing about the other form.
    ASSERT_TRUE(pem.starts_with("-----BEGIN X509 CRL-----"));
    struct Case {
      const Issued* cert;
      const char* status;
    };
    for (const std::string* body : {&der, &pem}) {
      // An entry with the reason removeFromCRL gives "unknown": it counts neither as a revocation
      // nor as proof that the certificate is good.
      for (const Case& c : {Case{&a->good(), kRevocationGood}, Case{&a->revoked(), kRevocationRevoked},
                            Case{&a->removed(), kRevocationUnknown}}) {
        auto check = crl(*a, *body, *c.cert);
        ASSERT_TRUE(check) << check.error().message;
        EXPECT_EQ(check->status, c.status);
        // nextUpdate was fixed before the lists were made. If e seconds have passed since, it
        // equals now() - e + 259,200, so the upper bound holds by itself and the lower one allows
        // e up to 120.
        EXPECT_GE(check->validUntil, now() + 3 * 86'400 - 120);
        EXPECT_LE(check->validUntil, now() + 3 * 86'400);
      }
    }
  }
}

TEST_F(RevocationChecks, CrlsOfOtherSignersOrNamesAndDeltaCrlsAreRefused) {
  for (Authority* a : authorities()) {
    SCOPED_TRACE(a->label());
    a->revoked();
    // The impostor bears the CA's name, so the issuer comparison succeeds and the signature has to
    // be what fails.
    auto forged = crl(*a, must(a->ca().crl_signed_by(a->impostor(), {})), a->revoked());
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message, kCrlSignatureInvalidText);

    // The reverse case: the alias has the CA's key, so the signature would verify, and only the
    // issuer name can refuse the list.
    auto renamed = crl(*a, must(a->ca().crl_signed_by(a->alias(), {})), a->revoked());
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message, kCrlIssuerMismatchText);

    // A delta CRL, even one that lists the certificate.
    auto delta = crl(*a, must(a->ca().crl({.extensions = {"deltaCRL=critical,DER:02:01:01"}})), a->revoked());
    ASSERT_FALSE(delta);
    EXPECT_EQ(delta.error().message, kDeltaCrlText);
  }
  auto garbage = crl(*ec_, "neither DER nor PEM", ec_->good());
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().message.empty());
}

// A CRL without nextUpdate, signed by the CA (the openssl command always writes one).
std::string crl_without_next_update(const Issued& ca) {
  auto cert = load(ca);
  auto key_text = testing::read_text(ca.key);
  // BIO_new_mem_buf reads from the given memory without copying it, so key_text has to outlive the
  // BIO.
  BioPtr bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  OpensslPtr<X509_CRL, X509_CRL_free> list(X509_CRL_new());
  // With a null first argument this allocates a new time, here 60 seconds in the past, so that the
  // list is not refused for a future lastUpdate.
  OpensslPtr<ASN1_TIME, ASN1_TIME_free> last(X509_gmtime_adj(nullptr, -60));
  // Version value 1 stands for v2 in the encoding. Signing comes last because the signature covers
  // every field set before it; the call returns a length, so zero or less means failure.
  if (!key || !list || !last || X509_CRL_set_version(list.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(cert.get())) != 1 ||
      X509_CRL_set1_lastUpdate(list.get(), last.get()) != 1 || X509_CRL_sign(list.get(), key.get(), EVP_sha256()) <= 0) {
    ADD_FAILURE() << openssl_error_text();
    return {};
  }
  auto der = der_encode(i2d_X509_CRL, list.get());
  return der ? std::string(der->begin(), der->end()) : std::string();
}

TEST_F(RevocationChecks, CrlsMustBeCurrent) {
  Authority& a = *ec_;
  struct Case {
    std::int64_t last;
    std::int64_t next;
    bool current;
  };
  // CRLs get none of the leeway that OCSP answers have: a lastUpdate 60 seconds ahead, or a
  // nextUpdate 60 seconds past, is already refused.
  for (const Case& c : {Case{-60, 3600, true}, Case{60, 3600, false}, Case{-3600, -60, false}}) {
    SCOPED_TRACE(c.last);
    auto check = crl(a, must(a.ca().crl({testing::generalized_time(c.last), testing::generalized_time(c.next)})), a.good());
    if (c.current) {
      EXPECT_TRUE(check) << check.error().message;
    } else {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().message, kCrlStaleText);
    }
  }
  // A missing nextUpdate also counts as stale, whereas an OCSP answer without one is accepted for
  // a default period.
  auto open = crl(a, crl_without_next_update(a.ca().cert()), a.good());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, kCrlStaleText);
}

TEST_F(RevocationChecks, CrlsWhoseScopeLeavesTheCertificateOutDoNotSpeakForIt) {
  Authority& a = *ec_;
  struct Case {
    const char* label;
    std::vector<std::string> idp;
    const Issued* cert;
    bool covered;
  };
  const std::string point = "fullname=URI:http://198.52.0.1/ec.crl";
  // Filling the table issues and revokes the certificates, so they exist before the loops build
  // any CRL. The "some reasons" row is refused although it names the very reason the certificate
  // was revoked for: a list limited to some reasons is not accepted as an answer at all.
  const Case cases[] = {
      {"name only", {point}, &a.revoked(), true},
      {"user certificates, end entity", {point, "onlyuser=TRUE"}, &a.revoked(), true},
      {"user certificates, CA", {point, "onlyuser=TRUE"}, &a.sub_ca(), false},
      {"CA certificates, end entity", {point, "onlyCA=TRUE"}, &a.revoked(), false},
      {"CA certificates, CA", {point, "onlyCA=TRUE"}, &a.sub_ca(), true},
      {"some reasons", {point, "onlysomereasons=keyCompromise"}, &a.revoked(), false},
      {"indirect", {point, "indirectCRL=TRUE"}, &a.revoked(), false},
      {"attribute certificates", {point, "onlyAA=TRUE"}, &a.revoked(), false},
  };
  // Each row must end the same way with both settings, so the scope may not be ignored just
  // because the extension is marked non-critical.
  for (bool critical : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (critical ? ", critical" : ", not critical"));
      // The first line refers to a section by name and "[idp]" opens that section, so the lines of
      // the case have to be appended after it.
      std::vector<std::string> lines{critical ? "issuingDistributionPoint=critical,@idp" : "issuingDistributionPoint=@idp",
                                     "[idp]"};
      lines.insert(lines.end(), c.idp.begin(), c.idp.end());
      auto check = crl(a, must(a.ca().crl({.extensions = lines, .pem = true})), *c.cert);
      if (c.covered) {
        ASSERT_TRUE(check) << check.error().message;
        // Comparing addresses works because revoked() returns the same cached object each time.
        // The other covered certificate, the sub CA, is not on the list and therefore counts as
        // good.
        EXPECT_EQ(check->status, c.cert == &a.revoked() ? kRevocationRevoked : kRevocationGood);
      } else {
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().message, kCrlScopeText);
      }
    }
  }
}

}  // namespace
}  // namespace ofd
