/*
 * Computes digests, verifies signature values with OpenSSL and turns its error queue into text,
 * with helpers for certificate ownership, OID text and day counts. A verification goes from the
 * algorithm OID to a digest name, then to a context on the certificate's key, and keeps a mismatch
 * (false) apart from a failure (an error). The error queue is shared by all OpenSSL calls on a
 * thread, so paths that answer with their own result or text clear it first.
 */
#include "packages/ofd-host/native/signatures/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <array>
#include <utility>

namespace ofd {

namespace {

struct DigestOid {
  std::string_view oid;
  std::string_view name;
};
constexpr std::array<DigestOid, 5> kDigestOids{{
    {"1.2.156.10197.1.401", "SM3"},
    {"1.3.14.3.2.26", "SHA1"},
    {"2.16.840.1.101.3.4.2.1", "SHA256"},
    {"2.16.840.1.101.3.4.2.2", "SHA384"},
    {"2.16.840.1.101.3.4.2.3", "SHA512"},
}};

struct SignatureAlgorithm {
  std::string_view oid;
  std::string_view digest;
};
constexpr std::array<SignatureAlgorithm, 9> kSignatureAlgorithms{{
    {"1.2.156.10197.1.501", "SM3"},      // SM2 with SM3
    {"1.2.840.10045.4.1", "SHA1"},       // ECDSA with SHA-1
    {"1.2.840.10045.4.3.2", "SHA256"},   // ECDSA with SHA-256
    {"1.2.840.10045.4.3.3", "SHA384"},   // ECDSA with SHA-384
    {"1.2.840.10045.4.3.4", "SHA512"},   // ECDSA with SHA-512
    {"1.2.840.113549.1.1.5", "SHA1"},    // RSA with SHA-1
    {"1.2.840.113549.1.1.11", "SHA256"}, // RSA with SHA-256
    {"1.2.840.113549.1.1.12", "SHA384"}, // RSA with SHA-384
    {"1.2.840.113549.1.1.13", "SHA512"}, // RSA with SHA-512
}};

// Repeated calls are cheap, as OpenSSL does this setup once; callers need not track whether it has
// run.
void init_openssl() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

// One queued error: its reason, with the library's extra data when it has some.
std::string describe_error(unsigned long code, const char* data, int flags) {
  const char* reason = ERR_reason_error_string(code);
  std::string text;
  if (reason != nullptr) {
    text = reason;
  } else {
    // Codes without a known reason text fall back to OpenSSL's generic form, cut to fit the
    // buffer.
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // The extra data is printable text only when ERR_TXT_STRING is set.
  if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) {
    text += " (";
    text += data;
    text += ")";
  }
  return text;
}

// Expects a digest name from kSignatureAlgorithms. Any other name ends at SHA-1, so a new digest
// in that table needs its own branch here.
const EVP_MD* digest_by_fixed_name(std::string_view name) {
  if (name == "SM3") return EVP_sm3();
  if (name == "SHA256") return EVP_sha256();
  if (name == "SHA384") return EVP_sha384();
  if (name == "SHA512") return EVP_sha512();
  return EVP_sha1();
}

// RSA OIDs start with 1.2.840.113549 and do not match, so a 64-byte RSA value is never taken for
// r||s.
bool is_ec_family(std::string_view oid) {
  return oid.starts_with("1.2.156.") || oid.starts_with("1.2.840.10045");
}

// r||s (32 bytes each, unsigned big-endian) as a DER ECDSA-Sig-Value.
base::Result<Bytes> raw_signature_to_der(ByteView raw) {
  // Reads 64 bytes without a check; the caller has already tested the size.
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (r == nullptr || s == nullptr || sig == nullptr) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return fail_openssl();
  }
  // On success sig owns r and s, so they are freed separately only on the failure path.
  if (ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return fail_openssl();
  }
  OpensslPtr<ECDSA_SIG, ECDSA_SIG_free> owned(sig);
  return der_encode(i2d_ECDSA_SIG, owned.get());
}

}  // namespace

// Takes over the caller's reference, which the caller must not free afterwards.
Certificate adopt_certificate(X509* certificate) { return Certificate(certificate, X509_free); }

Certificate share_certificate(X509* certificate) {
  if (certificate == nullptr) return {};
  // The extra reference belongs to the result; the caller keeps its own and still has to release
  // it.
  X509_up_ref(certificate);
  return adopt_certificate(certificate);
}

void attach_sm2_signer_id(X509* certificate) {
  if (certificate == nullptr || X509_get_signature_nid(certificate) != NID_SM2_with_SM3) return;
  // An identity already set stays, so a repeated call changes nothing.
  if (X509_get0_distinguishing_id(certificate) != nullptr) return;
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  if (id == nullptr) return;
  if (ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2SignerId.data()),
                            static_cast<int>(kSm2SignerId.size())) != 1) {
    ASN1_OCTET_STRING_free(id);
    return;
  }
  // The certificate takes ownership of id here, so it is not freed.
  X509_set0_distinguishing_id(certificate, id);
}

std::string openssl_error_text() {
  std::string text;
  for (;;) {
    const char* data = nullptr;
    int flags = 0;
    // Takes the oldest entry off the queue, so the loop ends with the queue empty and the text in
    // order of occurrence.
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (code == 0) break;
    if (!text.empty()) text += ", ";
    text += describe_error(code, data, flags);
  }
  return text.empty() ? std::string("OpenSSL error") : text;
}

base::Result<Bytes> compute_digest(std::string_view name, ByteView data) {
  // The name may be an OID or a digest name; hyphens are dropped for the lookup, so "SHA-256" is
  // found as "SHA256".
  std::string wanted(name);
  for (const DigestOid& entry : kDigestOids) {
    if (entry.oid == name) wanted = entry.name;
  }
  std::string lookup;
  for (char c : wanted) {
    if (c != '-') lookup.push_back(c);
  }
  init_openssl();
  // c_str() would end at an embedded zero byte and let a longer name pass as its prefix, so such
  // names are refused.
  const EVP_MD* md = lookup.find('\0') == std::string::npos ? EVP_get_digestbyname(lookup.c_str()) : nullptr;
  if (md == nullptr) {
    ERR_clear_error();
    return base::fail("Unsupported digest " + wanted);
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return fail_openssl();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    return fail_openssl();
  }
  return Bytes(out, out + len);
}

base::Result<std::string> digest_name_for_signature_algorithm(std::string_view oid) {
  for (const SignatureAlgorithm& entry : kSignatureAlgorithms) {
    if (entry.oid == oid) return std::string(entry.digest);
  }
  return base::fail("Unsupported signature algorithm " + std::string(oid));
}

base::Result<bool> verify_signature_value(X509* certificate, std::string_view algorithm_oid,
                                          ByteView signed_bytes, ByteView signature) {
  auto digest_name = digest_name_for_signature_algorithm(algorithm_oid);
  if (!digest_name) return std::unexpected(digest_name.error());
  EvpPkeyPtr key(X509_get_pubkey(certificate));
  if (!key) return fail_openssl();
  init_openssl();
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return fail_openssl();

  EVP_PKEY_CTX* key_ctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &key_ctx, digest_by_fixed_name(*digest_name), nullptr,
                           key.get()) <= 0) {
    return fail_openssl();
  }
  // The identity enters the SM2 digest ahead of the data, so it must be set before
  // EVP_DigestVerify. key_ctx belongs to ctx and is not freed.
  if (*digest_name == "SM3" &&
      EVP_PKEY_CTX_set1_id(key_ctx, kSm2SignerId.data(), static_cast<int>(kSm2SignerId.size())) <= 0) {
    ERR_clear_error();
    return base::fail("Cannot configure the SM2 signer identity");
  }

  // Declared outside the branch because value may point into it until the verification is done.
  Bytes reencoded;
  ByteView value = signature;
  // A short DER signature can also be 64 bytes long, so only a value that does not read as DER is
  // taken as r||s.
  if (signature.size() == 64 && is_ec_family(algorithm_oid) && !read_der_whole(signature)) {
    auto der = raw_signature_to_der(signature);
    if (!der) return std::unexpected(der.error());
    reencoded = std::move(*der);
    value = reencoded;
  }

  const int rc = EVP_DigestVerify(ctx.get(), value.data(), value.size(), signed_bytes.data(),
                                  signed_bytes.size());
  if (rc == 1) return true;
  if (rc == 0) {
    ERR_clear_error();
    return false;
  }
  return fail_openssl();
}

std::string oid_text(const ASN1_OBJECT* object) {
  std::array<char, 128> buf{};
  const int len = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), object, 1);
  if (len <= 0) return {};
  // The returned length excludes the terminator and may exceed the buffer: 127 characters fit, 128
  // need the second pass.
  if (static_cast<std::size_t>(len) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(len));
  std::string big(static_cast<std::size_t>(len) + 1, '\0');
  OBJ_obj2txt(big.data(), len + 1, object, 1);
  big.resize(static_cast<std::size_t>(len));
  return big;
}

// Days from 1970-01-01, negative before it; month and day are not checked. Years start in March,
// so a leap day comes last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace ofd
