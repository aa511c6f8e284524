#pragma once
// The content-security policy of the application's own pages and the security switches of the
// application description.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/config/capability.hpp"

namespace config {

// The origins under which web views reach the command bridge's "ipc" scheme and the local-file
// "asset" scheme (scheme, "://", host; no path).
inline constexpr std::string_view kBridgeOrigin = "ipc://localhost";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

// The policy text: eight directives joined by "; ".
std::string content_security_policy(std::string_view maker_origin, std::string_view bridge_origin = kBridgeOrigin,
                                    std::string_view asset_origin = kAssetOrigin);

enum class CspHashKind { Script, Style };

// One hash source, such as "'sha256-...='" (53 characters for SHA-256).
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
};

// The policy with each script hash appended to "script-src" and each style hash to
// "style-src", in the given order. A directive the policy lacks is added at the end.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
std::string csp_sha256_source(std::span<const std::uint8_t> content);

enum class SecurityPattern { Brownfield };

struct AssetProtocolSettings {
  // Paths local files may be loaded from through the asset scheme; grows and shrinks at run
  // time, starts empty.
  std::vector<std::string> scope;
  // Whether the asset scheme is switched on; it is served to every web view all the same.
  bool enable = false;
};

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;  // no separate development policy
  bool freeze_prototype = false;
  // Forbids the host to extend page policies: either one switch for all directives or a list
  // of directives. Off: the host adds the script hashes of each served page.
  std::variant<bool, std::vector<std::string>> forbid_policy_modification = false;
  AssetProtocolSettings asset_protocol;
  SecurityPattern pattern = SecurityPattern::Brownfield;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // none
  std::vector<CapabilityEntry> capabilities;
};

// The security section: the policy, the switches, then the capability list (whose permission
// identifiers are parsed here and may fail).
base::Result<SecuritySettings> security_settings(std::string_view maker_origin);

}  // namespace config
