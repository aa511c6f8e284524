#include "framework/scope.hpp"

#include <mutex>

namespace framework {

namespace fs = std::filesystem;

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
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(path.lexically_normal(), ec);
  if (ec) return base::fail("cannot resolve " + path.string() + ": " + ec.message(), ec.value());
  // weakly_canonical keeps a trailing separator of a missing tail; drop it.
  if (!canon.has_filename() && canon.has_parent_path() && canon != canon.root_path()) {
    canon = canon.parent_path();
  }
  return canon;
}

base::Status FsScope::allow_file(const fs::path& path) {
  auto canon = canonical(path);
  if (!canon) return std::unexpected(canon.error());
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
  if (canon) {
    std::shared_lock lock(mutex_);
    if (allowed_locked(*canon)) return *canon;
  }
  return base::fail("forbidden path: " + path.string());
}

}  // namespace framework
