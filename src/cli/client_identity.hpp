#pragma once
// Which agent drives `tarnwell`: from --client, from environment variables that name the
// agent or are typical of one, or (for the MCP server) from the name an MCP client reports.

#include <optional>
#include <string>
#include <string_view>

#include "src/cli_protocol/cli_protocol.hpp"

namespace cli {

using cli_protocol::ClientIdentity;

// The variable's value when it is set, valid UTF-8 and not empty; unchanged otherwise.
std::optional<std::string> nonempty_env_var(const char* name);

// The identity from the explicit value, else from the environment; none when nothing applies.
// Never sets a label; values are used as found.
std::optional<ClientIdentity> detect_client(const std::optional<std::string>& explicit_value);

// A short canonical id for a free-form client name; never empty.
std::string normalize_client_id(std::string_view name);

}  // namespace cli
