// The signed-value envelope readers on arbitrary bytes: the envelope check (PKCS#7 first, then
// the SES layouts), the seal reader on every constructed element of the input, the CMS
// time-stamp attribute reader and the SES time-stamp field. Every answer is a value or an error,
// and no OpenSSL error is left behind.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages/ofd-host/native/signatures/envelope.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace {

X509_STORE* g_store = nullptr;
X509* g_signer = nullptr;

// A self-signed EC certificate made in memory: the seal reader compares it with its lists.
X509* make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) std::abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) std::abort();
  EVP_PKEY_free(key);
  return cert;
}

void walk(const ofd::DerElement& element, int depth) {
  if (!element.constructed() || depth > 8) return;
  (void)ofd::read_seal(element, g_signer);
  (void)ofd::read_ses_timestamp(element);
  auto children = ofd::read_der_children(element);
  if (!children) return;
  for (const auto& child : *children) walk(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ofd::TrustConfig config;
  config.systemRoots = false;
  auto store = ofd::build_certificate_store(config);
  if (!store) std::abort();
  g_store = store->release();
  g_signer = make_certificate();
  ERR_clear_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ofd::ByteView input(data, size);
  static constexpr std::string_view kDescriptor = "<ofd:Signature/>";
  auto checked = ofd::verify_signed_value(input, ofd::byte_view(kDescriptor), g_store);
  if (checked && checked->format.empty()) std::abort();
  if (auto element = ofd::read_der_whole(input)) walk(*element, 0);
  (void)ofd::read_cms_signed_data(input, g_store);
  if (ERR_peek_error() != 0) std::abort();
  return 0;
}
