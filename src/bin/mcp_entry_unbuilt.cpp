// Stands in for the MCP server until it is part of the program.

#include "src/bin/mcp_entry.hpp"

namespace cli {

base::Status serve_mcp() { return base::fail("the MCP server is not part of this build"); }

}  // namespace cli
