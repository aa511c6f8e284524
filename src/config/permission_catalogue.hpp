#pragma once
// The permission catalogue of the framework's core and of the dialog, file-system, process and
// updater plugins: for each plugin, its permissions (which commands each allows or denies,
// which file-system scope entries it grants), its named permission sets and its default set.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace config {

// A scope entry: an object with one member "path", a pattern beginning with a base-folder
// variable such as "$APPCONFIG/**".
struct ScopeEntry {
  std::string path;
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<ScopeEntry>> scope_allow;
  std::optional<std::vector<ScopeEntry>> scope_deny;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;  // always present, empty
  // Permission or set identifiers of the same plugin, or "<plugin key>:default" of another.
  std::vector<std::string> members;
};

struct PluginPermissions {
  PermissionSet default_set;
  std::optional<base::Json> global_scope_schema;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

// Keyed by plugin key: "core", "core:app", ..., "dialog", "fs", "process", "updater".
using PermissionCatalogue = std::map<std::string, PluginPermissions>;

// The app plugin's command that reports the framework's own version.
inline constexpr std::string_view kFrameworkVersionCommand = "framework_version";

PermissionCatalogue build_permission_catalogue();

struct CatalogueCounts {
  std::size_t plugins = 0;
  std::size_t default_sets = 0;
  std::size_t default_set_members = 0;
  std::size_t permissions = 0;
  std::size_t sets = 0;
  std::size_t scope_entries = 0;
};
CatalogueCounts count_catalogue(const PermissionCatalogue& catalogue);
CatalogueCounts count_plugin(const PluginPermissions& plugin);

// "allow-" or "deny-" followed by the command with each "_" made "-".
std::string command_permission_id(std::string_view prefix, std::string_view command);

}  // namespace config
