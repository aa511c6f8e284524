/*
 * Builds the catalogue of plugin permissions in memory from tables of command names. Plugins that
 * follow the plain rule come from rule_plugins and get an allow and a deny permission for each
 * command; core, dialog and fs have builders of their own for what the rule does not cover. Sets
 * and default sets refer to permissions, or to other sets, by name only, and nothing here checks
 * that a name exists, so a spelling must agree in each place it is used. The count functions add
 * up what a plugin or a whole catalogue holds.
 */
#include "src/config/permission_catalogue.hpp"

#include <array>
#include <cctype>

namespace config {
namespace {

using Names = std::vector<std::string_view>;

// One row of the table of plain plugins. The commands are spelt with underscores as they are
// called, while the default members are permission identifiers and so use hyphens, such as
// "allow-set-icon" for "set_icon".
struct RulePlugin {
  std::string_view key;
  Names commands;
  Names default_members;
};

// Makes owned strings from the views, so the permissions and sets built from them do not depend on
// the tables.
std::vector<std::string> strings(const Names& names) { return {names.begin(), names.end()}; }

PermissionSet make_set(std::string identifier, const Names& members) {
  return PermissionSet{std::move(identifier), "", strings(members)};
}

void add_permission(PluginPermissions& plugin, Permission p) {
  // The key is copied out first because p is moved from in the next statement. An identifier that
  // is added twice keeps the later permission.
  std::string key = p.identifier;
  plugin.permissions.insert_or_assign(std::move(key), std::move(p));
}

// Leaves the deny list and both scopes as a new Permission has them; deny_only does the same with
// the sides swapped.
Permission allow_only(std::string identifier, const Names& commands) {
  Permission p;
  p.identifier = std::move(identifier);
  p.allow_commands = strings(commands);
  return p;
}

Permission deny_only(std::string identifier, const Names& commands) {
  Permission p;
  p.identifier = std::move(identifier);
  p.deny_commands = strings(commands);
  return p;
}

// The command rule: "allow-C" allows C alone, "deny-C" denies C alone.
void add_command_pairs(PluginPermissions& plugin, const Names& commands) {
  // Each command yields two permissions, so the four commands of "core:event" give eight. For
  // "emit_to" they are "allow-emit-to" and "deny-emit-to", and both list the command with its
  // underscore.
  for (std::string_view c : commands) {
    add_permission(plugin, allow_only(command_permission_id("allow-", c), {c}));
    add_permission(plugin, deny_only(command_permission_id("deny-", c), {c}));
  }
}

// The default set is stored apart from plugin.sets, which stays empty for these plugins.
PluginPermissions rule_plugin(const RulePlugin& def) {
  PluginPermissions plugin;
  plugin.default_set = make_set("default", def.default_members);
  add_command_pairs(plugin, def.commands);
  return plugin;
}

const std::vector<RulePlugin>& rule_plugins() {
  // The table is built on the first call and lives until the program ends, so the returned
  // reference stays valid. A new command must be listed here to get its pair, and its allow
  // identifier must also be added to the default members if it is to be granted by default.
  static const std::vector<RulePlugin> plugins = {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", kFrameworkVersionCommand, "version"},
       {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
        "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
        "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
        "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
        "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
        "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
        "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
        "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
        "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
        "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
        "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
        "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
        "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
        "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
        "allow-internal-toggle-maximize"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return plugins;
}

// Core has no commands of its own. Its default set names the default sets of the nine "core:"
// plugins in the form "plugin:default"; this list is separate from rule_plugins, so a new "core:"
// row does not join it by itself.
PluginPermissions core_plugin() {
  PluginPermissions plugin;
  plugin.default_set = make_set(
      "default", {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                  "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                  "core:tray:default"});
  return plugin;
}

PluginPermissions dialog_plugin() {
  PluginPermissions plugin;
  plugin.default_set = make_set("default", {"allow-message", "allow-save", "allow-open"});
  // Three commands make six permissions, and the four aliases below bring the plugin to ten.
  add_command_pairs(plugin, {"message", "open", "save"});
  // "ask" and "confirm" are messages with buttons: they allow and deny the message command.
  add_permission(plugin, allow_only("allow-ask", {"message"}));
  add_permission(plugin, allow_only("allow-confirm", {"message"}));
  // The alias lists the message command itself, so denying "ask" denies the same command as
  // "deny-message" does, not just questions.
  add_permission(plugin, deny_only("deny-ask", {"message"}));
  add_permission(plugin, deny_only("deny-confirm", {"message"}));
  return plugin;
}

// The 25 folders of the file-system scope permissions, in identifier order.
constexpr std::array<std::string_view, 25> kScopeFolders = {
    "app",   "appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",   "cache",  "config",
    "data",  "desktop",  "document",  "download", "exe",         "font",     "home",    "localdata", "log",
    "picture", "public", "resource",  "runtime", "temp",         "template", "video"};

// The folder name "app" stands for all five of these variables at once, whereas any other folder
// name maps to one variable.
constexpr std::array<std::string_view, 5> kAppFolderVariables = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
                                                                 "$APPCACHE", "$APPLOG"};

std::string folder_variable(std::string_view folder) {
  std::string v = "$";
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. "appdata" becomes "$APPDATA".
  for (char c : folder) v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

// Only the allowed scope is filled in. Such a permission grants no command, so it has to be
// combined with one that does, as the sets of fs_plugin do.
Permission scope_permission(std::string identifier, std::vector<ScopeEntry> entries) {
  Permission p;
  p.identifier = std::move(identifier);
  p.scope_allow = std::move(entries);
  return p;
}

void add_scope_permissions(PluginPermissions& plugin, std::string_view folder) {
  std::vector<std::string> vars;
  if (folder == "app") {
    vars.assign(kAppFolderVariables.begin(), kAppFolderVariables.end());
  } else {
    vars.push_back(folder_variable(folder));
  }
  std::vector<ScopeEntry> plain, index, recursive;
  for (const std::string& v : vars) {
    plain.push_back({v});
    plain.push_back({v + "/*"});
    index.push_back({v});
    recursive.push_back({v});
    recursive.push_back({v + "/**"});
  }
  std::string base = "scope-" + std::string(folder);
  add_permission(plugin, scope_permission(base, std::move(plain)));
  add_permission(plugin, scope_permission(base + "-index", std::move(index)));
  add_permission(plugin, scope_permission(base + "-recursive", std::move(recursive)));
}

// Builds the largest plugin: 50 permissions from the command pairs, 4 irregular ones, 8 named
// groups, 3 empty ones and 75 for the scopes, 140 in total. The identifiers do not collide, so
// none replaces another.
PluginPermissions fs_plugin() {
  PluginPermissions plugin;
  // The members are of two kinds: the first two are permissions added below, while "deny-default"
  // is a set that is added at the end of this function.
  plugin.default_set =
      make_set("default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  add_command_pairs(plugin,
                    {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                     "read_dir", "read_file", "read_text_file", "read_text_file_lines_next", "remove", "rename",
                     "seek", "size", "start_accessing_security_scoped_resource", "stat",
                     "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
                     "write_text_file"});
  // Two pairs that break the rule: the allow side takes the commands the operation needs.
  add_permission(plugin, allow_only("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}));
  // The deny side names the one command only. Denying it leaves "read_text_file_lines_next" alone,
  // which has a pair of its own from the rule.
  add_permission(plugin, deny_only("deny-read-text-file-lines", {"read_text_file_lines"}));
  add_permission(plugin, allow_only("allow-write-file", {"write_file", "open", "write"}));
  // Likewise "open" and "write" stay available when this is denied, although the allow side above
  // grants them along with "write_file".
  add_permission(plugin, deny_only("deny-write-file", {"write_file"}));

  add_permission(plugin, allow_only("read-all", {"read_dir", "read_file", "read", "open", "read_text_file",
                                                 "read_text_file_lines", "read_text_file_lines_next", "seek",
                                                 "stat", "lstat", "fstat", "exists", "watch", "unwatch"}));
  // The same as "read-all" without "read_dir", "watch" and "unwatch", so it reads files but does
  // not list folders.
  add_permission(plugin, allow_only("read-files", {"read_file", "read", "open", "read_text_file",
                                                   "read_text_file_lines", "read_text_file_lines_next", "seek",
                                                   "stat", "lstat", "fstat", "exists"}));
  add_permission(plugin, allow_only("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}));
  // Differs from "read-dirs" only by "size".
  add_permission(plugin, allow_only("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
  add_permission(plugin, allow_only("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate",
                                                  "ftruncate", "write", "write_file", "write_text_file"}));
  // Differs from "write-all" only by leaving out "mkdir".
  add_permission(plugin, allow_only("write-files", {"create", "copy_file", "remove", "rename", "truncate",
                                                    "ftruncate", "write", "write_file", "write_text_file"}));
  // The last command entry of these two names a scope permission; it stays a plain name.
  add_permission(plugin, allow_only("create-app-specific-dirs", {"mkdir", "scope-app-index"}));
  add_permission(plugin, allow_only("read-app-specific-dirs-recursive",
                                    {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                     "read_text_file_lines_next", "exists", "scope-app-recursive"}));
  // These three carry neither commands nor scope. The first two still have to exist by name
  // because the "deny-default" set below lists them.
  for (std::string_view empty : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
    Permission p;
    p.identifier = std::string(empty);
    add_permission(plugin, std::move(p));
  }
  for (std::string_view folder : kScopeFolders) add_scope_permissions(plugin, folder);

  // Six sets per folder, each joining a command group with a scope permission, which gives 150.
  // For "home", "allow-home-read" joins "read-all" with "scope-home", and the recursive variant
  // takes "scope-home-recursive" instead.
  for (std::string_view folder : kScopeFolders) {
    std::string f(folder);
    std::string plain = "scope-" + f, index = plain + "-index", recursive = plain + "-recursive";
    // The meta sets use the index scope, so without the recursive variant they cover the folder
    // entry itself and not the files inside it.
    std::pair<std::string, std::array<std::string, 2>> sets[] = {
        {"allow-" + f + "-meta", {"read-meta", index}},
        {"allow-" + f + "-meta-recursive", {"read-meta", recursive}},
        {"allow-" + f + "-read", {"read-all", plain}},
        {"allow-" + f + "-read-recursive", {"read-all", recursive}},
        {"allow-" + f + "-write", {"write-all", plain}},
        {"allow-" + f + "-write-recursive", {"write-all", recursive}},
    };
    for (auto& [id, members] : sets) {
      // The map key and the identifier inside the set come from the same id and must stay equal.
      plugin.sets.insert_or_assign(id, PermissionSet{id, "", {members[0], members[1]}});
    }
  }
  // Added after the folder sets, as the only set here that is not tied to a folder; it makes the
  // total 151.
  plugin.sets.insert_or_assign("deny-default",
                               make_set("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));
  return plugin;
}

}  // namespace

// Only the command part is rewritten; the prefix is taken as given and must already end in its
// hyphen. "allow-" with "get_by_id" gives "allow-get-by-id".
std::string command_permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Inserts the plugins in ascending key order: core, the nine "core:" plugins, dialog, fs, process
// and updater, 14 in all. That is why the rule table is walked twice, with the two special plugins
// in between.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  catalogue.insert_or_assign("core", core_plugin());
  for (const RulePlugin& def : rule_plugins()) {
    // The colon is part of the test, so only sub-plugins of core pass here; the second loop must
    // use the exact opposite condition, or a row would be skipped or inserted twice.
    if (def.key.starts_with("core:")) catalogue.insert_or_assign(std::string(def.key), rule_plugin(def));
  }
  catalogue.insert_or_assign("dialog", dialog_plugin());
  catalogue.insert_or_assign("fs", fs_plugin());
  for (const RulePlugin& def : rule_plugins()) {
    if (!def.key.starts_with("core:")) catalogue.insert_or_assign(std::string(def.key), rule_plugin(def));
  }
  return catalogue;
}

// The default set is counted on its own and is not part of sets. For fs this gives 3 default
// members, 140 permissions, 151 sets and 145 scope entries, which are 24 folders with 5 entries
// each and "app" with 25.
CatalogueCounts count_plugin(const PluginPermissions& plugin) {
  CatalogueCounts c;
  c.plugins = 1;
  c.default_sets = 1;
  c.default_set_members = plugin.default_set.members.size();
  c.permissions = plugin.permissions.size();
  c.sets = plugin.sets.size();
  for (const auto& [id, p] : plugin.permissions) {
    // A permission may have no scope at all, so each side is tested before its size is read.
    if (p.scope_allow) c.scope_entries += p.scope_allow->size();
    if (p.scope_deny) c.scope_entries += p.scope_deny->size();
  }
  return c;
}

CatalogueCounts count_catalogue(const PermissionCatalogue& catalogue) {
  CatalogueCounts total;
  for (const auto& [key, plugin] : catalogue) {
    // Every field is summed by hand, so a new field in CatalogueCounts has to be added here as
    // well as in count_plugin, or the total will not include it.
    CatalogueCounts c = count_plugin(plugin);
    total.plugins += c.plugins;
    total.default_sets += c.default_sets;
    total.default_set_members += c.default_set_members;
    total.permissions += c.permissions;
    total.sets += c.sets;
    total.scope_entries += c.scope_entries;
  }
  return total;
}

}  // namespace config
