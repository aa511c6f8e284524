#pragma once
// The AI client applications that can start our MCP server: the catalogue of six rows (where
// each keeps its MCP servers, in which format, how to tell it is installed), the detection of
// installed ones, and the `tarnwell` program beside the running app whose path every
// connection writes. Everything is computed afresh from the environment and the disk.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace ai_connect {

enum class AiConfigFormat {
  JsonMcpServers,  // a JSON file with the entries under "mcpServers"
  JsonServers,     // a JSON file with the entries under "servers", each with "type": "stdio"
  TomlBlock,       // a TOML file with a managed block
};

struct AiAppTarget {
  std::string_view id;
  std::string_view name;
  std::string_view mark;
  std::string_view accent;
  std::filesystem::path config_path;
  AiConfigFormat config_format = AiConfigFormat::JsonMcpServers;
  std::vector<std::filesystem::path> install_probes;
  std::vector<std::string_view> store_package_prefixes;
};

// Package family names, lower-cased in ASCII.
using InstalledPackages = std::set<std::string>;

// The six rows in catalogue order, their paths built from the environment now.
//
// Bases: the home folder is HOME when set (even empty), else USERPROFILE, else empty. APPDATA
// and LOCALAPPDATA are their variables when set (even empty); when unset they are the per-user
// roaming and local data folders of this platform (on Linux the XDG folders), else empty.
// KIMI_CODE_HOME when set, else the home folder + ".kimi-code".
std::vector<AiAppTarget> ai_app_targets();

// The probe patterns expanded: "~/" by the home folder, "$LOCALAPPDATA/" and "$PROGRAMFILES/"
// by those folders (the variable "ProgramFiles"), other patterns as they stand. A pattern
// whose base is absent gives no path.
std::vector<std::filesystem::path> expand_install_probes(std::span<const std::string_view> patterns);

// The installed Store packages. There is no Store on Linux: the set is empty and nothing runs.
InstalledPackages list_store_packages();

// The parts of the Store listing, for the platform that has one:
// the program and arguments that list the package family names, one a line;
std::vector<std::string> store_listing_command();
// how long the listing may run before it is given up;
inline constexpr std::chrono::seconds kStoreListingLimit{30};
// the folder names under `packages_dir` (real folders only, not links), lower-cased;
InstalledPackages package_folder_names(const std::filesystem::path& packages_dir);
// the names in the listing's standard output (UTF-8, a byte-order mark and carriage returns
// allowed, blank lines skipped), lower-cased;
InstalledPackages parse_store_package_output(std::string_view output);
// both sources joined: the Packages folder under `local_app_data` when given, and the listing's
// output when it ran to a successful end in time.
InstalledPackages collect_store_packages(const std::optional<std::filesystem::path>& local_app_data,
                                         const base::Result<base::RunOutput>& listing);

// True when a probe path exists (links followed) or a package name begins with one of the row's
// prefixes (ASCII case ignored).
bool detect_ai_app(const AiAppTarget& target, const InstalledPackages& packages);

// The row whose id is byte-equal to `id`, or "unsupported AI app: " + id.
base::Result<AiAppTarget> find_ai_app(std::string_view id);

// The `tarnwell` program beside the running app in its install folder (where the app was
// started, also after an update has exchanged that folder under it), or why there is none.
base::Result<std::filesystem::path> locate_cli_sidecar();
// The same for a given running executable.
base::Result<std::filesystem::path> locate_cli_sidecar_beside(const std::filesystem::path& running_executable);
// The file names tried beside the app, in order: the name itself, then its stem (the name
// without a trailing ".exe") followed by "-bin", and ".exe" again when the name had it.
std::array<std::string, 2> sidecar_candidates(std::string_view executable_name);

// How callers find the command-line program; tests give their own.
using SidecarLocator = std::function<base::Result<std::filesystem::path>()>;

// The path as UTF-8 text, ill-formed sequences replaced by U+FFFD (for display).
std::string path_text(const std::filesystem::path& path);

}  // namespace ai_connect
