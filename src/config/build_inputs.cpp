// The parts of the configuration that read this build's constants. This file is compiled
// into each constants library (see src/cmake/config.cmake), never into config_core, so a
// program gets exactly the constants it links.
#include "src/config/brand.hpp"
#include "src/config/build_constants.hpp"
#include "src/config/context.hpp"
#include "src/config/maker_service.hpp"

namespace config {

const BrandProfile& brand_profile() {
  static const BrandProfile profile = resolve_brand(build::kBrandProfile);
  return profile;
}

Icon default_window_icon() {
  return Icon{build::kDefaultIconSize, build::kDefaultIconSize,
              std::span<const std::uint8_t>(build::kDefaultIconRgba)};
}

BuildInputs default_build_inputs() {
  return BuildInputs{brand_profile(),       build::kVersionText,     build::kDevelopmentBuild,
                     build::kDevServerUrl,  kMakerServiceOrigin,     build::kUpdaterPublicKey,
                     default_window_icon().rgba};
}

base::Result<AppContext> generate_context(AssetSource assets) {
  return generate_context(assets, default_build_inputs());
}

AppContext build_context_or_exit(AssetSource assets) {
  // The inputs are built on this thread; only constant data is read.
  BuildInputs inputs = default_build_inputs();
  return build_context_or_exit(assets, inputs);
}

}  // namespace config
