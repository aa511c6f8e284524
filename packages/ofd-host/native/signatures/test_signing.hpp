#pragma once
// Test helpers: signed values and signed OFD packages made at test time. CMS signatures and
// time-stamp tokens come from the real `openssl` command (cms -sign, ts -reply); SES seals and
// SM2 CMS, which that command cannot write, are assembled here in DER and signed with
// `openssl dgst` (SM2 always with the identity "1234567812345678").

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/test_pki.hpp"

namespace ofd::testing {

// ---- DER writer ---------------------------------------------------------------------------

std::string der(std::uint8_t tag, std::string_view content);
std::string der_seq(std::initializer_list<std::string> items);
std::string der_seq(const std::vector<std::string>& items);
std::string der_set(std::initializer_list<std::string> items);
std::string der_oid(std::string_view dotted);
std::string der_int(std::int64_t value);
std::string der_octets(std::string_view bytes);
// A BIT STRING without unused bits.
std::string der_bits(std::string_view bytes);
std::string der_ia5(std::string_view text);
std::string der_utf8(std::string_view text);
std::string der_generalized_time(std::int64_t unix_seconds);
std::string der_utc_time(std::int64_t unix_seconds);
// The children of one DER element (a test failure when it is not constructed).
std::vector<std::string> der_children(std::string_view element);

std::int64_t now_seconds();

// ---- Digests (straight from libcrypto) ---------------------------------------------------------

// The digest by OpenSSL name or OID; empty for a name OpenSSL does not know.
std::string digest_bytes(const std::string& name, std::string_view data);

// ---- CMS and time stamps -------------------------------------------------------------------

// `openssl cms -sign -binary` of `content` (detached, DER) by the signer, with the extra
// certificates carried in the SignedData.
base::Result<std::string> cms_sign(Pki& pki, const Issued& signer, std::string_view content,
                                   const std::string& digest = "sha256",
                                   const std::vector<Issued>& extra_certs = {});
// An SM2 SignedData (detached), signed attributes content type and SM3 message digest, the
// signer certificate carried; `openssl cms` cannot write one.
base::Result<std::string> sm2_cms_sign(Pki& pki, const Issued& signer, std::string_view content);
// The signature value (encryptedDigest) of the only signer info.
std::string cms_signature_value(std::string_view cms);
// The same SignedData with `token` as the time-stamp attribute of its only signer info.
std::string cms_with_timestamp(std::string_view cms, std::string_view token);

// An RFC 3161 token (`openssl ts -reply -token_out`) over `data` by the authority, with its
// certificate (and the extra ones) carried.
base::Result<std::string> timestamp_token(Pki& pki, const Issued& tsa, std::string_view data,
                                          const std::string& digest = "sha256",
                                          const std::vector<Issued>& extra_certs = {});

// ---- SES seals -----------------------------------------------------------------------------

struct SesSpec {
  // true: the version 4 signature and seal layouts; false: the earlier ones.
  bool v4 = true;
  // The version INTEGER of the signed part (4 for v4).
  std::int64_t version = 4;
  // v4 seals: 1 lists certificates, 2 lists digests of certificates.
  int cert_list_type = 1;
  bool digest_name_as_text = false;  // a digest list entry names SM3 as text, not by OID
  bool authorize_signer = true;
  std::int64_t valid_from = now_seconds() - 86400;
  std::int64_t valid_to = now_seconds() + 86400 * 30;
  // The key that signs the seal information in place of the maker's (a forged maker signature;
  // the maker's certificate is still the one carried).
  const Issued* seal_signed_by = nullptr;
  // Digest of the descriptor written into the signed part (the real SM3 one when absent).
  std::optional<std::string> data_hash;
  // Makes a time-stamp token over the signature bits (v4: the element at position 4).
  std::function<base::Result<std::string>(std::string_view signature)> stamp;
};

// An SES signed value over `descriptor`, signed by `signer` with a seal made by `maker` (both
// SM2).
base::Result<std::string> ses_sign(Pki& pki, const Issued& signer, const Issued& maker, std::string_view descriptor,
                                   const SesSpec& spec = {});

// ---- Shared certificates -----------------------------------------------------------------

inline const std::vector<std::string> kTsaExtensions{
    "basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,nonRepudiation",
    "extendedKeyUsage=critical,timeStamping", "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid"};

// Certificates shared by the tests of one process, each made on first use: an ECDSA root with an
// RSA-2048 signer, an ECDSA signer and an ECDSA time-stamp authority under it; an SM2 root with
// an SM2 signer and an SM2 seal maker under it.
class Authorities {
 public:
  static Authorities& get();

  Pki& pki() { return pki_; }
  const Issued& root();
  const Issued& rsa_signer();
  const Issued& ec_signer();
  const Issued& tsa();
  const Issued& sm2_root();
  const Issued& sm2_signer();
  const Issued& sm2_maker();

 private:
  Authorities();
  const Issued& made(std::optional<Issued>& slot, const std::function<base::Result<Issued>()>& make);

  base::testing::TempDir dir_;
  Pki pki_;
  std::optional<Issued> root_, rsa_signer_, ec_signer_, tsa_, sm2_root_, sm2_signer_, sm2_maker_;
};

// ---- Signed OFD packages ---------------------------------------------------------------------

using Part = std::pair<std::string, std::string>;  // canonical name, bytes

struct SignatureSpec {
  std::string id;
  // Part names the signature protects, written as FileRef "/" + name unless `file_refs` says
  // otherwise.
  std::vector<std::string> references = {"Doc_0/Pages/Page_0/Content.xml"};
  std::vector<std::string> file_refs;  // FileRef texts as written (override)
  std::string check_method = "SHA256";
  std::string provider = "Tarnwell test signer";
  std::string date_time = "20240102030405Z";
  // The SignedValue file for the finished Signature.xml bytes.
  std::function<base::Result<std::string>(std::string_view descriptor)> sign;
};

// The parts of a one-document package whose signature list "Doc_0/Signs/Signatures.xml" holds
// the signatures (Sign_<i>/Signature.xml and Sign_<i>/SignedValue.dat), with `pages` pages and
// the extra parts added before signing.
base::Result<std::vector<Part>> signed_ofd_parts(const std::vector<SignatureSpec>& signatures,
                                                 const std::vector<Part>& extra_parts = {},
                                                 std::size_t pages = 1);

}  // namespace ofd::testing
