#pragma once
// The entry of `tarnwell`: usage and help, the "mcp" and "doctor" commands, and every other
// command as one control request whose answer is printed.

#include <expected>
#include <span>
#include <string>

#include "base/error.hpp"

namespace cli {

// Serves MCP on standard input and output until input ends; an error when reading or writing
// failed.
using McpServer = base::Status (*)();

// The usage text with its placeholders "{cli}" and "{app}", and with them filled in.
std::string usage_template();
std::string usage_text();
// True when any argument is exactly "-h" or "--help".
bool wants_help(std::span<const std::string> args);

// Runs one command line (the arguments after the program name): an exit code, or the
// failure message.
std::expected<int, std::string> run_command(std::span<const std::string> args, McpServer serve_mcp);
// run_command, with a failure printed as a "BadRequest" line on standard error (exit code 1).
int cli_main(std::span<const std::string> args, McpServer serve_mcp);

}  // namespace cli
