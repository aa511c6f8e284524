#pragma once
// The maker's HTTPS service: one origin (scheme and host, no path, no trailing "/"). The update
// feed, the collector and the font release manifest live under it, and it is the only outside
// origin that the content-security policy admits.

#include <string_view>

namespace config {

inline constexpr std::string_view kMakerServiceOrigin = "https://service.tarnwell.example";

}  // namespace config
