/*
 * Pins the built catalogue to known facts: how many entries each plugin has, which commands an
 * allow or deny permission names, and which paths and members the file-system scopes and sets
 * hold. The tests share one catalogue, built on first use and only read, so they can run in any
 * order. A permission added to or removed from the builder has to be followed here in the plugin's
 * row and in the totals.
 */
#include "src/config/permission_catalogue.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

// Whichever test asks first builds the catalogue; the const reference keeps one test from changing
// what the next one sees.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = build_permission_catalogue();
  return c;
}

// Rows and map are walked side by side, so the rows must stand in the map's string order, "core"
// before "core:app" and "dialog" before "fs".
TEST(PermissionCatalogue, CountsPerPluginAndInTotal) {
  struct Row {
    const char* key;
    std::size_t defaults, permissions, sets;
  } rows[] = {
      {"core", 9, 0, 0},         {"core:app", 8, 30, 0},    {"core:event", 4, 8, 0},   {"core:image", 5, 10, 0},
      {"core:menu", 22, 44, 0},  {"core:path", 8, 16, 0},   {"core:resources", 1, 2, 0}, {"core:tray", 12, 24, 0},
      {"core:webview", 4, 36, 0}, {"core:window", 28, 156, 0}, {"dialog", 3, 10, 0},   {"fs", 3, 140, 151},
      {"process", 2, 4, 0},      {"updater", 4, 8, 0},
  };
  // Has to end the test on a mismatch: the loop moves the iterator once per row without an end
  // check, so a surplus row would run past the last plugin.
  ASSERT_EQ(catalogue().size(), std::size(rows));
  auto it = catalogue().begin();
  for (const Row& r : rows) {
    EXPECT_EQ(it->first, r.key) << "plugins in key order";
    CatalogueCounts c = count_plugin(it->second);
    EXPECT_EQ(c.default_set_members, r.defaults) << r.key;
    EXPECT_EQ(c.permissions, r.permissions) << r.key;
    EXPECT_EQ(c.sets, r.sets) << r.key;
    EXPECT_EQ(it->second.default_set.identifier, "default");
    EXPECT_FALSE(it->second.global_scope_schema);
    ++it;
  }
  // The totals are the column sums: 30+8+10+44+16+2+24+36+156+10+140+4+8 = 488 permissions, while
  // the 151 sets all come from "fs".
  CatalogueCounts total = count_catalogue(catalogue());
  EXPECT_EQ(total.plugins, 14u);
  EXPECT_EQ(total.default_sets, 14u);
  EXPECT_EQ(total.permissions, 488u);
  EXPECT_EQ(total.sets, 151u);
  EXPECT_EQ(total.scope_entries, 145u);
}

TEST(PermissionCatalogue, CommandRuleAndItsExceptions) {
  const auto& window = catalogue().at("core:window").permissions;
  // The plain rule: an allow permission lists its command under allow_commands, a deny permission
  // lists it under deny_commands and leaves the other list empty.
  EXPECT_EQ(window.at("allow-set-title-bar-style").allow_commands, std::vector<std::string>{"set_title_bar_style"});
  EXPECT_EQ(window.at("deny-set-title-bar-style").deny_commands, std::vector<std::string>{"set_title_bar_style"});
  EXPECT_TRUE(window.at("deny-set-title-bar-style").allow_commands.empty());

  const auto& dialog = catalogue().at("dialog").permissions;
  // Neither "ask" nor "confirm" is a command of its own here: both stand for "message", so
  // deny-confirm names the very command that allow-ask allows.
  EXPECT_EQ(dialog.at("allow-ask").allow_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").deny_commands, std::vector<std::string>{"message"});

  const auto& fs = catalogue().at("fs").permissions;
  // Allowing and denying are not mirror images: the allow side also needs the helper commands, the
  // deny side names the main command alone.
  EXPECT_EQ(fs.at("allow-write-file").allow_commands, (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.at("deny-write-file").deny_commands, std::vector<std::string>{"write_file"});
  EXPECT_EQ(fs.at("allow-read-text-file-lines").allow_commands,
            (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(fs.at("deny-read-text-file-lines").deny_commands, std::vector<std::string>{"read_text_file_lines"});
  EXPECT_EQ(fs.at("create-app-specific-dirs").allow_commands,
            (std::vector<std::string>{"mkdir", "scope-app-index"}));
  EXPECT_FALSE(fs.at("create-app-specific-dirs").scope_allow) << "a scope name in a command list stays a name";
  // These three identifiers exist but carry nothing; the platform in a name does not fill the
  // platforms field.
  for (const char* empty : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
    const Permission& p = fs.at(empty);
    EXPECT_TRUE(p.allow_commands.empty() && p.deny_commands.empty() && !p.scope_allow && !p.platforms) << empty;
  }
  // Every "allow-" identifier sorts before every "deny-" one.
  for (const auto& [key, plugin] : catalogue()) {
    bool seen_deny = false;
    for (const auto& [id, p] : plugin.permissions) {
      // The map key and the stored identifier are two copies of one name and must agree.
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description) << id;
      if (id.starts_with("deny-")) seen_deny = true;
      if (id.starts_with("allow-")) {
        EXPECT_FALSE(seen_deny) << key << " " << id;
      }
    }
  }
}

TEST(PermissionCatalogue, FileSystemScopesAndSets) {
  const auto& fs = catalogue().at("fs");
  // Use only with a permission that grants a scope: an unknown id throws from at(), and
  // dereferencing an empty scope_allow is undefined.
  auto paths = [&](const char* id) {
    std::vector<std::string> out;
    for (const ScopeEntry& e : *fs.permissions.at(id).scope_allow) out.push_back(e.path);
    return out;
  };
  EXPECT_EQ(paths("scope-picture"), (std::vector<std::string>{"$PICTURE", "$PICTURE/*"}));
  EXPECT_EQ(paths("scope-video-index"), (std::vector<std::string>{"$VIDEO"}));
  EXPECT_EQ(paths("scope-appcache-recursive"), (std::vector<std::string>{"$APPCACHE", "$APPCACHE/**"}));
  EXPECT_EQ(paths("scope-app-index"),
            (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  // Five application folders, each followed by its pattern, give 10 entries, so folder n has its
  // pattern at 2n+1: index 1 for the first, index 9 for the last.
  EXPECT_EQ(paths("scope-app").size(), 10u);
  EXPECT_EQ(paths("scope-app")[1], "$APPCONFIG/*");
  EXPECT_EQ(paths("scope-app-recursive")[9], "$APPLOG/**");

  EXPECT_EQ(fs.sets.at("allow-download-meta-recursive").members,
            (std::vector<std::string>{"read-meta", "scope-download-recursive"}));
  EXPECT_EQ(fs.sets.at("allow-app-write").members, (std::vector<std::string>{"write-all", "scope-app"}));
  EXPECT_EQ(fs.sets.at("deny-default").members,
            (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));
  for (const auto& [id, set] : fs.sets) {
    EXPECT_EQ(set.description, "") << id;
    EXPECT_EQ(set.members.size(), 2u) << id;
  }
  EXPECT_EQ(fs.default_set.members,
            (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  // These two checks pin positions, so reordering a default set's members fails them even when the
  // members stay the same.
  EXPECT_EQ(catalogue().at("core").default_set.members.front(), "core:path:default");
  EXPECT_EQ(catalogue().at("core:app").default_set.members[2], "allow-framework-version");
}

}  // namespace
}  // namespace config
