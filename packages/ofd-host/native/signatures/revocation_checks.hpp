#pragma once
// The checks of one OCSP response or CRL body for one certificate and its issuer: whether it is
// genuine, covers the certificate and is current, and if so the status word and until when the
// answer holds. They run on every body the revocation check uses, fetched or cached, so a cached
// body is judged against the current time whenever it is read. They are pure: nothing is cached
// or changed here.
//
// SM2-signed responses and CRLs are verified with the SM2 signer identity "1234567812345678"
// through verify_signature_value, which OpenSSL's own response and CRL checks cannot be given;
// the responder's chain and delegation checks of an OCSP response run all the same.

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"
#include "packages/ofd-host/native/signatures/revocation.hpp"

namespace ofd {

inline constexpr std::int64_t kOcspClockSkew = 300;
inline constexpr std::int64_t kOcspMaxAge = 86'400;
// validUntil of an OCSP answer without nextUpdate: thisUpdate plus this.
inline constexpr std::int64_t kOcspDefaultValidity = 86'400;

inline constexpr const char* kOcspUnsuccessfulText = "OCSP responder did not return a successful response";
inline constexpr const char* kOcspNotCoveredText = "OCSP response does not cover this certificate";
inline constexpr const char* kOcspStaleText = "OCSP response is stale or not yet valid";
inline constexpr const char* kOcspSignatureInvalidText = "OCSP response signature is invalid";
inline constexpr const char* kCrlSignatureInvalidText = "CRL signature is invalid";
inline constexpr const char* kCrlIssuerMismatchText = "CRL issuer does not match";
inline constexpr const char* kDeltaCrlText = "Delta CRL requires its corresponding base CRL";
inline constexpr const char* kCrlScopeText = "CRL scope does not cover this certificate";
inline constexpr const char* kCrlStaleText = "CRL is stale or not yet valid";
inline constexpr const char* kRevocationTimeText = "Cannot parse revocation validity time";

// `body` is a DER OCSP response; `store` verifies the responder's chain.
base::Result<StatusCheck> check_ocsp_response(ByteView body, X509* certificate, X509* issuer, X509_STORE* store);
// `body` is a CRL in DER or PEM, signed by `issuer`.
base::Result<StatusCheck> check_crl(ByteView body, X509* certificate, X509* issuer);

// Seconds since 1970 of an ASN.1 time, through OpenSSL's printed form (a time printed with a
// fraction of a second does not convert).
base::Result<std::int64_t> asn1_time_to_unix(const ASN1_TIME* time);
// Reads "Mon DD HH:MM:SS YYYY GMT" (the day padded with a space) as a UTC time.
base::Result<std::int64_t> parse_asn1_time_text(std::string_view text);
// Whether one of the extensions is the delta CRL indicator (2.5.29.27), critical or not.
bool has_delta_crl_indicator(const STACK_OF(X509_EXTENSION) * extensions);

}  // namespace ofd
