#pragma once
// AI connections: connecting and disconnecting an AI client application (our MCP server entry
// in its configuration file), bringing entries of an earlier installation up to date at start,
// and the listing, command line and skill text the web application shows. The file layer is
// ai_config, the catalogue ai_catalogue; the temporary resources are ai_resources.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/control/ai_catalogue.hpp"
#include "src/control/ai_config.hpp"

namespace ai_connect {

// Serialises every change of AI client configurations: connect and disconnect hold it for
// their whole run, the start-up refresh once per application.
std::mutex& ai_config_lock();

// The CLI path as the text written into entries; a path that is not valid UTF-8 is refused,
// since writing it would name another file.
base::Result<std::string> entry_cli_text(const std::filesystem::path& cli);

// Writes our entry into the application's configuration and checks that it now counts as
// connected. The messages are the user's answer.
base::Status connect_ai_app(std::string_view app_id, const SidecarLocator& locate = locate_cli_sidecar);
// Removes our entry (installed or not) and checks that it no longer counts as connected.
base::Status disconnect_ai_app(std::string_view app_id, const SidecarLocator& locate = locate_cli_sidecar);

// Rewrites the entries that an earlier installation wrote so that they name the current
// command-line program and version; never adds or removes one. Answers the lines to report:
// the locator's failure alone, or one "<name>: <message>" per application that failed, in
// catalogue order.
std::vector<std::string> refresh_ai_connection_lines(const SidecarLocator& locate = locate_cli_sidecar);
// The same, each line written to standard error after "AI connection refresh: ".
void refresh_ai_connections();

// The installed applications with their connection states, as a compact JSON array of
// {"id","name","mark","accent","state"} in catalogue order.
base::Result<std::string> list_ai_apps(const SidecarLocator& locate = locate_cli_sidecar);
// The command line that starts the MCP server: the CLI path, unquoted, and " mcp".
base::Result<std::string> ai_connect_command(const SidecarLocator& locate = locate_cli_sidecar);
// The skill text that teaches an agent to drive the app through the command line.
base::Result<std::string> office_skill_text(const SidecarLocator& locate = locate_cli_sidecar);

// The invocation of the program at `path` as the skill text shows it:
// in PowerShell, "& '" + the path with every single quotation mark (' and U+2018 to U+201B)
// doubled + "'";
std::string powershell_invocation(std::string_view path);
// in a POSIX shell, the path single-quoted, each ' written as '\''.
std::string posix_shell_invocation(std::string_view path);
// The skill template with "{app}" replaced first, then "{invocation}".
std::string fill_skill_template(std::string_view app, std::string_view invocation);
// The template itself.
extern const std::string_view OFFICE_SKILL_TEMPLATE;

}  // namespace ai_connect
