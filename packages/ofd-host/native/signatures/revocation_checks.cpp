#include "packages/ofd-host/native/signatures/revocation_checks.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <charconv>
#include <optional>

namespace ofd {

namespace {

using OcspResponsePtr = OpensslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OcspBasicPtr = OpensslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = OpensslPtr<OCSP_CERTID, OCSP_CERTID_free>;
using X509CrlPtr = OpensslPtr<X509_CRL, X509_CRL_free>;
using Asn1TimePtr = OpensslPtr<ASN1_TIME, ASN1_TIME_free>;
using IdpPtr = OpensslPtr<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free>;

void free_certificate_stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using X509StackPtr = OpensslPtr<STACK_OF(X509), free_certificate_stack>;

constexpr std::string_view kSm2WithSm3Oid = "1.2.156.10197.1.501";

std::string algorithm_oid(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  return object == nullptr ? std::string() : oid_text(object);
}

// The bits of a signature BIT STRING; nullopt when it has unused bits.
std::optional<ByteView> signature_bits(const ASN1_BIT_STRING* signature) {
  if (signature == nullptr || (signature->flags & 0x07) != 0) return std::nullopt;
  return ByteView(ASN1_STRING_get0_data(signature), static_cast<std::size_t>(ASN1_STRING_length(signature)));
}

// A small reader over the printed time.
struct TimeText {
  std::string_view rest;

  bool spaces(bool required) {
    const std::size_t before = rest.size();
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return !required || rest.size() < before;
  }
  bool literal(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }
  // min_digits to max_digits decimal digits.
  std::optional<unsigned> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    while (n < rest.size() && n < max_digits && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n < min_digits) return std::nullopt;
    unsigned value = 0;
    std::from_chars(rest.data(), rest.data() + n, value);
    rest.remove_prefix(n);
    return value;
  }
  std::optional<unsigned> month() {
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    if (rest.size() < 3) return std::nullopt;
    std::string lower;
    for (char c : rest.substr(0, 3)) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    for (unsigned i = 0; i < kMonths.size(); ++i) {
      if (kMonths[i] == lower) {
        rest.remove_prefix(3);
        return i + 1;
      }
    }
    return std::nullopt;
  }
};

// Checks the signature of an SM2-signed basic response by `signer` with the SM2 signer identity.
base::Status verify_sm2_response_signature(OCSP_BASICRESP* basic, X509* signer) {
  auto tbs = der_encode(i2d_OCSP_RESPDATA, OCSP_resp_get0_respdata(basic));
  if (!tbs) return std::unexpected(tbs.error());
  auto bits = signature_bits(OCSP_resp_get0_signature(basic));
  if (!bits) return base::fail(kOcspSignatureInvalidText);
  auto verified = verify_signature_value(signer, kSm2WithSm3Oid, *tbs, *bits);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return base::fail(kOcspSignatureInvalidText);
  return {};
}

// The CRL's signature by the issuer's key: OpenSSL's check, or for SM2 the check with the SM2
// signer identity over the tbsCertList as received.
base::Status verify_crl_signature(X509_CRL* crl, X509* issuer, EVP_PKEY* key) {
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_CRL_get0_signature(crl, &signature, &algorithm);
  if (algorithm_oid(algorithm) != kSm2WithSm3Oid) {
    const int rc = X509_CRL_verify(crl, key);
    if (rc < 0) return fail_openssl();
    if (rc == 0) {
      ERR_clear_error();
      return base::fail(kCrlSignatureInvalidText);
    }
    return {};
  }
  auto der = der_encode(i2d_X509_CRL, crl);
  if (!der) return std::unexpected(der.error());
  auto whole = read_der_whole(*der);
  if (!whole) return std::unexpected(whole.error());
  auto parts = read_der_children(*whole);
  if (!parts) return std::unexpected(parts.error());
  auto bits = signature_bits(signature);
  if (parts->empty() || !bits) return base::fail(kCrlSignatureInvalidText);
  auto verified = verify_signature_value(issuer, kSm2WithSm3Oid, parts->front().encoding, *bits);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return base::fail(kCrlSignatureInvalidText);
  return {};
}

// Whether the CRL's issuing distribution point lets it speak for `certificate`: a CRL for CA
// certificates only, for user certificates only, for attribute certificates only, for some
// reasons only, or an indirect CRL leaves out certificates it would otherwise seem to vouch for.
// A distribution point that only carries a name narrows nothing here.
bool crl_scope_covers(X509_CRL* crl, X509* certificate) {
  int critical = 0;
  IdpPtr idp(static_cast<ISSUING_DIST_POINT*>(
      X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &critical, nullptr)));
  if (!idp) {
    ERR_clear_error();
    return critical == -1;  // absent; present twice or undecodable covers nothing
  }
  const bool is_ca = (X509_get_extension_flags(certificate) & EXFLAG_CA) != 0;
  if (idp->onlysomereasons != nullptr || idp->indirectCRL != 0 || idp->onlyattr != 0) return false;
  if (idp->onlyuser != 0 && is_ca) return false;
  if (idp->onlyCA != 0 && !is_ca) return false;
  return true;
}

// ASN1_TIME_diff of `from` to `to` in seconds' sign: <0, 0, >0; nullopt when it cannot be made.
std::optional<int> compare_times(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0, seconds = 0;
  if (from == nullptr || to == nullptr || ASN1_TIME_diff(&days, &seconds, from, to) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (days > 0 || seconds > 0) return 1;
  if (days < 0 || seconds < 0) return -1;
  return 0;
}

}  // namespace

base::Result<std::int64_t> parse_asn1_time_text(std::string_view text) {
  TimeText t{text};
  auto month = t.month();
  if (!month || !t.spaces(true)) return base::fail(kRevocationTimeText);
  auto day = t.number(1, 2);
  if (!day || !t.spaces(true)) return base::fail(kRevocationTimeText);
  auto hour = t.number(1, 2);
  if (!hour || !t.literal(':')) return base::fail(kRevocationTimeText);
  auto minute = t.number(1, 2);
  if (!minute || !t.literal(':')) return base::fail(kRevocationTimeText);
  auto second = t.number(1, 2);
  if (!second || !t.spaces(true)) return base::fail(kRevocationTimeText);
  auto year = t.number(4, 4);
  if (!year || !t.spaces(true) || !t.literal('G') || !t.literal('M') || !t.literal('T') || !t.rest.empty()) {
    return base::fail(kRevocationTimeText);
  }
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return base::fail(kRevocationTimeText);
  return days_from_civil(*year, *month, *day) * 86'400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 +
         std::int64_t{*second};
}

base::Result<std::int64_t> asn1_time_to_unix(const ASN1_TIME* time) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return fail_openssl();
  std::string text = "error";
  if (time != nullptr && ASN1_TIME_print(bio.get(), time) == 1) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    text.assign(data, len > 0 ? static_cast<std::size_t>(len) : 0);
  }
  ERR_clear_error();
  return parse_asn1_time_text(text);
}

bool has_delta_crl_indicator(const STACK_OF(X509_EXTENSION) * extensions) {
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    const X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
    if (oid_text(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(extension))) == "2.5.29.27") return true;
  }
  return false;
}

namespace {

base::Result<StatusCheck> ocsp_response_status(ByteView body, X509* certificate, X509* issuer, X509_STORE* store) {
  const unsigned char* p = body.data();
  OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())));
  if (!response) return fail_openssl();
  // Decoding succeeded; what it queued on the way (an undecodable extension, say) is no error.
  ERR_clear_error();
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return base::fail(kOcspUnsuccessfulText);
  }
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return fail_openssl();

  X509StackPtr certs(sk_X509_new_null());
  if (!certs || X509_up_ref(issuer) != 1) return fail_openssl();
  if (sk_X509_push(certs.get(), issuer) <= 0) {
    X509_free(issuer);
    return fail_openssl();
  }
  // The responder's certificates travel in the response: give the SM2-signed ones the signer
  // identity, so that their own signatures can be checked while the chain is built.
  const STACK_OF(X509)* carried = OCSP_resp_get0_certs(basic.get());
  for (int i = 0; i < sk_X509_num(carried); ++i) attach_sm2_signer_id(sk_X509_value(carried, i));

  // OpenSSL checks the signature itself, except an SM2 one, which needs the signer identity: that
  // one is checked here first. A responder that cannot be found is left to OpenSSL to report.
  unsigned long flags = 0;
  X509* signer = nullptr;
  if (algorithm_oid(OCSP_resp_get0_tbs_sigalg(basic.get())) == kSm2WithSm3Oid) {
    if (OCSP_resp_get0_signer(basic.get(), &signer, certs.get()) == 1 && signer != nullptr) {
      if (auto signed_ok = verify_sm2_response_signature(basic.get(), signer); !signed_ok) {
        return std::unexpected(signed_ok.error());
      }
      flags = OCSP_NOSIGS;
    }
    ERR_clear_error();
  }
  if (OCSP_basic_verify(basic.get(), certs.get(), store, flags) <= 0) return fail_openssl();

  OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
  if (!id) return fail_openssl();
  int status = -1;
  int reason = -1;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at, &this_update, &next_update) != 1) {
    ERR_clear_error();
    return base::fail(kOcspNotCoveredText);
  }
  if (OCSP_check_validity(this_update, next_update, kOcspClockSkew, kOcspMaxAge) != 1) {
    ERR_clear_error();
    return base::fail(kOcspStaleText);
  }
  std::optional<std::int64_t> next;
  if (next_update != nullptr) {
    auto seconds = asn1_time_to_unix(next_update);
    if (!seconds) return std::unexpected(seconds.error());
    next = *seconds;
  }
  auto this_seconds = asn1_time_to_unix(this_update);
  if (!this_seconds) return std::unexpected(this_seconds.error());

  StatusCheck check;
  check.status = status == V_OCSP_CERTSTATUS_GOOD      ? kRevocationGood
                 : status == V_OCSP_CERTSTATUS_REVOKED ? kRevocationRevoked
                                                       : kRevocationUnknown;
  check.validUntil = next ? *next : *this_seconds + kOcspDefaultValidity;
  return check;
}

base::Result<StatusCheck> crl_status(ByteView body, X509* certificate, X509* issuer) {
  const unsigned char* p = body.data();
  X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
  if (!crl) {
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    if (!bio) return fail_openssl();
    crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    if (!crl) return fail_openssl();
  }
  // Decoding succeeded; what it queued on the way (an undecodable entry extension, say) is no
  // error.
  ERR_clear_error();
  EvpPkeyPtr key(X509_get_pubkey(issuer));
  if (!key) return fail_openssl();
  if (auto signed_ok = verify_crl_signature(crl.get(), issuer, key.get()); !signed_ok) {
    return std::unexpected(signed_ok.error());
  }

  auto crl_issuer = der_encode(i2d_X509_NAME, X509_CRL_get_issuer(crl.get()));
  if (!crl_issuer) return std::unexpected(crl_issuer.error());
  auto issuer_subject = der_encode(i2d_X509_NAME, X509_get_subject_name(issuer));
  if (!issuer_subject) return std::unexpected(issuer_subject.error());
  if (*crl_issuer != *issuer_subject) return base::fail(kCrlIssuerMismatchText);

  if (has_delta_crl_indicator(X509_CRL_get0_extensions(crl.get()))) return base::fail(kDeltaCrlText);
  if (!crl_scope_covers(crl.get(), certificate)) return base::fail(kCrlScopeText);

  Asn1TimePtr now(X509_gmtime_adj(nullptr, 0));
  if (!now) return fail_openssl();
  const ASN1_TIME* next_update = X509_CRL_get0_nextUpdate(crl.get());
  if (next_update == nullptr) return base::fail(kCrlStaleText);
  // A comparison that cannot be made fails the CRL as stale.
  auto last_vs_now = compare_times(now.get(), X509_CRL_get0_lastUpdate(crl.get()));
  auto next_vs_now = compare_times(now.get(), next_update);
  if (!last_vs_now || *last_vs_now > 0 || !next_vs_now || *next_vs_now < 0) return base::fail(kCrlStaleText);

  X509_REVOKED* entry = nullptr;
  const int listed = X509_CRL_get0_by_cert(crl.get(), &entry, certificate);
  StatusCheck check;
  check.status = listed == 0 ? kRevocationGood : listed == 2 ? kRevocationUnknown : kRevocationRevoked;
  auto until = asn1_time_to_unix(next_update);
  if (!until) return std::unexpected(until.error());
  check.validUntil = *until;
  return check;
}

}  // namespace

// Whatever the outcome, nothing is left in the error queue: a failure's OpenSSL text has taken
// it, and a fixed text or a success leaves nothing behind for later messages.
base::Result<StatusCheck> check_ocsp_response(ByteView body, X509* certificate, X509* issuer, X509_STORE* store) {
  auto check = ocsp_response_status(body, certificate, issuer, store);
  ERR_clear_error();
  return check;
}

base::Result<StatusCheck> check_crl(ByteView body, X509* certificate, X509* issuer) {
  auto check = crl_status(body, certificate, issuer);
  ERR_clear_error();
  return check;
}

}  // namespace ofd
