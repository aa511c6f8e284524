#pragma once
// The signature check of a PKCS#7 SignedData (signed values and time-stamp tokens).
//
// OpenSSL's PKCS#7 code checks SM2 signatures without the SM2 signer identity and so refuses
// every genuine SM2 signer info. Signer infos are therefore checked one by one: SM2 ones with
// verify_signature_value (the identity applied), over the signed attributes (after their message
// digest was compared with the content's) or over the content when there are none; every other
// one through OpenSSL (PKCS7_signatureVerify), as PKCS7_verify would.

#include <openssl/pkcs7.h>

#include <optional>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"

namespace ofd {

using Pkcs7Ptr = OpensslPtr<PKCS7, PKCS7_free>;
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
// A certificate stack that owns a reference to each certificate.
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// d2i_PKCS7 of the whole buffer; certificates it carries get the SM2 signer identity attached.
base::Result<Pkcs7Ptr> read_pkcs7(ByteView der);

// What PKCS7_verify(p7, extra, store, data, out, PKCS7_NOVERIFY | PKCS7_BINARY) does: the
// signatures and content digests are checked, the signers' chains are not (so the store is not
// used). `data` is the detached content (the encapsulated content when absent). The answer is
// the content that was verified, or the failure text (OpenSSL's error text; "digest failure" or
// "signature failure" for an SM2 signer info that does not verify).
base::Result<Bytes> verify_pkcs7_signatures(PKCS7* p7, STACK_OF(X509)* extra, X509_STORE* store,
                                            std::optional<ByteView> data);

// The signer certificates (PKCS7_get0_signers with flags 0), each shared; an error when a signer
// certificate cannot be found.
base::Result<std::vector<Certificate>> pkcs7_signers(PKCS7* p7, STACK_OF(X509)* extra);

// The certificates the SignedData carries, in their order.
std::vector<Certificate> pkcs7_certificates(PKCS7* p7);

}  // namespace ofd
