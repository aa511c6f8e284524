/*
 * Parses DER PKCS#7 SignedData, checks its signer infos against the content and returns the
 * certificates involved. read_pkcs7 comes first: it attaches the SM2 identity to the embedded
 * certificates, which the other functions then reach through the same PKCS7 object.
 * verify_pkcs7_signatures finds the signers, reads the content once through OpenSSL's digest BIOs,
 * then sends each signer info either to the SM2 check here or to PKCS7_signatureVerify, stopping
 * at the first failure.
 */
#include "packages/ofd-host/native/signatures/signed_data.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <limits>
#include <string>


namespace ofd {

namespace {

constexpr std::string_view kSm2WithSm3 = "1.2.156.10197.1.501";

// Frees the stack but not its certificates: PKCS7_get0_signers returns a new stack whose entries
// still belong to the PKCS7 or to `extra`, so freeing them too would drop references nobody took.
struct BorrowedStackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};
using BorrowedStack = std::unique_ptr<STACK_OF(X509), BorrowedStackFree>;

// A missing algorithm counts as not SM2, which leaves the decision to has_sm2_key.
bool is_sm2_algorithm(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr || algorithm->algorithm == nullptr) return false;
  const std::string oid = oid_text(algorithm->algorithm);
  return oid == "1.2.156.10197.1.301" || oid == "1.2.156.10197.1.301.1" || oid == kSm2WithSm3;
}

bool has_sm2_key(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  const bool sm2 = key != nullptr && EVP_PKEY_is_a(key, "SM2") == 1;
  // A public key that cannot be decoded leaves entries in the error queue. Here that only means
  // "not SM2", so they are dropped before a later failure could report them.
  ERR_clear_error();
  return sm2;
}

// The BIO reads `bytes` in place, so they must outlive it. Sizes above INT_MAX are refused because
// BIO_new_mem_buf takes an int and reads a negative length as "C string".
BioPtr memory_bio(ByteView bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  // An empty view may hold a null pointer, which BIO_new_mem_buf rejects; a static byte with
  // length 0 gives an empty BIO instead.
  static const unsigned char kEmpty = 0;
  return BioPtr(BIO_new_mem_buf(bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size())));
}

// Reads everything the (digesting) BIO chain yields.
base::Result<Bytes> drain(BIO* bio) {
  Bytes out;
  unsigned char buf[65536];
  for (;;) {
    const int n = BIO_read(bio, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n == 0 || !BIO_should_retry(bio)) break;
  }
  // The last BIO_read result does not tell the end of the data from a failed read, so the error
  // queue decides. Callers must therefore arrive with an empty queue.
  if (ERR_peek_error() != 0) return fail_openssl();
  return out;
}

// One SM2 signer info: its message digest attribute against the content, then the signature over
// the signed attributes (or over the content without them) with the SM2 signer identity.
base::Status verify_sm2_signer_info(PKCS7_SIGNER_INFO* info, X509* certificate, const Bytes& content) {
  STACK_OF(X509_ATTRIBUTE)* attributes = info->auth_attr;
  Bytes signed_bytes;
  const bool with_attributes = attributes != nullptr && sk_X509_ATTRIBUTE_num(attributes) > 0;
  // The signature covers the attributes, not the content; only the digest attribute ties the two
  // together, so it has to match first.
  if (with_attributes) {
    auto digest = compute_digest(oid_text(info->digest_alg->algorithm), content);
    if (!digest) return std::unexpected(digest.error());
    ASN1_OCTET_STRING* declared = PKCS7_digest_from_attributes(attributes);
    if (declared == nullptr) {
      ERR_clear_error();
      return base::fail("unable to find message digest");
    }
    // Lengths are compared first because CRYPTO_memcmp reads digest->size() bytes from both sides.
    if (static_cast<std::size_t>(ASN1_STRING_length(declared)) != digest->size() ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(declared), digest->data(), digest->size()) != 0) {
      return base::fail("digest failure");
    }
    // PKCS7_ATTR_VERIFY encodes the attributes as a SET (tag 0x31) in their received order, not
    // under the [0] tag they have in the signer info. The signer signed the SET form.
    unsigned char* encoded = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                  ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (len <= 0) return fail_openssl();
    signed_bytes.assign(encoded, encoded + len);
    OPENSSL_free(encoded);
  }
  const ByteView message = with_attributes ? ByteView(signed_bytes) : ByteView(content);
  const ASN1_OCTET_STRING* value = info->enc_digest;
  if (value == nullptr) return base::fail("signature failure");
  auto ok = verify_signature_value(certificate, kSm2WithSm3, message,
                                   ByteView(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))));
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return base::fail("signature failure");
  return {};
}

}  // namespace

base::Result<Pkcs7Ptr> read_pkcs7(ByteView der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return base::fail("PKCS#7 data is too large");
  const unsigned char* p = der.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7) return fail_openssl();
  if (PKCS7_type_is_signed(p7.get()) && p7->d.sign != nullptr && p7->d.sign->cert != nullptr) {
    for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) attach_sm2_signer_id(sk_X509_value(p7->d.sign->cert, i));
  }
  return p7;
}

base::Result<Bytes> verify_pkcs7_signatures(PKCS7* p7, STACK_OF(X509)* extra, X509_STORE*,
                                            std::optional<ByteView> data) {
  // The steps of PKCS7_verify with PKCS7_NOVERIFY | PKCS7_BINARY, taken one by one so that SM2
  // signer infos can be checked with the identity, and so that the content BIO stays ours on
  // every path (PKCS7_verify loses its copy of it when the digest BIOs cannot be set up).
  if (PKCS7_get_detached(p7) && !data) return base::fail("no content");
  // Signers come back in signer info order, and null when one is found in neither p7 nor `extra`.
  // The loop below pairs both stacks by index, so their counts must agree.
  BorrowedStack signers(PKCS7_get0_signers(p7, extra, 0));
  if (!signers) return fail_openssl();
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != sk_X509_num(signers.get())) return fail_openssl();

  BioPtr in;
  if (data) {
    in = memory_bio(*data);
    if (!in) return fail_openssl();
  }
  // Reading the chain to its end feeds the digests that PKCS7_signatureVerify later takes from it,
  // so drain runs before the loop and the chain lives until the loop is over.
  BIO* chain = PKCS7_dataInit(p7, in.get());
  if (chain == nullptr) return fail_openssl();
  // The digest BIOs are freed here; the content BIO, when it is `in`, by its owner.
  auto release = [&] {
    if (chain == in.get()) return;
    // Detaches `in` first; otherwise BIO_free_all would free it and its BioPtr would free it
    // again.
    if (in) BIO_pop(in.get());
    BIO_free_all(chain);
  };
  auto content = drain(chain);
  if (!content) {
    release();
    return std::unexpected(content.error());
  }
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, i);
    X509* certificate = sk_X509_value(signers.get(), i);
    if (is_sm2_algorithm(info->digest_enc_alg) || has_sm2_key(certificate)) {
      if (auto ok = verify_sm2_signer_info(info, certificate, *content); !ok) {
        release();
        return std::unexpected(ok.error());
      }
    } else if (PKCS7_signatureVerify(chain, p7, info, certificate) <= 0) {
      release();
      return fail_openssl();
    }
  }
  release();
  return std::move(*content);
}

base::Result<std::vector<Certificate>> pkcs7_signers(PKCS7* p7, STACK_OF(X509)* extra) {
  BorrowedStack signers(PKCS7_get0_signers(p7, extra, 0));
  if (!signers) return fail_openssl();
  std::vector<Certificate> out;
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    X509* certificate = sk_X509_value(signers.get(), i);
    // A signer may come from `extra`, which read_pkcs7 never saw, so the identity is attached here
    // too.
    attach_sm2_signer_id(certificate);
    out.push_back(share_certificate(certificate));
  }
  return out;
}

std::vector<Certificate> pkcs7_certificates(PKCS7* p7) {
  std::vector<Certificate> out;
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->cert == nullptr) return out;
  for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) out.push_back(share_certificate(sk_X509_value(p7->d.sign->cert, i)));
  return out;
}

}  // namespace ofd
