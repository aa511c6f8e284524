#pragma once
// A run-time file scope: which local paths a page may reach. The file-system plugin and the
// asset protocol each own one.
//
// Every path is made canonical before it is stored or tested (absolute, "." and ".." removed,
// every link of the part that exists resolved), so "..", doubled separators and links cannot
// lead out of what was allowed. A forbidden entry beats an allowed one. Allowing a path
// removes an earlier forbid of that same path and forbidding removes an earlier allow, so a
// file can be granted, revoked and granted again. Safe to use from any thread.

#include <filesystem>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/error.hpp"

namespace framework {

class FsScope {
 public:
  // Errors: an empty or relative path, or a path that cannot be resolved.
  base::Status allow_file(const std::filesystem::path& path);
  // The folder itself and its direct entries; with `recursive` everything below it.
  base::Status allow_directory(const std::filesystem::path& path, bool recursive);
  base::Status forbid_file(const std::filesystem::path& path);
  // The folder itself and everything below it.
  base::Status forbid_directory(const std::filesystem::path& path);

  bool is_allowed(const std::filesystem::path& path) const;
  // The canonical form of an allowed path, or the error "forbidden path: <path>".
  base::Result<std::filesystem::path> resolve(const std::filesystem::path& path) const;

  // The canonical form that the scope stores and compares.
  static base::Result<std::filesystem::path> canonical(const std::filesystem::path& path);

 private:
  bool allowed_locked(const std::filesystem::path& canon) const;

  mutable std::shared_mutex mutex_;
  std::set<std::filesystem::path> allowed_files_;
  std::set<std::filesystem::path> allowed_dirs_;            // direct entries
  std::set<std::filesystem::path> allowed_dirs_recursive_;  // whole trees
  std::set<std::filesystem::path> forbidden_files_;
  std::set<std::filesystem::path> forbidden_dirs_;          // whole trees
};

// True when `inner` is `outer` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace framework
