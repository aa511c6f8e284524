/*
 * Adds, removes and refreshes our server entry in the configuration files of other programs.
 * Connecting and disconnecting look up the application, let a TOML or JSON helper edit the file,
 * then read it again to confirm the resulting state. Refreshing goes through the known
 * applications, brings the command and version of entries recognised as ours up to date, and turns
 * failures into text lines. One lock is held across each read, change and write, so that two
 * threads cannot undo each other's edits.
 */
#include "src/control/ai_connect.hpp"

#include <iostream>

#include "base/utf8.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace ai_connect {

namespace fs = std::filesystem;

// Created on first use, which the language makes thread-safe. It is not recursive: code that
// already holds it must not call the connect, disconnect or refresh functions, which lock it
// themselves. It orders threads of this process, not other programs editing the same file.
std::mutex& ai_config_lock() {
  static std::mutex lock;
  return lock;
}

// The path ends up in JSON or TOML, both of which are UTF-8, so a path with other bytes is refused
// rather than altered into one that names a different file.
base::Result<std::string> entry_cli_text(const fs::path& cli) {
  std::string text = cli.string();
  if (!base::utf8_valid(text)) {
    return base::fail("the path of " + cli_protocol::cli_executable_name() + " is not valid UTF-8: " + path_text(cli));
  }
  return text;
}

namespace {

std::string needs_attention_text() {
  return "an existing " + cli_protocol::product_name() + " connection needs attention";
}

// Cuts out the old block and appends a new one at the end, so connecting twice leaves one block. A
// missing file starts as empty text. An incomplete block is an error, returned before anything is
// written.
base::Status connect_toml(const AiAppTarget& target, std::string_view cli) {
  const fs::path& path = target.config_path;
  std::string current;
  if (config_exists(path)) {
    auto text = read_config_text(path);
    if (!text) return base::fail("could not read " + path_text(path) + ": " + text.error().message);
    current = std::move(*text);
  }
  auto rest = remove_managed_block(current);
  if (!rest) return std::unexpected(rest.error());
  // Our header still being there means that the table also stands outside the markers. A second
  // one would define the table twice, which TOML forbids. The search is textual, so a header in a
  // comment stops the connection too.
  if (rest->find(QUOTED_HEADER) != std::string::npos || rest->find(BARE_HEADER) != std::string::npos) {
    return base::fail(needs_attention_text());
  }
  // The begin marker has to start a line of its own: "a = 1" without a line feed becomes "a = 1\n"
  // before the block follows.
  if (!rest->empty() && rest->back() != '\n') rest->push_back('\n');
  rest->append(managed_block_text(cli));
  return replace_config_file(path, *rest);
}

base::Status connect_json(const AiAppTarget& target, std::string_view cli) {
  auto root = read_json_config(target.config_path);
  if (!root) return std::unexpected(root.error());
  const std::string name(container_name(target.config_format));
  // Keeps an existing container and adds an empty one only when the name is missing. The change is
  // in memory, so the error return below leaves the file as it was.
  auto [container, added] = root->members.try_emplace(name, JsonValue::object());
  if (!container->second.is_object()) {
    return base::fail(path_text(target.config_path) + " has an incompatible connection section");
  }
  // Replaces the whole entry, including members or environment variables a user added to it;
  // refresh_json, by contrast, keeps those.
  container->second.members.insert_or_assign(std::string(SERVER_ENTRY_NAME), server_entry(target.config_format, cli));
  return write_json_config(target.config_path, *root);
}

base::Status disconnect_toml(const AiAppTarget& target) {
  const fs::path& path = target.config_path;
  if (!config_exists(path)) return {};
  auto text = read_config_text(path);
  if (!text) return base::fail("could not read " + path_text(path) + ": " + text.error().message);
  auto rest = remove_managed_block(*text);
  if (!rest) return std::unexpected(rest.error());
  // Without a block there is nothing to write, and skipping the write also keeps the existing
  // backup.
  if (*rest == *text) return {};
  return replace_config_file(path, *rest);
}

// Erases our entry whatever it holds and leaves the container in place, even if it becomes empty.
base::Status disconnect_json(const AiAppTarget& target) {
  if (!config_exists(target.config_path)) return {};
  auto root = read_json_config(target.config_path);
  if (!root) return std::unexpected(root.error());
  JsonValue* container = root->find(container_name(target.config_format));
  if (container == nullptr || container->find(SERVER_ENTRY_NAME) == nullptr) return {};
  container->members.erase(std::string(SERVER_ENTRY_NAME));
  return write_json_config(target.config_path, *root);
}

// ---- Refresh -------------------------------------------------------------------------------

// The managed part of a block as lines, trailing white space gone, carriage returns dropped.
std::vector<std::string_view> managed_lines(std::string_view part) {
  part = base::trim_unicode(part);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t lf = part.find('\n');
    std::string_view line = part.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    part.remove_prefix(lf + 1);
  }
  return lines;
}

// Whether the managed part is a block that this program wrote, at this or an earlier place.
bool is_own_block(std::string_view part, std::string_view cli) {
  const auto lines = managed_lines(part);
  // The part stops before the end marker, so the six-line block arrives as five lines. Four are
  // accepted too, for a block without the environment line.
  if (lines.size() != 4 && lines.size() != 5) return false;
  if (lines[1] != QUOTED_HEADER || lines[3] != "args = [\"mcp\"]") return false;
  constexpr std::string_view kCommand = "command = ";
  if (!lines[2].starts_with(kCommand)) return false;
  // The command was written as a string valid in both JSON and TOML, so the JSON parser can undo
  // its escapes.
  auto command = parse_config_json(lines[2].substr(kCommand.size()));
  if (!command || !command->is_string() || !is_own_cli_path(command->text, cli)) return false;
  if (lines.size() == 5) {
    const std::string head = "env = { " + std::string(VERSION_VARIABLE) + " = \"";
    constexpr std::string_view kTail = "\" }";
    const std::string_view env = lines[4];
    // The beginning ends in a quotation mark and the tail starts with one. The length check stops
    // a single mark from serving as both, which would make the subtraction below wrap around.
    if (env.size() < head.size() + kTail.size() || !env.starts_with(head) || !env.ends_with(kTail)) return false;
    if (!is_version_text(env.substr(head.size(), env.size() - head.size() - kTail.size()))) return false;
  }
  return true;
}

base::Status refresh_toml(const AiAppTarget& target, std::string_view cli) {
  const fs::path& path = target.config_path;
  if (!config_exists(path)) return {};
  auto text = read_config_text(path);
  if (!text) return std::unexpected(text.error());
  auto found = find_managed_block(*text);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const ManagedBlockSpan& s = **found;
  const std::string_view all = *text;
  // A block that was edited by hand is left alone without an error.
  if (!is_own_block(all.substr(s.begin, s.keep_from - s.begin), cli)) return {};
  // The new block takes the old one's place, and a foreign tail moves from inside it to just after
  // its end marker. A block with Windows line ends passes is_own_block and is rewritten with plain
  // line feeds.
  std::string updated(all.substr(0, s.begin));
  updated.append(managed_block_text(cli));
  updated.append(all.substr(s.keep_from, s.end_marker - s.keep_from));
  updated.append(all.substr(s.end));
  if (updated == all) return {};
  return replace_config_file(path, updated);
}

// Adds no entry: a missing file reads as an empty object and ends at the first check. Unless the
// arguments, command and, for JsonServers, type look like ours, the entry is left untouched.
base::Status refresh_json(const AiAppTarget& target, std::string_view cli) {
  auto root = read_json_config(target.config_path);
  if (!root) return std::unexpected(root.error());
  JsonValue* container = root->find(container_name(target.config_format));
  JsonValue* entry = container != nullptr ? container->find(SERVER_ENTRY_NAME) : nullptr;
  if (entry == nullptr || !entry->is_object()) return {};
  const JsonValue* args = entry->find("args");
  const JsonValue* command = entry->find("command");
  const JsonValue* type = entry->find("type");
  const JsonValue* env = entry->find("env");
  if (args == nullptr || *args != JsonValue::array({JsonValue::string(std::string(SERVER_ARGUMENT))})) return {};
  if (command == nullptr || !command->is_string() || !is_own_cli_path(command->text, cli)) return {};
  if (target.config_format == AiConfigFormat::JsonServers && (type == nullptr || !type->is_string(STDIO_TYPE))) return {};
  if (env != nullptr && !env->is_object()) return {};

  // `entry` points into the root and is edited in place, so a copy is needed to tell whether
  // anything changed.
  const JsonValue remembered = *entry;
  entry->members.insert_or_assign("command", JsonValue::string(std::string(cli)));
  // Gives the existing environment, already known to be an object, or a new empty one; other
  // variables in it stay.
  JsonValue& new_env = entry->members.try_emplace("env", JsonValue::object()).first->second;
  new_env.members.insert_or_assign(std::string(VERSION_VARIABLE), JsonValue::string(std::string(CLI_VERSION)));
  if (*entry == remembered) return {};
  return write_json_config(target.config_path, *root);
}

// Diagnostics stay single lines whatever a path holds.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

base::Status connect_ai_app(std::string_view app_id, const SidecarLocator& locate) {
  std::lock_guard guard(ai_config_lock());
  auto target = find_ai_app(app_id);
  if (!target) return std::unexpected(target.error());
  const std::string name(target->name);
  if (!detect_ai_app(*target, list_store_packages())) return base::fail(name + " is not installed");
  auto cli = locate();
  if (!cli) return std::unexpected(cli.error());
  auto text = entry_cli_text(*cli);
  if (!text) return std::unexpected(text.error());
  // A relative path means that the base folder is missing; writing to it would create a file under
  // the current working directory.
  if (!target->config_path.is_absolute()) return base::fail(name + " has no configuration folder on this machine");

  auto written = target->config_format == AiConfigFormat::TomlBlock ? connect_toml(*target, *text)
                                                                     : connect_json(*target, *text);
  if (!written) return written;
  auto state = ai_connection_state(*target, *text);
  if (!state) return std::unexpected(state.error());
  if (*state != AiAppState::Connected) return base::fail("could not verify the connection to " + name);
  return {};
}

base::Status disconnect_ai_app(std::string_view app_id, const SidecarLocator& locate) {
  std::lock_guard guard(ai_config_lock());
  auto target = find_ai_app(app_id);
  if (!target) return std::unexpected(target.error());
  if (target->config_path.is_absolute()) {
    auto removed = target->config_format == AiConfigFormat::TomlBlock ? disconnect_toml(*target)
                                                                      : disconnect_json(*target);
    if (!removed) return removed;
  }
  // Needed for the check alone, so the entry is already gone if locating the program fails here.
  auto cli = locate();
  if (!cli) return std::unexpected(cli.error());
  auto state = ai_connection_state(*target, path_text(*cli));
  if (!state) return std::unexpected(state.error());
  // Needing attention is accepted, for instance when a table of ours outside the markers was left
  // in place.
  if (*state == AiAppState::Connected) return base::fail("could not verify disconnection from " + std::string(target->name));
  return {};
}

std::vector<std::string> refresh_ai_connection_lines(const SidecarLocator& locate) {
  auto cli = locate();
  if (!cli) return {one_line(cli.error().message)};
  auto text = entry_cli_text(*cli);
  if (!text) return {one_line(text.error().message)};
  std::vector<std::string> lines;
  for (const AiAppTarget& target : ai_app_targets()) {
    // Taken anew for each application, so a waiting connect or disconnect can run between two
    // files.
    std::lock_guard guard(ai_config_lock());
    if (!target.config_path.is_absolute()) continue;
    // A writer of ours killed mid-write left its temporary file here.
    remove_stale_config_temp_files(target.config_path);
    auto done = target.config_format == AiConfigFormat::TomlBlock ? refresh_toml(target, *text)
                                                                   : refresh_json(target, *text);
    // A failure is noted and the loop goes on, so one unreadable file does not hold up the others.
    if (!done) lines.push_back(one_line(std::string(target.name) + ": " + done.error().message));
  }
  return lines;
}

void refresh_ai_connections() {
  for (const std::string& line : refresh_ai_connection_lines()) {
    std::cerr << ("AI connection refresh: " + line + "\n");
  }
}

}  // namespace ai_connect
