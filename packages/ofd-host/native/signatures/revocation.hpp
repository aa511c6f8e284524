#pragma once
// Revocation status of one certificate: OCSP before CRL, from the responses the certificate
// names, through a cache of earlier responses in the service's state folder and, only when the
// trust configuration's onlineRevocation switch is on, the network.
//
// check_revocation never fails: every outcome is a RevocationStatus, and an undecided one is
// "unknown" with a text that says why.
//
// The cache folder ("revocation-cache" in the state folder) holds one file per URL and
// certificate serial: named by the lower-case hex SHA-256 of "<url>:<serial>" (the serial as
// BN_bn2hex prints it), holding the response body exactly as received. A file is replaced whole
// (temporary file, flush, rename), so a reader never sees half a body; files are never pruned,
// and a cached body is believed only after it passes its response check again when read.
// Concurrent verifications share the folder without a lock. The service removes the temporary
// files that a killed writer left behind once, when it starts.

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {

inline constexpr const char* kRevocationGood = "good";
inline constexpr const char* kRevocationRevoked = "revoked";
inline constexpr const char* kRevocationUnknown = "unknown";

inline constexpr const char* kRevocationFromCacheText = "已验证缓存的吊销信息";
inline constexpr const char* kRevocationOnlineText = "已验证在线吊销信息";
inline constexpr const char* kRevocationNoAddressText = "证书没有可用的 OCSP/CRL 地址";
inline constexpr const char* kRevocationOfflineText = "离线模式，缺少有效的缓存吊销信息";

// At most this many candidates (OCSP URLs first, then CRL URLs) are tried per certificate.
inline constexpr std::size_t kMaxRevocationCandidates = 4;

inline constexpr const char* kRevocationCacheFolderName = "revocation-cache";
// Name prefix of a cache write's temporary file (then 16 hexadecimal digits), in the folder.
inline constexpr const char* kRevocationCacheTempPrefix = ".tmp";
inline constexpr const char* kRevocationCancelledText = "Operation cancelled";

// The verdict for one certificate.
struct RevocationStatus {
  std::string status;                 // "good", "revoked" or "unknown"
  std::optional<std::string> source;  // the URL, as listed in the certificate, that decided
  std::string detail;                 // cache/online notice, or why the status is "unknown"
  std::optional<std::int64_t> validUntil;  // until when the deciding response holds (Unix s)

  bool operator==(const RevocationStatus&) const = default;
};

// The result of checking one OCSP response or CRL.
struct StatusCheck {
  std::string status;  // "good", "revoked" or "unknown"
  std::int64_t validUntil = 0;
};

// The fetches of one verification call, by URL and request bytes (empty for a CRL): the failure
// text of a fetch that failed, or the body of one that answered. A candidate whose URL and
// request were already fetched in the call is not fetched again: a failure is recorded again,
// and an answer is checked again, for the certificate at hand, as if it had just arrived (so one
// CRL serves every certificate that names it, and an answer that decided nothing or failed its
// check is not asked for again). Answers are kept up to kRevocationMemoBodyBudget bytes in all;
// beyond that an answer is not remembered and is fetched again when asked for. The pipeline
// hands one to the time-stamp authority's checks, whose lookups are not otherwise bounded; it
// lives as long as the call and is used by that call's thread only.
inline constexpr std::size_t kRevocationMemoBodyBudget = 16u << 20;

class RevocationFetchMemo {
 public:
  struct Fetch {
    bool failed = false;
    std::string error;  // why it failed
    Bytes body;         // what it answered
  };

  const Fetch* find(std::string_view url, const Bytes& request) const {
    auto it = fetches_.find(std::make_pair(std::string(url), request));
    return it == fetches_.end() ? nullptr : &it->second;
  }
  void remember_failure(std::string_view url, const Bytes& request, std::string error) {
    Fetch fetch;
    fetch.failed = true;
    fetch.error = std::move(error);
    put(url, request, std::move(fetch));
  }
  // Keeps a copy of the answer while the budget allows.
  void remember_answer(std::string_view url, const Bytes& request, ByteView body) {
    if (body.size() > kRevocationMemoBodyBudget - body_bytes_) return;
    Fetch fetch;
    fetch.body.assign(body.begin(), body.end());
    put(url, request, std::move(fetch));
  }

 private:
  void put(std::string_view url, const Bytes& request, Fetch fetch) {
    auto key = std::make_pair(std::string(url), request);
    if (auto it = fetches_.find(key); it != fetches_.end()) {
      body_bytes_ -= it->second.body.size();
      fetches_.erase(it);
    }
    body_bytes_ += fetch.body.size();
    fetches_.emplace(std::move(key), std::move(fetch));
  }

  std::map<std::pair<std::string, Bytes>, Fetch> fetches_;
  std::size_t body_bytes_ = 0;
};

// Whether `certificate` (issued by `issuer`) is revoked. `store` is the verification store of
// the call (used only to verify OCSP responder signatures); of `config` only onlineRevocation is
// read; `cancel` is the job's flag, read before each fetch. With a memo, nothing already
// fetched in this call is fetched again.
RevocationStatus check_revocation(X509* certificate, X509* issuer, X509_STORE* store,
                                  const TrustConfig& config,
                                  const std::filesystem::path& cache_folder,
                                  const std::atomic<bool>& cancel,
                                  RevocationFetchMemo* memo = nullptr);

// The OCSP responder URLs (Authority Information Access, id-ad-ocsp, URI names) and the CRL
// distribution-point URLs (fullName URIs) of a certificate, in extension order; empty when
// there are none or the certificate cannot be read.
std::vector<std::string> ocsp_urls(X509* certificate);
std::vector<std::string> crl_urls(X509* certificate);

// The DER of an OCSP request for one certificate identifier (SHA-1 over the issuer's name and
// key, and the serial), without nonce, requestor name or signature.
base::Result<Bytes> build_ocsp_request(X509* certificate, X509* issuer);

// The certificate's serial number as BN_bn2hex prints it (upper-case hex, whole bytes, "0" for
// zero, "-" before a negative one); empty when it cannot be converted.
std::string revocation_serial_text(X509* certificate);
// The cache file name of a URL and a certificate: the SHA-256 of "<url>:<serial text>" in hex.
std::string revocation_cache_name(std::string_view url, X509* certificate);
// Removes the temporary files that cache writes killed mid-way left in the folder. Run once
// before any verification starts (a running write's file would go too).
base::Result<std::size_t> remove_stale_revocation_cache_files(const std::filesystem::path& cache_folder);

// {"detail", "source", "status", "validUntil"}; absent values are null.
base::Json write_revocation_status(const RevocationStatus& status);

}  // namespace ofd
