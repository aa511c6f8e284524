/*
 * Reads a version strictly into its parts and writes it back. Parsing cuts the text from the
 * right: build metadata first, then the pre-release, and what remains must be exactly three
 * numbers. Helpers report a short reason, which parse_semver wraps in a message quoting the whole
 * input. Because only canonical numbers and non-empty suffixes get through, to_string gives back
 * any accepted text unchanged.
 */
#include "src/config/semver.hpp"

#include <limits>

namespace config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

base::Result<std::uint64_t> read_number(std::string_view part, const char* what) {
  if (part.empty()) return base::fail(std::string("empty ") + what + " version number");
  // A lone "0" is valid, "01" is not. This runs before the digit check, so "0x" is reported as a
  // leading zero.
  if (part.size() > 1 && part[0] == '0') {
    return base::fail(std::string(what) + " version number " + quoted(part) + " has a leading zero");
  }
  std::uint64_t value = 0;
  for (char c : part) {
    if (!is_digit(c)) {
      return base::fail(std::string(what) + " version number " + quoted(part) + " is not a number");
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a 5
    // just fits the 64-bit maximum, while a 6 lowers the limit to ...160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return base::fail(std::string(what) + " version number " + quoted(part) + " is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers take no leading
// zero.
base::Status check_identifiers(std::string_view list, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    std::size_t dot = list.find('.', start);
    std::string_view ident = list.substr(start, dot == std::string_view::npos ? list.npos : dot - start);
    // Catches an empty list, "a..b" and a trailing dot, where start equals the list's size and
    // substr yields an empty view.
    if (ident.empty()) return base::fail(std::string("empty ") + what + " identifier");
    bool numeric = true;
    for (char c : ident) {
      if (!is_ident_char(c)) {
        return base::fail(std::string(what) + " identifier " + quoted(ident) + " has an invalid character");
      }
      numeric = numeric && is_digit(c);
    }
    // Only all-digit pre-release identifiers are held to this: "-01" fails, while "-01a" and
    // "+007" pass.
    if (pre_release && numeric && ident.size() > 1 && ident[0] == '0') {
      return base::fail(std::string(what) + " identifier " + quoted(ident) + " has a leading zero");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

base::Result<SemVer> parse_semver(std::string_view text) {
  auto fail_with = [&](const std::string& why) {
    return base::fail("version " + quoted(text) + " is not a semantic version: " + why);
  };
  std::string_view rest = text;
  SemVer version;
  // The "+" must be cut off before looking for "-", since build metadata may contain a hyphen:
  // "1.2.3+meta-data" has no pre-release.
  std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (auto checked = check_identifiers(build, false); !checked) return fail_with(checked.error().message);
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first hyphen is the separator; later ones belong to the identifiers, so "1.0.0-x-y.0"
  // yields "x-y.0".
  std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (auto checked = check_identifiers(pre, true); !checked) return fail_with(checked.error().message);
    version.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return fail_with(last ? "more than three version numbers" : "expected major.minor.patch");
    }
    auto number = read_number(rest.substr(0, dot), names[i]);
    if (!number) return fail_with(number.error().message);
    *parts[i] = *number;
    rest = last ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}

}  // namespace config
