#pragma once
// The product's identity constants, from the build's brand profile. A value that is empty
// after trimming Unicode white space is taken from the second profile.

#include <string>

#include "src/config/build_constants.hpp"

namespace config {

struct BrandProfile {
  std::string display_name;
  std::string identifier;
  std::string cli_program;
  std::string desktop_executable;
};

// The second profile. It names no display name of its own.
inline constexpr build::BrandValues kSecondBrandProfile{
    "", "com.dulvick.office-editor", "vesk-office-desktop", "vesk-office-desktop-app"};

BrandProfile resolve_brand(const build::BrandValues& primary,
                           const build::BrandValues& second = kSecondBrandProfile);

// The build's profile, resolved once.
const BrandProfile& brand_profile();

}  // namespace config
