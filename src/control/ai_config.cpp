/*
 * Reads the configuration files of AI client applications and rewrites them so that they can start
 * the command-line program as an MCP server. JSON files are parsed into a value, while TOML files
 * are handled as plain text with one block between two markers. The connection state comes from
 * comparing the disk with what server_entry and managed_block_text would write for the given
 * program path, so the writing and checking sides must change together. Writing ends in
 * replace_config_file, which backs up the old file before a rename puts the new one in place.
 * Nothing is cached between calls.
 */
#include "src/control/ai_config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace ai_connect {

namespace fs = std::filesystem;

std::string_view ai_app_state_text(AiAppState state) {
  switch (state) {
    case AiAppState::Available:
      return "available";
    case AiAppState::Connected:
      return "connected";
    case AiAppState::NeedsAttention:
      return "needs-attention";
  }
  // Reached only by a value that none of the cases names.
  return "available";
}

// Every format but JsonServers gives "mcpServers", TomlBlock included; ai_connection_state has
// dealt with TOML before it asks.
std::string_view container_name(AiConfigFormat format) {
  return format == AiConfigFormat::JsonServers ? "servers" : "mcpServers";
}

// ai_connection_state tests these same fields one by one. A field changed here but not there would
// make a freshly written entry read as NeedsAttention.
JsonValue server_entry(AiConfigFormat format, std::string_view cli) {
  JsonValue entry = JsonValue::object();
  entry.members["args"] = JsonValue::array({JsonValue::string(std::string(SERVER_ARGUMENT))});
  entry.members["command"] = JsonValue::string(std::string(cli));
  JsonValue env = JsonValue::object();
  env.members[std::string(VERSION_VARIABLE)] = JsonValue::string(std::string(CLI_VERSION));
  entry.members["env"] = std::move(env);
  if (format == AiConfigFormat::JsonServers) entry.members["type"] = JsonValue::string(std::string(STDIO_TYPE));
  return entry;
}

// ---- Reading -------------------------------------------------------------------------------

bool config_exists(const fs::path& path) {
  struct stat st {};
  // Links are followed, so a link that leads nowhere counts as absent. So does any other stat
  // failure, such as a folder that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The bytes of a regular file (links followed). The error is the system's text alone. The file
// is opened without waiting, so a named pipe in its place cannot hold the caller.
base::Result<std::string> read_regular_file(const fs::path& path, struct stat* info = nullptr) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::fail(base::os_error_text(errno), errno);
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file examined is the very
  // file that is read.
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::os_error_text(errno), errno);
  // Opening a folder read-only succeeds on Linux, so the folder error has to be produced here.
  // Neither of these two errors carries an error number.
  if (!S_ISREG(st.st_mode)) return base::fail(S_ISDIR(st.st_mode) ? base::os_error_text(EISDIR) : "not a regular file");
  if (info != nullptr) *info = st;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can break off a read, and O_NONBLOCK makes EAGAIN possible; neither means that
      // the file is at its end.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(base::os_error_text(errno), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string product() { return cli_protocol::product_name(); }

std::string incomplete_block_text() { return "the " + product() + " connection block is incomplete"; }

}  // namespace

base::Result<std::string> read_config_text(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return bytes;
  if (!base::utf8_valid(*bytes)) return base::fail("stream did not contain valid UTF-8");
  return bytes;
}

// A missing file and one holding only white space both give an empty object, so an entry can be
// added without a special case. Malformed text is an error instead, which keeps a caller from
// taking it for empty and writing over it. Valid JSON of another kind, such as [], is refused too.
base::Result<JsonValue> read_json_config(const fs::path& path) {
  if (!config_exists(path)) return JsonValue::object();
  auto text = read_config_text(path);
  if (!text) return base::fail("could not read " + path_text(path) + ": " + text.error().message);
  if (base::trim_unicode(*text).empty()) return JsonValue::object();
  auto value = parse_config_json(*text);
  if (!value) return base::fail(path_text(path) + " is not valid JSON: " + value.error().message);
  if (!value->is_object()) return base::fail(path_text(path) + " does not contain a JSON object");
  return value;
}

// ---- The TOML block ------------------------------------------------------------------------

std::string toml_basic_string(std::string_view text) {
  // The result includes the surrounding quotes: C:\a becomes "C:\\a". Going byte by byte cannot
  // split a character, because every byte of a multi-byte UTF-8 sequence is 0x80 or above and DEL
  // is 0x7f.
  std::string out;
  // The JSON form, with DEL (which TOML forbids raw) escaped as well.
  const std::string json = config_json_string(text);
  out.reserve(json.size());
  for (char c : json) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ai_connection_state searches for this text byte for byte, so a change of spacing, order or line
// ends here turns existing blocks into NeedsAttention. The version goes in unescaped and must
// therefore hold no quote or backslash.
std::string managed_block_text(std::string_view cli) {
  std::string out;
  out.append(MANAGED_BLOCK_BEGIN).push_back('\n');
  out.append(QUOTED_HEADER).push_back('\n');
  out.append("command = ").append(toml_basic_string(cli)).push_back('\n');
  out.append("args = [\"mcp\"]\n");
  out.append("env = { ").append(VERSION_VARIABLE).append(" = \"").append(CLI_VERSION).append("\" }\n");
  out.append(MANAGED_BLOCK_END).push_back('\n');
  return out;
}

// No begin marker gives an empty optional; a begin marker with no end marker after it is an error.
// Otherwise the span cuts the block in three: begin to keep_from is ours, keep_from to end_marker
// is foreign text to preserve, and end_marker to end is ours again. Only the first block is found.
base::Result<std::optional<ManagedBlockSpan>> find_managed_block(std::string_view text) {
  const std::size_t begin = text.find(MANAGED_BLOCK_BEGIN);
  if (begin == std::string_view::npos) return std::optional<ManagedBlockSpan>();
  const std::size_t end_marker = text.find(MANAGED_BLOCK_END, begin);
  if (end_marker == std::string_view::npos) return base::fail(incomplete_block_text());
  // keep_from starts at the end marker, which means that nothing inside is kept unless the loop
  // finds a foreign table.
  ManagedBlockSpan span{begin, end_marker, end_marker, 0};
  bool first = true;
  for (std::size_t lf = text.find('\n', begin); lf != std::string_view::npos && lf < end_marker;
       lf = text.find('\n', lf + 1)) {
    // The first line feed ends the marker line, and the line below it is our own table header,
    // which also begins with a bracket. Without this skip our own table would be kept as foreign.
    if (first) {
      first = false;
      continue;
    }
    const std::size_t p = lf + 1;
    // A later line that begins with a bracket opens another table, added between the markers by
    // someone else. Everything from there to the end marker is kept.
    if (p != end_marker && text[p] == '[') {
      span.keep_from = p;
      break;
    }
  }
  std::size_t end = end_marker + MANAGED_BLOCK_END.size();
  // The line end after the marker belongs to the block, be it LF or CRLF, so removal leaves no
  // blank line. At the end of the text there may be none.
  if (end < text.size() && text[end] == '\r') ++end;
  if (end < text.size() && text[end] == '\n') ++end;
  span.end = end;
  return std::optional<ManagedBlockSpan>(span);
}

// Text without a block comes back unchanged, and an incomplete block is an error. With B and E for
// the markers, "B\n[own]\nk=1\n[other]\nx=1\nE\n" has begin 0, keep_from 12, end_marker 24 and end
// 26, which leaves "[other]\nx=1\n".
base::Result<std::string> remove_managed_block(std::string_view text) {
  auto span = find_managed_block(text);
  if (!span) return std::unexpected(span.error());
  if (!*span) return std::string(text);
  const ManagedBlockSpan& s = **span;
  std::string out(text.substr(0, s.begin));
  out.append(text.substr(s.keep_from, s.end_marker - s.keep_from));
  out.append(text.substr(s.end));
  return out;
}

// ---- Connection state ----------------------------------------------------------------------

base::Result<AiAppState> ai_connection_state(const AiAppTarget& target, std::string_view cli) {
  // The path is relative when its base folder is empty or unknown, as in ".codex/config.toml".
  // Reading it would depend on the current folder.
  if (!target.config_path.is_absolute()) return AiAppState::Available;
  if (target.config_format == AiConfigFormat::TomlBlock) {
    if (!config_exists(target.config_path)) return AiAppState::Available;
    auto text = read_config_text(target.config_path);
    if (!text) return base::fail("could not read " + path_text(target.config_path) + ": " + text.error().message);
    // The whole block must match, program path and version included. A block for another path or
    // version falls through to the marker search below.
    if (text->find(managed_block_text(cli)) != std::string::npos) return AiAppState::Connected;
    // A table header without our markers counts as well, and so does a begin marker whose end is
    // missing. This is a text search, so a header inside a TOML comment is also a hit.
    for (std::string_view mark : {MANAGED_BLOCK_BEGIN, QUOTED_HEADER, BARE_HEADER}) {
      if (text->find(mark) != std::string::npos) return AiAppState::NeedsAttention;
    }
    return AiAppState::Available;
  }

  auto root = read_json_config(target.config_path);
  if (!root) return std::unexpected(root.error());
  const JsonValue* container = root->find(container_name(target.config_format));
  // A container of the wrong type is treated like a missing one, not as an error.
  if (container == nullptr || !container->is_object() || container->members.empty()) return AiAppState::Available;
  const JsonValue* entry = container->find(SERVER_ENTRY_NAME);
  if (entry == nullptr) return AiAppState::Available;
  const JsonValue* command = entry->find("command");
  const JsonValue* args = entry->find("args");
  const JsonValue* type = entry->find("type");
  const JsonValue* env = entry->find("env");
  const JsonValue* version = env != nullptr ? env->find(VERSION_VARIABLE) : nullptr;
  // The argument list must be equal as a whole, but further keys in the entry or in its env are
  // ignored. The command is compared as text, so another spelling of the same path gives
  // NeedsAttention.
  const bool connected =
      command != nullptr && command->is_string(cli) && args != nullptr &&
      *args == JsonValue::array({JsonValue::string(std::string(SERVER_ARGUMENT))}) &&
      (target.config_format != AiConfigFormat::JsonServers || (type != nullptr && type->is_string(STDIO_TYPE))) &&
      version != nullptr && version->is_string(CLI_VERSION);
  return connected ? AiAppState::Connected : AiAppState::NeedsAttention;
}

// ---- Earlier installations -----------------------------------------------------------------

bool is_own_cli_path(std::string_view command, std::string_view cli) {
  // Recognizes a command written by this or an earlier installation from its spelling alone; the
  // disk is not consulted, so the program may be long gone. With product name P and program x,
  // /opt/P/x and /Applications/P.app/Contents/MacOS/x are accepted, while /opt/other/x passes only
  // if it equals `cli`.
  const fs::path c(command);
  const fs::path current(cli);
  if (!c.is_absolute()) return false;
  if (c.filename() != current.filename()) return false;
  if (c == current) return true;
  const fs::path folder = c.parent_path();
  const std::string name = product();
  if (folder.filename() == name) return true;
  return folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents" &&
         folder.parent_path().parent_path().filename() == name + ".app";
}

// Only the characters are checked, not their arrangement: "1.2.0-rc.1+5" passes and so does "abc",
// but "1.2 0" and empty text do not.
bool is_version_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// ---- Replacing a file ----------------------------------------------------------------------

fs::path backup_path(const fs::path& path) {
  // The suffix is added to the old extension, with "config" standing in when there is none or it
  // is not UTF-8. The name is fixed for each path, so each new backup replaces the one before.
  std::string extension = path.extension().string();
  if (extension.empty() || !base::utf8_valid(extension)) {
    extension = "config";
  } else {
    extension.erase(0, 1);
  }
  fs::path out = path;
  out.replace_extension(extension + std::string(BACKUP_SUFFIX));
  return out;
}

// The file lies in the folder of `path`, which the later rename needs in order to stay within one
// file system. The process number in the name lets remove_stale_config_temp_files tell whose file
// it was.
fs::path temp_path(const fs::path& path, long pid) {
  fs::path out = path;
  out.replace_extension(std::string(TEMP_PREFIX) + std::to_string(pid) + ".tmp");
  return out;
}

// Undoes the naming of temp_path and deletes files whose writer is gone. This is best effort:
// whatever cannot be listed, examined or deleted is passed over, and only real deletions are
// counted.
std::size_t remove_stale_config_temp_files(const fs::path& path) {
  const fs::path folder = path.parent_path();
  const std::string head = path.stem().string() + "." + std::string(TEMP_PREFIX);
  constexpr std::string_view tail = ".tmp";
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length test guarantees at least one character between head and tail, which the substr
    // and digits[0] below rely on.
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
    const std::string_view digits = std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
    long pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Accepts only what std::to_string gives for a positive number: "12x" stops before its end,
    // "042" has a leading zero, and an overflowing number sets err.
    if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0 || digits[0] == '0') continue;
    const bool ours = pid == static_cast<long>(::getpid());
    // Signal 0 sends nothing and only tests whether the process exists. EPERM means that it lives
    // under another user, so its file stays. Files with our own number are deleted at once, so two
    // threads must not replace the same configuration file at the same time.
    if (!ours && !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6.
base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno), errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `data` to a fresh file at `temp` (any earlier one removed first; created exclusively,
// not through a link), with the mode when one is given, flushed to the disk, and renames it to
// `target`. The temporary file does not outlive a failure. The error is the system's text.
// `prepared` tells whether the temporary file was complete when the failure came.
base::Status write_and_rename(const fs::path& temp, const fs::path& target, std::string_view data,
                              std::optional<mode_t> mode, bool& prepared) {
  prepared = false;
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return base::fail(base::os_error_text(errno), errno);
  // O_EXCL makes the open fail if something has appeared under the name since the unlink. Without
  // a given mode, 0666 is narrowed by the process umask.
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666)));
  if (!fd) return base::fail(base::os_error_text(errno), errno);
  // The error number is passed by value because closing and unlinking may overwrite errno.
  auto discard = [&](int err) -> base::Status {
    fd.reset();
    ::unlink(temp.c_str());
    return base::fail(base::os_error_text(err), err);
  };
  // The umask also narrowed the mode given to open: 0666 under umask 022 gives 0644. This sets the
  // exact bits.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return discard(errno);
  if (auto st = write_all(fd.get(), data); !st) return discard(st.error().os_error);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return discard(errno);
  // Some file systems report a failed write only at close.
  if (fd.close_checked() != 0) return discard(errno);
  prepared = true;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::fail(base::os_error_text(err), err);
  }
  return {};
}

}  // namespace

// The order matters: folders and links are settled first, leftovers are cleared, the old content
// is backed up, and only then is the new content renamed into place. A failure before that last
// rename leaves the configuration file as it was.
base::Status replace_config_file(const fs::path& path, std::string_view content) {
  const std::string shown = path_text(path);
  if (!path.has_parent_path()) return base::fail(shown + " has no containing directory");
  const fs::path folder = path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail("could not create " + path_text(folder) + ": " + base::os_error_text(ec.value()), ec.value());
  // A configuration file that is a symbolic link (into a dotfiles folder, say) is written
  // through the link: the file it leads to is replaced by a rename beside it, and the link
  // stays. The backup stays beside the configured path.
  auto resolved = base::write_through_target(path);
  if (!resolved) {
    const base::Error& e = resolved.error();
    return base::fail("could not update " + shown + ": " + (e.os_error != 0 ? base::os_error_text(e.os_error) : e.message),
                      e.os_error);
  }
  const fs::path& real = *resolved;
  const fs::path real_folder = real.parent_path();
  if (real != path) {
    // A link may lead into a folder that does not exist yet.
    fs::create_directories(real_folder, ec);
    if (ec) {
      return base::fail("could not create " + path_text(real_folder) + ": " + base::os_error_text(ec.value()), ec.value());
    }
    remove_stale_config_temp_files(real);
  }
  // Both places are cleaned, because the backup's temporary file is made beside the configured
  // path and the new content's beside the real file.
  remove_stale_config_temp_files(path);

  const long pid = static_cast<long>(::getpid());
  // Stays empty when there is no earlier file, so a new one gets the default permissions.
  std::optional<mode_t> mode;
  bool prepared = false;
  if (config_exists(path)) {
    struct stat st {};
    auto old = read_regular_file(path, &st);
    if (!old) return base::fail("could not back up " + shown + ": " + old.error().message, old.error().os_error);
    // Keeps the permission, set-id and sticky bits and drops the file type. The backup and the new
    // file both receive them.
    mode = st.st_mode & 07777;
    if (auto st2 = write_and_rename(temp_path(path, pid), backup_path(path), *old, mode, prepared); !st2) {
      return base::fail("could not back up " + shown + ": " + st2.error().message, st2.error().os_error);
    }
  }
  // The backup's temporary file has been renamed away by now, so the same name can serve again
  // when `real` equals `path`. The call resets `prepared` first, so its value describes this write
  // alone.
  if (auto st = write_and_rename(temp_path(real, pid), real, content, mode, prepared); !st) {
    return base::fail((prepared ? "could not update " : "could not prepare ") + shown + ": " + st.error().message,
                      st.error().os_error);
  }
  // Flushing the folder makes the rename itself last through a crash. An error here is returned
  // although the new content is already in place.
  if (auto st = base::sync_dir(real_folder); !st) return base::fail("could not update " + shown + ": " + st.error().message);
  // The backup was renamed in the configured folder, which needs its own flush when the real file
  // lives elsewhere.
  if (real_folder != folder) {
    if (auto st = base::sync_dir(folder); !st) return base::fail("could not update " + shown + ": " + st.error().message);
  }
  return {};
}

base::Status write_json_config(const fs::path& path, const JsonValue& root) {
  return replace_config_file(path, write_config_json(root) + "\n");
}

}  // namespace ai_connect
