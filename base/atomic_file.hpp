#pragma once
// Atomic file replacement: the new content goes to a temporary file beside the target, is
// flushed, renamed over the target, and the folder is flushed. A failure leaves the old file
// as it was and no temporary file behind. A writer holds an advisory lock (flock) on its
// temporary file from the file's creation until after its rename, so that a removal of
// leftovers, in this process or any other, passes a write under way by, whatever its time stamp.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace base {

// The step of atomic_write_file that failed.
enum class AtomicWriteStep {
  CreateTemp,  // no temporary file could be created (EEXIST: every name tried was taken)
  SetMode,     // the kept mode could not be applied to the temporary file
  Write,
  Flush,       // fsync or close of the temporary file
  Check,       // commit_check refused
  Commit,      // the rename over the target
  SyncDir,     // the folder flush after the rename: the target is already replaced
};

struct AtomicWriteFailure {
  AtomicWriteStep step = AtomicWriteStep::CreateTemp;
  // The temporary file; its folder when none could be created.
  std::filesystem::path temp;
};

struct AtomicWriteOptions {
  // Mode of a newly created file (before the umask).
  mode_t mode = 0644;
  // Keep the mode of the file being replaced, when there is one (a new file gets `mode` less
  // the umask either way).
  bool keep_mode = false;
  // Fail with EEXIST instead of replacing a target that exists at commit time.
  bool no_replace = false;
  // Name prefix of the temporary file, which is followed by 16 random hexadecimal digits. By
  // default the name carries the target's: "." + name + "." + digits + ".tmp", and for a name
  // too long for that (past 255 bytes in all) its leading bytes and 16 hexadecimal digits of the
  // SHA-256 of the whole name: "." + leading bytes + "." + digest + "-" + digits + ".tmp".
  std::string temp_prefix;
  // Called after the temporary file is complete and before the rename (tests use it).
  std::function<void()> before_commit;
  // When set, a folder flush that fails after the rename has replaced the target is handed to
  // this function and the write succeeds: the new content is in place and is what readers get,
  // only its durability across a power loss is unsure. Unset, that failure fails the write.
  std::function<void(const Error&)> on_folder_sync_failure;
  // Called after before_commit, directly before the rename. An error ends the write: the
  // temporary file is removed and the error is returned unchanged.
  std::function<Status()> commit_check;
  // When set, told which step failed (left alone on success).
  AtomicWriteFailure* failure = nullptr;
  // The target's folder, held open by the caller; -1: the write opens it itself before it
  // stages. The temporary file is made, renamed and the folder flushed through this descriptor,
  // so all of it happens in that one folder even when the folder is moved meanwhile or its path
  // comes to lead to another; `target` then gives the file's name (and the folder's name for
  // messages). The descriptor stays open.
  int folder = -1;
};

// With no_replace, a file system without RENAME_NOREPLACE gets link + unlink instead, which
// refuses an existing target the same way. Only an existing target fails the commit with
// EEXIST; any other failure keeps its own error number. When the staged name cannot be
// unlinked after the link, the new name is taken away again and the write fails with that
// error, so the file never keeps two names.
Status atomic_write_file(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options = {});

// Which of the writer's leftovers remove_stale_temp_files may take, beyond their names.
struct StaleTempFilter {
  // Only files last modified before this moment (as the file system stamps files): none, at
  // any age.
  std::optional<timespec> modified_before;
  // Only files owned by the effective user of this process.
  bool own_only = false;
};

// Removes the temporary files that atomic_write_file(target, ...) with this temp_prefix left
// behind when its process was killed mid-write: regular files in the target's folder whose
// names are exactly the writer's own for this target and prefix (lower-case random digits), and
// that pass the filter. Nothing else is touched, nor the file of a write under way, in this
// process or another, whatever its time stamp: each file is locked without waiting before it
// goes, and one whose lock another holds stays (as does one that cannot be opened to lock it,
// or whose lock is refused; on a file system without locks, the filter alone decides). Answers
// how many were removed. Owners of a store call it once when they start.
Result<std::size_t> remove_stale_temp_files(const std::filesystem::path& target,
                                            std::string_view temp_prefix = {},
                                            const StaleTempFilter& filter = {});

// The same in the folder open as `dir_fd`, which is the target's folder (`target` gives only the
// names, and the folder's name for messages): the listing, each check and each removal go
// through that descriptor, so they stay in that one folder even when it is moved meanwhile or
// its path comes to lead to another folder.
Result<std::size_t> remove_stale_temp_files_at(int dir_fd, const std::filesystem::path& target,
                                               std::string_view temp_prefix = {},
                                               const StaleTempFilter& filter = {});

// When this process started, on the coarse real-time clock that the file system stamps files
// with: a file stamped earlier was last written before this process could have written it.
timespec process_start_time();
// Now, on that same clock.
timespec file_clock_now();
// Whether time `a` is strictly earlier than `b`.
bool stamped_before(const timespec& a, const timespec& b);

// The system calls with which a write commits, and the lock its temporary file is held by,
// each answering like the system call (-1 with errno set on failure). Names are in the folder
// open as `folder`. An empty member stands for the system's own. Tests put their own in place
// with ScopedRenameCalls, to reach failures that a real file system gives only rarely, or to
// stop a writer at its rename; the programs never do.
struct RenameCalls {
  std::function<int(int folder, const char* from, const char* to)> rename;             // renameat, replacing
  std::function<int(int folder, const char* from, const char* to)> rename_no_replace;  // renameat2, RENAME_NOREPLACE
  std::function<int(int folder, const char* from, const char* to)> link;               // linkat
  std::function<int(int folder, const char* name)> unlink;                             // unlinkat
  std::function<int(int fd, int operation)> lock;                                      // flock
};

// Puts `calls` in place for every thread until it goes out of scope (one at a time).
class ScopedRenameCalls {
 public:
  explicit ScopedRenameCalls(const RenameCalls& calls);
  ~ScopedRenameCalls();
  ScopedRenameCalls(const ScopedRenameCalls&) = delete;
  ScopedRenameCalls& operator=(const ScopedRenameCalls&) = delete;

 private:
  const RenameCalls* previous_;
};

// The file that a write to `path` replaces, so that a write through a symbolic link replaces
// the file it leads to and the link stays: `path` unchanged when its last component is no link
// (or nothing is there); otherwise the end of the chain of links, in canonical form, which
// need not exist yet. Errors: a chain of more than 40 links or a loop (ELOOP), a link or a
// folder that cannot be read.
Result<std::filesystem::path> write_through_target(const std::filesystem::path& path);

// A folder opened for the writes and removals in it (AtomicWriteOptions::folder,
// remove_stale_temp_files_at): for reading, or, when it may be written but not read, for its
// path alone, so that writes in it go on as they would by path (its flush and listing fail).
Result<UniqueFd> open_folder(const std::filesystem::path& dir);

// fsync of a folder, so a rename inside it is durable.
Status sync_dir(const std::filesystem::path& dir);

// Reads a whole regular file (no link following on the last component), refusing files larger
// than `limit` bytes.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace base
