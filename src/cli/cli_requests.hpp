#pragma once
// Each request command of `tarnwell` becomes one control request: its op and its params, built
// from the command word and the options before anything is sent.

#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "src/cli/cli_options.hpp"

namespace cli {

using base::Json;

struct ControlCall {
  std::string op;
  Json params;  // always an object
};

// The op and params of a request command (not "doctor" or "mcp"), or the failure message. All
// input is read and every path resolved here.
std::expected<ControlCall, std::string> build_control_call(std::string_view command, const CliOptions& options);

// The path made absolute against the current folder, without normalising it.
std::expected<std::string, std::string> absolute_path(std::string_view path);
// Digits below 2^53 as a JSON number, anything else as the text itself.
Json base_revision_value(std::string_view text);
std::expected<Json, std::string> manifest_params(const CliOptions& options);
// The comma-separated pieces, trimmed, empty ones dropped; at least one must remain.
std::expected<Json, std::string> comma_list(std::string_view value, std::string_view option_name);
std::expected<Json, std::string> build_execute_request(const CliOptions& options);
// One JSON value from trimmed text, a leading byte-order mark dropped.
std::expected<Json, std::string> parse_json_text(std::string_view text, std::string_view label);
std::expected<std::string, std::string> read_stdin_text();

}  // namespace cli
