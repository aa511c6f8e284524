#pragma once
// The records "signature.verify" answers with, and their JSON form.
//
// Every field is always written: an absent optional value is JSON null, an empty list []. The
// service keeps JSON objects as maps sorted by key, so each object's keys come out in ascending
// byte order in the reply text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"
#include "packages/ofd-host/native/signatures/revocation.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {

// Time-stamp status words.
inline constexpr const char* kTimestampVerified = "verified";
inline constexpr const char* kTimestampUntrusted = "untrusted";
inline constexpr const char* kTimestampInvalid = "invalid";
inline constexpr const char* kTimestampNotPresent = "notPresent";
inline constexpr const char* kTimestampUnknown = "unknown";

struct TimestampStatus {
  std::string status;
  std::optional<std::int64_t> time;  // the token's time
  std::string detail;
  std::optional<std::int64_t> validUntil;
  // The time-stamp authority's chains (leaf first), one per token signer. Not written.
  std::vector<std::vector<Certificate>> chains;
};

struct ReferenceResult {
  std::string path;  // FileRef as written
  bool valid = false;
  std::optional<std::string> error;  // why the digests could not be compared
};

struct SignerResult {
  CertificateView certificate;
  std::vector<CertificateView> chain;  // signer first
  bool chainValid = false;
  bool usageValid = false;
  std::vector<RevocationStatus> revocation;  // one per chain certificate but the last
  std::optional<std::string> detail;
};

struct SignatureResult {
  std::string id;
  std::uint64_t documentIndex = 0;
  std::string format = "unknown";
  std::string provider;
  std::string claimedTime;
  std::string integrity = "invalid";
  std::string cryptographicValidity = "unsupported";
  std::string trust = "unknown";
  std::vector<ReferenceResult> references;
  std::vector<SignerResult> signers;
  std::optional<bool> sealValid;
  std::optional<bool> sealChainValid;
  std::optional<TimestampStatus> timestamp;
  std::vector<std::string> issues;
};

struct VerificationReport {
  std::string documentHash;
  std::uint64_t trustRevision = 0;
  std::int64_t checkedAt = 0;
  std::int64_t recheckAfter = 0;
  std::vector<SignatureResult> signatures;
};

// True for every status but "verified", "notPresent" and "invalid".
bool timestamp_status_is_doubtful(std::string_view status);

base::Json write_timestamp_status(const TimestampStatus& status);
base::Json write_reference_result(const ReferenceResult& result);
base::Json write_signer_result(const SignerResult& result);
base::Json write_signature_result(const SignatureResult& result);
// Consumes the report: the certificates it holds are released once it is written.
base::Json write_verification_report(VerificationReport report);

}  // namespace ofd
