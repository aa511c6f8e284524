/*
 * Tests the envelope checks on freshly signed CMS and SES values, which come from signing helpers
 * and a set of test authorities. Most tests build a good envelope, then change its spec or take
 * its DER apart, swap one element and put it together again. They keep apart two outcomes: a bad
 * signature, seal or time stamp must come back as an answer with flags and notices, and a
 * malformed envelope must come back as an error. The fixture also checks that no OpenSSL error is
 * left behind after a test.
 */
#include "packages/ofd-host/native/signatures/envelope.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "packages/ofd-host/native/signatures/test_signing.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {
namespace {

using namespace testing;

class EnvelopeTest : public ::testing::Test {
 protected:
  // The queue is emptied first so that TearDown sees only errors from this test. The store gets no
  // system roots and no added anchors, so tests that need a verified time stamp build their own.
  void SetUp() override {
    ERR_clear_error();
    TrustConfig config;
    config.systemRoots = false;
    auto store = build_certificate_store(config);
    ASSERT_TRUE(store);
    store_ = std::move(*store);
  }
  // Catches a path that turned an OpenSSL failure into an answer but left its errors on the queue.
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors"; }

  // For envelopes that must be readable, whether or not they verify. An error fails the test and
  // yields a default result, so the remaining expectations can still run.
  SignedValueCheck check(const std::string& value, std::string_view descriptor) {
    auto checked = verify_signed_value(byte_view(value), byte_view(descriptor), store_.get());
    EXPECT_TRUE(checked) << checked.error().message;
    return checked ? std::move(*checked) : SignedValueCheck{};
  }
  // A success is returned with the prefix "(ok)", so it cannot pass for an expected error text.
  std::string error_of(const std::string& value) {
    auto checked = verify_signed_value(byte_view(value), byte_view(descriptor_), store_.get());
    return checked ? "(ok) " + checked->format : checked.error().message;
  }
  // Unwraps a helper's result. The streamed message is evaluated only when the expectation fails,
  // so error() is not touched on success.
  template <class T>
  static T made(base::Result<T> r) {
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : T{};
  }
  // The default spec gives a version 4 envelope whose seal is valid and lists the signer.
  std::string ses(const SesSpec& spec = {}) {
    return made(ses_sign(a_.pki(), a_.sm2_signer(), a_.sm2_maker(), descriptor_, spec));
  }
  static std::string subject(const Certificate& c) { return c ? certificate_subject_text(c.get()) : "(none)"; }

  Authorities& a_ = Authorities::get();
  X509StorePtr store_;
  // The checks treat the descriptor as plain bytes, so one added space is enough to make it a
  // different document.
  const std::string descriptor_ = "<ofd:Signature xmlns:ofd=\"http://www.ofdspec.org/2016\"/>\n";
};

// ---- CMS ------------------------------------------------------------------------------------

TEST_F(EnvelopeTest, CmsSignaturesOfEachKeyKind) {
  struct Case {
    const char* name;
    // Signing is deferred to the loop, where SCOPED_TRACE names the case if a helper fails.
    std::function<base::Result<std::string>()> sign;
    bool legacy;
  };
  // Only the SHA-1 row expects legacy, which shows that the flag follows the digest and not the
  // key kind.
  const Case cases[] = {
      {"RSA", [&] { return cms_sign(a_.pki(), a_.rsa_signer(), descriptor_); }, false},
      {"ECDSA", [&] { return cms_sign(a_.pki(), a_.ec_signer(), descriptor_, "sha384"); }, false},
      {"RSA SHA-1", [&] { return cms_sign(a_.pki(), a_.rsa_signer(), descriptor_, "sha1"); }, true},
      {"SM2", [&] { return sm2_cms_sign(a_.pki(), a_.sm2_signer(), descriptor_); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = made(c.sign());
    SignedValueCheck good = check(value, descriptor_);
    EXPECT_EQ(good.format, "CMS/PKCS#7");
    EXPECT_TRUE(good.signatureValid);
    EXPECT_EQ(good.legacy, c.legacy);
    ASSERT_EQ(good.signers.size(), 1u);
    EXPECT_EQ(good.certificates.size(), 1u);
    // The seal fields belong to SES, so a CMS envelope must leave both unset.
    EXPECT_FALSE(good.sealMaker);
    EXPECT_FALSE(good.sealValid);
    EXPECT_EQ(good.timestamp.status, "notPresent");
    EXPECT_TRUE(good.issues.empty());

    // The same envelope over other bytes is an answer, not an error.
    SignedValueCheck other = check(value, descriptor_ + " ");
    EXPECT_FALSE(other.signatureValid);
    // The signer is still reported when the content does not match.
    EXPECT_EQ(other.signers.size(), 1u);
    // Checked inside the loop because the next round clears the queue, which would hide a leftover
    // from TearDown.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(EnvelopeTest, CmsSm2SignatureOverChangedAttributesFails) {
  std::string value = made(sm2_cms_sign(a_.pki(), a_.sm2_signer(), descriptor_));
  // The last byte of the signature value, an INTEGER of the SM2 signature.
  value[value.size() - 1] ^= 0x01;
  EXPECT_FALSE(check(value, descriptor_).signatureValid);
}

TEST_F(EnvelopeTest, CmsTimeStampAttribute) {
  const std::string value = made(cms_sign(a_.pki(), a_.rsa_signer(), descriptor_));
  const std::string signature = cms_signature_value(value);
  TrustConfig config;
  config.systemRoots = false;
  // The root is added as an anchor so that the time stamp's chain can be verified.
  config.anchors.push_back({"", "", read_text(a_.root().cert), 0});
  auto anchored = build_certificate_store(config);
  ASSERT_TRUE(anchored);

  // The token is made over the signature value, not the descriptor, because that is what the check
  // compares it with.
  const std::string stamped = cms_with_timestamp(value, made(timestamp_token(a_.pki(), a_.tsa(), signature)));
  auto good = verify_signed_value(byte_view(stamped), byte_view(descriptor_), anchored->get());
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_TRUE(good->signatureValid);  // an unsigned attribute changes nothing signed
  EXPECT_EQ(good->timestamp.status, "verified") << good->timestamp.detail;
  EXPECT_TRUE(good->timestamp.time);

  // A genuine token from the same authority over other bytes isolates the binding check from the
  // chain check.
  const std::string wrong = cms_with_timestamp(value, made(timestamp_token(a_.pki(), a_.tsa(), "other bytes")));
  auto bad = verify_signed_value(byte_view(wrong), byte_view(descriptor_), anchored->get());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->timestamp.status, "invalid");
  EXPECT_EQ(bad->timestamp.detail, "Timestamp does not bind the signature value");

  // An attribute with an empty value set is no time stamp.
  const std::string empty = cms_with_timestamp(value, "");
  EXPECT_EQ(check(empty, descriptor_).timestamp.status, "notPresent");
}

TEST_F(EnvelopeTest, CmsStructuralFailures) {
  // A ContentInfo of type data is read as SES: its first element is no SEQUENCE.
  EXPECT_EQ(error_of(der_seq({der_oid("1.2.840.113549.1.7.1"), der(0xA0, der_octets("x"))})), "Expected ASN.1 container");
  // Signed data without any signer certificate: OpenSSL's text.
  const std::string value = made(cms_sign(a_.pki(), a_.rsa_signer(), descriptor_));
  auto info = der_children(value);
  auto wrapper = der_children(info[1]);
  auto signed_data = der_children(wrapper[0]);
  std::vector<std::string> without;
  for (const std::string& child : signed_data) {
    // Leaves out the [0] field with the certificates. The cast matters where char is signed: the
    // byte 0xA0 would be -96 there and never equal 160.
    if (static_cast<std::uint8_t>(child[0]) != 0xA0) without.push_back(child);
  }
  const std::string no_certs = der_seq({info[0], der(0xA0, der_seq(without))});
  const std::string text = error_of(no_certs);
  // The wording belongs to OpenSSL, so the test only asks for some error text.
  EXPECT_FALSE(text.starts_with("(ok)")) << text;
  EXPECT_FALSE(text.empty());
}

// ---- SES ------------------------------------------------------------------------------------

TEST_F(EnvelopeTest, SesLayoutsAndSealLists) {
  struct Case {
    const char* name;
    SesSpec spec;
    std::string format;
  };
  // The earlier layout keeps certificate and algorithm inside the signed part, which takes the
  // other branch of verify_ses.
  SesSpec earlier;
  earlier.v4 = false;
  earlier.version = 2;
  SesSpec digests;
  // List type 2 makes read_seal compare certificate digests in place of whole certificates.
  digests.cert_list_type = 2;
  SesSpec named_digests = digests;
  // Writes the digest algorithm as text, which reaches the branch for names that are no OBJECT
  // IDENTIFIER.
  named_digests.digest_name_as_text = true;
  SesSpec long_version;
  long_version.version = 0x104;  // INTEGER content 01 04
  const Case cases[] = {
      {"v4 certificate list", {}, "SES v4"},
      {"v4 digest list", digests, "SES v4"},
      {"v4 digest list, algorithm by name", named_digests, "SES v4"},
      {"earlier layout", earlier, "SES v2"},
      {"last version octet", long_version, "SES v4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedValueCheck good = check(ses(c.spec), descriptor_);
    EXPECT_EQ(good.format, c.format);
    EXPECT_TRUE(good.signatureValid);
    EXPECT_EQ(good.sealValid, std::optional<bool>(true));
    EXPECT_EQ(subject(good.sealMaker), "C=CN, CN=制章单位");
    ASSERT_EQ(good.signers.size(), 1u);
    EXPECT_EQ(subject(good.signers[0]), "C=CN, CN=签章人");
    EXPECT_EQ(good.certificates.size(), 1u);
    EXPECT_FALSE(good.legacy);
    EXPECT_EQ(good.timestamp.status, "notPresent");
    // front() is evaluated only if the expectation fails, and then the list is not empty.
    EXPECT_TRUE(good.issues.empty()) << good.issues.front();
  }
}

TEST_F(EnvelopeTest, SesSealVerdicts) {
  // The seal was valid from ten days ago until one day ago, with 86400 seconds to the day, so only
  // the end check can reject it.
  SesSpec expired;
  expired.valid_from = now_seconds() - 86400 * 10;
  expired.valid_to = now_seconds() - 86400;
  SesSpec not_yet;
  // The seal starts a day from now, so the start check alone rejects it.
  not_yet.valid_from = now_seconds() + 86400;
  SesSpec other_signer;
  other_signer.authorize_signer = false;
  // Same missing authorization as above, but through the digest list.
  SesSpec other_digest;
  other_digest.cert_list_type = 2;
  other_digest.authorize_signer = false;
  for (const SesSpec* spec : {&expired, &not_yet, &other_signer, &other_digest}) {
    SignedValueCheck verdict = check(ses(*spec), descriptor_);
    EXPECT_TRUE(verdict.signatureValid);
    EXPECT_EQ(verdict.sealValid, std::optional<bool>(false));
    EXPECT_TRUE(verdict.sealMaker);
    // A negative verdict on a readable seal is no notice; notices are for seals that cannot be
    // read.
    EXPECT_TRUE(verdict.issues.empty());
  }

  // A maker signature that does not verify: invalid seal, maker still reported, no notice.
  const std::string value = ses();
  auto root = der_children(value);
  auto to_sign = der_children(root[0]);
  auto seal = der_children(to_sign[1]);
  // This is a real signature by the right maker over other bytes, so the seal parses and only its
  // signature check fails.
  seal[3] = der_bits(made(a_.pki().sign(a_.sm2_maker(), "sm3", "other seal information")));
  // The parts are rebuilt from the inside out, since each outer element contains the encoding of
  // the inner one.
  to_sign[1] = der_seq(seal);
  root[0] = der_seq(to_sign);
  // The signer's own signature now covers other bytes too; re-sign it.
  root[3] = der_bits(made(a_.pki().sign(a_.sm2_signer(), "sm3", root[0])));
  SignedValueCheck forged = check(der_seq(root), descriptor_);
  EXPECT_TRUE(forged.signatureValid);
  EXPECT_EQ(forged.sealValid, std::optional<bool>(false));
  EXPECT_TRUE(forged.sealMaker);
  EXPECT_TRUE(forged.issues.empty());

  // A seal that cannot be read: the notice, sealValid false, no maker; the call goes on.
  to_sign[1] = der_seq({seal[0]});
  root[0] = der_seq(to_sign);
  root[3] = der_bits(made(a_.pki().sign(a_.sm2_signer(), "sm3", root[0])));
  SignedValueCheck unreadable = check(der_seq(root), descriptor_);
  EXPECT_TRUE(unreadable.signatureValid);
  EXPECT_EQ(unreadable.sealValid, std::optional<bool>(false));
  EXPECT_FALSE(unreadable.sealMaker);
  EXPECT_EQ(unreadable.issues, std::vector<std::string>{"电子印章验证失败：Incomplete seal signature"});
}

TEST_F(EnvelopeTest, SesSignatureAndBindingFailuresAreAnswers) {
  // A digest of the descriptor made with another digest than the algorithm's.
  SesSpec sha256_hash;
  // SHA-256 and SM3 digests are both 32 bytes long, so the mismatch is found in the bytes and not
  // by the size.
  sha256_hash.data_hash = digest_bytes("SHA256", descriptor_);
  SignedValueCheck mismatch = check(ses(sha256_hash), descriptor_);
  EXPECT_FALSE(mismatch.signatureValid);
  EXPECT_EQ(mismatch.issues, std::vector<std::string>{"SignedValue 中的原文摘要与签名描述文件不一致"});

  // The same envelope over a changed descriptor.
  SignedValueCheck changed = check(ses(), descriptor_ + " ");
  EXPECT_FALSE(changed.signatureValid);
  EXPECT_EQ(changed.issues.size(), 1u);

  // A signed part changed after signing: the binding holds, the signature does not.
  auto root = der_children(ses());
  auto to_sign = der_children(root[0]);
  // verify_ses does not read this child, so nothing but the signature over the whole signed part
  // can notice the change.
  to_sign[4] = der_ia5("/elsewhere");
  root[0] = der_seq(to_sign);
  SignedValueCheck forged = check(der_seq(root), descriptor_);
  EXPECT_FALSE(forged.signatureValid);
  EXPECT_TRUE(forged.issues.empty());
  // The seal element itself was not touched, so its verdict stays true beside the failed
  // signature.
  EXPECT_EQ(forged.sealValid, std::optional<bool>(true));
}

TEST_F(EnvelopeTest, SesTimeStampField) {
  TrustConfig config;
  config.systemRoots = false;
  config.anchors.push_back({"", "", read_text(a_.root().cert), 0});
  auto anchored = build_certificate_store(config);
  ASSERT_TRUE(anchored);
  SesSpec stamped;
  // The token has to cover the signature value, which exists only after signing, so the spec takes
  // a callback.
  stamped.stamp = [&](std::string_view signature) { return timestamp_token(a_.pki(), a_.tsa(), signature); };
  const std::string value = ses(stamped);
  auto good = verify_signed_value(byte_view(value), byte_view(descriptor_), anchored->get());
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->timestamp.status, "verified") << good->timestamp.detail;

  // A token over other bytes is an invalid time stamp, not a failed envelope.
  SesSpec wrong;
  wrong.stamp = [&](std::string_view) { return timestamp_token(a_.pki(), a_.tsa(), "other"); };
  auto bad = verify_signed_value(byte_view(ses(wrong)), byte_view(descriptor_), anchored->get());
  ASSERT_TRUE(bad);
  // The time stamp has its own status and does not affect signatureValid.
  EXPECT_TRUE(bad->signatureValid);
  EXPECT_EQ(bad->timestamp.status, "invalid");
  EXPECT_EQ(bad->timestamp.detail, "Timestamp does not bind the signature value");

  // Four elements: no time stamp; a [0] holding a BIT STRING with unused bits: none either.
  auto root = der_children(value);
  EXPECT_EQ(check(der_seq({root[0], root[1], root[2], root[3]}), descriptor_).timestamp.status, "notPresent");
  // The content 07 80 declares seven unused bits. A token is made of whole octets, so a nonzero
  // count means no time stamp.
  EXPECT_EQ(check(der_seq({root[0], root[1], root[2], root[3], der(0xA0, der(0x03, "\x07\x80"))}), descriptor_)
                .timestamp.status,
            "notPresent");
}

TEST(SesTimestampField, Forms) {
  // The function does not parse the token, so a small SEQUENCE, 30 03 02 01 07, is enough to
  // compare the extracted bytes.
  const std::string token = der_seq({der_int(7)});
  struct Case {
    std::string element;
    bool found;
  };
  // The rejected forms cover an empty [0], a nonzero unused-bit count, an OCTET STRING with and
  // without the wrapper, and a child cut off after its tag.
  const Case cases[] = {
      {der(0xA0, der_bits(token)), true},
      {der_bits(token), true},
      {der(0xA0, ""), false},
      {der(0xA0, der(0x03, std::string("\x01", 1) + token)), false},
      {der(0xA0, der_octets(token)), false},
      {der_octets(token), false},
      {der(0xA0, "\x03"), false},  // an unreadable [0]
  };
  for (const Case& c : cases) {
    auto element = read_der_whole(byte_view(c.element));
    ASSERT_TRUE(element);
    auto found = read_ses_timestamp(*element);
    EXPECT_EQ(found.has_value(), c.found);
    // Guards the dereference, since the expectation above reports a mismatch but does not stop the
    // test.
    if (found && c.found) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->data()), found->size()), token);
    }
  }
}

TEST_F(EnvelopeTest, SesStructuralFailures) {
  // Valid envelopes of both layouts supply the parts, so each case is wrong in one place only.
  auto root = der_children(ses());
  auto to_sign = der_children(root[0]);
  SesSpec earlier_spec;
  earlier_spec.v4 = false;
  auto earlier = der_children(ses(earlier_spec));
  auto earlier_to_sign = der_children(earlier[0]);
  // Keeps the first n elements, which cuts an envelope off just before the part whose absence is
  // tested.
  auto first = [](const std::vector<std::string>& items, std::size_t n) {
    return std::vector<std::string>(items.begin(), items.begin() + static_cast<long>(n));
  };
  struct Case {
    std::string value;
    std::string text;
  };
  // Changed signed parts are not signed again, because these errors arise before the signature is
  // verified. An empty text stands for an error worded by OpenSSL. The trailing bytes need an
  // explicit length, as the literal contains a zero byte.
  const Case cases[] = {
      {der_seq({}), "Missing SES signed data"},
      {der_seq({der_seq(first(to_sign, 4)), root[1], root[2], root[3]}), "Unsupported SignedValue envelope"},
      {der_seq({der_seq([&] { auto t = to_sign; t[0] = der_octets("\x04"); return t; }()), root[1], root[2], root[3]}),
       "Unsupported SignedValue envelope"},
      {der_seq({root[0], root[1]}), "Missing SES algorithm"},
      {der_seq({root[0], root[1], root[2]}), "Missing SES signature"},
      {der_seq({der_seq(first(earlier_to_sign, 5)), earlier[1]}), "Missing SES certificate"},
      {der_seq({der_seq(first(earlier_to_sign, 6)), earlier[1]}), "Missing SES algorithm"},
      {der_seq({earlier[0]}), "Missing SES signature"},
      {der_seq({root[0], der_octets("not a certificate"), root[2], root[3]}), ""},
      {der_seq({root[0], root[1], der_oid("1.2.840.10045.2.1"), root[3]}),
       "Unsupported signature algorithm 1.2.840.10045.2.1"},
      {der_seq({root[0], root[1], root[2], der(0x03, "\x01\x00")}), "Invalid signature BIT STRING"},
      {der_seq({root[0], root[1], root[2], root[3]}) + std::string("\x05\x00", 2), "Trailing ASN.1 data"},
  };
  for (const Case& c : cases) {
    const std::string text = error_of(c.value);
    if (c.text.empty()) {
      EXPECT_FALSE(text.starts_with("(ok)")) << text;  // OpenSSL's text
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
}  // namespace ofd
