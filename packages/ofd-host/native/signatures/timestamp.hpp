#pragma once
// RFC 3161 time-stamp tokens over signature values, and the ASN.1 times the signature checks
// read.
//
// A token is checked for its own signature, for a message imprint that is the digest of exactly
// the signature value it stamps, for a time not in the future (300 s of tolerance), and for its
// authority's certificate usage and chains. Every outcome is a TimestampStatus: "verified" or
// "untrusted" with the token's time, or "invalid" with the failure text as detail.

#include <cstdint>

#include <openssl/x509.h>

#include "base/error.hpp"
#include "packages/ofd-host/native/signatures/der.hpp"
#include "packages/ofd-host/native/signatures/report.hpp"

namespace ofd {

inline constexpr std::int64_t kTimestampFutureTolerance = 300;

inline constexpr const char* kTimestampNotPresentText = "没有可信时间戳；声明的签名时间不作为证书信任依据";
inline constexpr const char* kTimestampVerifiedText =
    "时间戳签名、消息印记和 TSA 当前证书链已验证；历史有效性仍需要归档吊销证据";
inline constexpr const char* kTimestampUntrustedText = "时间戳签名有效，但 TSA 证书链不受信任";

// The current UTC time in whole seconds since 1970-01-01.
std::int64_t unix_now();

// Checks `token` (one DER ContentInfo) against the signature value it must cover, with the
// verification store of the call. Never fails: failures are status "invalid". `now` is the
// current Unix time.
TimestampStatus verify_timestamp_token(ByteView token, ByteView signature_value, X509_STORE* store);
TimestampStatus verify_timestamp_token(ByteView token, ByteView signature_value, X509_STORE* store,
                                       std::int64_t now);

// The status of a signature without a usable token.
TimestampStatus timestamp_not_present();

// A UTCTime, a GeneralizedTime, or a BIT STRING holding one (as DER or as text), in Unix
// seconds; fractions are dropped.
base::Result<std::int64_t> read_signing_time(const DerElement& element);

}  // namespace ofd
