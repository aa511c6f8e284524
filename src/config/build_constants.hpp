#pragma once
// Values the build supplies: the brand profile, the version text, the development-server
// address (development builds only), the update-signing public key and the default window
// icon. They are configured per build (see src/cmake/config.cmake) and compiled in.

#include <cstdint>
#include <string_view>

namespace config::build {

// One brand profile as written; empty values are filled from the second profile.
struct BrandValues {
  std::string_view display_name;
  std::string_view identifier;
  std::string_view cli_program;
  std::string_view desktop_executable;
};

extern const BrandValues kBrandProfile;
extern const std::string_view kVersionText;
// True in development builds: only they carry the development-server address.
extern const bool kDevelopmentBuild;
extern const std::string_view kDevServerUrl;
// Standard Base64 of the update-signing public-key file.
extern const std::string_view kUpdaterPublicKey;

inline constexpr std::uint32_t kDefaultIconSize = 32;
// 32 x 32 pixels, 8-bit RGBA, rows top to bottom: the brand's 32x32 application icon.
extern const std::uint8_t kDefaultIconRgba[kDefaultIconSize * kDefaultIconSize * 4];

}  // namespace config::build
