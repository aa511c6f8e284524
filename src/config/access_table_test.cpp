/*
 * Follows command access from capabilities to verdict. Capabilities are resolved against the
 * permission catalogue into a table of allowed and denied commands, and an AccessAuthority holding
 * catalogue and table then answers for a window label and a kind of content. The first two tests
 * share one authority built from the application's own capabilities, so their counts move when
 * those capabilities or the catalogue change. The last two make small capabilities of their own to
 * reach denial, remote content and failed resolution.
 */
#include "src/config/access_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace config {
namespace {

// Built on the first call and then shared, which works because the tests only read it. The table
// is resolved before the catalogue is moved into the authority. A failed resolution throws out of
// the initialiser, so the static stays unset and the next call tries again.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    PermissionCatalogue catalogue = build_permission_catalogue();
    auto entries = application_capabilities();
    auto desktop = desktop_capability();
    auto table = resolve_capabilities(*entries, {*desktop}, catalogue);
    if (!table) throw std::runtime_error(table.error().message);
    return AccessAuthority(std::move(catalogue), std::move(*table));
  }();
  return a;
}

std::vector<std::string> patterns(const CommandGrant& g) {
  std::vector<std::string> out;
  for (const Glob& p : g.windows) out.push_back(p.pattern());
  return out;
}

TEST(AccessTable, KeysGrantsAndScopes) {
  const CommandAccessTable& t = authority().table();
  EXPECT_EQ(t.allowed.size(), 125u);
  // Four keys, all checked below, hold two grants, which leaves one for each of the other 121: 121
  // + 4 * 2 = 129.
  EXPECT_EQ(grant_count(t.allowed), 129u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  ASSERT_EQ(t.global_scopes.size(), 1u);
  EXPECT_TRUE(t.global_scopes.at("fs").allow.empty());
  EXPECT_TRUE(t.global_scopes.at("fs").deny.empty());
  EXPECT_FALSE(t.has_app_manifest);

  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // The prefix is 7 characters long: in "plugin:fs|open" the bar is at 9, so substr(7, 2) gives
    // "fs".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    for (const CommandGrant& g : grants) {
      EXPECT_TRUE(g.local);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id);
    }
  }
  // These counts add up to the 125 keys above, so adding or dropping a command changes both
  // numbers.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"dialog", 3}, {"event", 4}, {"fs", 16},
                                                     {"image", 5}, {"menu", 22}, {"path", 8}, {"process", 1},
                                                     {"resources", 1}, {"tray", 12}, {"updater", 4},
                                                     {"webview", 4}, {"window", 37}}));

  using V = std::vector<std::string>;
  // Patterns are compared in order. The resolved grant has "document-*" before "main", although
  // desktop_capability names them the other way round.
  const V both{"document-*", "main"}, main_only{"main"};
  for (const char* key : {"plugin:fs|fstat", "plugin:fs|seek"}) {
    ASSERT_EQ(t.allowed.at(key).size(), 1u) << key;
    EXPECT_EQ(patterns(t.allowed.at(key)[0]), main_only) << key;
  }
  // Document windows open and read a byte of a document to learn that it can be read.
  for (const char* key : {"plugin:fs|open", "plugin:fs|read"}) {
    // The inline capability's grant for main comes first, then the desktop capability's for both
    // patterns. They stay separate, so that check can pick out those that fit a window.
    const auto& grants = t.allowed.at(key);
    ASSERT_EQ(grants.size(), 2u) << key;
    EXPECT_EQ(patterns(grants[0]), main_only) << key;
    EXPECT_EQ(patterns(grants[1]), both) << key;
  }
  // Both grants carry the desktop capability's patterns: a command reached through two of its
  // permissions keeps two equal grants, not one.
  for (const char* key : {"plugin:fs|read_file", "plugin:window|is_maximized"}) {
    ASSERT_EQ(t.allowed.at(key).size(), 2u) << key;
    EXPECT_EQ(patterns(t.allowed.at(key)[0]), both);
    EXPECT_EQ(patterns(t.allowed.at(key)[1]), both);
  }
  EXPECT_TRUE(t.allowed.contains("plugin:fs|scope-app-index"));
  EXPECT_TRUE(t.allowed.contains("plugin:app|framework_version"));
  EXPECT_TRUE(t.allowed.contains("plugin:process|restart"));
  EXPECT_FALSE(t.allowed.contains("plugin:process|exit"));
}

TEST(AccessTable, ChecksByWindowAndContent) {
  const AccessAuthority& a = authority();
  std::size_t from_main = 0, from_document = 0;
  for (const auto& [key, grants] : a.table().allowed) {
    // refusal gives the refusal text, or nothing when the command is admitted, hence the negation.
    if (!a.refusal(key, "main", true)) ++from_main;
    if (!a.refusal(key, "document-7", true)) ++from_document;
    EXPECT_EQ(a.refusal(key, "presentation-audience", true), acl_refusal_text(key));
    EXPECT_EQ(a.refusal(key, "main", false), acl_refusal_text(key)) << "remote content";
  }
  EXPECT_EQ(from_main, 125u);
  // 125 less fs|fstat and fs|seek, which are granted to main alone.
  EXPECT_EQ(from_document, 123u);

  EXPECT_EQ(a.refusal("plugin:fs|seek", "document-7", true), "Command plugin:fs|seek not allowed by ACL");
  EXPECT_EQ(a.refusal("plugin:fs|fstat", "document-7", true), "Command plugin:fs|fstat not allowed by ACL");
  EXPECT_EQ(a.refusal("plugin:event|listen", "presentation-audience", true),
            "Command plugin:event|listen not allowed by ACL");
  // The star in "document-*" also matches nothing at all, so the bare prefix counts as a document
  // window.
  for (const char* label : {"document-", "document-abc", "document-7"}) {
    EXPECT_FALSE(a.refusal("plugin:event|listen", label, true)) << label;
  }
  // check returns just the grants that fit the window: main fits both, document-3 only the one
  // with "document-*".
  EXPECT_EQ(a.check("plugin:fs|open", {"main", {}, true, {}})->size(), 2u);
  EXPECT_EQ(a.check("plugin:fs|open", {"document-3", {}, true, {}})->size(), 1u);
  // Look-up is by exact text, so another case or a trailing space misses. "plugin:fs" names no
  // command, yet it is refused like a plugin command and not admitted like a host one.
  for (const char* missing : {"plugin:fs|remove", "plugin:fs|rename", "plugin:fs|truncate", "plugin:window|set_title",
                              "plugin:FS|read", "plugin:fs|read ", "plugin:fs"}) {
    EXPECT_EQ(a.refusal(missing, "main", true), acl_refusal_text(missing)) << missing;
  }
  // The host's own commands: admitted from own content without a look-up, refused otherwise.
  EXPECT_FALSE(a.refusal("take_pending_documents", "presentation-audience", true));
  EXPECT_EQ(a.refusal("take_pending_documents", "main", false),
            "Command take_pending_documents not allowed by ACL");
}

TEST(AccessTable, DeniedEntriesComeFirstAndRemoteGrantsNeedTheirUrl) {
  PermissionCatalogue catalogue = build_permission_catalogue();
  auto allow = make_capability("allow", "", {"*"}, {"fs:allow-read", "fs:allow-exists"});
  auto deny = make_capability("deny", "", {"main"}, {"fs:deny-read"});
  ASSERT_TRUE(allow && deny);
  Capability remote = *make_capability("remote", "", {"viewer"}, {"fs:allow-stat"});
  // make_capability sets local to true, so this must be cleared for the grant to apply to remote
  // content alone.
  remote.local = false;
  remote.remote_urls = {"https://docs.tarnwell.example/*"};
  auto table = resolve_capabilities({*allow, *deny, remote}, {}, catalogue);
  ASSERT_TRUE(table) << table.error().message;
  AccessAuthority a(std::move(catalogue), std::move(*table));
  // The "*" grant covers main as well, but the denial wins. It reaches no further than read in
  // main, so document-1 may still read and main may still call exists.
  EXPECT_EQ(a.refusal("plugin:fs|read", "main", true), "Command plugin:fs|read not allowed by ACL");
  EXPECT_FALSE(a.refusal("plugin:fs|read", "document-1", true));
  EXPECT_FALSE(a.refusal("plugin:fs|exists", "main", true));
  EXPECT_TRUE(a.check("plugin:fs|stat", {"viewer", {}, false, "https://docs.tarnwell.example/a"}));
  EXPECT_FALSE(a.check("plugin:fs|stat", {"viewer", {}, false, "https://other.example/a"}));
  // The same window with own content is refused, because the one grant of stat is not local.
  EXPECT_FALSE(a.check("plugin:fs|stat", {"viewer", {}, true, {}}));
}

TEST(AccessTable, ResolutionFailures) {
  PermissionCatalogue catalogue = build_permission_catalogue();
  struct Case {
    std::vector<std::string> windows;
    std::vector<std::string_view> permissions;
    const char* error;
  } cases[] = {
      {{"main"}, {"fs:allow-teleport"}, "unknown permission \"fs:allow-teleport\""},
      {{"main"}, {"nope:allow-read"}, "no such plugin"},
      {{"[main"}, {"fs:allow-read"}, "window pattern: glob pattern \"[main\""},
  };
  // Each capability is made without error, since make_capability checks the form of an identifier
  // but neither its existence nor the window patterns. Those faults surface in
  // resolve_capabilities.
  for (const Case& c : cases) {
    auto cap = make_capability("c", "", c.windows, c.permissions);
    ASSERT_TRUE(cap);
    auto table = resolve_capabilities({*cap}, {}, catalogue);
    ASSERT_FALSE(table) << c.error;
    EXPECT_NE(table.error().message.find(c.error), std::string::npos) << table.error().message;
  }
  // A reference is looked up among the capabilities of the second argument, which is empty here.
  auto unknown = resolve_capabilities({CapabilityReference{"desktop"}}, {}, catalogue);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown capability \"desktop\"");
  // In order: no colon, empty name, empty plugin, upper case, underscore, too many parts, leading
  // hyphen, and an empty part inside the plugin name.
  for (const char* bad : {"fs", "fs:", ":read", "FS:allow-read", "fs:allow_read", "a:b:c:d", "fs:-x", "core::x"}) {
    EXPECT_FALSE(parse_permission_id(bad)) << bad;
  }
  auto ok = parse_permission_id("core:window:allow-close");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->plugin, "core:window");
  EXPECT_EQ(ok->name, "allow-close");
}

}  // namespace
}  // namespace config
