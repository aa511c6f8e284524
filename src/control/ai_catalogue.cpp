/*
 * Describes the AI apps that can be connected, finds out which are installed, and locates the
 * command-line program beside the running app. ai_app_targets builds one row per app from the
 * current environment, with its configuration file, places to probe and store package prefixes.
 * detect_ai_app then tests a row against the disk and a set of lower-cased package names gathered
 * from the packages folder and a PowerShell listing. The sidecar search works apart from this,
 * from the executable path read at process start.
 */
#include "src/control/ai_catalogue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/folders.hpp"
#include "base/utf8.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace ai_connect {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as set and yields an empty string; only a missing one
// gives nullopt and lets callers fall back.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Returns an empty path when neither variable is set, so anything joined to it becomes a relative
// path.
fs::path home_folder() {
  if (auto v = env_value("HOME")) return *v;
  if (auto v = env_value("USERPROFILE")) return *v;
  return {};
}

// A Windows known-folder variable; when unset, the platform's own per-user folder.
std::optional<fs::path> known_folder(const char* variable, std::optional<fs::path> (*fallback)()) {
  if (auto v = env_value(variable)) return fs::path(*v);
  // The fallback is passed as a function so that the platform is asked only when the variable is
  // missing.
  return fallback();
}

std::optional<fs::path> app_data() { return known_folder("APPDATA", base::roaming_data_dir); }
std::optional<fs::path> local_app_data() { return known_folder("LOCALAPPDATA", base::local_data_dir); }

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Metadata readable, links followed.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A real folder: lstat says folder, so links to folders do not count.
bool is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first real sub-folder of `packages` whose lower-cased name begins with `prefix`.
std::optional<fs::path> first_package_folder(const fs::path& packages, std::string_view prefix) {
  // The error-code form turns a missing or unreadable folder into "no package" instead of an
  // exception.
  std::error_code ec;
  fs::directory_iterator it(packages, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_real_folder(it->path())) continue;
    // Only the folder name is lowered, so the prefix must be passed in lower case. Directory order
    // is unspecified: with several matches, any of them may be returned.
    if (ascii_lower(base::utf8_lossy(it->path().filename().string())).starts_with(prefix)) return it->path();
  }
  return std::nullopt;
}

// Chooses between the per-user file and the one inside a store package. Without a package folder
// it is the per-user file; with one, an existing packaged file wins, then an existing per-user
// file. If neither exists, the packaged path is returned, so callers must not expect the file to
// be there.
fs::path claude_config_path(const fs::path& appdata, const fs::path& localappdata) {
  const fs::path fallback = appdata / "Claude/claude_desktop_config.json";
  auto package = first_package_folder(localappdata / "Packages", "claude_");
  if (!package) return fallback;
  const fs::path packaged = *package / "LocalCache/Roaming/Claude/claude_desktop_config.json";
  if (path_exists(packaged)) return packaged;
  if (path_exists(fallback)) return fallback;
  return packaged;
}

// A pattern starts with "~/", one of the two folder tokens below, or is taken literally. The array
// length must follow the list: a larger one would pad it with empty patterns.
constexpr std::array<std::string_view, 5> kClaudeProbes = {
    "/Applications/Claude.app", "~/Applications/Claude.app", "$LOCALAPPDATA/Programs/Claude/Claude.exe",
    "$LOCALAPPDATA/AnthropicClaude", "$LOCALAPPDATA/Packages/Claude_pzs8sxrjxfjjc"};
constexpr std::array<std::string_view, 5> kCursorProbes = {
    "/Applications/Cursor.app", "~/Applications/Cursor.app", "$LOCALAPPDATA/Programs/cursor/Cursor.exe",
    "/usr/bin/cursor", "/usr/local/bin/cursor"};
constexpr std::array<std::string_view, 6> kVscodeProbes = {
    "/Applications/Visual Studio Code.app", "~/Applications/Visual Studio Code.app",
    "$LOCALAPPDATA/Programs/Microsoft VS Code/Code.exe", "$PROGRAMFILES/Microsoft VS Code/Code.exe",
    "/usr/bin/code", "/usr/local/bin/code"};
constexpr std::array<std::string_view, 4> kKimiProbes = {
    "/Applications/Kimi.app", "~/Applications/Kimi.app", "$LOCALAPPDATA/Programs/Kimi/Kimi.exe",
    "$LOCALAPPDATA/Programs/kimi-desktop/Kimi.exe"};
constexpr std::array<std::string_view, 5> kKimiCodeProbes = {
    "~/.local/bin/kimi", "~/.local/bin/kimi.exe", "/opt/homebrew/bin/kimi", "/usr/local/bin/kimi", "/usr/bin/kimi"};
constexpr std::array<std::string_view, 6> kCodexProbes = {
    "/Applications/ChatGPT.app", "/Applications/Codex.app", "~/Applications/ChatGPT.app", "~/Applications/Codex.app",
    "$LOCALAPPDATA/Programs/ChatGPT/ChatGPT.exe", "$LOCALAPPDATA/Packages/OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0"};

// Both tokens are 14 characters long and include the slash. That leaves a relative remainder;
// joining one that began with a slash would discard the folder in front of it.
constexpr std::string_view kLocalAppDataToken = "$LOCALAPPDATA/";
constexpr std::string_view kProgramFilesToken = "$PROGRAMFILES/";

}  // namespace

// The conversion is lossy, so the text can differ from the real name and should not be turned back
// into a path.
std::string path_text(const fs::path& path) { return base::utf8_lossy(path.string()); }

// Turns patterns into paths in their given order, dropping those whose base folder is unknown.
// With HOME=/home/u, "~/bin/x" becomes /home/u/bin/x.
std::vector<fs::path> expand_install_probes(std::span<const std::string_view> patterns) {
  // Kept optional instead of using home_folder(): an empty home would turn "~/" patterns into
  // relative paths, to be looked up in the current folder.
  std::optional<fs::path> home;
  if (auto v = env_value("HOME")) {
    home = *v;
  } else if (auto u = env_value("USERPROFILE")) {
    home = *u;
  }
  const std::optional<fs::path> localappdata = local_app_data();
  std::optional<fs::path> program_files;
  if (auto v = env_value("ProgramFiles")) program_files = *v;

  std::vector<fs::path> out;
  for (std::string_view pattern : patterns) {
    if (pattern.size() < 2) {
      out.emplace_back(pattern);
    } else if (pattern.starts_with("~/")) {
      if (home) out.push_back(*home / pattern.substr(2));
    } else if (pattern.size() < kLocalAppDataToken.size()) {
      out.emplace_back(pattern);
    } else if (pattern.starts_with(kLocalAppDataToken)) {
      if (localappdata) out.push_back(*localappdata / pattern.substr(kLocalAppDataToken.size()));
    } else if (pattern.starts_with(kProgramFilesToken)) {
      if (program_files) out.push_back(*program_files / pattern.substr(kProgramFilesToken.size()));
    } else {
      out.emplace_back(pattern);
    }
  }
  return out;
}

// Reads the environment and disk afresh on each call, so a row reflects the moment it was built.
// The rows are filled by position and must follow the field order of AiAppTarget.
std::vector<AiAppTarget> ai_app_targets() {
  const fs::path home = home_folder();
  const fs::path appdata = app_data().value_or(fs::path());
  const fs::path localappdata = local_app_data().value_or(fs::path());
  fs::path kimi_code_home;
  if (auto v = env_value("KIMI_CODE_HOME")) {
    kimi_code_home = *v;
  } else {
    kimi_code_home = home / ".kimi-code";
  }

  std::vector<AiAppTarget> rows;
  rows.reserve(6);
  rows.push_back({"claude", "Claude Desktop", "C", "#D97757", claude_config_path(appdata, localappdata),
                  AiConfigFormat::JsonMcpServers, expand_install_probes(kClaudeProbes), {"Claude_"}});
  rows.push_back({"cursor", "Cursor", "Cu", "#1B1B1F", home / ".cursor/mcp.json", AiConfigFormat::JsonMcpServers,
                  expand_install_probes(kCursorProbes), {}});
  rows.push_back({"vscode", "Visual Studio Code", "VS", "#3B82F6", appdata / "Code/User/mcp.json",
                  AiConfigFormat::JsonServers, expand_install_probes(kVscodeProbes), {}});
  rows.push_back({"kimi", "Kimi", "K", "#3578E5",
                  appdata / "kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json",
                  AiConfigFormat::JsonMcpServers, expand_install_probes(kKimiProbes), {}});
  rows.push_back({"kimi-code", "Kimi Code", "Ki", "#171A20", kimi_code_home / "mcp.json",
                  AiConfigFormat::JsonMcpServers, expand_install_probes(kKimiCodeProbes), {}});
  // This app's own home folder is a probe too, so its presence alone counts as installed. It must
  // directly follow the push above, since back() is the row added last.
  rows.back().install_probes.push_back(kimi_code_home);
  rows.push_back({"codex", "ChatGPT / Codex", "AI", "#10A37F", home / ".codex/config.toml", AiConfigFormat::TomlBlock,
                  expand_install_probes(kCodexProbes), {"OpenAI.ChatGPT-Desktop_"}});
  return rows;
}

// ---- Store packages ------------------------------------------------------------------------

std::vector<std::string> store_listing_command() {
  // Prints one package family name per line. The output encoding is set to UTF-8 first because the
  // parser reads UTF-8, and no profile is loaded that could add lines of its own.
  return {"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
          "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-AppxPackage | ForEach-Object { "
          "$_.PackageFamilyName }"};
}

// Collects the names of real sub-folders in lower case. A folder that cannot be opened gives an
// empty set, and an error midway keeps the names found so far.
InstalledPackages package_folder_names(const fs::path& packages_dir) {
  InstalledPackages out;
  std::error_code ec;
  fs::directory_iterator it(packages_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_real_folder(it->path())) continue;
    out.insert(ascii_lower(base::utf8_lossy(it->path().filename().string())));
  }
  return out;
}

InstalledPackages parse_store_package_output(std::string_view output) {
  InstalledPackages out;
  // Must outlive the loop: rest and piece are views into this string.
  const std::string text = base::utf8_lossy(output);
  std::string_view rest = text;
  for (;;) {
    const std::size_t lf = rest.find('\n');
    // Trimming removes the carriage return of Windows line ends; byte order marks are then
    // stripped from the front. "Foo_1\r\n\r\nBar_2" yields foo_1 and bar_2.
    std::string_view piece = base::trim_unicode(rest.substr(0, lf));
    while (piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
    if (!piece.empty()) out.insert(ascii_lower(piece));
    // The last line needs no newline. Leaving here also matters because npos + 1 wraps to 0, which
    // would remove nothing and repeat the line forever.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

InstalledPackages collect_store_packages(const std::optional<fs::path>& local_app_data_dir,
                                         const base::Result<base::RunOutput>& listing) {
  InstalledPackages out;
  if (local_app_data_dir) out = package_folder_names(*local_app_data_dir / "Packages");
  // A listing that failed, timed out or exited with an error is ignored as a whole, leaving just
  // the folder names. Both sources are lower-cased, so a package found twice is kept once.
  if (listing && !listing->timed_out && listing->status.success()) {
    out.merge(parse_store_package_output(listing->out));
  }
  return out;
}

InstalledPackages list_store_packages() {
#ifdef _WIN32
  // Takes the variable alone, without the fallback of local_app_data(); when it is missing, only
  // the listing contributes.
  std::optional<fs::path> localappdata;
  if (auto v = env_value("LOCALAPPDATA")) localappdata = *v;
  base::SpawnOptions options;
  options.argv = store_listing_command();
  return collect_store_packages(localappdata, base::run_capture(std::move(options), std::string(), kStoreListingLimit));
#else
  // Other platforms have no store packages, so detection rests on the install probes.
  return {};
#endif
}

// One existing probe is enough, and the packages are consulted only when none exists. Names in the
// set must already be lower-case, as only the prefix is lowered here. The prefixes in the rows end
// in "_", so "foo_" matches "foo_abc" but not "foobar_abc".
bool detect_ai_app(const AiAppTarget& target, const InstalledPackages& packages) {
  for (const fs::path& probe : target.install_probes) {
    if (path_exists(probe)) return true;
  }
  for (std::string_view prefix : target.store_package_prefixes) {
    const std::string lower = ascii_lower(prefix);
    for (const std::string& name : packages) {
      if (name.starts_with(lower)) return true;
    }
  }
  return false;
}

base::Result<AiAppTarget> find_ai_app(std::string_view id) {
  for (AiAppTarget& row : ai_app_targets()) {
    // Ids are compared exactly, case included. The row can be moved out because the list was built
    // for this call alone.
    if (row.id == id) return std::move(row);
  }
  return base::fail("unsupported AI app: " + std::string(id));
}

// ---- The command-line program beside the app -----------------------------------------------

std::array<std::string, 2> sidecar_candidates(std::string_view executable_name) {
  constexpr std::string_view kExe = ".exe";
  // Gives the name itself and one with "-bin" before the extension: "tool.exe" yields "tool.exe"
  // and "tool-bin.exe", "tool" yields "tool" and "tool-bin".
  const bool has_exe = executable_name.ends_with(kExe);
  const std::string_view stem = has_exe ? executable_name.substr(0, executable_name.size() - kExe.size()) : executable_name;
  std::string second = std::string(stem) + "-bin";
  if (has_exe) second += kExe;
  return {std::string(executable_name), std::move(second)};
}

// Tries the plain name before the "-bin" one and returns the first that is a regular file. Links
// are followed for the check, but the returned path is the one beside the app, not the link's
// target.
base::Result<fs::path> locate_cli_sidecar_beside(const fs::path& running_executable) {
  const std::string name = cli_protocol::cli_executable_name();
  // A bare file name has no parent, and an empty folder would make the search run in the current
  // directory.
  if (!running_executable.has_parent_path()) return base::fail("the running app has no containing directory");
  const fs::path folder = running_executable.parent_path();
  for (const std::string& candidate : sidecar_candidates(name)) {
    const fs::path path = folder / candidate;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return base::fail(name + " is not beside the app at " + path_text(folder) + ". A packaged build ships it as a sidecar.");
}

namespace {

// Asks the kernel through the /proc link; where that cannot be read, the error carries the
// system's code.
base::Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("could not locate the running app: " + base::os_error_text(ec.value()), ec.value());
  return self;
}

// The app's path as this process started, read before anything runs. An in-place update
// exchanges the install folder while the app runs: the running program's path then lies in the
// old folder (".<name>.old"), which the next start removes, while the install folder, where the
// app was started, holds the new programs. It is never destroyed: a thread still looking for the
// command-line program while the process ends (the start-up refresh, a command's task) reads it
// after the program's static objects are gone.
const base::Result<fs::path>& g_started_executable = *new base::Result<fs::path>(running_executable());

}  // namespace

base::Result<fs::path> locate_cli_sidecar() {
  // Prefers the path from process start, which still names the install folder after an update.
  // Only if that first read failed is the path asked for again now, and a second failure is
  // returned to the caller.
  if (g_started_executable) return locate_cli_sidecar_beside(*g_started_executable);
  auto self = running_executable();
  if (!self) return std::unexpected(self.error());
  return locate_cli_sidecar_beside(*self);
}

}  // namespace ai_connect
