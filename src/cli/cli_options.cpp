/*
 * Turns raw arguments into a CliOptions record in two passes. validate_options checks them against
 * the per-command table, and parse_options then reads them without looking at the command,
 * refusing repeats. Both passes step by one argument for a flag and by two for an option with a
 * value, so kFlags, flag_field and value_field must agree on which names are which.
 */
#include "src/cli/cli_options.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace cli {

// "compact" and "client" are not listed because validate_options accepts them before it consults a
// row, and "doctor" has no row because it takes nothing else. A name added here also needs a field
// in value_field, or an entry in both kFlags and flag_field.
const char* const CONTROL_COMMAND_OPTIONS = R"({
  "new": ["format"],
  "open": ["path"],
  "status": ["target"],
  "manifest": ["target", "types", "groups", "full"],
  "can": ["target", "type"],
  "execute": ["target", "commands", "file", "request", "request-file", "options", "base-revision", "summary", "diagnostics", "operation-id"],
  "save": ["target", "base-revision"],
  "save-as": ["target", "path", "base-revision"],
  "export": ["target", "path", "format", "base-revision"],
  "close": ["target", "force"],
  "select-tab": ["target"],
  "undo": ["target"],
  "redo": ["target"],
  "operation": ["target", "operation-id"],
  "register-media": ["target", "path"],
  "save-verified": ["target", "path", "base-revision", "close-after-verified", "required-checks"],
  "clone": ["target", "path", "base-revision", "operation-id"],
  "feedback": ["title", "description", "type", "contact"]
})";

namespace {

// A flag left out of this list would be made to take a value during validation.
constexpr std::array<std::string_view, 5> kFlags = {"full", "force", "compact", "diagnostics",
                                                    "close-after-verified"};

bool is_flag(std::string_view name) { return std::find(kFlags.begin(), kFlags.end(), name) != kFlags.end(); }

// The argument at `index` can be an option's value: it exists, is not blank, and does not
// begin with "--" (a single "-" is fine: "-" for standard input, "-1").
bool usable_value(std::span<const std::string> args, std::size_t index) {
  if (index >= args.size()) return false;
  const std::string& v = args[index];
  // Trimming serves the blank test alone; the value is later stored with its spaces.
  return !base::trim_unicode(v).empty() && !v.starts_with("--");
}

// The pointer leads into `o` and is good for as long as that record lives; null means the name
// takes no value.
std::optional<std::string>* value_field(CliOptions& o, std::string_view name) {
  struct Row {
    std::string_view name;
    std::optional<std::string> CliOptions::*field;
  };
  static constexpr Row rows[] = {
      {"commands", &CliOptions::commands},
      {"file", &CliOptions::file},
      {"request", &CliOptions::request},
      {"request-file", &CliOptions::request_file},
      {"path", &CliOptions::path},
      {"format", &CliOptions::format},
      {"target", &CliOptions::target},
      {"options", &CliOptions::options},
      {"base-revision", &CliOptions::base_revision},
      {"summary", &CliOptions::summary},
      {"operation-id", &CliOptions::operation_id},
      {"types", &CliOptions::types},
      {"groups", &CliOptions::groups},
      {"type", &CliOptions::type},
      {"client", &CliOptions::client},
      {"required-checks", &CliOptions::required_checks},
      {"title", &CliOptions::title},
      {"description", &CliOptions::description},
      {"contact", &CliOptions::contact},
  };
  for (const auto& row : rows) {
    if (row.name == name) return &(o.*row.field);
  }
  return nullptr;
}

// Null sends parse_options on to value_field.
bool* flag_field(CliOptions& o, std::string_view name) {
  if (name == "compact") return &o.compact;
  if (name == "force") return &o.force;
  if (name == "close-after-verified") return &o.close_after_verified;
  if (name == "diagnostics") return &o.diagnostics;
  if (name == "full") return &o.full;
  return nullptr;
}

}  // namespace

// Scans left to right and stops at the first fault. For "open" with "--path a b", index 0 takes
// "a" as its value, the scan moves to index 2, and "b" is reported as an unexpected argument.
std::expected<void, std::string> validate_options(std::string_view command, std::span<const std::string> args) {
  const base::Json table = base::Json::parse(CONTROL_COMMAND_OPTIONS);
  const bool doctor = command == "doctor";
  std::vector<std::string> allowed;
  if (!doctor) {
    auto row = table.find(std::string(command));
    if (row == table.end()) return std::unexpected("unknown command " + std::string(command));
    allowed = row->get<std::vector<std::string>>();
  }
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A bare "--" passes this test with an empty name and is refused further down as an option the
    // command does not accept.
    if (arg.size() < 2 || !arg.starts_with("--")) return std::unexpected("unexpected argument " + arg);
    const std::string name = arg.substr(2);
    if (name == "compact") {
      i += 1;
      continue;
    }
    if (name == "client") {
      if (!usable_value(args, i + 1)) return std::unexpected(arg + " needs a value");
      i += 2;
      continue;
    }
    // The name is everything after the dashes, so "--path=report.docx" is looked up as
    // "path=report.docx" and refused. This comes before the value check, so an option foreign to
    // the command is reported as such even when its value is missing too.
    if (doctor || std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return std::unexpected(std::string(command) + " does not accept " + arg);
    }
    if (is_flag(name)) {
      i += 1;
      continue;
    }
    if (!usable_value(args, i + 1)) return std::unexpected(arg + " needs a value");
    i += 2;
  }
  return {};
}

std::expected<CliOptions, std::string> parse_options(std::span<const std::string> args) {
  CliOptions o;
  // Holds option words, never their values, since values are stepped over; "--title same
  // --description same" is therefore no repeat.
  std::set<std::string> seen;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!seen.insert(arg).second) return std::unexpected("duplicate option " + arg);
    // The minimum keeps substr from throwing on an argument shorter than two characters.
    const std::string_view name = std::string_view(arg).substr(std::min<std::size_t>(2, arg.size()));
    if (bool* flag = flag_field(o, name)) {
      *flag = true;
      i += 1;
    } else if (auto* field = value_field(o, name); field != nullptr && i + 1 < args.size()) {
      *field = args[i + 1];
      i += 2;
    } else {
      // Not reached after validation.
      return std::unexpected("unexpected argument " + arg);
    }
  }
  return o;
}

}  // namespace cli
