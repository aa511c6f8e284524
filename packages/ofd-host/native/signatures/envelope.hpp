#pragma once
// Signed-value envelopes: the SignedValue file of an OFD signature, the signature over its
// descriptor (Signature.xml). Two kinds are read:
// - a PKCS#7/CMS SignedData whose detached content is the descriptor;
// - an SES electronic-seal signature (DER), in the version 4 layout (certificate, algorithm,
//   signature and time stamp after the signed part) or the earlier one (certificate and
//   algorithm inside the signed part), with the seal and its maker's signature, authorized
//   signers and validity period.
// The envelope is checked cryptographically; chains and trust are decided by the pipeline.

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"
#include "packages/ofd-host/native/signatures/der.hpp"
#include "packages/ofd-host/native/signatures/report.hpp"

namespace ofd {

inline constexpr const char* kCmsFormat = "CMS/PKCS#7";
inline constexpr const char* kDescriptorDigestMismatchText = "SignedValue 中的原文摘要与签名描述文件不一致";
inline constexpr const char* kSealFailurePrefix = "电子印章验证失败：";

// What the envelope check hands to the pipeline.
struct SignedValueCheck {
  std::string format;  // "CMS/PKCS#7" or "SES v<version>"
  bool signatureValid = false;
  bool legacy = false;  // MD5 or SHA-1 in use
  std::vector<Certificate> signers;
  std::vector<Certificate> certificates;  // offered to every chain check
  Certificate sealMaker;                  // SES only, when the seal could be read
  std::optional<bool> sealValid;          // SES only
  TimestampStatus timestamp;
  std::vector<std::string> issues;
};

struct SealVerdict {
  bool valid = false;
  Certificate maker;
};

// Recognises and checks the envelope. A signature that does not verify is no error
// (signatureValid false); malformed envelopes are.
base::Result<SignedValueCheck> verify_signed_value(ByteView signed_value, ByteView descriptor, X509_STORE* store);

// The status of the time-stamp attribute of the one signer info of a PKCS#7 object (DER);
// "notPresent" for anything else. Never fails.
TimestampStatus read_cms_signed_data(ByteView der, X509_STORE* store);

// The seal of an SES envelope: its maker's signature, whether `signer` is among its authorized
// signers, and whether now is within its validity period.
base::Result<SealVerdict> read_seal(const DerElement& eseal, X509* signer);

// The time-stamp token of an SES envelope's time-stamp field ([0] EXPLICIT BIT STRING or a bare
// BIT STRING without unused bits), or nothing.
std::optional<ByteView> read_ses_timestamp(const DerElement& element);

}  // namespace ofd
