#pragma once
// The file layer of the AI connections: our server entry in each configuration format, reading
// JSON configurations, the managed block of TOML configurations, an application's connection
// state, entries written by an earlier installation, and the safe replacement of a
// configuration file (backup, temporary file, rename). These files belong to other programs:
// everything that is not our entry is kept.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "src/control/ai_catalogue.hpp"
#include "src/control/config_json.hpp"

namespace ai_connect {

inline constexpr std::string_view SERVER_ENTRY_NAME = "kestrine-office";
inline constexpr std::string_view SERVER_ARGUMENT = "mcp";
inline constexpr std::string_view VERSION_VARIABLE = "KESTRINE_OFFICE_VERSION";
inline constexpr std::string_view CLI_VERSION = "0.1.75";
inline constexpr std::string_view STDIO_TYPE = "stdio";
inline constexpr std::string_view MANAGED_BLOCK_BEGIN = "# Kestrine Office connection \xE2\x80\x94 managed automatically";
inline constexpr std::string_view MANAGED_BLOCK_END = "# End Kestrine Office connection";
inline constexpr std::string_view QUOTED_HEADER = "[mcp_servers.\"kestrine-office\"]";
inline constexpr std::string_view BARE_HEADER = "[mcp_servers.kestrine-office]";
inline constexpr std::string_view BACKUP_SUFFIX = ".kestrine-backup";
inline constexpr std::string_view TEMP_PREFIX = "kestrine-";

enum class AiAppState { Available, Connected, NeedsAttention };
// "available", "connected", "needs-attention".
std::string_view ai_app_state_text(AiAppState state);

// The member that holds the server entries in a JSON format: "mcpServers" or "servers".
std::string_view container_name(AiConfigFormat format);

// Our entry for a JSON format: "args" ["mcp"], "command" the CLI path text, "env" with the
// version, and "type" "stdio" for JsonServers.
JsonValue server_entry(AiConfigFormat format, std::string_view cli);

// The root object of a JSON configuration: an empty object for a missing or blank file.
base::Result<JsonValue> read_json_config(const std::filesystem::path& path);

// The six lines of the TOML block, each ending in a line feed. The command is written as a
// basic string that both JSON and TOML read (DEL escaped too).
std::string managed_block_text(std::string_view cli);
// A basic string literal of the text, valid in JSON and in TOML.
std::string toml_basic_string(std::string_view text);

struct ManagedBlockSpan {
  std::size_t begin = 0;       // the begin marker
  std::size_t keep_from = 0;   // a foreign tail inside the block, or end_marker
  std::size_t end_marker = 0;  // the end marker
  std::size_t end = 0;         // past the end marker and its line break
  bool operator==(const ManagedBlockSpan&) const = default;
};

// The managed block of a TOML text: none, its span, or "the Tarnwell connection block is
// incomplete" (a begin marker without a later end marker).
base::Result<std::optional<ManagedBlockSpan>> find_managed_block(std::string_view text);
// The text without the managed block; a foreign tail inside it stays.
base::Result<std::string> remove_managed_block(std::string_view text);

// The connection state of an application from its configuration file. A configuration path
// that is not absolute (its base folder is missing) is never read: "available".
base::Result<AiAppState> ai_connection_state(const AiAppTarget& target, std::string_view cli);

// True when `command` names this program's command-line program: the current one, or one of
// an earlier installation (the same file name in a folder named after the product, or in the
// product's application bundle).
bool is_own_cli_path(std::string_view command, std::string_view cli);
// Not empty, and only ASCII letters and digits, ".", "-" and "+".
bool is_version_text(std::string_view text);

// The backup and temporary names beside a configuration file.
std::filesystem::path backup_path(const std::filesystem::path& path);
std::filesystem::path temp_path(const std::filesystem::path& path, long pid);

// Replaces the file with `content`: the old file is copied to its backup, the new content is
// written and flushed to a temporary file beside it (created afresh, links not followed), which
// is then renamed over the target, and the folder is flushed. The target is never deleted
// first, so it is there, old or new, at every moment. The new file and the backup keep the old
// file's permission bits. A target that is a symbolic link is written through: the file it
// leads to is replaced (the temporary file beside that file), the link stays, and the backup
// is made beside the link.
base::Status replace_config_file(const std::filesystem::path& path, std::string_view content);
// The whole root object pretty-printed with a final line feed, through replace_config_file.
base::Status write_json_config(const std::filesystem::path& path, const JsonValue& root);

// Removes the temporary files beside `path` that a writer of ours left when it was killed:
// regular files named like temp_path(path, pid) whose process no longer runs (or is this
// one). Answers how many were removed.
std::size_t remove_stale_config_temp_files(const std::filesystem::path& path);

// The whole file as text, following links; refuses what is not a regular file.
base::Result<std::string> read_config_text(const std::filesystem::path& path);
// The file's metadata can be read (links followed).
bool config_exists(const std::filesystem::path& path);

}  // namespace ai_connect
