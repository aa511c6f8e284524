/*
 * Checks the assembled context against known counts, the icon file, a second assembly and inputs
 * made to fail. The cases share no state; the failing inputs are altered copies of
 * `default_build_inputs`, and the last case goes through the worker thread.
 */
#include "src/config/context.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "src/config/context_json.hpp"
#include "src/config/web_assets.hpp"

namespace config {
namespace {

TEST(Context, AssemblesEveryMember) {
  auto context = generate_context(embedded_web_assets());
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->description.product_name, "Tarnwell");
  EXPECT_EQ(context->package.version.to_string(), "1.8.1");
  ASSERT_TRUE(context->assets);
  EXPECT_EQ(context->assets->iterate().size(), AssetProvider(embedded_web_assets()).iterate().size());
  ASSERT_TRUE(context->authority);
  // These counts follow the compiled-in permissions and capabilities, so a change to either may
  // require new numbers here.
  EXPECT_EQ(context->authority->catalogue().size(), 14u);
  EXPECT_EQ(context->authority->table().allowed.size(), 125u);
}

TEST(Context, DefaultIconIsTheBrandIcon) {
  Icon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << "opaque at " << i;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, TARNWELL_TEST_BRAND_DIR "/icons/32x32.png"));
  // `PNG_IMAGE_SIZE` is computed from the format, so the format must be set after the header is
  // read and before the buffer is sized.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  // The form with four iterators also compares the lengths.
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon.rgba.begin(), icon.rgba.end()));
  EXPECT_EQ(icon.rgba.data(), build::kDefaultIconRgba) << "the icon refers to constant data";
}

TEST(Context, TwoAssembliesHaveEqualContent) {
  auto a = generate_context(embedded_web_assets());
  auto b = generate_context(embedded_web_assets());
  ASSERT_TRUE(a && b);
  // `context_json` holds only counts of the catalogue, so its full content is compared separately
  // below.
  EXPECT_EQ(context_json(*a).dump(), context_json(*b).dump());
  auto full_a = catalogue_json(a->authority->catalogue()).dump();
  EXPECT_EQ(full_a, catalogue_json(b->authority->catalogue()).dump());
}

TEST(Context, ConstantsThatDoNotParseNameTheStep) {
  BuildInputs bad_version = default_build_inputs();
  bad_version.version_text = "one.eight";
  auto a = generate_context(embedded_web_assets(), bad_version);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message.starts_with("generate_context (package information): version \"one.eight\""))
      << a.error().message;

  BuildInputs bad_url = default_build_inputs();
  bad_url.development_build = true;
  // The colon after the scheme is missing, so the address does not parse.
  bad_url.dev_server_url = "http//127.0.0.1";
  auto b = generate_context(embedded_web_assets(), bad_url);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message.starts_with("generate_context (application description): development server"))
      << b.error().message;
}

TEST(Context, BuildsOnItsOwnThread) {
  // On failure this call ends the process with status 101, so the whole test program would stop
  // and not just this case.
  AppContext context = build_context_or_exit(embedded_web_assets());
  EXPECT_EQ(context.description.identifier, "com.morvane.office");
}

}  // namespace
}  // namespace config
