#pragma once
// The MCP server's entry as the command line calls it for "tarnwell mcp".

#include "base/error.hpp"

namespace cli {

// Serves MCP on standard input and output until input ends.
base::Status serve_mcp();

}  // namespace cli
