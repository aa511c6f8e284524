/*
 * Exercises timestamp verification end to end against a local test PKI, plus the ASN.1 time reader
 * on hand-built elements. The fixture issues tokens with token_over, builds trust stores with
 * store_with, and uses resign to put the same time-stamp information under another signer. Each
 * test feeds a token, the stamped value and a store to verify_timestamp_token and checks the
 * resulting status and detail text. The fixture also requires every test to leave the OpenSSL
 * error queue empty.
 */
#include "packages/ofd-host/native/signatures/timestamp.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "base/atomic_file.hpp"
#include "packages/ofd-host/native/signatures/test_signing.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {
namespace {

using namespace testing;

// Parses the bytes as one whole DER element before handing it to read_signing_time, so the refused
// cases must still be well-formed DER. Only the time inside them may be wrong.
base::Result<std::int64_t> time_of(const std::string& element) {
  auto read = read_der_whole(byte_view(element));
  EXPECT_TRUE(read);
  return read_signing_time(*read);
}

TEST(SigningTime, Encodings) {
  struct Case {
    std::string element;
    std::int64_t seconds;
  };
  // The first two rows pin the two-digit year pivot: 49 is read as 2049 and 50 as 1950, which
  // gives a negative count of seconds. The last row is a real leap day and pairs with the refused
  // 29 February 2023 below.
  const Case cases[] = {
      {der(0x17, "491231235959Z"), 2524607999},            // 2049-12-31T23:59:59Z
      {der(0x17, "500101000000Z"), -631152000},            // 1950-01-01T00:00:00Z
      {der(0x18, "20240102030405Z"), 1704164645},          // 2024-01-02T03:04:05Z
      {der(0x18, "20240102030405.123Z"), 1704164645},      // the fraction is dropped
      {der(0x18, "240102030405Z"), 1704164645},            // 13 bytes: a two-digit year
      {der_bits(der(0x18, "20240102030405Z")), 1704164645},  // DER inside a BIT STRING
      {der_bits("20240102030405Z"), 1704164645},           // text inside a BIT STRING
      {der(0x18, "20240229000000Z"), 1709164800},
  };
  for (const Case& c : cases) {
    auto t = time_of(c.element);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, c.seconds);
  }
  struct Refused {
    std::string element;
    std::string text;
  };
  // The text tells which check stopped the value. Zone offsets, missing seconds, impossible dates
  // and an empty fraction are unsupported encodings; a UTCTime that is too short or starts with a
  // non-digit has its own message. A BIT STRING is refused when it is empty or when its first
  // byte, the count of unused bits, is 1 instead of 0.
  const Refused refused[] = {
      {der(0x18, "20240102030405+0800"), "Unsupported signature time encoding"},
      {der(0x18, "202401020304Z"), "Unsupported signature time encoding"},
      {der(0x18, "20230229000000Z"), "Unsupported signature time encoding"},
      {der(0x18, "20240102030405.Z"), "Unsupported signature time encoding"},
      {der(0x17, "4"), "Invalid UTC time"},
      {der(0x17, "x41231235959Z"), "Invalid UTC time"},
      {der(0x18, "2024\xff" "102030405Z"), "Invalid signature time"},
      {der(0x03, ""), "Invalid signature BIT STRING"},
      {der(0x03, std::string("\x01", 1) + "20240102030405Z"), "Invalid signature BIT STRING"},
  };
  for (const Refused& r : refused) {
    auto t = time_of(r.element);
    ASSERT_FALSE(t) << r.element;
    EXPECT_EQ(t.error().message, r.text) << r.element;
  }
}

class TimestampTest : public ::testing::Test {
 protected:
  // The OpenSSL error queue belongs to the thread and outlives a test. Clearing it here means that
  // whatever TearDown finds was left by this test.
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors"; }

  // System roots are switched off so that the result depends on the given anchors alone, not on
  // the machine. The blank fingerprint and subject do no harm because build_certificate_store
  // reads just the PEM of an anchor.
  static X509StorePtr store_with(const std::vector<const Issued*>& anchors) {
    TrustConfig config;
    config.systemRoots = false;
    for (const Issued* anchor : anchors) config.anchors.push_back({"", "", read_text(anchor->cert), 0});
    auto store = build_certificate_store(config);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : X509StorePtr();
  }

  // A failed issue is recorded as a test failure and yields an empty string, so callers go on with
  // an unusable token instead of dereferencing an error.
  static std::string token_over(std::string_view data, const std::string& digest = "sha256") {
    auto& a = Authorities::get();
    auto token = timestamp_token(a.pki(), a.tsa(), data, digest);
    EXPECT_TRUE(token) << token.error().message;
    return token ? *token : std::string();
  }

  // The TSTInfo of `token` signed again by `signer` (as `openssl cms` encapsulates it).
  std::string resign(const Issued& signer, const std::string& token, bool with_certs) {
    // Walks ContentInfo to its [0] wrapper and on to the SignedData, whose third child is the
    // encapsulated content. The [0] wrapper in there holds an OCTET STRING, and the content of
    // that string is the TSTInfo to be signed again.
    const auto signed_data = der_children(der_children(der_children(token)[1])[0]);
    const auto encapsulated = der_children(signed_data[2]);
    const auto octets = der_children(encapsulated[1]);
    auto info = read_der_whole(byte_view(octets[0]));
    EXPECT_TRUE(info);
    const std::filesystem::path in = a_.pki().dir() / "tstinfo.der";
    const std::filesystem::path out = a_.pki().dir() / "resigned.der";
    EXPECT_TRUE(base::atomic_write_file(in, std::string(reinterpret_cast<const char*>(info->content.data()), info->content.size())));
    std::vector<std::string> args{"cms", "-sign", "-binary", "-nodetach", "-econtent_type", "1.2.840.113549.1.9.16.1.4",
                                  "-in", in.string(), "-signer", signer.cert.string(), "-inkey", signer.key.string(),
                                  "-outform", "DER", "-out", out.string()};
    // Leaves the signer's certificate out of the token, so a verifier can find it neither there
    // nor in a store that holds just the root.
    if (!with_certs) args.push_back("-nocerts");
    auto run = run_openssl(args);
    EXPECT_TRUE(run) << run.error().message;
    return read_text(out);
  }

  Authorities& a_ = Authorities::get();
  const std::string value_ = "the signature value the token stamps";
};

TEST_F(TimestampTest, AGenuineTokenIsVerifiedWithItsTimeAndChain) {
  auto store = store_with({&a_.root()});
  // Taken before the tokens are issued, so the stamped time must fall between this moment and the
  // check, with two seconds of slack at the lower end.
  const std::int64_t before = now_seconds();
  for (const char* digest : {"sha256", "sm3"}) {
    TimestampStatus status = verify_timestamp_token(byte_view(token_over(value_, digest)), byte_view(value_), store.get());
    EXPECT_EQ(status.status, "verified") << digest << ": " << status.detail;
    EXPECT_EQ(status.detail, kTimestampVerifiedText);
    ASSERT_TRUE(status.time);
    EXPECT_GE(*status.time, before - 2);
    EXPECT_LE(*status.time, now_seconds());
    EXPECT_FALSE(status.validUntil);
    ASSERT_EQ(status.chains.size(), 1u);
    ASSERT_EQ(status.chains[0].size(), 2u);  // the authority, then the root
    EXPECT_EQ(certificate_subject_text(status.chains[0][0].get()), "C=CN, O=Tarnwell Test, CN=Time Stamping");
  }
}

TEST_F(TimestampTest, FailuresBecomeInvalidWithTheirText) {
  auto store = store_with({&a_.root()});
  const std::string token = token_over(value_);

  // The token itself is intact here; the digest of the other bytes differs from its message
  // imprint. An invalid status carries neither a time nor chains.
  TimestampStatus other = verify_timestamp_token(byte_view(token), byte_view("other bytes"), store.get());
  EXPECT_EQ(other.status, "invalid");
  EXPECT_EQ(other.detail, "Timestamp does not bind the signature value");
  EXPECT_FALSE(other.time);
  EXPECT_TRUE(other.chains.empty());

  // The token's own time decides: 300 s ahead of now passes, 301 s does not.
  const std::int64_t stamped = *verify_timestamp_token(byte_view(token), byte_view(value_), store.get()).time;
  EXPECT_EQ(verify_timestamp_token(byte_view(token), byte_view(value_), store.get(), stamped - 300).status, "verified");
  TimestampStatus future = verify_timestamp_token(byte_view(token), byte_view(value_), store.get(), stamped - 301);
  EXPECT_EQ(future.status, "invalid");
  EXPECT_EQ(future.detail, "Timestamp is in the future");

  // Not a token at all, and a token whose signature was changed.
  TimestampStatus garbage = verify_timestamp_token(byte_view("not DER"), byte_view(value_), store.get());
  EXPECT_EQ(garbage.status, "invalid");
  EXPECT_FALSE(garbage.detail.empty());
  std::string broken = token;
  // Flipping a single bit near the end leaves the token's length and the structure before it
  // unchanged, so the failure does not come from truncated input.
  broken[broken.size() - 5] ^= 0x01;
  TimestampStatus tampered = verify_timestamp_token(byte_view(broken), byte_view(value_), store.get());
  EXPECT_EQ(tampered.status, "invalid");
  EXPECT_FALSE(tampered.detail.empty());
}

TEST_F(TimestampTest, AuthorityChainAndUsageDecideBetweenUntrustedAndInvalid) {
  // No anchor: the signature holds but the chain does not reach a trusted root.
  auto empty = store_with({});
  // An untrusted token still reports its time and the partial chain that could be built, unlike an
  // invalid one, which reports neither.
  TimestampStatus untrusted = verify_timestamp_token(byte_view(token_over(value_)), byte_view(value_), empty.get());
  EXPECT_EQ(untrusted.status, "untrusted");
  EXPECT_EQ(untrusted.detail, kTimestampUntrustedText);
  EXPECT_TRUE(untrusted.time);
  ASSERT_EQ(untrusted.chains.size(), 1u);
  EXPECT_FALSE(untrusted.chains[0].empty());

  // The same time-stamp information signed by a certificate without the timeStamping purpose.
  auto store = store_with({&a_.root()});
  // The root is trusted here and the signer's certificate is embedded, so the certificate's
  // purpose is what turns the result to invalid.
  TimestampStatus refused = verify_timestamp_token(byte_view(resign(a_.ec_signer(), token_over(value_), true)),
                                                   byte_view(value_), store.get());
  EXPECT_EQ(refused.status, "invalid");
  EXPECT_EQ(refused.detail, "Timestamp signer lacks the timeStamping EKU");

  // A token without certificates, whose signer nobody supplies, fails its signature check.
  TimestampStatus unknown_signer = verify_timestamp_token(byte_view(resign(a_.tsa(), token_over(value_), false)),
                                                          byte_view(value_), store.get());
  EXPECT_EQ(unknown_signer.status, "invalid");
  EXPECT_NE(unknown_signer.detail.find("signer"), std::string::npos) << unknown_signer.detail;
}

TEST_F(TimestampTest, NotPresentStatus) {
  TimestampStatus none = timestamp_not_present();
  EXPECT_EQ(none.status, "notPresent");
  EXPECT_EQ(none.detail, "没有可信时间戳；声明的签名时间不作为证书信任依据");
  EXPECT_FALSE(none.time);
  EXPECT_FALSE(none.validUntil);
}

}  // namespace
}  // namespace ofd
