/*
 * Turns capabilities into a lookup table of grants and answers whether a given caller may run a
 * command. Resolution expands each permission identifier into concrete permissions, builds one set
 * of grants per permission and files them under the allowed or denied command keys. Scopes go
 * either to a numbered entry that those grants refer to or, for permissions without commands, to
 * the plugin's global scope. At call time AccessAuthority::check reads the finished table, looking
 * at denials before allowances.
 */
#include "src/config/access_table.hpp"

#include <algorithm>

namespace config {
namespace {

// Bounds the recursion in expand, so sets that include each other end in an error instead of
// exhausting the stack. The first call has depth 0, so depth 16 still works and 17 fails.
constexpr int kMaxSetDepth = 16;

// Everything one permission identifier expands to, in declaration order.
base::Status expand(const PermissionCatalogue& catalogue, const PermissionId& id,
                    std::vector<std::pair<std::string, const Permission*>>& out, int depth) {
  if (depth > kMaxSetDepth) return base::fail("permission set \"" + id.text() + "\" nests too deep");
  auto plugin = catalogue.find(id.plugin);
  if (plugin == catalogue.end()) return base::fail("unknown permission \"" + id.text() + "\": no such plugin");
  const PluginPermissions& record = plugin->second;
  const std::vector<std::string>* members = nullptr;
  // The order of these tests settles name clashes: "default" always means the plugin's default
  // set, and a single permission hides a set of the same name.
  if (id.name == "default") {
    members = &record.default_set.members;
  } else if (auto p = record.permissions.find(id.name); p != record.permissions.end()) {
    // The pointer refers into the catalogue, which must outlive `out`. Nothing is deduplicated, so
    // a permission reached through two sets appears twice and later yields its grants twice.
    out.emplace_back(id.plugin, &p->second);
    return {};
  } else if (auto s = record.sets.find(id.name); s != record.sets.end()) {
    members = &s->second.members;
  } else {
    return base::fail("unknown permission \"" + id.text() + "\"");
  }
  for (const std::string& member : *members) {
    PermissionId next;
    // A member with a colon is a full identifier and may lead to another plugin. A bare name stays
    // in the plugin of the set that lists it.
    if (member.find(':') != std::string::npos) {
      auto parsed = parse_permission_id(member);
      if (!parsed) return std::unexpected(parsed.error());
      next = std::move(*parsed);
    } else {
      next = PermissionId{id.plugin, member};
    }
    // A failure deeper down leaves earlier entries in `out`, so the caller must discard the list,
    // as resolve_one does.
    if (auto st = expand(catalogue, next, out, depth + 1); !st) return st;
  }
  return {};
}

std::string plugin_name(std::string_view plugin_key) {
  // "core:window" becomes "window", while "fs" stays as it is. Keys and global scopes both use
  // this short form, so they agree on the name.
  if (plugin_key.starts_with("core:")) plugin_key.remove_prefix(5);
  return std::string(plugin_key);
}

// Takes the patterns by value because it sorts them, which leaves the capability's own list in its
// declared order.
base::Result<std::vector<Glob>> compile_sorted(std::vector<std::string> patterns) {
  std::sort(patterns.begin(), patterns.end());
  std::vector<Glob> out;
  for (const std::string& p : patterns) {
    auto glob = Glob::compile(p);
    if (!glob) return std::unexpected(base::Error("window pattern: " + glob.error().message));
    out.push_back(std::move(*glob));
  }
  return out;
}

// One grant per execution context of the capability.
base::Result<std::vector<CommandGrant>> grants_for(const Capability& cap, std::optional<std::uint64_t> scope_id) {
  // Label patterns are compiled once and copied into each grant. A local capability with two
  // remote URLs gives three grants, and one that is neither local nor remote gives none, so its
  // commands gain no access from it.
  std::vector<CommandGrant> grants;
  auto windows = compile_sorted(cap.windows);
  if (!windows) return std::unexpected(windows.error());
  auto webviews = compile_sorted(cap.webviews);
  if (!webviews) return std::unexpected(webviews.error());
  if (cap.local) grants.push_back(CommandGrant{true, std::nullopt, *windows, *webviews, scope_id});
  for (const std::string& url : cap.remote_urls) {
    auto pattern = Glob::compile(url);
    if (!pattern) return std::unexpected(base::Error("remote URL pattern: " + pattern.error().message));
    grants.push_back(CommandGrant{false, std::move(*pattern), *windows, *webviews, scope_id});
  }
  return grants;
}

void append_scope(AccessScope& scope, const Permission& p) {
  if (p.scope_allow) scope.allow.insert(scope.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
  if (p.scope_deny) scope.deny.insert(scope.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
}

base::Status resolve_one(const Capability& cap, const PermissionCatalogue& catalogue, CommandAccessTable& table) {
  for (const PermissionId& id : cap.permissions) {
    std::vector<std::pair<std::string, const Permission*>> expanded;
    if (auto st = expand(catalogue, id, expanded, 0); !st) {
      return base::fail("capability \"" + cap.identifier + "\": " + st.error().message);
    }
    for (const auto& [plugin_key, p] : expanded) {
      std::string plugin = plugin_name(plugin_key);
      bool has_commands = !p->allow_commands.empty() || !p->deny_commands.empty();
      if (!has_commands) {
        // A permission without commands widens or narrows the plugin's global scope.
        append_scope(table.global_scopes[plugin], *p);
        continue;
      }
      std::optional<std::uint64_t> scope_id;
      if (p->scope_allow || p->scope_deny) {
        // Entries are never removed during resolution, so the current size is an unused key: the
        // first scope gets 0, the next 1. The id must be taken before the next line inserts the
        // entry.
        scope_id = table.command_scopes.size();
        append_scope(table.command_scopes[*scope_id], *p);
      }
      auto grants = grants_for(cap, scope_id);
      if (!grants) return base::fail("capability \"" + cap.identifier + "\": " + grants.error().message);
      // Allowed and denied commands of one permission receive the same grants, and with them the
      // same scope id.
      for (const std::string& c : p->allow_commands) {
        auto& list = table.allowed[command_key(plugin_key, c)];
        list.insert(list.end(), grants->begin(), grants->end());
      }
      for (const std::string& c : p->deny_commands) {
        auto& list = table.denied[command_key(plugin_key, c)];
        list.insert(list.end(), grants->begin(), grants->end());
      }
    }
  }
  return {};
}

// An empty pattern list matches nothing, so a grant without window and web-view patterns admits no
// caller.
bool any_matches(const std::vector<Glob>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const Glob& g) { return g.matches(text); });
}

bool grant_matches(const CommandGrant& grant, const CommandCaller& caller) {
  // Local and remote grants exclude each other: own content never passes through a remote grant,
  // even if its URL would match the pattern.
  if (grant.local) {
    if (!caller.own_content) return false;
  } else if (caller.own_content || !grant.remote_url || !grant.remote_url->matches(caller.content_url)) {
    return false;
  }
  std::string_view webview = caller.webview_label.empty() ? caller.window_label : caller.webview_label;
  // One matching label is enough. A window pattern admits the call whatever the web view is
  // called.
  return any_matches(grant.windows, caller.window_label) || any_matches(grant.webviews, webview);
}

}  // namespace

std::string command_key(std::string_view plugin_key, std::string_view command) {
  return std::string(kPluginCommandPrefix) + plugin_name(plugin_key) + "|" + std::string(command);
}

base::Result<CommandAccessTable> resolve_capabilities(const std::vector<CapabilityEntry>& entries,
                                                      const std::vector<Capability>& definitions,
                                                      const PermissionCatalogue& catalogue) {
  CommandAccessTable table;
  // Two passes keep inline capabilities ahead of referenced ones whatever their order in
  // `entries`, which fixes the order of grants and the numbering of scopes.
  for (const CapabilityEntry& entry : entries) {
    if (const auto* cap = std::get_if<Capability>(&entry)) {
      if (auto st = resolve_one(*cap, catalogue, table); !st) return std::unexpected(st.error());
    }
  }
  for (const CapabilityEntry& entry : entries) {
    const auto* ref = std::get_if<CapabilityReference>(&entry);
    if (!ref) continue;
    // The first definition with the identifier is used. Definitions that no entry refers to add
    // nothing to the table.
    auto def = std::find_if(definitions.begin(), definitions.end(),
                            [&](const Capability& c) { return c.identifier == ref->identifier; });
    if (def == definitions.end()) return base::fail("unknown capability \"" + ref->identifier + "\"");
    if (auto st = resolve_one(*def, catalogue, table); !st) return std::unexpected(st.error());
  }
  return table;
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::expected<std::vector<const CommandGrant*>, std::string> AccessAuthority::check(
    std::string_view command, const CommandCaller& caller) const {
  bool plugin_call = command.starts_with(kPluginCommandPrefix);
  // The host's own commands from its own content are not looked up (no manifest of its own).
  if (!plugin_call && !table_.has_app_manifest && caller.own_content) return std::vector<const CommandGrant*>{};
  // One matching denial refuses the call however many grants allow it, so this lookup has to come
  // before the allowed list.
  if (auto denied = table_.denied.find(command); denied != table_.denied.end()) {
    for (const CommandGrant& g : denied->second) {
      if (grant_matches(g, caller)) return std::unexpected(acl_refusal_text(command));
    }
  }
  // Collects each matching grant instead of stopping at the first, because they can carry
  // different scope ids. The pointers refer into this object's table and are valid only as long as
  // it is.
  std::vector<const CommandGrant*> matching;
  if (auto allowed = table_.allowed.find(command); allowed != table_.allowed.end()) {
    for (const CommandGrant& g : allowed->second) {
      if (grant_matches(g, caller)) matching.push_back(&g);
    }
  }
  // A command missing from the table and one whose grants do not match this caller get the same
  // text.
  if (matching.empty()) return std::unexpected(acl_refusal_text(command));
  return matching;
}

std::optional<std::string> AccessAuthority::refusal(std::string_view command, std::string_view window_label,
                                                    bool own_content) const {
  // No web-view label is passed, so grant_matches tests the window label against both pattern
  // lists.
  auto result = check(command, CommandCaller{window_label, {}, own_content, {}});
  if (result) return std::nullopt;
  return result.error();
}

std::size_t grant_count(const GrantMap& commands) {
  std::size_t n = 0;
  // Counts grants, not commands: two keys with two grants each give 4.
  for (const auto& [key, grants] : commands) n += grants.size();
  return n;
}

}  // namespace config
