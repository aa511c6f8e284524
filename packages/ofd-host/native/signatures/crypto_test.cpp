/*
 * Holds the digest and signature code against the openssl command: the command hashes or signs,
 * and the code under test must reach the same digest or accept the value. The plain tests cover
 * digest names, the table of signature algorithms and the error text. The Signatures tests share
 * one temporary directory and one Pki, get a self-signed signer from it, load that certificate
 * from PEM and pass it to verify_signature_value, usually through expect_round_trip. Several
 * checks also want an empty OpenSSL error queue, because that queue belongs to the thread and
 * leftovers would show up in a later error text.
 */
#include "packages/ofd-host/native/signatures/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/signatures/der.hpp"
#include "packages/ofd-host/native/signatures/test_pki.hpp"

namespace ofd {
namespace {

using testing::Issued;
using testing::KeyKind;
using testing::KeySpec;
using testing::Pki;

std::string hex(const Bytes& bytes) { return base::hex_lower(bytes); }

// An unreadable file and a failed PEM parse both end as an empty certificate: the first returns
// early, the second because PEM_read_bio_X509 yields null and adopt_certificate turns null into an
// empty one.
Certificate load_pem(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) return {};
  // The BIO reads straight from the text without copying it, so `text` has to stay alive until
  // parsing is done.
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return adopt_certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// r||s, each left-padded to 32 bytes, from a DER ECDSA-Sig-Value.
std::string raw_from_der(const std::string& der) {
  auto seq = read_der_whole(byte_view(der));
  EXPECT_TRUE(seq);
  auto parts = read_der_children(*seq);
  EXPECT_TRUE(parts && parts->size() == 2);
  std::string raw;
  for (const DerElement& integer : *parts) {
    // DER integers are signed, so a value with its top bit set has a zero octet in front: 33 bytes
    // are cut back to 32. The stripping stops at 32 bytes, so zeros within the fixed width remain.
    std::string value(reinterpret_cast<const char*>(integer.content.data()), integer.content.size());
    while (value.size() > 32 && value[0] == '\0') value.erase(0, 1);
    // A short integer is filled up from the left, 31 bytes getting one zero. The subtraction needs
    // a value of at most 32 bytes, which holds for signatures on 256-bit curves.
    raw += std::string(32 - value.size(), '\0') + value;
  }
  return raw;
}

TEST(Digests, AgreeWithTheOpensslCommandByNameAndOid) {
  // The explicit length keeps the zero byte and what follows in the data; built from a plain C
  // string, it would end after "fox ".
  const std::string data("The quick brown fox \x00\xff jumps", 27);
  struct Case {
    std::string command;  // `openssl dgst` option
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"sm3", {"SM3", "SM-3", "1.2.156.10197.1.401"}},
      {"sha1", {"SHA1", "SHA-1", "1.3.14.3.2.26"}},
      {"sha256", {"SHA256", "SHA-256", "2.16.840.1.101.3.4.2.1"}},
      {"sha384", {"SHA384", "SHA-384", "2.16.840.1.101.3.4.2.2"}},
      {"sha512", {"SHA512", "SHA-512", "2.16.840.1.101.3.4.2.3"}},
      {"md5", {"MD5"}},
  };
  for (const Case& c : cases) {
    // The command runs once per digest and its output serves all spellings of the name. With
    // -binary it writes raw bytes, so both sides go through the same hex conversion.
    auto expected = testing::run_openssl({"dgst", "-" + c.command, "-binary"}, data);
    ASSERT_TRUE(expected) << expected.error().message;
    for (const std::string& name : c.names) {
      auto digest = compute_digest(name, byte_view(data));
      ASSERT_TRUE(digest) << name << ": " << digest.error().message;
      EXPECT_EQ(hex(*digest), base::hex_lower(*expected)) << name;
    }
  }
  // A fixed expected value, so this check does not depend on the command.
  auto abc = compute_digest("SHA-256", byte_view("abc"));
  ASSERT_TRUE(abc);
  EXPECT_EQ(hex(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digests, UnknownNamesAreRefusedWithTheTextAsGiven) {
  struct Case {
    std::string name, error;
  };
  // The last name is 8 bytes long with a zero after SHA256: a lookup that read it as a C string
  // would accept it as SHA256. Its message has 19 + 8 = 27 bytes, which shows that the zero and
  // the x are kept.
  const Case cases[] = {
      {"SHA-999", "Unsupported digest SHA-999"},
      {"1.2.3.4", "Unsupported digest 1.2.3.4"},
      {"", "Unsupported digest "},
      {std::string("SHA256\0x", 8), std::string("Unsupported digest SHA256\0x", 27)},
  };
  for (const Case& c : cases) {
    auto digest = compute_digest(c.name, byte_view("abc"));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, c.error);
  }
  // A refused name must leave nothing queued, or the next openssl_error_text would report it for
  // an unrelated failure.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SignatureAlgorithms, Table) {
  const std::pair<std::string, std::string> rows[] = {
      {"1.2.156.10197.1.501", "SM3"},     {"1.2.840.10045.4.1", "SHA1"},
      {"1.2.840.10045.4.3.2", "SHA256"},  {"1.2.840.10045.4.3.3", "SHA384"},
      {"1.2.840.10045.4.3.4", "SHA512"},  {"1.2.840.113549.1.1.5", "SHA1"},
      {"1.2.840.113549.1.1.11", "SHA256"}, {"1.2.840.113549.1.1.12", "SHA384"},
      {"1.2.840.113549.1.1.13", "SHA512"},
  };
  for (const auto& [oid, digest] : rows) {
    auto name = digest_name_for_signature_algorithm(oid);
    ASSERT_TRUE(name) << oid;
    EXPECT_EQ(*name, digest);
  }
  // The first two identifiers name key types (EC and RSA), not a signature with a digest. The
  // third is a supported identifier plus a dot, so only an exact match may count.
  for (std::string oid : {"1.2.840.10045.2.1", "1.2.840.113549.1.1.1", "1.2.840.10045.4.3.2.", ""}) {
    auto name = digest_name_for_signature_algorithm(oid);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message, "Unsupported signature algorithm " + oid);
  }
}

TEST(OpensslErrorText, JoinsTheQueueOldestFirstAndEmptiesIt) {
  // Earlier tests on this thread may have left errors behind, and the fallback text appears only
  // for an empty queue.
  ERR_clear_error();
  EXPECT_EQ(openssl_error_text(), "OpenSSL error");
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  const std::string text = openssl_error_text();
  EXPECT_EQ(text, "cert already in hash table, bad decrypt");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

class Signatures : public ::testing::Test {
 protected:
  // The directory comes first because Pki is built on its path; teardown goes the other way, so
  // the directory outlives the Pki.
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    pki_ = new Pki(dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static Issued signer(const std::string& name, const KeySpec& spec) {
    // EXPECT_TRUE is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    auto issued = pki_->self_signed(name, spec, "/CN=" + name, testing::kSignerExtensions);
    EXPECT_TRUE(issued) << issued.error().message;
    return *issued;
  }

  // Signs with `openssl dgst` and checks the value, a changed message and the queue.
  static void expect_round_trip(const Issued& who, const std::string& digest, const std::string& oid,
                                bool raw) {
    // A failed ASSERT leaves only this helper, so a test with several calls carries on with the
    // next one.
    const std::string message = "signed content \xe4\xb8\xad";
    auto signature = pki_->sign(who, digest, message);
    ASSERT_TRUE(signature) << signature.error().message;
    std::string value = raw ? raw_from_der(*signature) : *signature;
    // About one raw pair in 256 also reads as one whole DER element (a tag byte, then 62);
    // such a value is passed on unchanged by design, so sign again until it does not.
    for (int attempt = 0; raw && attempt < 32 && read_der_whole(byte_view(value)); ++attempt) {
      signature = pki_->sign(who, digest, message);
      ASSERT_TRUE(signature) << signature.error().message;
      value = raw_from_der(*signature);
    }
    if (raw) {
      // These two conditions make sure the raw case really takes the re-encoding path. If all 32
      // retries still gave a value that reads as DER, the test would stop here instead of passing
      // for the wrong reason.
      ASSERT_EQ(value.size(), 64u);
      ASSERT_FALSE(read_der_whole(byte_view(value)));
    }
    Certificate cert = load_pem(who.cert);
    ASSERT_TRUE(cert);
    auto ok = verify_signature_value(cert.get(), oid, byte_view(message), byte_view(value));
    ASSERT_TRUE(ok) << oid << ": " << ok.error().message;
    EXPECT_TRUE(*ok) << oid << (raw ? " raw" : " der");
    // One more character in the message must give the result false, not an error: a mismatch is an
    // answer, and errors are kept for faults.
    auto changed = verify_signature_value(cert.get(), oid, byte_view(message + "!"), byte_view(value));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_FALSE(*changed);
    // Covers both calls above; the failed check in particular must not leave OpenSSL errors
    // queued.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }

  static base::testing::TempDir* dir_;
  static Pki* pki_;
};
base::testing::TempDir* Signatures::dir_ = nullptr;
Pki* Signatures::pki_ = nullptr;

TEST_F(Signatures, Sm2WithSm3InDerAndRawForms) {
  const Issued sm2 = signer("sm2", {KeyKind::Sm2});
  expect_round_trip(sm2, "sm3", "1.2.156.10197.1.501", false);
  expect_round_trip(sm2, "sm3", "1.2.156.10197.1.501", true);
}

TEST_F(Signatures, Sm2WithoutTheSignerIdentityDoesNotVerify) {
  const Issued sm2 = signer("sm2-noid", {KeyKind::Sm2});
  const std::string message = "made without an identity";
  ASSERT_TRUE(base::atomic_write_file(dir_->path() / "noid.msg", message));
  // SM2 hashes the signer identity together with the message. The command is called directly here
  // and gets no identity, so its hash differs from the one verification computes with
  // kSm2SignerId, and the outcome is a plain false.
  auto signature = testing::run_openssl({"dgst", "-sm3", "-sign", sm2.key.string(), (dir_->path() / "noid.msg").string()});
  ASSERT_TRUE(signature) << signature.error().message;
  Certificate cert = load_pem(sm2.cert);
  auto ok = verify_signature_value(cert.get(), "1.2.156.10197.1.501", byte_view(message), byte_view(*signature));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(*ok);
}

TEST_F(Signatures, EcdsaInDerAndRawForms) {
  const Issued ec = signer("ec", {KeyKind::Ec, "prime256v1"});
  // The curve alone fixes the raw length: r and s take 32 bytes each on prime256v1, so even
  // SHA-512 gives a 64-byte pair.
  for (auto [digest, oid] : {std::pair{"sha256", "1.2.840.10045.4.3.2"}, std::pair{"sha384", "1.2.840.10045.4.3.3"},
                             std::pair{"sha512", "1.2.840.10045.4.3.4"}, std::pair{"sha1", "1.2.840.10045.4.1"}}) {
    expect_round_trip(ec, digest, oid, false);
    expect_round_trip(ec, digest, oid, true);
  }
}

TEST_F(Signatures, Rsa) {
  const Issued rsa = signer("rsa", {KeyKind::Rsa, "", 2048});
  for (auto [digest, oid] : {std::pair{"sha256", "1.2.840.113549.1.1.11"}, std::pair{"sha1", "1.2.840.113549.1.1.5"},
                             std::pair{"sha384", "1.2.840.113549.1.1.12"}, std::pair{"sha512", "1.2.840.113549.1.1.13"}}) {
    // RSA signatures are single numbers with no r and s, so there is no raw form to try; a
    // 2048-bit key gives 256 bytes.
    expect_round_trip(rsa, digest, oid, false);
  }
}

TEST_F(Signatures, SixtyFourByteValuesThatAreNotRawPairsPassUnchanged) {
  // RSA-512 signatures are 64 bytes and must never be taken as r||s.
  const Issued rsa = signer("rsa512", {KeyKind::Rsa, "", 512});
  const std::string message = "short key";
  auto rsa_sig = pki_->sign(rsa, "sha256", message);
  ASSERT_TRUE(rsa_sig);
  ASSERT_EQ(rsa_sig->size(), 64u);
  Certificate rsa_cert = load_pem(rsa.cert);
  auto ok = verify_signature_value(rsa_cert.get(), "1.2.840.113549.1.1.11", byte_view(message), byte_view(*rsa_sig));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(*ok);

  // A P-224 ECDSA signature whose DER form happens to be 64 bytes is one DER element.
  const Issued ec = signer("p224", {KeyKind::Ec, "secp224r1"});
  Certificate ec_cert = load_pem(ec.cert);
  std::optional<std::string> der64;
  // With both top bits set, r and s take 29 bytes each: 2 + (2 + 29) + (2 + 29) = 64. That happens
  // in about one signature of four, so 200 tries are ample, and the check after the loop fails if
  // the case never came up.
  for (int attempt = 0; attempt < 200 && !der64; ++attempt) {
    const std::string text = message + std::to_string(attempt);
    auto sig = pki_->sign(ec, "sha256", text);
    ASSERT_TRUE(sig);
    if (sig->size() == 64) {
      der64 = *sig;
      auto verified = verify_signature_value(ec_cert.get(), "1.2.840.10045.4.3.2", byte_view(text), byte_view(*sig));
      ASSERT_TRUE(verified) << verified.error().message;
      EXPECT_TRUE(*verified);
    }
  }
  EXPECT_TRUE(der64.has_value());
}

TEST_F(Signatures, UnsupportedAlgorithmIsAnError) {
  const Issued ec = signer("ec-bad", {KeyKind::Ec, "prime256v1"});
  Certificate cert = load_pem(ec.cert);
  // The identifier names an EC key type. The error must name it even though the signature is a
  // meaningless single byte.
  auto result = verify_signature_value(cert.get(), "1.2.840.10045.2.1", byte_view("x"), byte_view("y"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Unsupported signature algorithm 1.2.840.10045.2.1");
}

}  // namespace
}  // namespace ofd
