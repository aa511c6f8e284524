#pragma once
// Semantic versions (major.minor.patch with optional pre-release and build metadata), read
// strictly: no leading zeros in numeric parts, no prefix, no white space.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the leading "-", empty when none
  std::string build;  // build metadata without the leading "+", empty when none

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

base::Result<SemVer> parse_semver(std::string_view text);

}  // namespace config
