#pragma once
// Digests and signature checks through OpenSSL, plus the small OpenSSL helpers the signature
// code shares: owned handles, the error-queue text, and the SM2 signer identity.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/der.hpp"

namespace ofd {

using Bytes = std::vector<std::uint8_t>;

// Owned OpenSSL objects.
template <class T, void (*Free)(T*)>
struct OpensslFree {
  void operator()(T* p) const noexcept { Free(p); }
};
template <class T, void (*Free)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

using BioPtr = OpensslPtr<BIO, BIO_free_all>;
using EvpPkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpMdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509StorePtr = OpensslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpensslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// A certificate shared by reference count: copies share one OpenSSL object.
using Certificate = std::shared_ptr<X509>;
// Takes over the caller's reference (nullptr gives an empty certificate).
Certificate adopt_certificate(X509* certificate);
// Takes a new reference on a certificate that someone else owns.
Certificate share_certificate(X509* certificate);

// The 16 ASCII bytes of the SM2 signer identity used for every SM3-based signature check.
inline constexpr std::string_view kSm2SignerId = "1234567812345678";

// OpenSSL 3.0 checks SM2 certificate signatures with an empty identity unless one is attached
// to the certificate. Attaches kSm2SignerId to a certificate whose own signature is SM2 with
// SM3 and has no identity yet; other certificates are left alone. Call it wherever a
// certificate enters (parsing, stacks, root stores) before it takes part in a verification.
void attach_sm2_signer_id(X509* certificate);

// The text of this thread's OpenSSL error queue, oldest first, joined with ", ", or "OpenSSL
// error" when it is empty. Reading empties the queue.
std::string openssl_error_text();
inline std::unexpected<base::Error> fail_openssl() { return base::fail(openssl_error_text()); }

// The dotted text of an object identifier, whatever its length; empty when it has none.
std::string oid_text(const ASN1_OBJECT* object);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

// The DER encoding of an OpenSSL object through its i2d function.
template <class T>
base::Result<Bytes> der_encode(int (*i2d)(const T*, unsigned char**), const T* object) {
  unsigned char* out = nullptr;
  const int len = i2d(object, &out);
  if (len <= 0) return fail_openssl();
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// Hashes `data` with the digest named by `name` (an OpenSSL digest name, dashes ignored, or a
// digest OID in dotted form).
base::Result<Bytes> compute_digest(std::string_view name, ByteView data);

// "SM3", "SHA1", "SHA256", "SHA384" or "SHA512" for a supported signature-algorithm OID.
base::Result<std::string> digest_name_for_signature_algorithm(std::string_view oid);

// Checks `signature` over `signed_bytes` with the certificate's public key: true when it
// verifies, false when it does not, an error for OpenSSL faults. A 64-byte raw r||s signature
// under an SM2 or ECDSA algorithm is re-encoded as DER first.
base::Result<bool> verify_signature_value(X509* certificate, std::string_view algorithm_oid,
                                          ByteView signed_bytes, ByteView signature);

}  // namespace ofd
