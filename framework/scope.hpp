#pragma once
// A run-time file scope: which local paths a page may reach. The file-system plugin and the
// asset protocol each own one.
//
// Every path is made canonical before it is stored or tested: the OS resolves it (links, "."
// and ".." taken as the OS takes them, never folded in the text first), so "..", doubled
// separators and links cannot lead out of what was allowed, nor to another file than the OS
// would open. Only a trailing part that does not exist yet (a file still to be made) is taken as
// written, and it may hold no "..". A path the OS refuses to follow (a folder on its way is
// missing, or is a file) can still be allowed: it is kept as written and leads nowhere, and
// resolving it answers the OS's reason. A forbidden entry beats an allowed one. Allowing a path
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
  // Errors: an empty or relative path, or a path that cannot be resolved for another reason than
  // that the OS cannot follow it.
  base::Status allow_file(const std::filesystem::path& path);
  // The folder itself and its direct entries; with `recursive` everything below it.
  base::Status allow_directory(const std::filesystem::path& path, bool recursive);
  base::Status forbid_file(const std::filesystem::path& path);
  // The folder itself and everything below it.
  base::Status forbid_directory(const std::filesystem::path& path);

  bool is_allowed(const std::filesystem::path& path) const;
  // The canonical form of an allowed path, or the error "forbidden path: <path>". For a path
  // allowed as written that the OS cannot follow, the OS's reason ("cannot resolve <path>: ...",
  // with its error number).
  base::Result<std::filesystem::path> resolve(const std::filesystem::path& path) const;

  // The canonical form that the scope stores and compares. Errors carry the OS's error number.
  static base::Result<std::filesystem::path> canonical(const std::filesystem::path& path);

 private:
  bool allowed_locked(const std::filesystem::path& canon) const;

  mutable std::shared_mutex mutex_;
  std::set<std::filesystem::path> allowed_files_;
  std::set<std::string> unreachable_files_;                 // allowed as written; lead nowhere
  std::set<std::filesystem::path> allowed_dirs_;            // direct entries
  std::set<std::filesystem::path> allowed_dirs_recursive_;  // whole trees
  std::set<std::filesystem::path> forbidden_files_;
  std::set<std::filesystem::path> forbidden_dirs_;          // whole trees
};

// True when `inner` is `outer` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace framework
