/*
 * Turns the JSON text of an update feed into an error, a "no update" answer or a release to fetch.
 * read_release parses the record, checks its version and date, compares that version with the
 * running one and only then looks for the platform's entry. check_signed_version works on the
 * signature's trusted comment and ties the signed version to both the feed's and the running one.
 * Both paths rest on parse_version and compare, and compare relies on the form that parse_version
 * enforces. Nothing is kept between calls, and failures come back as results that carry a text.
 */
#include "framework/update_feed.hpp"

#include <limits>

#include "base/json.hpp"
#include "base/url.hpp"

namespace framework::update_feed {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// Empty text gives false, which is how read_number refuses a missing part such as the middle one
// of "1..0".
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

base::Result<std::uint64_t> read_number(std::string_view part) {
  if (!all_digits(part)) return base::fail("expected major.minor.patch numbers");
  // A lone "0" passes and "01" does not, so each number has exactly one spelling.
  if (part.size() > 1 && part[0] == '0') return base::fail("a version number has a leading zero");
  std::uint64_t value = 0;
  for (char c : part) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives the bound 1844674407370955161 and
    // passes; a 6 gives 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return base::fail("a version number is too large");
    value = value * 10 + digit;
  }
  return value;
}

// Walks the dot-separated list one identifier at a time. An empty list, a doubled dot or a
// trailing dot each yields an empty identifier and fails, so "1.9.0-" is refused as well as
// "1.9.0-a..b".
base::Status check_identifiers(std::string_view list, bool pre_release) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = list.find('.', start);
    std::string_view ident = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return base::fail("an empty identifier");
    for (char c : ident) {
      if (!is_ident_char(c)) return base::fail("an identifier with an invalid character");
    }
    // Build metadata may hold "007", but a pre-release number may not: compare_pre orders numbers
    // by length first, which works only without leading zeros.
    if (pre_release && all_digits(ident) && ident.size() > 1 && ident[0] == '0') {
      return base::fail("a numeric pre-release identifier has a leading zero");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Compares instead of subtracting, since the difference of two unsigned values would wrap around.
int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Pre-release precedence: identifiers in turn, numeric ones by value and below alphanumeric
// ones; a shorter list that agrees so far comes first.
int compare_pre(std::string_view a, std::string_view b) {
  // An empty pre-release marks the finished version, which follows its own pre-releases: 1.0.0
  // against 1.0.0-rc.1 gives 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    std::size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = all_digits(ia), nb = all_digits(ib);
    int c = 0;
    if (na && nb) {
      // Without leading zeros, the longer number is the larger one, and equal lengths compare
      // correctly as text. Thus 2 comes before 11, and numbers of any length are ordered without
      // converting them or overflowing.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    const bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // Reached only while all identifiers so far agree, so the list that ends first is the lower:
    // "alpha" comes before "alpha.1".
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Reads `count` digits at `pos` as a number, or -1.
int digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  // Text that is too short gives -1 just as a non-digit does. Callers can therefore probe fixed
  // positions without checking the length first, as their range tests reject -1.
  if (pos + count > s.size()) return -1;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[pos + i])) return -1;
    value = value * 10 + (s[pos + i] - '0');
  }
  return value;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// The month must be 1 to 12, since it indexes the table. Century years are leap years only when
// divisible by 400: 2000 has a 29 February, 1900 does not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// An optional member of `object` that must be a string when present; null counts as absent.
base::Result<std::optional<std::string>> optional_text(const base::Json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return base::fail(std::string(where) + "'s \"" + key + "\" is not a string");
  }
  // An empty string counts as present, so a caller that needs content has to test for it.
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// The name is fixed when the program is built: adjacent string literals join into one, so the
// returned view refers to static storage. Systems other than Windows and Apple's take the "linux"
// name.
std::string_view platform_name() {
#if defined(_WIN32)
#define TW_OS "windows"
#elif defined(__APPLE__)
#define TW_OS "darwin"
#else
#define TW_OS "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return TW_OS "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return TW_OS "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return TW_OS "-i686";
#else
  return TW_OS "-unknown";
#endif
#undef TW_OS
}

base::Result<Version> parse_version(std::string_view text) {
  auto fail_with = [&](const std::string& why) {
    return base::fail("version " + in_quotes(text) + " is not a semantic version: " + why);
  };
  std::string_view rest = text;
  Version v;
  // The build part is cut off before the pre-release is looked for, because it may contain "-"
  // itself. In "1.0.0+a-b" the dash belongs to the build "a-b"; searching for it first would split
  // the text wrongly.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (auto s = check_identifiers(rest.substr(plus + 1), false); !s) return fail_with(s.error().message);
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (auto s = check_identifiers(rest.substr(dash + 1), true); !s) return fail_with(s.error().message);
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i == 2) != (dot == std::string_view::npos)) return fail_with("expected major.minor.patch numbers");
    auto n = read_number(rest.substr(0, dot));
    if (!n) return fail_with(n.error().message);
    *parts[i] = *n;
    rest = i == 2 ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  return compare_pre(a.pre, b.pre);
}

bool valid_date_time(std::string_view s) {
  // yyyy-mm-ddThh:mm:ss[.f+](Z|+hh:mm|-hh:mm)
  const int year = digits_at(s, 0, 4), month = digits_at(s, 5, 2), day = digits_at(s, 8, 2);
  // The month's range is tested before days_in_month is called; the order matters because that
  // function indexes its table without a check.
  if (year < 0 || !at(s, 4, '-') || !at(s, 7, '-') || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month)) {
    return false;
  }
  if (!at(s, 10, 'T') && !at(s, 10, 't')) return false;
  const int hour = digits_at(s, 11, 2), minute = digits_at(s, 14, 2), second = digits_at(s, 17, 2);
  // Second 60 is allowed at any time of day, to admit leap seconds.
  if (hour < 0 || hour > 23 || !at(s, 13, ':') || minute < 0 || minute > 59 || !at(s, 16, ':') || second < 0 ||
      second > 60) {
    return false;
  }
  // The date and time up to the seconds fill positions 0 to 18, so a fraction or the zone starts
  // at 19.
  std::size_t pos = 19;
  if (at(s, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == first) return false;
  }
  if (at(s, pos, 'Z') || at(s, pos, 'z')) return pos + 1 == s.size();
  if (!at(s, pos, '+') && !at(s, pos, '-')) return false;
  const int oh = digits_at(s, pos + 1, 2), om = digits_at(s, pos + 4, 2);
  // An offset such as "+08:00" takes six characters, and the last test refuses anything that
  // follows it.
  return oh >= 0 && oh <= 23 && at(s, pos + 3, ':') && om >= 0 && om <= 59 && pos + 6 == s.size();
}

base::Result<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> found;
  std::size_t start = 0;
  // The bound includes the size itself, so empty text or a trailing separator gives one last empty
  // field, which matches nothing. After the final field, start becomes size + 1 and the loop ends.
  while (start <= trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, end - start);
    if (field.starts_with(kField)) {
      // A second field is refused even if it repeats the same version, so the result never depends
      // on which one is taken.
      if (found) return base::fail("the update's signature names more than one version");
      found = field.substr(kField.size());
    }
    start = end + 1;
  }
  if (!found) return base::fail("the update's signature names no version (its trusted comment has no \"version:\" field)");
  // Parsing serves only as a check. The text is returned as written, so that the caller can
  // compare it character by character.
  if (auto parsed = parse_version(*found); !parsed) return base::fail("the update's signed " + parsed.error().message);
  return std::string(*found);
}

base::Status check_signed_version(std::string_view trusted_comment, std::string_view release_version,
                                  std::string_view running_version) {
  auto version = signed_version(trusted_comment);
  if (!version) return std::unexpected(version.error());
  // Compares text, not precedence: 1.9.0+build.2 and 1.9.0 rank equal under compare but are
  // refused here as different versions.
  if (*version != release_version) {
    return base::fail("the update's signature is for version " + *version + ", not the feed's " +
                      std::string(release_version));
  }
  auto running = parse_version(running_version);
  if (!running) return base::fail("the running " + running.error().message);
  // The parse result is used without a test because signed_version has already parsed the same
  // text successfully.
  if (compare(*parse_version(*version), *running) <= 0) {
    return base::fail("the update's signed version " + *version + " is not newer than the running version " +
                      std::string(running_version));
  }
  return {};
}

base::Result<std::optional<Release>> read_release(std::string_view document, const Version& current,
                                                  std::string_view platform) {
  auto record = base::json_read_strict(document);
  if (!record) return base::fail("the update feed is not valid JSON: " + record.error().message);
  if (!record->is_object()) return base::fail("the update feed is not a JSON object");
  const char* where = "the update feed";

  auto version = record->find("version");
  if (version == record->end()) return base::fail("the update feed names no version");
  if (!version->is_string()) return base::fail("the update feed's \"version\" is not a string");
  Release release;
  release.version = version->get<std::string>();
  auto parsed = parse_version(release.version);
  if (!parsed) return base::fail("the update feed's " + parsed.error().message);

  auto notes = optional_text(*record, "notes", where);
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto date = optional_text(*record, "pub_date", where);
  if (!date) return std::unexpected(date.error());
  // Checked ahead of the version comparison, so a malformed date is an error even in a record that
  // offers no update.
  if (*date && !valid_date_time(**date)) {
    return base::fail("the update feed's pub_date " + in_quotes(**date) + " is not a valid date");
  }
  release.date = std::move(*date);

  // Points at the record itself until a platform entry replaces it. Either way it refers into
  // `record`, which must outlive its use.
  const base::Json* entry = &*record;
  std::string entry_name = "the update feed";
  auto platforms = record->find("platforms");
  const bool listed = platforms != record->end() && !platforms->is_null();
  if (listed && !platforms->is_object()) return base::fail("the update feed's \"platforms\" is not an object");

  // An equal or older version is no update, whatever else the feed says.
  if (compare(*parsed, current) <= 0) return std::optional<Release>();

  // Once "platforms" is present, the url and signature at the top level are ignored, even when the
  // platform has no entry.
  if (listed) {
    auto it = platforms->find(std::string(platform));
    if (it == platforms->end()) return base::fail("the update feed lists no update for " + std::string(platform));
    if (!it->is_object()) return base::fail("the update feed's entry for " + std::string(platform) + " is not an object");
    entry = &*it;
    entry_name = "the update feed's entry for " + std::string(platform);
  }
  auto url = optional_text(*entry, "url", entry_name.c_str());
  if (!url) return std::unexpected(url.error());
  if (!*url) return base::fail(entry_name + " has no \"url\"");
  auto signature = optional_text(*entry, "signature", entry_name.c_str());
  if (!signature) return std::unexpected(signature.error());
  // An empty signature is reported like a missing one, so a returned release has a signature text
  // that is not empty.
  if (!*signature || (*signature)->empty()) return base::fail(entry_name + " has no \"signature\"");
  auto address = base::parse_url(**url);
  if (!address || address->scheme != "https") {
    return base::fail("the update's address " + in_quotes(**url) + " is not an https address");
  }
  // Moved only after the last check, since the error text above still quotes the address.
  release.url = std::move(**url);
  release.signature = std::move(**signature);
  return std::optional<Release>(std::move(release));
}

}  // namespace framework::update_feed
