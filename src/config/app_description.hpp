#pragma once
// The application description: identity, the window entry "main", the security section,
// development and build settings, packaging settings and plugin settings; beside it the
// package information. Built once at start-up from compiled-in constants.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/config/brand.hpp"
#include "src/config/content_security_policy.hpp"
#include "src/config/semver.hpp"
#include "src/config/window_config.hpp"

namespace config {

// A plain-HTTP address on the loopback interface, as the development server listens.
struct DevServerUrl {
  std::string text;  // normalised form, ending in "/"
  std::string host;
  std::uint16_t port = 0;
};

// Reads the development-server address: "http", a loopback host (127.0.0.1, [::1] or
// localhost), an explicit port and the path "/"; nothing else.
base::Result<DevServerUrl> parse_dev_server_url(std::string_view text);

struct AppSettings {
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  std::optional<base::Json> tray_icon;  // none
  bool macos_private_api = false;
  bool with_global_script = false;  // the framework's global script object is not injected
  bool enable_gtk_app_id = false;
};

struct BuildSettings {
  // Development builds only: the page address of development runs. Release builds have none
  // and serve the embedded assets.
  std::optional<DevServerUrl> dev_url;
  std::string frontend_dist;  // the built web content, relative to the configuration
};

struct BundleSettings {
  std::vector<std::string> icons;         // inside the brand profile's folder
  std::vector<std::string> external_bin;  // companion executables, installed beside the app
};

struct AppDescription {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;  // none
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  // Plugin settings by plugin name; only "updater" has any.
  base::OrderedJson plugins = base::OrderedJson::object();

  // The window entry with this label, or null.
  const WindowConfig* window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr std::string_view kPackageAuthors = "Dulvick";
inline constexpr std::string_view kPackageDescription = "Kestrine Office desktop shell";
inline constexpr std::string_view kPackageName = "vesk-office-desktop-app";
inline constexpr std::string_view kDocumentServiceProgram = "tarnwell-ofd-service";
inline constexpr std::string_view kBuiltContentFolder = "../dist";

// What the description is built from; `default_build_inputs` gives the build's own values.
struct BuildInputs {
  BrandProfile brand;
  std::string_view version_text;
  bool development_build = false;
  std::string_view dev_server_url;
  std::string_view maker_origin;
  std::string_view updater_public_key;
  std::span<const std::uint8_t> icon_rgba;  // 32 x 32 RGBA
};
BuildInputs default_build_inputs();

// Fails when a constant does not parse: the version, the development-server address (in
// development builds) or a permission identifier of the inline capability.
base::Result<AppDescription> build_app_description(const BuildInputs& inputs);
base::Result<PackageInfo> build_package_info(const BuildInputs& inputs);

}  // namespace config
