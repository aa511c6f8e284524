/*
 * Turns the verification records into JSON, from the report down through signatures and signers to
 * single statuses. Each writer builds one object and calls the writers of the records nested in
 * it, so a change to a nested form shows wherever that record appears. The writers copy stored
 * values and judge nothing themselves.
 */
#include "packages/ofd-host/native/signatures/report.hpp"

#include <utility>

namespace ofd {

namespace {

// Tests presence, not the value: an optional holding false is written as false, and only an empty
// one as null.
template <class T>
base::Json or_null(const std::optional<T>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

}  // namespace

// Works by exclusion, so "untrusted" and "unknown" are doubtful, and so is an empty or unfamiliar
// word.
bool timestamp_status_is_doubtful(std::string_view status) {
  return status != kTimestampVerified && status != kTimestampNotPresent && status != kTimestampInvalid;
}

// The authority's chains are left out here; they stay in the record for callers in the process.
base::Json write_timestamp_status(const TimestampStatus& status) {
  base::Json out = base::Json::object();
  out["status"] = status.status;
  out["time"] = or_null(status.time);
  out["detail"] = status.detail;
  out["validUntil"] = or_null(status.validUntil);
  return out;
}

base::Json write_reference_result(const ReferenceResult& result) {
  base::Json out = base::Json::object();
  out["path"] = result.path;
  out["valid"] = result.valid;
  out["error"] = or_null(result.error);
  return out;
}

base::Json write_signer_result(const SignerResult& result) {
  base::Json out = base::Json::object();
  out["certificate"] = write_certificate_view(result.certificate);
  base::Json chain = base::Json::array();
  // Keeps the order of the record, signer first, which lets a reader match the revocation entries
  // below to certificates by position.
  for (const CertificateView& view : result.chain) chain.push_back(write_certificate_view(view));
  out["chain"] = std::move(chain);
  out["chainValid"] = result.chainValid;
  out["usageValid"] = result.usageValid;
  base::Json revocation = base::Json::array();
  for (const RevocationStatus& status : result.revocation) revocation.push_back(write_revocation_status(status));
  out["revocation"] = std::move(revocation);
  out["detail"] = or_null(result.detail);
  return out;
}

base::Json write_signature_result(const SignatureResult& result) {
  base::Json out = base::Json::object();
  out["id"] = result.id;
  out["documentIndex"] = result.documentIndex;
  out["format"] = result.format;
  out["provider"] = result.provider;
  out["claimedTime"] = result.claimedTime;
  out["integrity"] = result.integrity;
  out["cryptographicValidity"] = result.cryptographicValidity;
  out["trust"] = result.trust;
  base::Json references = base::Json::array();
  for (const ReferenceResult& reference : result.references) references.push_back(write_reference_result(reference));
  out["references"] = std::move(references);
  base::Json signers = base::Json::array();
  for (const SignerResult& signer : result.signers) signers.push_back(write_signer_result(signer));
  out["signers"] = std::move(signers);
  out["sealValid"] = or_null(result.sealValid);
  out["sealChainValid"] = or_null(result.sealChainValid);
  // Null means that no time-stamp record was set, which differs from a record whose status is
  // "notPresent".
  out["timestamp"] = result.timestamp ? write_timestamp_status(*result.timestamp) : base::Json(nullptr);
  out["issues"] = result.issues;
  return out;
}

base::Json write_verification_report(VerificationReport report) {
  base::Json out = base::Json::object();
  out["documentHash"] = report.documentHash;
  out["trustRevision"] = report.trustRevision;
  out["checkedAt"] = report.checkedAt;
  out["recheckAfter"] = report.recheckAfter;
  base::Json signatures = base::Json::array();
  // An empty report still gets a "signatures" array, because the array is created before the loop.
  for (const SignatureResult& signature : report.signatures) signatures.push_back(write_signature_result(signature));
  out["signatures"] = std::move(signatures);
  return out;
}

}  // namespace ofd
