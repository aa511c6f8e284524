/*
 * Checks that a time-stamp token was issued over a given signature value, and turns encoded
 * signing times into Unix seconds. A token passes through PKCS#7 signature verification, then
 * TSTInfo parsing, the digest comparison, the time check and finally the checks on its signers.
 * The first hard failure ends the run with an invalid status and its reason, whereas a chain that
 * merely does not validate still yields a time and chains under the untrusted status. Time parsing
 * is shared: the token's own time goes through the same reader that is offered for signing times
 * elsewhere.
 */
#include "packages/ofd-host/native/signatures/timestamp.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"
#include "packages/ofd-host/native/signatures/signed_data.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {

namespace {

TimestampStatus invalid(std::string detail) {
  TimestampStatus out;
  out.status = kTimestampInvalid;
  out.detail = std::move(detail);
  return out;
}

// The month must already be 1 to 12, because it indexes the table directly. Century years are leap
// only when divisible by 400: February has 29 days in 2000 but 28 in 1900.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The caller guarantees that at + count lies within the text; there is no bounds check here.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// "YYYYMMDDHHMMSSZ", or the same with a fraction ".d..." before the Z; the fraction is dropped.
std::optional<std::int64_t> parse_time_text(std::string_view text) {
  if (text.size() < 15 || text.back() != 'Z') return std::nullopt;
  // Whatever sits between the 14 digits and the Z: empty for "20240102030405Z", ".25" for
  // "20240102030405.25Z". A lone "." is rejected below.
  const std::string_view tail = text.substr(14, text.size() - 15);
  if (!tail.empty()) {
    if (tail.size() < 2 || tail.front() != '.') return std::nullopt;
    for (char c : tail.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  const auto year = digits(text, 0, 4), month = digits(text, 4, 2), day = digits(text, 6, 2);
  const auto hour = digits(text, 8, 2), minute = digits(text, 10, 2), second = digits(text, 12, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month range is tested before days_in_month is called, and short-circuiting keeps a bad
  // month away from its table. A leap second written as 60 is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // For 03:04:05 the time of day adds 10800 + 240 + 5 = 11045 seconds.
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// The two-digit year at the start of a text: two decimal digits, or a plus sign and one digit.
std::optional<unsigned> two_digit_year(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text[0] == '+') return digits(text, 1, 1);
  return digits(text, 0, 2);
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TimestampStatus timestamp_not_present() {
  TimestampStatus out;
  out.status = kTimestampNotPresent;
  out.detail = kTimestampNotPresentText;
  return out;
}

base::Result<std::int64_t> read_signing_time(const DerElement& element) {
  std::uint8_t tag = element.tag;
  ByteView text_bytes = element.content;
  // A BIT STRING starts with its count of unused bits, which must be 0 here. The rest may be a
  // complete DER time or bare time text; recursion happens only for the two time tags, so it goes
  // one level deep at most.
  if (tag == 0x03) {
    if (element.content.empty() || element.content[0] != 0) return base::fail("Invalid signature BIT STRING");
    text_bytes = element.content.subspan(1);
    if (auto inner = read_der_whole(text_bytes); inner && (inner->tag == 0x17 || inner->tag == 0x18)) {
      return read_signing_time(*inner);
    }
  }
  const std::string_view raw(reinterpret_cast<const char*>(text_bytes.data()), text_bytes.size());
  if (!base::utf8_valid(raw)) return base::fail("Invalid signature time");
  std::string text(raw);
  // Thirteen characters is the length of "240102030405Z", so such text counts as UTC time whatever
  // its tag. Years 50 to 99 become 19xx and 00 to 49 become 20xx, making this one
  // "20240102030405Z".
  if (tag == 0x17 || text.size() == 13) {
    const auto year = two_digit_year(text);
    if (!year) return base::fail("Invalid UTC time");
    text.insert(0, *year >= 50 ? "19" : "20");
  }
  const auto seconds = parse_time_text(text);
  if (!seconds) return base::fail("Unsupported signature time encoding");
  return *seconds;
}

TimestampStatus verify_timestamp_token(ByteView token, ByteView signature_value, X509_STORE* store) {
  return verify_timestamp_token(token, signature_value, store, unix_now());
}

TimestampStatus verify_timestamp_token(ByteView token, ByteView signature_value, X509_STORE* store,
                                       std::int64_t now) {
  auto p7 = read_pkcs7(token);
  if (!p7) return invalid(p7.error().message);
  X509StackPtr extra(sk_X509_new_null());
  if (!extra) return invalid(openssl_error_text());
  auto content = verify_pkcs7_signatures(p7->get(), extra.get(), store, std::nullopt);
  if (!content) return invalid(content.error().message);

  auto tst = read_der_whole(*content);
  if (!tst) return invalid(tst.error().message);
  auto fields = read_der_children(*tst);
  if (!fields) return invalid(fields.error().message);
  // TSTInfo begins with version, policy, message imprint, serial number and generation time, so
  // five fields are needed before indexes 2 and 4 can be read.
  if (fields->size() < 5) return invalid("Incomplete TSTInfo");

  auto imprint = read_der_children((*fields)[2]);
  if (!imprint) return invalid(imprint.error().message);
  if (imprint->empty()) return invalid("Missing timestamp digest");
  auto algorithm = read_der_children((*imprint)[0]);
  if (!algorithm) return invalid(algorithm.error().message);
  if (algorithm->empty()) return invalid("Missing timestamp OID");
  auto oid = read_der_oid((*algorithm)[0]);
  if (!oid) return invalid(oid.error().message);
  if (imprint->size() < 2) return invalid("Missing message imprint");

  // The digest is recomputed with the algorithm the token itself names, over the signature value
  // and not the signed document.
  auto digest = compute_digest(*oid, signature_value);
  if (!digest) return invalid(digest.error().message);
  const ByteView hashed = (*imprint)[1].content;
  // Sizes are compared first because CRYPTO_memcmp reads the same length from both buffers.
  if (digest->size() != hashed.size() || CRYPTO_memcmp(digest->data(), hashed.data(), hashed.size()) != 0) {
    return invalid("Timestamp does not bind the signature value");
  }

  auto time = read_signing_time((*fields)[4]);
  if (!time) return invalid(time.error().message);
  // Only times beyond the tolerance are refused; one exactly at now plus the tolerance passes, and
  // old times have no limit here.
  if (*time > now + kTimestampFutureTolerance) return invalid("Timestamp is in the future");

  const std::vector<Certificate> certificates = pkcs7_certificates(p7->get());
  auto signers = pkcs7_signers(p7->get(), extra.get());
  if (!signers) return invalid(signers.error().message);
  if (signers->empty()) return invalid("Timestamp signer is missing");

  TimestampStatus out;
  bool all_valid = true;
  for (const Certificate& signer : *signers) {
    if (auto usage = check_certificate_usage(signer.get(), CertificateRole::TimestampAuthority); !usage) {
      return invalid(usage.error().message);
    }
    auto chain = verify_certificate_chain(signer.get(), certificates, store);
    if (!chain) return invalid(chain.error().message);
    // One signer whose chain is not valid makes the whole token untrusted, yet the loop continues
    // so that the chains of later signers are collected too.
    all_valid = all_valid && chain->valid;
    out.chains.push_back(std::move(chain->chain));
  }
  out.status = all_valid ? kTimestampVerified : kTimestampUntrusted;
  out.detail = all_valid ? kTimestampVerifiedText : kTimestampUntrustedText;
  out.time = *time;
  return out;
}

}  // namespace ofd
