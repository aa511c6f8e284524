#include "src/documents/artifact_save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"

namespace artifact_save {
namespace {

namespace fs = std::filesystem;

const InScope kEverywhere = [](const fs::path&) { return true; };

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Fingerprint, DigestMissingAndRefusals) {
  base::testing::TempDir dir;
  std::ofstream(dir / "doc.txt") << "hello";
  EXPECT_EQ(*file_fingerprint(dir / "doc.txt"), base::sha256_hex("hello"));
  std::ofstream(dir / "empty");
  EXPECT_EQ(*file_fingerprint(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*file_fingerprint(dir / "absent"), "missing");
  EXPECT_EQ(*file_fingerprint(dir / "absent" / "doc.txt"), "missing");
  EXPECT_EQ(*file_fingerprint(dir / "doc.txt" / "x"), "missing") << "a file where a folder should be";

  // A folder, a FIFO without a writer and a device are refused at once, never read.
  ASSERT_EQ(::mkfifo((dir / "pipe.docx").c_str(), 0600), 0);
  fs::create_symlink(dir / "doc.txt", dir / "link.txt");
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {dir.path(), "could not inspect document: Is a directory (os error 21)"},
      {dir / "pipe.docx", "could not inspect document: not a regular file"},
      {"/dev/zero", "could not inspect document: not a regular file"},
      {dir / "link.txt", "could not inspect document: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [path, text] : refused) {
    auto r = file_fingerprint(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, text);
  }
}

TEST(Fingerprint, EqualsSha256sumUpTo200MiB) {
  base::testing::TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kReadChunk - 1, kReadChunk, kReadChunk + 1,
                           std::size_t{3} * 1024 * 1024 + 7, std::size_t{200} * 1024 * 1024}) {
    const fs::path file = dir / ("f" + std::to_string(size));
    {
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      std::uint32_t x = static_cast<std::uint32_t>(size) | 1u;
      for (char& c : block) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
      }
      for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    base::SpawnOptions o;
    o.argv = {"/usr/bin/sha256sum", file.string()};
    auto sum = base::run_capture(o, std::nullopt, std::chrono::seconds(120));
    ASSERT_TRUE(sum && sum->status.success());
    EXPECT_EQ(*file_fingerprint(file), sum->out.substr(0, 64)) << size;
    fs::remove(file);
  }
}

TEST(AtomicSave, ExpectedFingerprintTable) {
  base::testing::TempDir dir;
  const fs::path doc = dir / "doc.txt";
  const std::string old_digest = base::sha256_hex("old");
  struct Case {
    const char* what;
    bool exists;
    std::optional<std::string> expected;
    std::string error;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"missing, none there", false, "missing", ""},
      {"missing, one there", true, "missing", kChangedText},
      {"digest matches", true, old_digest, ""},
      {"upper-case digest", true, upper(old_digest), kChangedText},
      {"digest, file gone", false, old_digest, kChangedText},
      {"another digest", true, base::sha256_hex("other"), kChangedText},
      {"no condition, replace", true, std::nullopt, ""},
      {"no condition, create", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    fs::remove(doc);
    if (c.exists) std::ofstream(doc) << "old";
    auto r = write_artifact_atomic(kEverywhere, doc.string(), bytes_of("new"), c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(slurp(doc), "new") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
      EXPECT_EQ(fs::exists(doc), c.exists) << c.what;
      if (c.exists) {
        EXPECT_EQ(slurp(doc), "old") << c.what;
      }
    }
    EXPECT_EQ(folder_entries(dir.path()).size(), fs::exists(doc) ? 1u : 0u) << c.what << ": no staged file is left";
  }
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, doc.string(), {}, std::nullopt));
  EXPECT_EQ(*file_fingerprint(doc), base::sha256_hex(""));
}

TEST(AtomicSave, ScopeParentsAndModes) {
  base::testing::TempDir dir;
  const fs::path allowed = dir / "allowed";
  InScope only_allowed = [&](const fs::path& p) { return p.string().starts_with(allowed.string() + "/"); };
  // Outside the scope, relative, or through "..": refused before anything is created.
  for (const std::string& path : {(dir / "other" / "x.txt").string(), std::string("allowed/x.txt"),
                                 (allowed / ".." / "other" / "x.txt").string(), allowed.string() + std::string("/x\0y", 4)}) {
    auto r = write_artifact_atomic(only_allowed, path, bytes_of("x"), std::nullopt);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, kSaveOutsideScopeText);
    auto f = artifact_fingerprint(only_allowed, path);
    EXPECT_EQ(f.error().message, kOutsideScopeText);
  }
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(write_artifact_atomic(kEverywhere, "/", bytes_of("x"), std::nullopt).error().message, kNoParentText);

  // Missing folders are created, and stay when the save then fails.
  const fs::path deep = allowed / "a" / "b" / "doc.txt";
  auto conflict = write_artifact_atomic(only_allowed, deep.string(), bytes_of("x"), base::sha256_hex("x"));
  EXPECT_EQ(conflict.error().message, kChangedText);
  EXPECT_TRUE(fs::is_directory(deep.parent_path()));
  EXPECT_EQ(folder_entries(deep.parent_path()), std::vector<std::string>{});
  ASSERT_TRUE(write_artifact_atomic(only_allowed, deep.string(), bytes_of("x"), "missing"));
  EXPECT_EQ(*artifact_fingerprint(only_allowed, deep.string()), base::sha256_hex("x"));

  // A new file gets 0666 less the umask; a replaced one keeps its mode.
  const mode_t old_umask = ::umask(027);
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, (dir / "new.txt").string(), bytes_of("x"), std::nullopt));
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::chmod(deep.c_str(), 0604);
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, deep.string(), bytes_of("y"), base::sha256_hex("x")));
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(AtomicSave, FailuresLeaveNoStagedFile) {
  base::testing::TempDir dir;
  std::ofstream(dir / "plain") << "x";
  fs::create_directories(dir / "taken" / "inside");
  ASSERT_EQ(::mkfifo((dir / "pipe.docx").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::optional<std::string> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir / "plain" / "sub" / "doc.txt", std::nullopt, "could not create save directory: Not a directory (os error 20)"},
      {dir / "taken", std::nullopt,
       "could not replace saved document: failed to persist temporary file: Is a directory (os error 21)"},
      {dir / "taken", "missing", "could not inspect document: Is a directory (os error 21)"},
      {dir / "pipe.docx", base::sha256_hex("x"), "could not inspect document: not a regular file"},
  };
  for (const Case& c : cases) {
    auto r = write_artifact_atomic(kEverywhere, c.path.string(), bytes_of("data"), c.expected);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"pipe.docx", "plain", "taken"}));
  }
}

// A document that is a symbolic link is fingerprinted and saved as the file it leads to; the
// save replaces that file and the link stays a link.
TEST(AtomicSave, ALinkedDocumentIsSavedInPlaceOfItsTarget) {
  base::testing::TempDir dir;
  const fs::path allowed = fs::canonical(dir.path()) / "allowed";
  InScope only_allowed = [&](const fs::path& p) { return p.string().starts_with(allowed.string() + "/"); };
  fs::create_directories(allowed / "store");
  fs::create_directories(allowed / "desk");
  const fs::path real = allowed / "store" / "report.docx";
  std::ofstream(real) << "old";
  ::chmod(real.c_str(), 0604);
  fs::create_symlink("../store/report.docx", allowed / "desk" / "report.docx");
  fs::create_symlink(allowed / "desk" / "report.docx", allowed / "desk" / "again.docx");

  for (const char* name : {"report.docx", "again.docx"}) {
    const fs::path link = allowed / "desk" / name;
    const std::string before = slurp(real);
    auto fingerprint = artifact_fingerprint(only_allowed, link.string());
    ASSERT_TRUE(fingerprint) << name << ": " << fingerprint.error().message;
    EXPECT_EQ(*fingerprint, base::sha256_hex(before)) << name;
    const std::string content = std::string("saved through ") + name;
    auto saved = write_artifact_atomic(only_allowed, link.string(), bytes_of(content), *fingerprint);
    ASSERT_TRUE(saved) << name << ": " << saved.error().message;
    EXPECT_EQ(slurp(real), content) << name;
    EXPECT_TRUE(fs::is_symlink(link)) << name;
    EXPECT_EQ(fs::read_symlink(allowed / "desk" / "report.docx"), "../store/report.docx");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << name;
    EXPECT_EQ(*artifact_fingerprint(only_allowed, link.string()), base::sha256_hex(content)) << name;
  }
  // A stale fingerprint is still a conflict, and without a condition the save just replaces.
  EXPECT_EQ(write_artifact_atomic(only_allowed, (allowed / "desk" / "report.docx").string(), bytes_of("x"),
                                  base::sha256_hex("old"))
                .error()
                .message,
            kChangedText);
  ASSERT_TRUE(write_artifact_atomic(only_allowed, (allowed / "desk" / "report.docx").string(), bytes_of("plain"),
                                    std::nullopt));
  EXPECT_EQ(slurp(real), "plain");
  // A link to a file that does not exist yet: "missing", and a save creates the file there.
  fs::create_symlink("../store/new.docx", allowed / "desk" / "new.docx");
  EXPECT_EQ(*artifact_fingerprint(only_allowed, (allowed / "desk" / "new.docx").string()), "missing");
  ASSERT_TRUE(write_artifact_atomic(only_allowed, (allowed / "desk" / "new.docx").string(), bytes_of("new"), "missing"));
  EXPECT_EQ(slurp(allowed / "store" / "new.docx"), "new");
  EXPECT_TRUE(fs::is_symlink(allowed / "desk" / "new.docx"));
  EXPECT_EQ(folder_entries(allowed / "store"), (std::vector<std::string>{"new.docx", "report.docx"}));
  EXPECT_EQ(folder_entries(allowed / "desk"), (std::vector<std::string>{"again.docx", "new.docx", "report.docx"}));

  // A loop of links is no document.
  fs::create_symlink("loop-b", allowed / "desk" / "loop-a");
  fs::create_symlink("loop-a", allowed / "desk" / "loop-b");
  EXPECT_EQ(artifact_fingerprint(only_allowed, (allowed / "desk" / "loop-a").string()).error().message,
            "could not inspect document: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(write_artifact_atomic(only_allowed, (allowed / "desk" / "loop-a").string(), bytes_of("x"), std::nullopt)
                .error()
                .message,
            "could not stage saved document: Too many levels of symbolic links (os error 40)");
}

// A link inside the scope that leads out of it is refused: the file it leads to is tested too.
TEST(AtomicSave, ALinkOutOfTheScopeIsRefused) {
  base::testing::TempDir dir;
  const fs::path base_dir = fs::canonical(dir.path());
  const fs::path allowed = base_dir / "allowed";
  InScope only_allowed = [&](const fs::path& p) { return p.string().starts_with(allowed.string() + "/"); };
  fs::create_directories(allowed / "inner");
  fs::create_directories(base_dir / "other");
  std::ofstream(base_dir / "other" / "secret.txt") << "secret";
  fs::create_symlink(base_dir / "other" / "secret.txt", allowed / "secret.txt");
  fs::create_symlink("../secret.txt", allowed / "inner" / "chain.txt");
  fs::create_symlink("../other/planted.txt", allowed / "planted.txt");
  for (const char* name : {"secret.txt", "inner/chain.txt", "planted.txt"}) {
    const std::string link = (allowed / name).string();
    EXPECT_EQ(artifact_fingerprint(only_allowed, link).error().message, kOutsideScopeText) << name;
    for (const std::optional<std::string>& expected :
         {std::optional<std::string>(), std::optional<std::string>("missing"),
          std::optional<std::string>(base::sha256_hex("secret"))}) {
      auto r = write_artifact_atomic(only_allowed, link, bytes_of("overwritten"), expected);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message, kSaveOutsideScopeText) << name;
    }
    EXPECT_TRUE(fs::is_symlink(allowed / name)) << name;
  }
  EXPECT_EQ(slurp(base_dir / "other" / "secret.txt"), "secret");
  EXPECT_EQ(folder_entries(base_dir / "other"), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(folder_entries(allowed), (std::vector<std::string>{"inner", "planted.txt", "secret.txt"}));
}

// Where the file system cannot rename without replacing, the save commits through link and
// unlink. Only a file under the name is a conflict; other failures keep their own text, and no
// second name of the document is left.
TEST(AtomicSave, CreateOnlyFallbackFailuresKeepTheirOwnText) {
  base::testing::TempDir dir;
  const fs::path doc = dir / "doc.txt";
  struct Case {
    int link_error;    // 0: the real link
    int unlink_error;  // 0: the real unlink
    std::string error;
  };
  const std::vector<Case> cases = {
      {EPERM, 0, "could not replace saved document: failed to persist temporary file: Operation not permitted (os error 1)"},
      {EEXIST, 0, std::string(kAppearedPrefix) + kPersistPrefix + "File exists (os error 17)"},
      {0, EIO, "could not replace saved document: failed to persist temporary file: Input/output error (os error 5)"},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    fs::remove(doc);
    bool unlink_failed = false;
    base::RenameCalls calls;
    calls.rename_no_replace = [](const char*, const char*) {
      errno = EINVAL;
      return -1;
    };
    calls.link = [&](const char* from, const char* to) {
      if (c.link_error == 0) return ::link(from, to);
      errno = c.link_error;
      return -1;
    };
    calls.unlink = [&](const char* path) {
      if (c.unlink_error != 0 && !unlink_failed && std::string_view(path) != doc.string()) {
        unlink_failed = true;
        errno = c.unlink_error;
        return -1;
      }
      return ::unlink(path);
    };
    base::ScopedRenameCalls seam(calls);
    auto r = write_artifact_atomic(kEverywhere, doc.string(), bytes_of("ours"), "missing");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(slurp(doc), "ours");
      EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"doc.txt"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{}) << c.error;
    }
  }
}

// A save killed at its rename leaves its staged file beside the document. The next run's save
// of a document in that folder removes such leftovers, and only those: regular files of ours,
// named exactly as a staged file is, last written before that run started.
TEST(AtomicSave, ALaterRunRemovesTheStagedFileOfASaveKilledAtItsRename) {
  base::testing::TempDir dir;
  const fs::path doc = dir / "doc.txt";
  std::ofstream(doc) << "old";

  base::SpawnOptions held;
  held.argv = {DOCUMENTS_PROBE, "save-held", doc.string(), "5"};
  held.out = base::Stdio::pipe();
  auto writer = base::spawn(held);
  ASSERT_TRUE(writer) << writer.error().message;
  std::string line;
  char c = 0;
  while (::read(writer->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_TRUE(writer->kill(SIGKILL));
  ASSERT_TRUE(writer->wait());
  const fs::path staged(line);
  ASSERT_EQ(staged.parent_path(), dir.path()) << line;
  ASSERT_EQ(slurp(staged), "xxxxx");
  EXPECT_EQ(slurp(doc), "old");

  // Another leftover of the same kind, and what only looks like one.
  const std::string hex = "0123456789abcdef";
  std::ofstream(dir / (".tmp" + std::string(16, 'e'))) << "left over";
  const std::vector<std::string> kept = {
      ".tmp" + hex.substr(1),  ".tmp" + hex + "0",  ".tmp0123456789ABCDEF", ".TMP" + hex,
      ".tmp" + hex + ".tmp",   "x.tmp" + hex,       ".tmp0123456789abcdeg",
  };
  for (const auto& name : kept) std::ofstream(dir / name) << "theirs";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / (".tmp" + hex)) << "theirs";
  fs::create_directories(dir / (".tmp" + std::string(16, '1')));
  std::ofstream(dir / "sub" / "aim") << "aim";
  fs::create_symlink(dir / "sub" / "aim", dir / (".tmp" + std::string(16, '2')));
  // Written after the next run started, as far as its time stamp tells.
  const fs::path recent = dir / (".tmp" + std::string(16, '3'));
  std::ofstream(recent) << "theirs";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec later[2] = {{now.tv_sec + 3600, 0}, {now.tv_sec + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, recent.c_str(), later, 0), 0);
  // Another user's file (only root can make one).
  const fs::path foreign = dir / (".tmp" + std::string(16, '4'));
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    std::ofstream(foreign) << "theirs";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  // The next run starts once the clock the file system stamps files with has moved past all
  // but the recent one.
  timespec newest{};
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    if (entry.path() != recent && std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) > std::pair(newest.tv_sec, newest.tv_nsec)) {
      newest = st.st_mtim;
    }
  }
  for (timespec coarse{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) == 0 &&
                          std::pair(coarse.tv_sec, coarse.tv_nsec) <= std::pair(newest.tv_sec, newest.tv_nsec);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  base::SpawnOptions next;
  next.argv = {DOCUMENTS_PROBE, "save", doc.string(), "3"};
  auto saved = base::run_capture(next, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->out, "ok\n") << saved->err;
  EXPECT_EQ(saved->err, "");
  EXPECT_EQ(slurp(doc), "xxx");

  std::vector<std::string> want = kept;
  want.insert(want.end(), {"doc.txt", "sub", ".tmp" + std::string(16, '1'), ".tmp" + std::string(16, '2'),
                           recent.filename().string()});
  if (as_root) want.push_back(foreign.filename().string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folder_entries(dir.path()), want);
  EXPECT_EQ(folder_entries(dir / "sub"), (std::vector<std::string>{".tmp" + hex, "aim"}));
}

// Saves inside a private mount namespace, where a read-only folder and a full file system can
// be made even as root.
TEST(AtomicSave, ReadOnlyAndFullFileSystemsLeaveNoStagedFile) {
  base::testing::TempDir dir;
  const std::string probe = DOCUMENTS_PROBE;
  const std::string d = dir.path().string();
  auto in_namespace = [&](const std::string& script) -> std::optional<std::string> {
    base::SpawnOptions o;
    o.argv = {"/usr/bin/unshare", "-rm", "/bin/sh", "-ec", script};
    auto r = base::run_capture(o, std::nullopt, std::chrono::seconds(60));
    if (!r || r->status.code == 125 || r->err.find("unshare") != std::string::npos) return std::nullopt;
    return r->out;
  };
  fs::create_directories(dir / "ro");
  std::ofstream(dir / "ro" / "doc.txt") << "old";
  auto ro = in_namespace("mount --bind " + d + "/ro " + d + "/ro; mount -o remount,bind,ro " + d + "/ro; " + probe +
                         " save " + d + "/ro/doc.txt 10 || true; ls -A " + d + "/ro");
  if (!ro) GTEST_SKIP() << "no private mount namespaces here";
  EXPECT_EQ(*ro, "could not stage saved document: Read-only file system (os error 30)\ndoc.txt\n");

  fs::create_directories(dir / "full");
  auto full = in_namespace("mount -t tmpfs -o size=64k tmpfs " + d + "/full; echo old > " + d + "/full/doc.txt; " + probe +
                           " save " + d + "/full/doc.txt 1048576 || true; ls -A " + d + "/full; cat " + d + "/full/doc.txt");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, "could not flush saved document: No space left on device (os error 28)\ndoc.txt\nold\n");
}

// A file that another writer creates while a first save ("missing") is under way is never
// replaced: exactly one of the two wins, and the file holds the winner's content.
TEST(AtomicSave, ATargetThatAppearsMeanwhileSurvives) {
  base::testing::TempDir dir;
  for (int round = 0; round < 100; ++round) {
    const fs::path doc = dir / ("doc" + std::to_string(round));
    std::atomic<bool> go{false};
    bool they_created = false;
    std::thread other([&] {
      while (!go) {
      }
      int fd = ::open(doc.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        they_created = ::write(fd, "theirs", 6) == 6;
        ::close(fd);
      }
    });
    go = true;
    auto r = write_artifact_atomic(kEverywhere, doc.string(), bytes_of("ours"), "missing");
    other.join();
    if (r) {
      EXPECT_FALSE(they_created);
      EXPECT_EQ(slurp(doc), "ours");
    } else {
      EXPECT_TRUE(they_created) << r.error().message;
      EXPECT_EQ(slurp(doc), "theirs");
      EXPECT_TRUE(r.error().message == kChangedText || r.error().message.starts_with(kAppearedPrefix)) << r.error().message;
    }
  }
  EXPECT_EQ(folder_entries(dir.path()).size(), 100u);
}

}  // namespace
}  // namespace artifact_save
