/*
 * Pins this build's brand values and the fallback to the second profile.
 */
#include "src/config/brand.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(Brand, BuildProfileIsTarnwell) {
  const BrandProfile& p = brand_profile();
  EXPECT_EQ(p.display_name, "Tarnwell");
  EXPECT_EQ(p.identifier, "com.morvane.office");
  EXPECT_EQ(p.cli_program, "tarnwell");
  EXPECT_EQ(p.desktop_executable, "tarnwell-app");
}

TEST(Brand, BlankValuesComeFromTheSecondProfile) {
  // The name is merely trimmed. The others are blank in three ways: an ideographic space (U+3000)
  // between spaces, an empty string and a newline.
  build::BrandValues primary{"  Tarnwell\t", " \u3000 ", "", "\n"};
  BrandProfile p = resolve_brand(primary);
  EXPECT_EQ(p.display_name, "Tarnwell");
  EXPECT_EQ(p.identifier, "com.dulvick.office-editor");
  EXPECT_EQ(p.cli_program, "vesk-office-desktop");
  EXPECT_EQ(p.desktop_executable, "vesk-office-desktop-app");
}

}  // namespace
}  // namespace config
