/*
 * Finds out whether a certificate has been revoked, using the OCSP and CRL addresses written in
 * the certificate itself. check_revocation tries the addresses in order, looking for each first in
 * the cache folder, then in the memo of earlier fetches, then on the network. A body from any of
 * these goes through the same check before it counts. Failures are gathered as text and move the
 * search to the next address, so an unknown status comes back with its reasons.
 */
#include "packages/ofd-host/native/signatures/revocation.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <array>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "packages/ofd-host/native/signatures/revocation_checks.hpp"
#include "packages/ofd-host/native/signatures/revocation_fetch.hpp"

namespace ofd {

namespace {

// Selects both the checker for a body and whether the fetch carries a request: OCSP sends one, a
// CRL is fetched without.
enum class CandidateKind { Ocsp, Crl };

struct Candidate {
  std::string url;
  CandidateKind kind;
};

// Uses the stored length because an ASN.1 string need not end in a zero byte; a null pointer gives
// empty text.
std::string string_text(const ASN1_STRING* text) {
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

bool is_oid(const ASN1_OBJECT* object, std::string_view dotted) {
  return oid_text(object) == dotted;
}

// Calls `each` with every decoded extension of that kind, in extension order. False when one of
// them cannot be decoded: the certificate then names no URL of that kind at all.
template <class T, class Each>
bool for_each_extension(X509* certificate, int nid, void (*free)(T*), Each each) {
  // Walks the extensions by hand because X509_get_ext_d2i reports failure when a kind occurs more
  // than once, and here each occurrence is to be read.
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != nid) continue;
    auto* value = static_cast<T*>(X509V3_EXT_d2i(extension));
    if (value == nullptr) {
      ERR_clear_error();
      return false;
    }
    // The value is freed right after the callback, so the callback must copy what it wants to
    // keep.
    each(value);
    free(value);
  }
  return true;
}

void free_crl_dist_points(CRL_DIST_POINTS* points) { CRL_DIST_POINTS_free(points); }
void free_info_access(AUTHORITY_INFO_ACCESS* access) { AUTHORITY_INFO_ACCESS_free(access); }

// Only the OCSP check receives the store; the CRL check works with the certificate and its issuer.
base::Result<StatusCheck> check_body(const Candidate& candidate, ByteView body, X509* certificate, X509* issuer,
                                     X509_STORE* store) {
  if (candidate.kind == CandidateKind::Ocsp) return check_ocsp_response(body, certificate, issuer, store);
  return check_crl(body, certificate, issuer);
}

// Writing is best effort: a failure to create the folder or write the entry is ignored, as the
// status is already decided and the cost is another fetch later.
void store_in_cache(const std::filesystem::path& cache_folder, const std::filesystem::path& path, ByteView body) {
  std::error_code ec;
  std::filesystem::create_directories(cache_folder, ec);
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = kRevocationCacheTempPrefix;
  // A folder flush that fails after the rename leaves a complete entry: good enough for a cache.
  options.on_folder_sync_failure = [](const base::Error&) {};
  (void)base::atomic_write_file(
      path, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), options);
}

RevocationStatus decided(const Candidate& candidate, const StatusCheck& check, const char* detail) {
  return RevocationStatus{check.status, candidate.url, detail, check.validUntil};
}

}  // namespace

std::vector<std::string> ocsp_urls(X509* certificate) {
  std::vector<std::string> urls;
  const bool read = for_each_extension<AUTHORITY_INFO_ACCESS>(
      certificate, NID_info_access, free_info_access, [&](AUTHORITY_INFO_ACCESS* access) {
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access); ++i) {
          const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access, i);
          // This is the OCSP access method; other entries, such as the address of the issuer's
          // certificate, are passed over.
          if (!is_oid(description->method, "1.3.6.1.5.5.7.48.1")) continue;
          if (description->location == nullptr || description->location->type != GEN_URI) continue;
          urls.push_back(string_text(description->location->d.uniformResourceIdentifier));
        }
      });
  // URLs gathered before an undecodable extension are dropped as well: two from a good first
  // extension and a broken second one give an empty list.
  return read ? urls : std::vector<std::string>{};
}

std::vector<std::string> crl_urls(X509* certificate) {
  std::vector<std::string> urls;
  const bool read = for_each_extension<CRL_DIST_POINTS>(
      certificate, NID_crl_distribution_points, free_crl_dist_points, [&](CRL_DIST_POINTS* points) {
        for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
          const DIST_POINT* point = sk_DIST_POINT_value(points, i);
          // A distribution point may come without a name, so the pointer is tested before its
          // type.
          if (point->distpoint == nullptr || point->distpoint->type != 0) continue;  // fullName only
          const GENERAL_NAMES* names = point->distpoint->name.fullname;
          for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type == GEN_URI) urls.push_back(string_text(name->d.uniformResourceIdentifier));
          }
        }
      });
  return read ? urls : std::vector<std::string>{};
}

// No nonce is added, so the same certificate and issuer give the same bytes each time. The memo
// relies on that, since it looks up answers by URL and request.
base::Result<Bytes> build_ocsp_request(X509* certificate, X509* issuer) {
  OpensslPtr<OCSP_REQUEST, OCSP_REQUEST_free> request(OCSP_REQUEST_new());
  if (!request) return fail_openssl();
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), certificate, issuer);
  if (id == nullptr) return fail_openssl();
  if (OCSP_request_add0_id(request.get(), id) == nullptr) {
    // The request takes over the id only when adding succeeds; on failure it is still owned here.
    OCSP_CERTID_free(id);
    return fail_openssl();
  }
  return der_encode(i2d_OCSP_REQUEST, request.get());
}

// Gives the serial in hexadecimal, so 255 becomes "FF", or empty text when the conversion fails.
std::string revocation_serial_text(X509* certificate) {
  OpensslPtr<BIGNUM, BN_free> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  if (!number) {
    ERR_clear_error();
    return {};
  }
  char* hex = BN_bn2hex(number.get());
  if (hex == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

// Hashes the URL, a colon and the serial, which keeps slashes and long addresses out of the file
// name. With the serial in the key, a CRL shared by two certificates is stored once for each.
std::string revocation_cache_name(std::string_view url, X509* certificate) {
  std::string key(url);
  key += ':';
  key += revocation_serial_text(certificate);
  return base::sha256_hex(key);
}

base::Result<std::size_t> remove_stale_revocation_cache_files(const std::filesystem::path& cache_folder) {
  // Must use the same prefix as store_in_cache, or leftovers of interrupted writes would not be
  // recognised.
  return base::remove_stale_temp_files(cache_folder / "entry", kRevocationCacheTempPrefix);
}

RevocationStatus check_revocation(X509* certificate, X509* issuer, X509_STORE* store, const TrustConfig& config,
                                  const std::filesystem::path& cache_folder, const std::atomic<bool>& cancel,
                                  RevocationFetchMemo* memo) {
  std::vector<Candidate> candidates;
  // OCSP addresses go first, so they are tried before CRLs, and the limit below cuts CRL addresses
  // off first.
  for (std::string& url : ocsp_urls(certificate)) candidates.push_back({std::move(url), CandidateKind::Ocsp});
  for (std::string& url : crl_urls(certificate)) candidates.push_back({std::move(url), CandidateKind::Crl});
  if (candidates.size() > kMaxRevocationCandidates) candidates.resize(kMaxRevocationCandidates);

  std::vector<std::string> errors;
  for (const Candidate& candidate : candidates) {
    const std::filesystem::path cache_path = cache_folder / revocation_cache_name(candidate.url, certificate);

    // A cached body counts only when it still passes its check and decides something.
    if (auto cached = base::read_file(cache_path, kStatusResponseLimit)) {
      auto check = check_body(candidate, byte_view(*cached), certificate, issuer, store);
      // A cached "unknown" does not end the search; the same address may be asked again online.
      if (check && check->status != kRevocationUnknown) return decided(candidate, *check, kRevocationFromCacheText);
    }
    ERR_clear_error();
    // Moves on instead of returning, because a later address may still have a usable cached body
    // while offline.
    if (!config.onlineRevocation) continue;

    Bytes request;
    if (candidate.kind == CandidateKind::Ocsp) {
      auto built = build_ocsp_request(certificate, issuer);
      if (!built) {
        errors.push_back(built.error().message);
        continue;
      }
      request = std::move(*built);
    }
    // Cancelling stops new fetches but not the loop, so cached bodies of the remaining addresses
    // are still considered. Each address skipped this way adds its own message.
    if (cancel.load(std::memory_order_acquire)) {
      errors.push_back(kRevocationCancelledText);
      continue;
    }
    // What this call already fetched from there stands in for a new fetch.
    const RevocationFetchMemo::Fetch* remembered = memo != nullptr ? memo->find(candidate.url, request) : nullptr;
    if (remembered != nullptr && remembered->failed) {
      errors.push_back(remembered->error);
      continue;
    }
    Bytes fetched;
    if (remembered == nullptr) {
      auto answer = fetch_status_response(
          candidate.url, candidate.kind == CandidateKind::Ocsp ? std::optional<ByteView>(request) : std::nullopt,
          cancel);
      if (!answer) {
        // Remembering the failure spares other checks that share this memo from waiting on the
        // same dead address.
        if (memo != nullptr) memo->remember_failure(candidate.url, request, answer.error().message);
        errors.push_back(answer.error().message);
        continue;
      }
      fetched = std::move(*answer);
      if (memo != nullptr) memo->remember_answer(candidate.url, request, fetched);
    }
    // The view borrows from the memo or from fetched. The memo is not changed while a remembered
    // entry is in use, and fetched is declared outside the branch so that it lives long enough.
    const ByteView body = remembered != nullptr ? ByteView(remembered->body) : ByteView(fetched);
    auto check = check_body(candidate, body, certificate, issuer, store);
    if (!check) {
      errors.push_back(check.error().message);
      continue;
    }
    // Stored only after the check passed, so a body that fails it does not enter the cache. Unlike
    // a cached one, a fresh answer ends the search even when its status is unknown.
    store_in_cache(cache_folder, cache_path, body);
    return decided(candidate, *check, kRevocationOnlineText);
  }

  RevocationStatus out;
  out.status = kRevocationUnknown;
  if (!config.onlineRevocation) {
    out.detail = kRevocationOfflineText;
  } else if (errors.empty()) {
    // Online, each address either returns a status or adds an error, so an empty list means that
    // the certificate named no address.
    out.detail = kRevocationNoAddressText;
  } else {
    // Joins the reasons in the order of the attempts: two failures "a" and "b" read "a; b".
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) out.detail += "; ";
      out.detail += errors[i];
    }
  }
  return out;
}

// A missing source or end of validity is written as null, so the keys are the same for each
// status.
base::Json write_revocation_status(const RevocationStatus& status) {
  base::Json out = base::Json::object();
  out["detail"] = status.detail;
  out["source"] = status.source ? base::Json(*status.source) : base::Json(nullptr);
  out["status"] = status.status;
  out["validUntil"] = status.validUntil ? base::Json(*status.validUntil) : base::Json(nullptr);
  return out;
}

}  // namespace ofd
