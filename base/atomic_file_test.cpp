#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "base/test_support.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

using testing::TempDir;

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicWrite, ReplacesWholeAndKeepsMode) {
  TempDir dir;
  auto target = dir / "store.json";
  ASSERT_TRUE(atomic_write_file(target, "first"));
  EXPECT_EQ(*read_file(target), "first");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(atomic_write_file(target, "second", {.keep_mode = true}));
  EXPECT_EQ(*read_file(target), "second");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicWrite, FailureLeavesOldFileAndNoTemporary) {
  TempDir dir;
  auto target = dir / "store.json";
  ASSERT_TRUE(atomic_write_file(target, "old"));
  // The rename fails: the target's name is taken by a non-empty folder.
  auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  auto r = atomic_write_file(blocked, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().os_error, 0);
  EXPECT_EQ(*read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), 2u);  // store.json and blocked, nothing else

  // The folder does not exist: a clear error, nothing created.
  EXPECT_FALSE(atomic_write_file(dir / "missing" / "x", "data"));
}

TEST(AtomicWrite, NoReplaceRefusesTargetThatAppeared) {
  TempDir dir;
  auto target = dir / "new.bin";
  AtomicWriteOptions opts;
  opts.no_replace = true;
  opts.before_commit = [&] { std::ofstream(target) << "someone else"; };
  auto r = atomic_write_file(target, "ours", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, EEXIST);
  EXPECT_EQ(*read_file(target), "someone else");
  EXPECT_EQ(entries(dir.path()), 1u);

  opts.before_commit = nullptr;
  EXPECT_TRUE(atomic_write_file(dir / "fresh.bin", "ours", opts));
}

// The no-replace write on a file system that cannot rename without replacing: the commit goes
// through link and unlink, whose failures keep their own error, and no second name of the file
// is left behind.
TEST(AtomicWrite, NoReplaceFallbackReportsTheRealErrorAndLeavesOneName) {
  TempDir dir;
  struct Case {
    const char* what;
    int rename_error;  // what renameat2 answers
    int link_error;    // 0: the real link
    int unlink_error;  // what the first unlink of the staged name answers; 0: the real unlink
    bool target_there; // a file holds the name already
    int error;         // 0: written
  };
  const std::vector<Case> cases = {
      {"no RENAME_NOREPLACE, linked", EINVAL, 0, 0, false, 0},
      {"no renameat2, linked", ENOSYS, 0, 0, false, 0},
      {"no hard links", EINVAL, EPERM, 0, false, EPERM},
      {"link refused otherwise", EINVAL, EMLINK, 0, false, EMLINK},
      {"target there", EINVAL, 0, 0, true, EEXIST},
      {"staged name stays", EINVAL, 0, EIO, false, EIO},
  };
  for (const Case& c : cases) {
    const auto target = dir / "doc.txt";
    std::filesystem::remove(target);
    if (c.target_there) std::ofstream(target) << "theirs";
    bool unlink_failed = false;
    RenameCalls calls;
    calls.rename_no_replace = [&](int, const char*, const char*) {
      errno = c.rename_error;
      return -1;
    };
    if (c.link_error != 0) {
      calls.link = [&](int, const char*, const char*) {
        errno = c.link_error;
        return -1;
      };
    }
    calls.unlink = [&](int folder, const char* name) {
      if (c.unlink_error != 0 && !unlink_failed && std::string_view(name) != target.filename().string()) {
        unlink_failed = true;
        errno = c.unlink_error;
        return -1;
      }
      return ::unlinkat(folder, name, 0);
    };
    ScopedRenameCalls seam(calls);
    AtomicWriteFailure failure;
    AtomicWriteOptions opts;
    opts.no_replace = true;
    opts.failure = &failure;
    auto r = atomic_write_file(target, "ours", opts);
    if (c.error == 0) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(*read_file(target), "ours") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().os_error, c.error) << c.what;
      EXPECT_TRUE(r.error().message.ends_with(": " + os_error_text(c.error))) << c.what << ": " << r.error().message;
      EXPECT_EQ(failure.step, AtomicWriteStep::Commit) << c.what;
      EXPECT_EQ(std::filesystem::exists(target), c.target_there) << c.what;
      if (c.target_there) {
        EXPECT_EQ(*read_file(target), "theirs") << c.what;
      }
    }
    EXPECT_EQ(entries(dir.path()), std::filesystem::exists(target) ? 1u : 0u) << c.what << ": one name, no staged file";
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_nlink, 1u) << c.what;
    }
  }
}

TEST(AtomicWrite, CommitCheckAndFailedStep) {
  TempDir dir;
  auto target = dir / "doc.txt";
  ASSERT_TRUE(atomic_write_file(target, "old"));
  AtomicWriteFailure failure;
  AtomicWriteOptions opts;
  opts.failure = &failure;
  opts.commit_check = [] { return Status(fail("changed meanwhile", 7)); };
  auto refused = atomic_write_file(target, "new", opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "changed meanwhile");
  EXPECT_EQ(refused.error().os_error, 7);
  EXPECT_EQ(failure.step, AtomicWriteStep::Check);
  EXPECT_EQ(failure.temp.parent_path(), dir.path());
  EXPECT_EQ(*read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  opts.commit_check = [] { return Status(); };
  std::filesystem::create_directories(dir / "taken" / "inside");
  ASSERT_FALSE(atomic_write_file(dir / "taken", "x", opts));
  EXPECT_EQ(failure.step, AtomicWriteStep::Commit);
  EXPECT_FALSE(atomic_write_file(dir / "missing" / "x", "x", opts));
  EXPECT_EQ(failure.step, AtomicWriteStep::CreateTemp);
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(AtomicWrite, KeepModeLeavesANewFileToTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(077);
  ASSERT_TRUE(atomic_write_file(dir / "new", "x", {.mode = 0666, .keep_mode = true}));
  ::umask(old);
  struct stat st {};
  ::stat((dir / "new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, StaleTemporariesOfThisWriterAreRemovedAndNothingElse) {
  TempDir dir;
  auto target = dir / "store.json";
  auto put = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  put(".store.json.0123456789abcdef.tmp");   // ours: removed
  put("kestrine-00112233445566ff");           // ours with a prefix: removed in the second call
  put(".store.json.0123456789abcde.tmp");    // 15 digits
  put(".store.json.0123456789ABCDEF.tmp");   // upper case
  put(".other.json.0123456789abcdef.tmp");   // another store's
  put("store.json");
  std::filesystem::create_directory(dir / ".store.json.fedcba9876543210.tmp");
  std::filesystem::create_symlink(dir / "store.json", dir / ".store.json.aaaaaaaaaaaaaaaa.tmp");

  EXPECT_EQ(*remove_stale_temp_files(target), 1u);
  EXPECT_EQ(*remove_stale_temp_files(target, "kestrine-"), 1u);
  EXPECT_EQ(entries(dir.path()), 6u);
  EXPECT_EQ(*remove_stale_temp_files(dir / "missing" / "store.json"), 0u);
}

// A leftover whose lock another process holds, as a writer holds its temporary file's from its
// creation until after its rename, is a write under way and stays, however old it looks; once
// the lock is let go, it is removed. The writer's own file is locked all along.
TEST(AtomicWrite, ATemporaryFileThatAnotherProcessHoldsLockedStays) {
  TempDir dir;
  const auto target = dir / "store.json";
  const auto staged = dir / ".store.json.0123456789abcdef.tmp";
  std::ofstream(staged) << "a write under way";
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), old_times, 0), 0);

  // util-linux flock(1): it locks the file as the writer does (flock, exclusive) and holds it
  // until its shell reads a line.
  SpawnOptions o;
  o.argv = {"/usr/bin/flock", "--exclusive", staged.string(), "/bin/sh", "-c", "echo held; read line"};
  o.in = Stdio::pipe();
  o.out = Stdio::pipe();
  auto holder = spawn(o);
  ASSERT_TRUE(holder) << holder.error().message;
  std::string line;
  char c = 0;
  while (::read(holder->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_EQ(line, "held");

  const StaleTempFilter older_than_now{file_clock_now(), true};
  EXPECT_EQ(*remove_stale_temp_files(target, {}, older_than_now), 0u);
  EXPECT_EQ(*read_file(staged), "a write under way");
  ASSERT_EQ(::write(holder->stdin_fd(), "\n", 1), 1);
  ASSERT_TRUE(holder->wait());
  EXPECT_EQ(*remove_stale_temp_files(target, {}, older_than_now), 1u);
  EXPECT_EQ(entries(dir.path()), 0u);

  // A write's temporary file is locked from its creation until after its rename.
  int lock_answer = 0;
  int lock_error = 0;
  AtomicWriteOptions opts;
  opts.before_commit = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      lock_answer = ::flock(fd, LOCK_EX | LOCK_NB);
      lock_error = errno;
      ::close(fd);
    }
  };
  ASSERT_TRUE(atomic_write_file(target, "new", opts));
  EXPECT_EQ(lock_answer, -1);
  EXPECT_EQ(lock_error, EWOULDBLOCK);
  EXPECT_EQ(*read_file(target), "new");
}

// Another process that holds `file` locked as a writer does (flock, exclusive) until release().
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file) {
    SpawnOptions o;
    o.argv = {"/usr/bin/flock", "--exclusive", file.string(), "/bin/sh", "-c", "echo held; read line"};
    o.in = Stdio::pipe();
    o.out = Stdio::pipe();
    auto started = spawn(o);
    if (!started) {
      error = started.error().message;
      return;
    }
    holder.emplace(std::move(*started));
    char c = 0;
    while (::read(holder->stdout_fd(), &c, 1) == 1 && c != '\n') said.push_back(c);
  }
  ~LockHolder() { release(); }
  void release() {
    if (!holder) return;
    (void)!::write(holder->stdin_fd(), "\n", 1);
    (void)holder->wait();
    holder.reset();
  }

  std::string error;
  std::string said;
  std::optional<Child> holder;
};

// On NFS, flock is a lock of the whole file on the server: an exclusive lock is refused (EBADF)
// on a file not open for writing, a shared one on a file not open for reading. The removal of
// leftovers takes a lock that such a file system grants, so that there too a file another
// process holds stays and one nobody holds goes. A lock refused for another reason keeps the
// file; only a file system without locks leaves the choice to the filter.
TEST(AtomicWrite, ALeftoverIsLockedAsAFileSystemThatFollowsTheOpenModeAllows) {
  TempDir dir;
  const auto target = dir / "store.json";
  const auto staged = dir / ".store.json.0123456789abcdef.tmp";
  const StaleTempFilter older_than_now{file_clock_now(), true};
  RenameCalls calls;
  calls.lock = [](int fd, int operation) {
    const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (((operation & LOCK_EX) != 0 && access == O_RDONLY) || ((operation & LOCK_SH) != 0 && access == O_WRONLY)) {
      errno = EBADF;
      return -1;
    }
    return ::flock(fd, operation);
  };
  {
    ScopedRenameCalls seam(calls);
    std::ofstream(staged) << "a write under way";
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), old_times, 0), 0);
    LockHolder held(staged);
    ASSERT_EQ(held.said, "held") << held.error;
    EXPECT_EQ(*remove_stale_temp_files(target, {}, older_than_now), 0u);
    EXPECT_EQ(*read_file(staged), "a write under way");
    held.release();
    EXPECT_EQ(*remove_stale_temp_files(target, {}, older_than_now), 1u);
    // A write takes its own lock under the same rule.
    ASSERT_TRUE(atomic_write_file(target, "new"));
    EXPECT_EQ(entries(dir.path()), 1u);
  }

  struct Case {
    int lock_error;
    std::size_t removed;
  };
  for (const Case c : {Case{ENOLCK, 1}, Case{EOPNOTSUPP, 1}, Case{EINVAL, 1}, Case{EBADF, 0}, Case{EACCES, 0},
                       Case{EIO, 0}}) {
    SCOPED_TRACE(c.lock_error);
    std::ofstream(staged) << "left over";
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), old_times, 0), 0);
    RenameCalls refusing;
    refusing.lock = [&](int, int) {
      errno = c.lock_error;
      return -1;
    };
    ScopedRenameCalls seam(refusing);
    EXPECT_EQ(*remove_stale_temp_files(target, {}, older_than_now), c.removed);
    EXPECT_EQ(std::filesystem::exists(staged), c.removed == 0);
    std::filesystem::remove(staged);
  }
}

// The default temporary name carries the target's name and fits in 255 bytes however long that
// name is: a long one keeps its leading bytes, never part of a UTF-8 character, and a digest of
// the whole name. remove_stale_temp_files(target) finds exactly the names that writes to
// `target` take, never those of a target whose name begins alike, or of a name that only looks
// like a long form.
TEST(AtomicWrite, TemporaryNamesFitAndStayTiedToTheirTarget) {
  TempDir dir;
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";  // "é", two bytes each
  const std::vector<std::string> names = {
      "store.json", std::string(233, 'a'), std::string(234, 'a'), std::string(255, 'a'), accents + "z",
      "z" + accents, std::string(120, '.') + std::string(120, 'f'),
  };
  for (const std::string& name : names) {
    const auto target = dir / name;
    std::string staged;
    RenameCalls calls;
    calls.rename = [&](int folder, const char* from, const char* to) {
      staged = from;
      return ::renameat(folder, from, folder, to);
    };
    {
      ScopedRenameCalls seam(calls);
      auto written = atomic_write_file(target, "x");
      ASSERT_TRUE(written) << name.size() << " bytes: " << written.error().message;
    }
    EXPECT_LE(staged.size(), 255u) << staged;
    EXPECT_TRUE(utf8_valid(staged)) << staged;
    ASSERT_TRUE(staged.ends_with(".tmp")) << staged;
    const std::string digits = staged.substr(staged.size() - 20, 16);
    if (name.size() <= 233) {
      EXPECT_EQ(staged, "." + name + "." + digits + ".tmp");
    } else {
      EXPECT_TRUE(staged.starts_with("." + name.substr(0, 200))) << staged;
      EXPECT_EQ(staged[staged.size() - 21], '-') << staged;
    }
    // A leftover under that name, and one of a target whose name differs only at its end.
    std::string sibling = name;
    sibling.back() = sibling.back() == 'y' ? 'x' : 'y';
    std::ofstream(dir / staged) << "left over";
    EXPECT_EQ(*remove_stale_temp_files(dir / sibling), 0u) << name.size() << " bytes";
    EXPECT_TRUE(std::filesystem::exists(dir / staged));
    EXPECT_EQ(*remove_stale_temp_files(target), 1u) << name.size() << " bytes";
    EXPECT_EQ(entries(dir.path()), 1u) << name.size() << " bytes";
    std::filesystem::remove(target);
  }
  // A name spelled as a long form's leading part (bytes, ".", digest) takes the short form, with
  // "." where the long form has "-": it never matches the long name's leftovers.
  const std::string long_name(240, 'a');
  RenameCalls calls;
  std::string staged;
  calls.rename = [&](int folder, const char* from, const char* to) {
    staged = from;
    return ::renameat(folder, from, folder, to);
  };
  {
    ScopedRenameCalls seam(calls);
    ASSERT_TRUE(atomic_write_file(dir / long_name, "x"));
  }
  ASSERT_EQ(staged.size(), 255u);
  const std::string look_alike = staged.substr(1, 233);  // up to the "-" before the digits
  std::ofstream(dir / staged) << "left over";
  EXPECT_EQ(*remove_stale_temp_files(dir / look_alike), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / staged));
}

TEST(ReadFile, LimitAndLinks) {
  TempDir dir;
  ASSERT_TRUE(atomic_write_file(dir / "f", "12345"));
  EXPECT_TRUE(read_file(dir / "f", 5));
  EXPECT_FALSE(read_file(dir / "f", 4));
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_FALSE(read_file(dir / "link"));
}

// A write through a link replaces the file at the end of the chain; the links stay links.
TEST(WriteThroughTarget, FollowsChainsOfLinks) {
  TempDir dir;
  namespace fs = std::filesystem;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "dotfiles" / "cursor");
  fs::create_directories(real / "home" / ".cursor");
  std::ofstream(real / "dotfiles" / "cursor" / "mcp.json") << "{}";
  // Absolute, relative through a linked folder, a chain, a link to nothing yet.
  fs::create_symlink(real / "dotfiles", real / "home" / "dots");
  fs::create_symlink(real / "dotfiles" / "cursor" / "mcp.json", real / "home" / ".cursor" / "absolute.json");
  fs::create_symlink("../dots/cursor/mcp.json", real / "home" / ".cursor" / "relative.json");
  fs::create_symlink("relative.json", real / "home" / ".cursor" / "chain.json");
  fs::create_symlink("../dots/cursor/new.json", real / "home" / ".cursor" / "dangling.json");
  fs::create_symlink("loop-b", real / "home" / "loop-a");
  fs::create_symlink("loop-a", real / "home" / "loop-b");
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {real / "home" / ".cursor" / "absolute.json", real / "dotfiles" / "cursor" / "mcp.json"},
      {real / "home" / ".cursor" / "relative.json", real / "dotfiles" / "cursor" / "mcp.json"},
      {real / "home" / ".cursor" / "chain.json", real / "dotfiles" / "cursor" / "mcp.json"},
      {real / "home" / ".cursor" / "dangling.json", real / "dotfiles" / "cursor" / "new.json"},
      // No link: the path as given, whatever is there.
      {real / "home" / "dots" / "cursor" / "mcp.json", real / "home" / "dots" / "cursor" / "mcp.json"},
      {real / "home" / "missing" / "x.json", real / "home" / "missing" / "x.json"},
  };
  for (const auto& [path, expected] : cases) {
    auto target = write_through_target(path);
    ASSERT_TRUE(target) << path << ": " << target.error().message;
    EXPECT_EQ(*target, expected) << path;
  }
  auto loop = write_through_target(real / "home" / "loop-a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().os_error, ELOOP);

  // Written through the link: the link stays, the file it leads to holds the new content.
  const fs::path link = real / "home" / ".cursor" / "chain.json";
  ASSERT_TRUE(atomic_write_file(*write_through_target(link), "{\"new\":1}", {.keep_mode = true}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*read_file(real / "dotfiles" / "cursor" / "mcp.json"), "{\"new\":1}");
}

}  // namespace
}  // namespace base
