#pragma once
// Capabilities: which windows, from which content, may use which permissions of the
// framework's core and plugins. The application lists two: "desktop" by reference and the
// inline "tarnwell-large-text-ranges".

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace config {

// "fs:allow-open" is the permission "allow-open" of the plugin "fs"; "core:window:allow-close"
// the permission "allow-close" of "core:window"; "core:default" the default set of "core".
struct PermissionId {
  std::string plugin;
  std::string name;
  std::string text() const { return plugin + ":" + name; }
  friend bool operator==(const PermissionId&, const PermissionId&) = default;
};

// A plugin key of one or two components and a name, each of lower-case ASCII letters, digits
// and inner hyphens, joined by ":".
base::Result<PermissionId> parse_permission_id(std::string_view text);

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;                     // the application's own content
  std::vector<std::string> remote_urls;  // URL patterns of remote content; none here
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> webviews;     // web-view label patterns
  std::vector<PermissionId> permissions;
  std::vector<std::string> platforms;  // empty: every platform
};

struct CapabilityReference {
  std::string identifier;
};

using CapabilityEntry = std::variant<CapabilityReference, Capability>;

inline constexpr std::string_view kDesktopCapability = "desktop";
inline constexpr std::string_view kLargeTextRangesCapability = "tarnwell-large-text-ranges";

// The capability list of the application description: the reference "desktop", then the inline
// capability with its four parsed permission identifiers.
base::Result<std::vector<CapabilityEntry>> application_capabilities();

// The definition that the reference "desktop" stands for: every command the document windows
// use, for "main" and "document-*".
base::Result<Capability> desktop_capability();

// Builds an inline capability from permission texts; a text that does not parse fails.
base::Result<Capability> make_capability(std::string identifier, std::string description,
                                         std::vector<std::string> windows,
                                         std::vector<std::string_view> permissions);

}  // namespace config
