// `tarnwell`: the command-line client of the running app.

#include <string>
#include <vector>

#include "base/process.hpp"
#include "src/cli/cli_entry.hpp"
#include "src/cli/mcp_entry.hpp"

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::cli_main(args, &cli::serve_mcp);
}
