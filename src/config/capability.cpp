/*
 * Parses permission identifiers and assembles the application's capabilities from them. Both
 * capabilities go through make_capability, which runs parse_permission_id on each identifier and
 * stops at the first bad one. application_capabilities lists the desktop capability by name only,
 * so resolving that list also needs the result of desktop_capability, or the name is unknown.
 */
#include "src/config/capability.hpp"

namespace config {
namespace {

// Accepts lower-case ASCII letters, digits and hyphens, with no hyphen at either end. The test for
// empty comes first because front and back need a character.
bool valid_component(std::string_view part) {
  if (part.empty() || part.front() == '-' || part.back() == '-') return false;
  for (char c : part) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

constexpr std::size_t kMaxPermissionIdLength = 255;

}  // namespace

// Splits at the last colon, so the plugin part may itself hold one: "core:window:allow-close"
// splits at 11 into "core:window" and "allow-close", and the inner colon at 4 gives "core" and
// "window" to check. The result owns its strings and does not depend on the text passed in.
base::Result<PermissionId> parse_permission_id(std::string_view text) {
  auto fail_with = [&](const char* why) {
    return base::fail("permission identifier \"" + std::string(text) + "\": " + why);
  };
  if (text.size() > kMaxPermissionIdLength) return fail_with("too long");
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail_with("expected plugin:permission");
  std::string_view plugin = text.substr(0, colon);
  std::string_view name = text.substr(colon + 1);
  if (!valid_component(name)) return fail_with("invalid permission name");
  std::size_t inner = plugin.find(':');
  if (inner != std::string_view::npos) {
    // A second colon in the plugin part means four or more components, as in "a:b:c:d".
    if (plugin.find(':', inner + 1) != std::string_view::npos) return fail_with("too many components");
    if (!valid_component(plugin.substr(0, inner)) || !valid_component(plugin.substr(inner + 1))) {
      return fail_with("invalid plugin name");
    }
  } else if (!valid_component(plugin)) {
    return fail_with("invalid plugin name");
  }
  return PermissionId{std::string(plugin), std::string(name)};
}

// Checks the form of the identifiers only. Unknown permissions and malformed window patterns pass
// here and fail in resolve_capabilities. The result is local; a caller that wants a grant for
// remote content changes that afterwards.
base::Result<Capability> make_capability(std::string identifier, std::string description,
                                         std::vector<std::string> windows,
                                         std::vector<std::string_view> permissions) {
  Capability cap;
  cap.identifier = std::move(identifier);
  cap.description = std::move(description);
  cap.local = true;
  cap.windows = std::move(windows);
  for (std::string_view text : permissions) {
    auto id = parse_permission_id(text);
    if (!id) return std::unexpected(id.error());
    cap.permissions.push_back(std::move(*id));
  }
  return cap;
}

base::Result<std::vector<CapabilityEntry>> application_capabilities() {
  std::vector<CapabilityEntry> list;
  // Has to be the same name that desktop_capability gives its capability, hence the shared
  // constant.
  list.emplace_back(CapabilityReference{std::string(kDesktopCapability)});
  // For main alone. fstat and seek are not granted by the desktop capability, so document windows
  // cannot call them, while open and read reach those windows through it.
  auto inline_cap = make_capability(
      std::string(kLargeTextRangesCapability),
      "Read bounded ranges from user-selected text files; existing file scope still applies.", {"main"},
      {"fs:allow-open", "fs:allow-fstat", "fs:allow-read", "fs:allow-seek"});
  if (!inline_cap) return std::unexpected(inline_cap.error());
  list.emplace_back(std::move(*inline_cap));
  return list;
}

// "document-*" covers windows by label prefix, so a new document window needs no entry here. Some
// commands are granted twice, by a default set and by name, and then hold two grants in the table;
// access_table_test.cpp counts them, so edits to this list show up there.
base::Result<Capability> desktop_capability() {
  return make_capability(std::string(kDesktopCapability), "Commands of the document windows.",
                         {"main", "document-*"},
                         {
                             // The core's default sets: read-only app, event, image, menu, path,
                             // resources, tray, web-view and window commands.
                             "core:default",
                             // Window commands of the self-drawn title bar.
                             "core:window:allow-close",
                             "core:window:allow-minimize",
                             "core:window:allow-toggle-maximize",
                             "core:window:allow-is-maximized",
                             "core:window:allow-start-dragging",
                             "core:window:allow-set-focus",
                             "core:window:allow-set-fullscreen",
                             "core:window:allow-set-always-on-top",
                             "core:window:allow-set-position",
                             "core:window:allow-set-size",
                             "dialog:default",
                             // Documents inside the file scope the host grants at run time.
                             "fs:default",
                             "fs:allow-read-file",
                             "fs:allow-write-file",
                             "fs:allow-stat",
                             // A one-byte read proves a document readable without reading it whole.
                             "fs:allow-read",
                             "process:allow-restart",
                             "updater:default",
                         });
}

}  // namespace config
