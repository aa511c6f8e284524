#include "framework/scope.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace framework {

namespace fs = std::filesystem;

namespace {

// The path as the OS resolves it, or the OS's error number.
std::expected<fs::path, int> real_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(errno);
  fs::path out(real);
  std::free(real);
  return out;
}

// The OS cannot follow the path: a folder on its way is missing, or is no folder.
bool unreachable(const base::Error& error) { return error.os_error == ENOENT || error.os_error == ENOTDIR; }

}  // namespace

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

base::Result<fs::path> FsScope::canonical(const fs::path& path) {
  if (path.empty()) return base::fail("path is empty");
  if (!path.is_absolute()) return base::fail("path is not absolute: " + path.string());
  // The OS resolves what exists; a trailing part that does not exist yet is kept as written, one
  // name after another. A step back over "." or ".." there would fold the text where the OS
  // refuses the path: that is the OS's "does not exist".
  fs::path missing;
  fs::path at = path;
  for (;;) {
    auto real = real_path(at);
    if (real) return missing.empty() ? *real : *real / missing;
    const int error = real.error();
    const fs::path name = at.filename();
    if (error != ENOENT || name == "." || name == "..") {
      return base::fail("cannot resolve " + path.string() + ": " + base::os_error_text(error), error);
    }
    if (!name.empty()) missing = missing.empty() ? name : name / missing;
    at = at.parent_path();
  }
}

base::Status FsScope::allow_file(const fs::path& path) {
  auto canon = canonical(path);
  if (!canon) {
    if (!unreachable(canon.error())) return std::unexpected(canon.error());
    std::unique_lock lock(mutex_);
    unreachable_files_.insert(path.string());
    return {};
  }
  std::unique_lock lock(mutex_);
  forbidden_files_.erase(*canon);
  allowed_files_.insert(*canon);
  return {};
}

base::Status FsScope::allow_directory(const fs::path& path, bool recursive) {
  auto canon = canonical(path);
  if (!canon) return std::unexpected(canon.error());
  std::unique_lock lock(mutex_);
  forbidden_dirs_.erase(*canon);
  forbidden_files_.erase(*canon);
  (recursive ? allowed_dirs_recursive_ : allowed_dirs_).insert(*canon);
  return {};
}

base::Status FsScope::forbid_file(const fs::path& path) {
  {
    std::unique_lock lock(mutex_);
    unreachable_files_.erase(path.string());
  }
  auto canon = canonical(path);
  if (!canon) return std::unexpected(canon.error());
  std::unique_lock lock(mutex_);
  allowed_files_.erase(*canon);
  forbidden_files_.insert(*canon);
  return {};
}

base::Status FsScope::forbid_directory(const fs::path& path) {
  auto canon = canonical(path);
  if (!canon) return std::unexpected(canon.error());
  std::unique_lock lock(mutex_);
  allowed_dirs_.erase(*canon);
  allowed_dirs_recursive_.erase(*canon);
  forbidden_dirs_.insert(*canon);
  return {};
}

bool FsScope::allowed_locked(const fs::path& canon) const {
  if (forbidden_files_.contains(canon)) return false;
  for (const auto& dir : forbidden_dirs_) {
    if (path_within(canon, dir)) return false;
  }
  if (allowed_files_.contains(canon)) return true;
  if (allowed_dirs_.contains(canon) || allowed_dirs_.contains(canon.parent_path())) return true;
  for (const auto& dir : allowed_dirs_recursive_) {
    if (path_within(canon, dir)) return true;
  }
  return false;
}

bool FsScope::is_allowed(const fs::path& path) const { return resolve(path).has_value(); }

base::Result<fs::path> FsScope::resolve(const fs::path& path) const {
  auto canon = canonical(path);
  std::shared_lock lock(mutex_);
  if (canon) {
    if (allowed_locked(*canon)) return *canon;
  } else if (unreachable(canon.error()) && unreachable_files_.contains(path.string())) {
    return std::unexpected(canon.error());
  }
  return base::fail("forbidden path: " + path.string());
}

}  // namespace framework
