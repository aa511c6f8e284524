/*
 * Turns a Permissions XML element into a DocumentPolicy and decides from that policy whether an
 * operation may run at a given time. parse_permissions reads the print quota, the flags and the
 * two period bounds, and returns an error at the first bad value, so the caller gets a complete
 * policy or none. Each bound goes through parse_validity_date, which tries a zoned date-time first
 * and a local wall-clock time second. check_document_operation takes the time as an argument in
 * whole seconds since the epoch, the unit that now_seconds returns.
 */
#include "packages/ofd-host/native/src/permissions.hpp"

#include <ctime>
#include <limits>
#include <set>
#include <string>

#include "base/utf8.hpp"
#include "packages/ofd-host/native/src/document.hpp"

namespace ofd {

namespace {

// false exactly for "false" and "0"; true for everything else, absence included.
bool read_flag(pugi::xml_node permissions, std::string_view name) {
  // The comparison is exact and case-sensitive, so "FALSE" or "no" leaves the operation allowed.
  const std::string text = find_child_element(permissions, name);
  return !(text == "false" || text == "0");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64_exact(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Empty text and a lone sign both stop here, before the loop could pass them off as 0.
  if (pos == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; pos < text.size(); ++pos) {
    if (!is_digit(text[pos])) return std::nullopt;
    const int digit = text[pos] - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // which gives the smallest value that still fits: with -922337203685477580 so far, a digit 8
    // lands exactly on kMin and passes, while a digit 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "-9223372036854775808" parses but the same digits
    // without the minus sign do not.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which gives era -1 and
  // yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has y = 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, because it indexes the table; take_date_time tests the month before calling
// this.
unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`.
bool take_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(text[pos + i])) return false;
    value = value * 10 + (text[pos + i] - '0');
  }
  // pos and out change only once every digit has passed, so a failed call leaves both as they
  // were.
  pos += count;
  out = value;
  return true;
}

// Takes one character if it occurs anywhere in `allowed`: "Tt " means any one of the three, not
// that sequence.
bool take_char(std::string_view text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// A date and clock reading without a zone; it names an instant only once a UTC offset is applied.
struct WallTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Epoch seconds as if the fields were UTC. Callers subtract the real offset from this.
  std::int64_t seconds_as_utc() const {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
  }
};

// "YYYY-MM-DD" + one of `separators` + "HH:MM:SS"; a seconds field of 60 counts as 59.
bool take_date_time(std::string_view text, std::size_t& pos, std::string_view separators,
                    WallTime& out) {
  // Filled separately so that `out` is written only with a fully valid time; pos may have moved
  // even when the call fails.
  WallTime t;
  if (!take_digits(text, pos, 4, t.year) || !take_char(text, pos, "-") ||
      !take_digits(text, pos, 2, t.month) || !take_char(text, pos, "-") ||
      !take_digits(text, pos, 2, t.day) || !take_char(text, pos, separators) ||
      !take_digits(text, pos, 2, t.hour) || !take_char(text, pos, ":") ||
      !take_digits(text, pos, 2, t.minute) || !take_char(text, pos, ":") ||
      !take_digits(text, pos, 2, t.second)) {
    return false;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > static_cast<int>(days_in_month(t.year, static_cast<unsigned>(t.month))) ||
      t.hour > 23 || t.minute > 59 || t.second > 60) {
    return false;
  }
  // Left at 60, the time would fall in the next minute, and local_fields_equal would find no
  // matching clock reading.
  if (t.second == 60) t.second = 59;
  out = t;
  return true;
}

// RFC 3339: date, "T"/"t"/" ", time with an optional fraction, then "Z"/"z" or ±HH:MM.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  WallTime t;
  if (!take_date_time(text, pos, "Tt ", t)) return std::nullopt;
  // Fraction digits are checked but dropped, so 00:00:00.999 counts as 00:00:00. A dot needs at
  // least one digit after it.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (take_char(text, pos, "Zz")) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int hours = 0, minutes = 0;
    if (!take_digits(text, pos, 2, hours) || !take_char(text, pos, ":") ||
        !take_digits(text, pos, 2, minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    offset = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Clocks ahead of UTC show a later time for the same instant, so the offset is subtracted:
  // 08:00:00+08:00 loses 28800 seconds and becomes 00:00:00Z.
  return t.seconds_as_utc() - offset;
}

// The UTC offset of the local zone at instant `t`, in seconds.
std::optional<long> local_offset_at(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm local{};
  if (::localtime_r(&tt, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// Converts a candidate instant back to local time, the test that rejects offsets not in force at
// that instant.
bool local_fields_equal(std::int64_t t, const WallTime& w) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm local{};
  if (::localtime_r(&tt, &local) == nullptr) return false;
  return local.tm_year + 1900 == w.year && local.tm_mon + 1 == w.month && local.tm_mday == w.day &&
         local.tm_hour == w.hour && local.tm_min == w.minute && local.tm_sec == w.second;
}

// The instants whose local wall-clock time is `w`: none in a gap, two in an overlap.
std::set<std::int64_t> local_instants(const WallTime& w) {
  ::tzset();
  const std::int64_t as_utc = w.seconds_as_utc();
  // A set, because probes that see the same offset produce the same candidate and the caller
  // counts distinct instants.
  std::set<std::int64_t> found;
  // Every offset in force within a day either side is a candidate.
  for (std::int64_t probe : {as_utc - 86400, as_utc, as_utc + 86400}) {
    if (auto offset = local_offset_at(probe)) {
      // With offsets of 3600 and 7200 around a change, a skipped 02:30 yields candidates that read
      // 03:30 and 01:30 locally, so neither is kept; a repeated 02:30 yields two that both read
      // 02:30.
      const std::int64_t candidate = as_utc - *offset;
      if (local_fields_equal(candidate, w)) found.insert(candidate);
    }
  }
  return found;
}

}  // namespace

base::Result<std::optional<std::int64_t>> parse_validity_date(std::string_view text) {
  if (text.empty()) return std::optional<std::int64_t>{};
  // Zone-less and malformed text both fail here and go on to the local form, which decides which
  // of them is an error.
  if (auto instant = parse_rfc3339(text)) return std::optional<std::int64_t>{*instant};

  std::size_t pos = 0;
  WallTime w;
  if (!take_date_time(text, pos, "T", w) || pos != text.size()) {
    return base::fail("Invalid OFD validity date");
  }
  const auto instants = local_instants(w);
  // Zero instants (a skipped time) and two (a repeated one) share this error.
  if (instants.size() != 1) return base::fail("Ambiguous OFD validity date");
  return std::optional<std::int64_t>{*instants.begin()};
}

base::Result<DocumentPolicy> parse_permissions(pugi::xml_node permissions) {
  DocumentPolicy policy;
  if (!permissions) return policy;

  const pugi::xml_node print = child_element(permissions, "Print");
  const pugi::xml_node period = child_element(permissions, "ValidPeriod");

  if (print) {
    if (auto copies = plain_attribute(print, "Copies")) {
      auto value = parse_i64_exact(*copies);
      if (!value) return base::fail("Invalid print quota");
      // A negative count means no quota, so copies stays empty.
      if (*value >= 0) {
        // Must come before the cast: 4294967296 would wrap to 0 and turn printing off.
        if (*value > std::numeric_limits<std::uint32_t>::max()) {
          return base::fail("Print quota is too large");
        }
        policy.copies = static_cast<std::uint32_t>(*value);
      }
    }
  }

  policy.edit = read_flag(permissions, "Edit");
  policy.export_ = read_flag(permissions, "Export");
  policy.sign = read_flag(permissions, "Signature");
  policy.annotate = read_flag(permissions, "Annot");

  policy.print = true;
  if (print) {
    if (auto printable = plain_attribute(print, "Printable")) {
      // Printable is trimmed but Copies is not, so " 0 " is accepted here while " 5" is an invalid
      // quota.
      const std::string_view trimmed = base::trim_unicode(*printable);
      if (trimmed == "false" || trimmed == "0") policy.print = false;
    }
  }
  // Runs after Printable is read, so a quota of 0 wins even over Printable="true".
  if (policy.copies && *policy.copies == 0) policy.print = false;

  policy.print_screen = read_flag(permissions, "PrintScreen");

  // A missing ValidPeriod or attribute leaves the text empty, which parse_validity_date takes as
  // no bound.
  auto bound = [&](const char* attribute) -> base::Result<std::optional<std::int64_t>> {
    std::string_view text;
    if (period) {
      if (auto value = plain_attribute(period, attribute)) text = *value;
    }
    return parse_validity_date(text);
  };
  auto from = bound("StartDate");
  if (!from) return std::unexpected(from.error());
  auto until = bound("EndDate");
  if (!until) return std::unexpected(until.error());
  policy.valid_from = *from;
  policy.valid_until = *until;
  // Equal bounds pass and leave a period of a single second.
  if (policy.valid_from && policy.valid_until && *policy.valid_until < *policy.valid_from) {
    return base::fail("OFD validity period is reversed");
  }
  return policy;
}

base::Status check_document_operation(const DocumentPolicy& policy, std::string_view operation,
                                      std::int64_t now) {
  // Comes before any look at the operation, so outside the period even "read" is refused. Both
  // bounds belong to the period.
  if ((policy.valid_from && now < *policy.valid_from) ||
      (policy.valid_until && now > *policy.valid_until)) {
    return base::fail("文档不在允许访问的有效期内");
  }
  // No policy flag governs reading; inside the period it is allowed.
  if (operation == "read") return {};
  bool allowed = false;
  if (operation == "edit") {
    allowed = policy.edit;
  } else if (operation == "export") {
    allowed = policy.export_;
  } else if (operation == "sign") {
    allowed = policy.sign;
  } else if (operation == "annotate") {
    allowed = policy.annotate;
  } else if (operation == "print") {
    allowed = policy.print;
  } else if (operation == "capture") {
    allowed = policy.print_screen;
  } else {
    // Names match exactly, so "Print" ends here too, and an unknown name is refused rather than
    // let through.
    return base::fail("Unknown document operation");
  }
  if (!allowed) return base::fail("文档权限不允许此操作：" + std::string(operation));
  return {};
}

base::Json write_document_policy(const DocumentPolicy& policy) {
  // An unset value becomes null instead of being left out, so the object has the same keys for
  // every policy.
  auto optional_number = [](const auto& value) -> base::Json {
    if (value) return base::Json(*value);
    return base::Json(nullptr);
  };
  base::Json out = base::Json::object();
  out["edit"] = policy.edit;
  out["export"] = policy.export_;
  out["sign"] = policy.sign;
  out["annotate"] = policy.annotate;
  out["print"] = policy.print;
  out["copies"] = optional_number(policy.copies);
  out["printScreen"] = policy.print_screen;
  out["validFrom"] = optional_number(policy.valid_from);
  out["validUntil"] = optional_number(policy.valid_until);
  return out;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace ofd
