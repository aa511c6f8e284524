#pragma once
// The options of one `tarnwell` command line: checked against the per-command option table,
// then read into one record.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

// Which options each command accepts (names without the leading "--"), as JSON text.
extern const char* const CONTROL_COMMAND_OPTIONS;

struct CliOptions {
  std::optional<std::string> commands, file, request, request_file, path, format, target, options,
      base_revision, summary, operation_id, types, groups, type, client, required_checks, title,
      description, contact;
  bool compact = false;
  bool force = false;
  bool close_after_verified = false;
  bool diagnostics = false;
  bool full = false;
};

// Success, or the message of the first fault: an unknown command, an argument where an option
// belongs, an option the command does not accept, an option without a usable value.
std::expected<void, std::string> validate_options(std::string_view command, std::span<const std::string> args);

// Reads validated arguments into the record; an option given twice is refused.
std::expected<CliOptions, std::string> parse_options(std::span<const std::string> args);

}  // namespace cli
