#include "base/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/encoding.hpp"
#include "base/unique_fd.hpp"

namespace base {

namespace {

using Fd = UniqueFd;

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("write failed");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno("cannot open folder " + dir.string());
  Fd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail_errno("cannot flush folder " + dir.string());
  return {};
}

timespec file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool stamped_before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

namespace {

// The longest file name the file systems we write to take, in bytes.
constexpr std::size_t kNameMax = NAME_MAX;
// The random part of a temporary name: 16 hexadecimal digits.
constexpr std::size_t kRandomDigits = 16;

// The temporary name atomic_write_file uses for `target`, around its 16 hexadecimal digits.
// With no prefix, the name is the target's own: "." + name + "." + digits + ".tmp". A name too
// long for that keeps as many of its leading bytes as fit (up to a whole UTF-8 character) and
// adds 16 hexadecimal digits of the SHA-256 of the whole name, so that two long names that begin
// alike still differ: "." + leading bytes + "." + digest + "-" + digits + ".tmp". The "-" before
// the random digits, where a short form has ".", keeps the two forms apart.
std::pair<std::string, std::string> temp_name_parts(const std::filesystem::path& target,
                                                    std::string_view temp_prefix) {
  if (!temp_prefix.empty()) return {std::string(temp_prefix), ""};
  const std::string name = target.filename().string();
  const std::string tail = ".tmp";
  if (1 + name.size() + 1 + kRandomDigits + tail.size() <= kNameMax) return {"." + name + ".", tail};
  const std::string digest = sha256_hex(name).substr(0, 16);
  std::size_t keep = kNameMax - (1 + 1 + digest.size() + 1 + kRandomDigits + tail.size());
  // Not in the middle of a UTF-8 character: back off its continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return {"." + name.substr(0, keep) + "." + digest + "-", tail};
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Taken before main runs. File times come from the same clock, so on a file system that keeps
// them to the nanosecond a file written after this never carries an earlier time.
const timespec g_process_start = file_clock_now();

// The names of the temporary files that writes in this process have made and not yet renamed or
// removed. A removal of leftovers never takes one of these, whatever its time stamp says (a file
// system may keep times to two seconds, or take them from a server's clock). Names only, in any
// folder: a random name is taken by one write at a time, so the worst a name in another folder
// can do is keep a leftover there for now.
std::mutex g_in_flight_mutex;
std::multiset<std::string> g_in_flight;

bool in_flight(std::string_view name) {
  std::lock_guard lock(g_in_flight_mutex);
  return g_in_flight.contains(std::string(name));
}

// Holds a temporary name in g_in_flight from before its file is made until the write ends.
class InFlightName {
 public:
  InFlightName() = default;
  InFlightName(const InFlightName&) = delete;
  InFlightName& operator=(const InFlightName&) = delete;
  ~InFlightName() { reset(); }
  void hold(std::string name) {
    reset();
    std::lock_guard lock(g_in_flight_mutex);
    held_ = g_in_flight.insert(std::move(name));
  }
  void reset() {
    if (!held_) return;
    std::lock_guard lock(g_in_flight_mutex);
    g_in_flight.erase(*held_);
    held_.reset();
  }

 private:
  std::optional<std::multiset<std::string>::iterator> held_;
};

std::atomic<const RenameCalls*> g_rename_calls{nullptr};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What came of a lock asked for without waiting: taken; held by another (EACCES is how a lock
// carried out on an SMB server answers that); not to be had on this file system at all; or
// refused for another reason.
enum class Lock { Taken, Held, Unsupported, Refused };

Lock try_lock(int fd, int operation) {
  const RenameCalls* calls = g_rename_calls.load();
  auto flock_call = [&] {
    return calls != nullptr && calls->lock ? calls->lock(fd, operation | LOCK_NB) : ::flock(fd, operation | LOCK_NB);
  };
  while (flock_call() != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK || errno == EACCES) return Lock::Held;
    if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return Lock::Unsupported;
    return Lock::Refused;
  }
  return Lock::Taken;
}

// The leftover `name` (found in the folder as `found`) opened and locked, so that it can go:
// nothing when a writer holds its lock, when it cannot be opened to lock it, when the lock is
// refused, or when it is no longer the file that was found. The lock is held until the
// descriptor closes, after the removal. On a file system without locks the file is answered
// unlocked. A shared lock does: every writer holds its file's lock exclusively. It is also what
// NFS grants on a file open for reading (flock there is a lock of the whole file on the server,
// and an exclusive one needs the file open for writing); a file that can only be opened for
// writing is locked exclusively.
Fd lock_leftover(int dir_fd, const char* name, const struct stat& found) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::openat(dir_fd, name, O_RDONLY | kFlags));
  int operation = LOCK_SH;
  // A file of a write-only mode is opened for writing (which changes nothing in it).
  if (!fd && errno == EACCES) {
    fd = Fd(::openat(dir_fd, name, O_WRONLY | kFlags));
    operation = LOCK_EX;
  }
  if (!fd) return {};
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(opened, found)) return {};
  const Lock lock = try_lock(fd.get(), operation);
  if (lock == Lock::Held || lock == Lock::Refused) return {};
  // Still under that name once locked (a writer renames its file only while it holds the lock).
  struct stat named {};
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, opened)) return {};
  return fd;
}

// Locks a temporary file that this write has just created as `name`: true once it is locked and
// still under that name. False when a removal of leftovers found it in the instant between its
// creation and its lock and holds it, or removed it: the write then takes another name (and
// takes away this one when it still names the file). On a file system without locks, or one
// that refuses this lock for another reason, the file goes unlocked and the write goes on.
bool hold_new_temp(int dir_fd, const std::string& name, int fd) {
  const Lock lock = try_lock(fd, LOCK_EX);
  if (lock == Lock::Unsupported || lock == Lock::Refused) return true;
  struct stat own {};
  struct stat named {};
  if (::fstat(fd, &own) != 0) return false;
  const bool named_so = ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, own);
  if (lock == Lock::Taken && named_so && own.st_nlink > 0) return true;
  if (named_so) ::unlinkat(dir_fd, name.c_str(), 0);
  return false;
}

// fsync of the folder open as `dir_fd` (reopened for reading when it was opened for its path).
Status sync_folder(int dir_fd, const std::filesystem::path& dir) {
  if (::fsync(dir_fd) == 0 || errno == EINVAL) return {};
  if (errno != EBADF) return fail_errno("cannot flush folder " + dir.string());
  Fd readable(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return fail_errno("cannot open folder " + dir.string());
  if (::fsync(readable.get()) != 0 && errno != EINVAL) return fail_errno("cannot flush folder " + dir.string());
  return {};
}

}  // namespace

timespec process_start_time() { return g_process_start; }

Result<UniqueFd> open_folder(const std::filesystem::path& dir) {
  const char* path = dir.empty() ? "." : dir.c_str();
  Fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == EACCES) fd = Fd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno("cannot open folder " + dir.string());
  return fd;
}

Result<std::size_t> remove_stale_temp_files(const std::filesystem::path& target,
                                            std::string_view temp_prefix, const StaleTempFilter& filter) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::size_t{0};
    return fail_errno("cannot list folder " + dir.string());
  }
  Fd folder(fd);
  return remove_stale_temp_files_at(folder.get(), target, temp_prefix, filter);
}

Result<std::size_t> remove_stale_temp_files_at(int dir_fd, const std::filesystem::path& target,
                                               std::string_view temp_prefix, const StaleTempFilter& filter) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const auto [head, tail] = temp_name_parts(target, temp_prefix);
  // A listing of its own (not a duplicate, which would share the position of `dir_fd`).
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return fail_errno("cannot list folder " + dir.string());
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return fail("cannot list folder " + dir.string() + ": " + os_error_text(err), err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return fail_errno("cannot list folder " + dir.string());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.size() != head.size() + kRandomDigits + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
      continue;
    }
    if (!is_lower_hex(name.substr(head.size(), kRandomDigits))) continue;
    // A write of this process under way: its file appeared after its name was held here.
    if (in_flight(name)) continue;
    // Checked and removed in this same folder, whatever its path leads to meanwhile.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (filter.own_only && st.st_uid != ::geteuid()) continue;
    if (filter.modified_before && !stamped_before(st.st_mtim, *filter.modified_before)) continue;
    // A write under way, in any process, holds its file's lock until after its rename.
    Fd locked = lock_leftover(dir_fd, entry->d_name, st);
    if (!locked) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno("cannot remove " + (dir / entry->d_name).string());
    }
    ++removed;
  }
  return removed;
}

namespace {

// Moves `temp` onto `target`, both names in the folder `dir_fd`, without replacing an existing
// target. Answers 0, or the error number: EEXIST when the target exists.
int rename_no_replace(int dir_fd, const char* temp, const char* target) {
  const RenameCalls* calls = g_rename_calls.load();
  auto rename_call = [&] {
    if (calls != nullptr && calls->rename_no_replace) return calls->rename_no_replace(dir_fd, temp, target);
    return ::renameat2(dir_fd, temp, dir_fd, target, RENAME_NOREPLACE);
  };
  auto link_call = [&] {
    if (calls != nullptr && calls->link) return calls->link(dir_fd, temp, target);
    return ::linkat(dir_fd, temp, dir_fd, target, 0);
  };
  auto unlink_call = [&](const char* name) {
    if (calls != nullptr && calls->unlink) return calls->unlink(dir_fd, name);
    return ::unlinkat(dir_fd, name, 0);
  };
  if (rename_call() == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing: a hard link refuses an existing name too.
  if (link_call() != 0) return errno;
  if (unlink_call(temp) == 0) return 0;
  // The staged name stays. Rather than leave the file with two names, the new one is taken
  // away again (when it still names the staged file) and the write fails.
  const int err = errno;
  struct stat staged {};
  struct stat placed {};
  if (::fstatat(dir_fd, temp, &staged, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstatat(dir_fd, target, &placed, AT_SYMLINK_NOFOLLOW) == 0 && same_file(staged, placed)) {
    unlink_call(target);
  }
  return err;
}

// Moves `temp` onto `target` in the folder `dir_fd`, replacing it. Answers 0, or the error number.
int rename_replacing(int dir_fd, const char* temp, const char* target) {
  const RenameCalls* calls = g_rename_calls.load();
  const int rc = calls != nullptr && calls->rename ? calls->rename(dir_fd, temp, target)
                                                   : ::renameat(dir_fd, temp, dir_fd, target);
  return rc == 0 ? 0 : errno;
}

}  // namespace

ScopedRenameCalls::ScopedRenameCalls(const RenameCalls& calls) : previous_(g_rename_calls.exchange(&calls)) {}

ScopedRenameCalls::~ScopedRenameCalls() { g_rename_calls.store(previous_); }

Result<std::filesystem::path> write_through_target(const std::filesystem::path& path) {
  // The kernel's own limit on the links of one lookup.
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (links == 0) return path;
      // The end of the chain: a file of some kind, or nothing yet (a write creates it).
      std::error_code ec;
      std::filesystem::path end = std::filesystem::weakly_canonical(current, ec);
      if (ec) return fail("cannot resolve " + current.string() + ": " + os_error_text(ec.value()), ec.value());
      return end;
    }
    if (links == kMaxLinks) return fail("cannot resolve " + path.string() + ": " + os_error_text(ELOOP), ELOOP);
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
      if (n < 0) return fail_errno("cannot read link " + current.string());
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        break;
      }
      text.resize(text.size() * 2);  // the link grew meanwhile
    }
    // A relative link counts from the folder that holds it, with that folder's links resolved
    // as the system resolves them.
    const std::filesystem::path folder = current.has_parent_path() ? current.parent_path() : ".";
    std::error_code ec;
    const std::filesystem::path base_folder = std::filesystem::canonical(folder, ec);
    if (ec) return fail("cannot resolve " + folder.string() + ": " + os_error_text(ec.value()), ec.value());
    const std::filesystem::path next(text);
    current = next.is_absolute() ? next : base_folder / next;
  }
}

Status atomic_write_file(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  auto failed_at = [&](AtomicWriteStep step, const std::filesystem::path& temp) {
    if (options.failure != nullptr) *options.failure = {step, temp};
  };
  // The folder, open before anything is staged in it: from here on every step goes through it.
  Fd own_folder;
  int dir_fd = options.folder;
  if (dir_fd < 0) {
    auto opened = open_folder(dir);
    if (!opened) {
      failed_at(AtomicWriteStep::CreateTemp, dir);
      return fail("cannot create temporary file in " + dir.string() + ": " + os_error_text(opened.error().os_error),
                  opened.error().os_error);
    }
    own_folder = std::move(*opened);
    dir_fd = own_folder.get();
  }
  const std::string target_name = target.has_filename() ? target.filename().string() : ".";

  mode_t mode = options.mode;
  // Set when the target's mode is to be kept; a new file gets `mode` less the umask.
  bool kept_mode = false;
  if (options.keep_mode) {
    struct stat st {};
    if (::fstatat(dir_fd, target_name.c_str(), &st, 0) == 0) {
      mode = st.st_mode & 07777;
      kept_mode = true;
    }
  }

  const auto [head, tail] = temp_name_parts(target, options.temp_prefix);
  std::string name;
  std::filesystem::path temp;
  // Declared before `discard`'s unlink can run, so the name is held until the file is gone.
  InFlightName held;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = random_bytes(8);
    if (!suffix) {
      failed_at(AtomicWriteStep::CreateTemp, dir);
      return std::unexpected(suffix.error());
    }
    name = head + hex_lower(*suffix) + tail;
    held.hold(name);
    temp = dir / name;
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) {
      failed_at(AtomicWriteStep::CreateTemp, temp);
      return fail_errno("cannot create temporary file in " + dir.string());
    }
    // Locked from its first moment: a removal of leftovers that came in between takes the name.
    if (fd >= 0 && !hold_new_temp(dir_fd, name, fd)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    failed_at(AtomicWriteStep::CreateTemp, dir);
    return fail("cannot create temporary file in " + dir.string(), EEXIST);
  }

  // `lock` holds the file's lock until after the rename; `file` is closed (and its close
  // checked) once the content is flushed.
  Fd file(fd);
  Fd lock;
  auto discard = [&](AtomicWriteStep step, Error err) -> Status {
    ::unlinkat(dir_fd, name.c_str(), 0);
    file.reset();
    lock.reset();
    failed_at(step, temp);
    return std::unexpected(std::move(err));
  };
  if (kept_mode && ::fchmod(fd, mode) != 0) {
    return discard(AtomicWriteStep::SetMode,
                   Error("cannot set mode of " + temp.string() + ": " + os_error_text(errno), errno));
  }
  if (auto st = write_all(fd, data); !st) return discard(AtomicWriteStep::Write, st.error());
  if (::fsync(fd) != 0) {
    return discard(AtomicWriteStep::Flush, Error("cannot flush " + temp.string() + ": " + os_error_text(errno), errno));
  }
  // The same open file, so the same lock.
  lock = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!lock) {
    return discard(AtomicWriteStep::Flush, Error("cannot close " + temp.string() + ": " + os_error_text(errno), errno));
  }
  if (file.close_checked() != 0) {
    return discard(AtomicWriteStep::Flush, Error("cannot close " + temp.string() + ": " + os_error_text(errno), errno));
  }
  if (options.before_commit) options.before_commit();
  if (options.commit_check) {
    if (auto checked = options.commit_check(); !checked) return discard(AtomicWriteStep::Check, checked.error());
  }

  int err = 0;
  if (options.no_replace) {
    err = rename_no_replace(dir_fd, name.c_str(), target_name.c_str());
  } else {
    err = rename_replacing(dir_fd, name.c_str(), target_name.c_str());
  }
  if (err != 0) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    lock.reset();
    failed_at(AtomicWriteStep::Commit, temp);
    return fail("cannot move " + name + " to " + target.string() + ": " + os_error_text(err), err);
  }
  lock.reset();
  if (auto synced = sync_folder(dir_fd, dir); !synced) {
    if (options.on_folder_sync_failure) {
      options.on_folder_sync_failure(synced.error());
      return {};
    }
    failed_at(AtomicWriteStep::SyncDir, temp);
    return synced;
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno("cannot open " + path.string());
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno("cannot inspect " + path.string());
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail(path.string() + " is larger than " + std::to_string(limit) + " bytes", EFBIG);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("cannot read " + path.string());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return fail(path.string() + " is larger than " + std::to_string(limit) + " bytes", EFBIG);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace base
