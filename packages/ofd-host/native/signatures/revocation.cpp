#include "packages/ofd-host/native/signatures/revocation.hpp"

namespace ofd {

// The cache reader, the network fetch and the OCSP and CRL response checks are not part of this
// build yet (nor are ocsp_urls, crl_urls and build_ocsp_request): no status can be decided. With
// onlineRevocation off the answer is what an empty cache gives; with it on, the status says that
// revocation checking is missing rather than pretending that nothing could be fetched.
RevocationStatus check_revocation(X509*, X509*, X509_STORE*, const TrustConfig& config,
                                  const std::filesystem::path&, const std::atomic<bool>&,
                                  RevocationFetchMemo*) {
  RevocationStatus out;
  out.status = kRevocationUnknown;
  out.detail = config.onlineRevocation ? "Revocation checking is not available in this build"
                                       : kRevocationOfflineText;
  return out;
}

base::Json write_revocation_status(const RevocationStatus& status) {
  base::Json out = base::Json::object();
  out["detail"] = status.detail;
  out["source"] = status.source ? base::Json(*status.source) : base::Json(nullptr);
  out["status"] = status.status;
  out["validUntil"] = status.validUntil ? base::Json(*status.validUntil) : base::Json(nullptr);
  return out;
}

}  // namespace ofd
