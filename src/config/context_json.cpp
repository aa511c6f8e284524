/*
 * Turns the context and its parts into JSON values, reading its arguments without changing them.
 * Small helpers write the repeated shapes (optional values, scopes, permission sets, glob lists,
 * grants), the public functions build the sections, and `context_json` joins them. That joined
 * view carries only the counts of the catalogue; `catalogue_json` has to be called for its
 * permissions and sets.
 */
#include "src/config/context_json.hpp"

#include "base/encoding.hpp"

namespace config {
namespace {

using J = base::OrderedJson;

// An absent value becomes null, so its key stays in the output and a reader can tell "not set"
// from an empty value.
template <class T>
J opt(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

J scope_entries_json(const std::vector<ScopeEntry>& entries) {
  J list = J::array();
  for (const ScopeEntry& e : entries) list.push_back(J{{"path", e.path}});
  return list;
}

J set_json(const PermissionSet& set) {
  return J{{"identifier", set.identifier}, {"description", set.description}, {"permissions", set.members}};
}

J patterns_json(const std::vector<Glob>& globs) {
  J list = J::array();
  for (const Glob& g : globs) list.push_back(g.pattern());
  return list;
}

// Maps each command key to an array, because one key can carry several grants, each with its own
// context, windows, web views and scope.
J grants_json(const GrantMap& commands) {
  J out = J::object();
  for (const auto& [key, grants] : commands) {
    J list = J::array();
    for (const CommandGrant& g : grants) {
      J grant = J::object();
      // A local grant is the plain string "local"; any other is an object with the key "remote",
      // whose value is the URL pattern or, when there is none, an empty string.
      grant["context"] = g.local ? J("local") : J{{"remote", g.remote_url ? g.remote_url->pattern() : ""}};
      grant["windows"] = patterns_json(g.windows);
      grant["webviews"] = patterns_json(g.webviews);
      grant["scope"] = opt(g.scope_id);
      list.push_back(std::move(grant));
    }
    out[key] = std::move(list);
  }
  return out;
}

J access_scope_json(const AccessScope& s) {
  return J{{"allow", scope_entries_json(s.allow)}, {"deny", scope_entries_json(s.deny)}};
}

J counts_json(const CatalogueCounts& c) {
  return J{{"plugins", c.plugins},         {"defaultSets", c.default_sets}, {"defaultSetMembers", c.default_set_members},
           {"permissions", c.permissions}, {"sets", c.sets},                {"scopeEntries", c.scope_entries}};
}

}  // namespace

// The two kinds of entry differ in JSON type: a reference is a bare string such as "desktop", an
// inline capability an object. A reference is not resolved here.
J capability_json(const CapabilityEntry& entry) {
  if (const auto* ref = std::get_if<CapabilityReference>(&entry)) return J(ref->identifier);
  const Capability& c = std::get<Capability>(entry);
  J permissions = J::array();
  for (const PermissionId& p : c.permissions) permissions.push_back(p.text());
  return J{{"identifier", c.identifier}, {"description", c.description},  {"local", c.local},
           {"remote", {{"urls", c.remote_urls}}}, {"windows", c.windows}, {"webviews", c.webviews},
           {"permissions", permissions},  {"platforms", c.platforms}};
}

J description_json(const AppDescription& d) {
  J j = J::object();
  j["productName"] = d.product_name;
  j["mainBinaryName"] = d.main_binary_name;
  j["version"] = d.version;
  j["identifier"] = d.identifier;
  j["schema"] = opt(d.schema);
  J app = J::object();
  J windows = J::array();
  for (const WindowConfig& w : d.app.windows) windows.push_back(window_config_json(w));
  app["windows"] = std::move(windows);
  const SecuritySettings& s = d.app.security;
  J security = J::object();
  security["csp"] = s.csp;
  security["devCsp"] = opt(s.dev_csp);
  security["freezePrototype"] = s.freeze_prototype;
  // The variant holds either one switch or a list of directives, so this key is a boolean or an
  // array of strings, and readers must accept both.
  if (const bool* all = std::get_if<bool>(&s.forbid_policy_modification)) {
    security["dangerousDisableAssetCspModification"] = *all;
  } else {
    security["dangerousDisableAssetCspModification"] = std::get<std::vector<std::string>>(s.forbid_policy_modification);
  }
  security["assetProtocol"] = J{{"scope", s.asset_protocol.scope}, {"enable", s.asset_protocol.enable}};
  // Written as a constant because `SecurityPattern` has a single value; a second one would need a
  // choice here.
  security["pattern"] = J{{"use", "brownfield"}};
  security["headers"] = nullptr;
  J capabilities = J::array();
  for (const CapabilityEntry& c : s.capabilities) capabilities.push_back(capability_json(c));
  security["capabilities"] = std::move(capabilities);
  app["security"] = std::move(security);
  // The tray icon is dumped to text and parsed again, which yields a value of type `J` whatever
  // JSON type the description stores.
  app["trayIcon"] = d.app.tray_icon ? J::parse(d.app.tray_icon->dump()) : J(nullptr);
  app["macOSPrivateApi"] = d.app.macos_private_api;
  app["withGlobalScript"] = d.app.with_global_script;
  app["enableGTKAppId"] = d.app.enable_gtk_app_id;
  j["app"] = std::move(app);
  j["build"] = J{{"devUrl", d.build.dev_url ? J(d.build.dev_url->text) : J(nullptr)},
                 {"frontendDist", d.build.frontend_dist}};
  j["bundle"] = J{{"icon", d.bundle.icons}, {"externalBin", d.bundle.external_bin}};
  j["plugins"] = d.plugins;
  return j;
}

J package_json(const PackageInfo& p) {
  return J{{"name", p.name},
           {"version", p.version.to_string()},
           {"authors", std::string(p.authors)},
           {"description", std::string(p.description)},
           {"packageName", std::string(p.package_name)}};
}

J catalogue_json(const PermissionCatalogue& catalogue) {
  J out = J::object();
  for (const auto& [key, plugin] : catalogue) {
    J permissions = J::object();
    for (const auto& [id, p] : plugin.permissions) {
      J perm = J::object();
      perm["identifier"] = p.identifier;
      perm["commands"] = J{{"allow", p.allow_commands}, {"deny", p.deny_commands}};
      // A missing scope is null and a scope without entries an empty array; the two stay distinct
      // here, unlike in `access_scope_json`, which has only lists.
      perm["scope"] = J{{"allow", p.scope_allow ? scope_entries_json(*p.scope_allow) : J(nullptr)},
                        {"deny", p.scope_deny ? scope_entries_json(*p.scope_deny) : J(nullptr)}};
      perm["description"] = opt(p.description);
      perm["platforms"] = opt(p.platforms);
      perm["version"] = opt(p.version);
      permissions[id] = std::move(perm);
    }
    J sets = J::object();
    for (const auto& [id, s] : plugin.sets) sets[id] = set_json(s);
    // The default set stands under its own key, apart from the named sets, so a name in
    // "permissionSets" cannot collide with it.
    out[key] = J{{"defaultSet", set_json(plugin.default_set)},
                 {"globalScopeSchema", nullptr},
                 {"permissions", std::move(permissions)},
                 {"permissionSets", std::move(sets)}};
  }
  return out;
}

J catalogue_counts_json(const PermissionCatalogue& catalogue) {
  J per_plugin = J::object();
  for (const auto& [key, plugin] : catalogue) per_plugin[key] = counts_json(count_plugin(plugin));
  return J{{"total", counts_json(count_catalogue(catalogue))}, {"plugins", std::move(per_plugin)}};
}

J access_table_json(const CommandAccessTable& t) {
  J global = J::object();
  for (const auto& [plugin, scope] : t.global_scopes) global[plugin] = access_scope_json(scope);
  J command_scopes = J::object();
  // JSON object keys are strings, so a numeric id such as 3 becomes "3".
  for (const auto& [id, scope] : t.command_scopes) command_scopes[std::to_string(id)] = access_scope_json(scope);
  // The map sizes count command keys, not grants: a key with three grants adds 1 to "allowedKeys".
  return J{{"allowedKeys", t.allowed.size()},
           {"allowedGrants", grant_count(t.allowed)},
           {"deniedKeys", t.denied.size()},
           {"allowed", grants_json(t.allowed)},
           {"denied", grants_json(t.denied)},
           {"commandScopes", std::move(command_scopes)},
           {"globalScopes", std::move(global)},
           {"hasAppManifest", t.has_app_manifest}};
}

J assets_json(const AssetProvider& assets) {
  std::size_t stored = 0;
  J paths = J::array();
  for (const AssetEntry& e : assets.iterate()) {
    // Entries are not decompressed, so the sum is of the stored brotli streams and not of the
    // files they unpack to.
    stored += e.content.size();
    paths.push_back(std::string(e.path));
  }
  J global = J::array();
  for (const CspHash& h : assets.source().global_hashes) global.push_back(std::string(h.source));
  J pages = J::object();
  for (const PageHashes& p : assets.source().page_hashes.entries) {
    J list = J::array();
    for (const CspHash& h : p.hashes) {
      list.push_back(J{{"kind", h.kind == CspHashKind::Script ? "script" : "style"}, {"source", std::string(h.source)}});
    }
    pages[std::string(p.path)] = std::move(list);
  }
  return J{{"count", assets.iterate().size()}, {"storedBytes", stored}, {"paths", std::move(paths)},
           {"globalScriptHashes", std::move(global)}, {"pageHashes", std::move(pages)}};
}

J icon_json(const Icon& icon) {
  bool opaque = true;
  // In RGBA data every fourth byte from index 3 is alpha. For a 32 by 32 icon of 4096 bytes the
  // loop reads 1024 of them, the last at index 4095. An icon without pixels counts as opaque.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque = opaque && icon.rgba[i] == 255;
  return J{{"width", icon.width}, {"height", icon.height}, {"bytes", icon.rgba.size()}, {"opaque", opaque},
           {"sha256", base::sha256_hex(icon.rgba)}};
}

// Needs `assets` and `authority` to be set, as they are in a context that `generate_context`
// returned.
J context_json(const AppContext& c) {
  return J{{"description", description_json(c.description)},
           {"package", package_json(c.package)},
           {"assets", assets_json(*c.assets)},
           {"defaultIcon", icon_json(c.default_icon)},
           {"catalogue", catalogue_counts_json(c.authority->catalogue())},
           {"accessTable", access_table_json(c.authority->table())}};
}

}  // namespace config
