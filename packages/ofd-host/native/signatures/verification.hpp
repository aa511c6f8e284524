#pragma once
// Signature verification of an open OFD package: the body of "signature.verify".
//
// For every Signature element of every document's signature list: the digests of the signed
// parts (integrity), the signed-value envelope (cryptographic validity), the chains of the
// signers, the seal maker and the time-stamp authority against one trust snapshot (with the
// platform's second opinion), the signers' key usage and revocation; then one trust verdict per
// signature, and a time by which the whole result should be checked again.
//
// Failures have three levels: one that concerns the whole request ends the call with an error
// and no report; one inside a signature ends that signature, whose record keeps the text as its
// last issue; one of a reference is written into that reference's result.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"
#include "packages/ofd-host/native/signatures/report.hpp"
#include "packages/ofd-host/native/signatures/revocation.hpp"
#include "packages/ofd-host/native/signatures/timestamp.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"
#include "packages/ofd-host/native/src/document.hpp"

namespace ofd {

inline constexpr std::size_t MAX_SIGNATURES_PER_REQUEST = 256;
inline constexpr std::size_t MAX_REFERENCES_PER_SIGNATURE = 10'000;
// Signer revocation checks go offline once a call has run longer than this (whole seconds).
inline constexpr std::int64_t ONLINE_REVOCATION_BUDGET = 45;
inline constexpr std::int64_t RECHECK_INTERVAL = 300;
inline constexpr std::size_t kClaimedTimeLength = 128;

inline constexpr const char* kVerificationCancelledText = "验证已取消";
inline constexpr const char* kTrustChangedDuringVerificationText = "信任设置已变化，请重新验证";
inline constexpr const char* kTooManySignaturesText = "Too many signatures for one verification request";
inline constexpr const char* kTooManyReferencesText = "Too many signature references";
inline constexpr const char* kRelativeFileRefText = "Signature FileRef must be absolute";
inline constexpr const char* kSealChainUntrustedText = "制章证书链不受信任";
inline constexpr const char* kLegacyAlgorithmText = "签名或文件摘要使用旧算法，不能视为完整的当前信任证明";
inline constexpr const char* kTsaRevokedText = "TSA 证书已吊销";
inline constexpr const char* kTsaRevocationUnknownText = "时间戳数学验证通过，但 TSA 吊销状态尚未确认";

// What a call takes from its surroundings: the revocation check, the digest of a referenced part
// and the two clocks. The defaults are the real ones; tests substitute them.
struct VerificationEnvironment {
  using RevocationCheck = std::function<RevocationStatus(
      X509* certificate, X509* issuer, X509_STORE* store, const TrustConfig& config,
      const std::filesystem::path& cache_folder, const std::atomic<bool>& cancel, RevocationFetchMemo* memo)>;

  RevocationCheck revocation = &check_revocation;
  // The digest of one referenced part by the References' CheckMethod, as written.
  std::function<base::Result<Bytes>(std::string_view method, ByteView data)> digest = &compute_digest;
  // The current UTC time in whole Unix seconds.
  std::function<std::int64_t()> unix_now = &ofd::unix_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = &std::chrono::steady_clock::now;
};

// Verifies the session's signatures (only those whose ID equals `signature_id` when one is
// given) against `trust`. `cache_folder` is the revocation cache; `cancel` is the job's flag.
base::Result<VerificationReport> verify_signatures(const DocumentSession& session, TrustStore& trust,
                                                   const std::filesystem::path& cache_folder,
                                                   const std::atomic<bool>& cancel,
                                                   const std::optional<std::string>& signature_id,
                                                   const VerificationEnvironment& environment = {});

// The earliest validity end among the signers' chain certificates and revocation statuses and
// the time stamps of the results; nullopt when there is none.
std::optional<std::int64_t> earliest_valid_until(const std::vector<SignatureResult>& signatures);

}  // namespace ofd
