/*
 * Chooses per-user folders from environment variables, and creates or vets folders that must be
 * closed to other users. Both data folder functions go through pick, which only builds a path and
 * touches no file. private_temp_dir prefers the runtime folder and otherwise has
 * ensure_private_dir create one, which check_private then inspects.
 */
#include "base/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace base {

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> env_absolute(const char* name) {
  auto v = env_nonempty(name);
  // env_nonempty yields no empty string, so index 0 exists.
  if (!v || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

// The first usable source wins. A relative xdg value is skipped and the search moves on to HOME,
// while the other three need only be non-empty.
std::optional<std::filesystem::path> pick(const char* primary, const char* windows_sub,
                                          const char* xdg, const char* home_sub) {
  if (auto v = env_nonempty(primary)) return std::filesystem::path(*v);
  if (auto v = env_nonempty("USERPROFILE")) return std::filesystem::path(*v) / windows_sub;
  if (auto v = env_absolute(xdg)) return *v;
  if (auto v = env_nonempty("HOME")) return std::filesystem::path(*v) / home_sub;
  return std::nullopt;
}

Status check_private(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a link in the last component, so a link to a folder fails the S_ISDIR
  // test below.
  if (lstat(dir.c_str(), &st) != 0) {
    return fail_errno("cannot inspect " + dir.string());
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(dir.string() + " is not a folder");
  }
  if (st.st_uid != geteuid()) {
    return fail(dir.string() + " is not owned by the current user");
  }
  // Any group or other bit refuses the folder: 0755 leaves 055, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return fail(dir.string() + " is open to other users");
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_dir() {
  return pick("APPDATA", "AppData/Roaming", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_dir() {
  return pick("LOCALAPPDATA", "AppData/Local", "XDG_DATA_HOME", ".local/share");
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) {
      return fail("cannot create " + dir.parent_path().string() + ": " + ec.message(), ec.value());
    }
  }
  // EEXIST passes whatever already has that name; check_private decides whether it is acceptable.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail_errno("cannot create " + dir.string());
  }
  return check_private(dir);
}

std::filesystem::path system_temp_dir() { return env_absolute("TMPDIR").value_or("/tmp"); }

Result<std::filesystem::path> private_temp_dir() {
  if (auto runtime = env_absolute("XDG_RUNTIME_DIR")) {
    // A failed check is no error here, it only leads to the fallback below.
    if (check_private(*runtime)) return *runtime;
  }
  std::filesystem::path dir = system_temp_dir() / ("tarnwell-" + std::to_string(geteuid()));
  if (auto st = ensure_private_dir(dir); !st) {
    return std::unexpected(st.error());
  }
  return dir;
}

}  // namespace base
