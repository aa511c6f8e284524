#pragma once
// The command access table: the capabilities resolved against the permission catalogue into a
// map from command key ("plugin:fs|read") to the grants that admit it, and the access check
// that the command bridge runs for every call.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/config/capability.hpp"
#include "src/config/glob.hpp"
#include "src/config/permission_catalogue.hpp"

namespace config {

struct CommandGrant {
  // Local: the call must come from the application's own content. Otherwise the calling
  // content's URL must match `remote_url`.
  bool local = true;
  std::optional<Glob> remote_url;
  std::vector<Glob> windows;   // window label patterns, in byte order
  std::vector<Glob> webviews;  // web-view label patterns, in byte order
  std::optional<std::uint64_t> scope_id;
};

struct AccessScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// Command key to grants, sorted by key in byte order; looked up by string_view.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAccessTable {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope> global_scopes;  // by plugin name
  bool has_app_manifest = false;  // the application declares no manifest for its own commands
};

// The command key prefix of framework and plugin commands.
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// "plugin:" + the plugin's name ("core:" dropped for the core plugins) + "|" + command.
std::string command_key(std::string_view plugin_key, std::string_view command);

// Resolves capabilities, inline ones first and then those named by reference (looked up in
// `definitions`), into the table. Fails on an unknown capability or permission, a permission
// identifier that does not parse, or a pattern that does not compile.
base::Result<CommandAccessTable> resolve_capabilities(const std::vector<CapabilityEntry>& entries,
                                                      const std::vector<Capability>& definitions,
                                                      const PermissionCatalogue& catalogue);

// "Command " + name + " not allowed by ACL".
std::string acl_refusal_text(std::string_view command);

// Who makes a call: the calling window, its web view, and whether the page is the
// application's own content (decided by the framework from the request's origin and the web
// view's committed URI). `content_url` is consulted only by remote grants.
struct CommandCaller {
  std::string_view window_label;
  std::string_view webview_label;  // empty: the same as the window label
  bool own_content = false;
  std::string_view content_url;
};

// The framework's access checker: the catalogue and the resolved table.
class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, CommandAccessTable table)
      : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

  // The matching grants of an admitted call (empty for the host's own commands from own
  // content, which are not looked up), or the exact refusal text. The bridge calls this for
  // every command except its own channel-data fetch command, which never goes through the table.
  std::expected<std::vector<const CommandGrant*>, std::string> check(std::string_view command,
                                                                      const CommandCaller& caller) const;

  // The refusal text, or nothing when the call is admitted.
  std::optional<std::string> refusal(std::string_view command, std::string_view window_label,
                                     bool own_content) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const CommandAccessTable& table() const { return table_; }

 private:
  PermissionCatalogue catalogue_;
  CommandAccessTable table_;
};

std::size_t grant_count(const GrantMap& commands);

}  // namespace config
