#pragma once
// The access check of the command bridge.
//
// Every call whose name begins with "plugin:" is put to the application's AccessCheck before
// any plugin sees it. The check answers success to admit the call, or an error whose message
// is the refusal text the page receives (as a rule access_refusal_text(key)). Calls of the
// application's own commands (names without the prefix) are not put to the check: they are
// admitted from the application's own content and refused with access_refusal_text from any
// other page.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace framework {

struct AccessRequest {
  // The whole command name as called, e.g. "plugin:fs|read": "plugin:", the plugin's name,
  // "|", the command's name.
  std::string_view key;
  // The label of the window whose web view made the call.
  std::string_view window_label;
  // The label of the calling web view (every window has one web view of the same label).
  std::string_view webview_label;
  // True when the calling page is the application's own content: the request's Origin and the
  // web view's committed URL are both "<scheme>://localhost".
  bool own_content = false;
  // The request's Origin header ("" when the request had none).
  std::string_view origin;
};

using AccessCheck = std::function<base::Status(const AccessRequest&)>;

// "Command <name> not allowed by ACL"
std::string access_refusal_text(std::string_view command);
// "Command <name> not found"
std::string not_found_text(std::string_view command);
// "<name> is not supported on this platform"
std::string unsupported_text(std::string_view command);

// Splits "plugin:NAME|COMMAND" into NAME and COMMAND; false for any other form.
bool split_plugin_command(std::string_view key, std::string_view& plugin, std::string_view& command);

}  // namespace framework
