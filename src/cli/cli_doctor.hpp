#pragma once
// `tarnwell doctor`: how the command line reaches the app, as one JSON report. It never starts
// the app and changes nothing.

#include <expected>
#include <string>

#include "base/json.hpp"
#include "src/cli/cli_options.hpp"

namespace cli {

// The report (members sorted by name), or the one failure: no data folder.
std::expected<base::Json, std::string> doctor_report(const CliOptions& options);
// Prints the report and answers exit code 0, or the failure text.
std::expected<int, std::string> doctor(const CliOptions& options);

}  // namespace cli
