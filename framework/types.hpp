#pragma once
// Plain records shared by the whole framework: geometry, window entries, the application's
// identity and package information, and icons.
//
// Geometry: physical pixels are what the screen has; logical pixels are physical pixels
// divided by the window's scale factor. Window entries give sizes in logical pixels; the
// window queries answer physical pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace framework {

using base::Json;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// A pointer position on the screen, physical pixels.
struct CursorPosition {
  double x = 0;
  double y = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

// An image as 8-bit RGBA rows, top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// One window entry. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label = "main";
  // A relative URL ("index.html") names the application's own content; a URL with a scheme
  // ("https://...", "about:blank") is loaded as it is.
  std::string url = "index.html";
  std::string title;
  std::optional<std::string> user_agent;
  // Open the window when the application starts (before the setup hook). Off: the
  // application creates it itself from this entry.
  bool create = true;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool focus = true;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool shadow = true;
  // Files dropped on the window are reported as a drag-drop window event and page event.
  bool drag_drop_enabled = true;
  // The web view keeps no data between runs.
  bool incognito = false;
  // The web inspector may be opened.
  bool devtools = false;
  bool javascript_disabled = false;
  bool zoom_hotkeys_enabled = false;
};

// Reads a window entry from its JSON form: the camelCase keys "label", "url", "title",
// "userAgent", "create", "width", "height", "minWidth", "minHeight", "maxWidth", "maxHeight",
// "x", "y", "center", "resizable", "maximizable", "minimizable", "closable", "fullscreen",
// "focus", "maximized", "visible", "decorations", "alwaysOnTop", "alwaysOnBottom",
// "contentProtected", "skipTaskbar", "transparent", "shadow", "dragDropEnabled", "incognito",
// "devtools", "javascriptDisabled", "zoomHotkeysEnabled". Absent keys and null keep their
// defaults; other keys are ignored; a value of the wrong type is an error naming the key.
base::Result<WindowConfig> window_config_from_json(const Json& value);
Json window_config_to_json(const WindowConfig& config);

// Window labels: non-empty, ASCII letters, digits and "-", "/", ":", "_".
bool valid_label(std::string_view label);

struct AppConfig {
  std::string product_name;
  // Names the per-user folders and the single-instance channel.
  std::string identifier;
  std::string version;
  // The scheme of the application's own content, served at "<scheme>://localhost/".
  std::string scheme = "app";
  std::vector<WindowConfig> windows;
  // The content-security policy sent with the application's own pages; none when absent.
  std::optional<std::string> csp;
  // Plugin settings by plugin name (an object), read by the plugins themselves.
  Json plugins = Json::object();
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

}  // namespace framework
