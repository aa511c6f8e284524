#pragma once
// The web application embedded by default: the build's web folder (web/dist unless the build
// names another with TARNWELL_WEB_DIST).

#include "src/config/embedded_assets.hpp"

namespace config {

AssetSource embedded_web_assets();

}  // namespace config
