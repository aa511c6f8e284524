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
#include "base/utf8.hpp"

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
    calls.rename_no_replace = [](int, const char*, const char*) {
      errno = EINVAL;
      return -1;
    };
    calls.link = [&](int folder, const char* from, const char* to) {
      if (c.link_error == 0) return ::linkat(folder, from, folder, to, 0);
      errno = c.link_error;
      return -1;
    };
    calls.unlink = [&](int folder, const char* name) {
      if (c.unlink_error != 0 && !unlink_failed && std::string_view(name) != doc.filename().string()) {
        unlink_failed = true;
        errno = c.unlink_error;
        return -1;
      }
      return ::unlinkat(folder, name, 0);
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

// A file stamped an hour ago: last written before this process started, as far as its time
// stamp tells, as a leftover of an earlier run is.
void age(const fs::path& path) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec earlier[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), earlier, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a save of the document `name` stages under, with these random digits.
std::string staged_name(const std::string& name, const std::string& digits = "0123456789abcdef") {
  return "." + name + "." + digits + ".tmp";
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A save in a process of its own (documents_probe), held at its rename once the new content is
// staged and flushed: the staged file is there until the save is let go or killed.
struct HeldSave {
  explicit HeldSave(const fs::path& doc, const std::string& size = "5") {
    base::SpawnOptions o;
    o.argv = {DOCUMENTS_PROBE, "save-held", doc.string(), size};
    o.in = base::Stdio::pipe();
    o.out = base::Stdio::pipe();
    auto spawned = base::spawn(o);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message;
      return;
    }
    child.emplace(std::move(*spawned));
    staged = read_line(child->stdout_fd());
  }
  // The save renames and ends; its answer.
  std::string release() {
    if (!child) return "no probe";
    if (::write(child->stdin_fd(), "\n", 1) != 1) return "could not write to the probe";
    std::string answer = read_line(child->stdout_fd());
    (void)child->wait();
    return answer;
  }
  // Killed at its rename: the staged file stays.
  void kill() {
    if (!child) return;
    (void)child->kill(SIGKILL);
    (void)child->wait();
  }

  std::optional<base::Child> child;  // killed and reaped when it goes, if still running
  fs::path staged;
};

// A save killed at its rename leaves a complete staged file, which may be the only copy of the
// edits it held. It stays until a later save of that same document succeeds; a save of another
// document in the folder, or a failed save, leaves it alone.
TEST(AtomicSave, AKilledSavesStagedFileGoesOnlyWithALaterSaveOfItsDocument) {
  base::testing::TempDir dir;
  const fs::path notes = dir / "notes.txt";
  const fs::path other = dir / "other.txt";
  std::ofstream(notes) << "old";
  std::ofstream(other) << "old";
  fs::path left_by_notes;
  fs::path left_by_other;
  for (auto [doc, left] : {std::pair{notes, &left_by_notes}, std::pair{other, &left_by_other}}) {
    HeldSave held(doc);
    ASSERT_EQ(held.staged.parent_path(), dir.path()) << held.staged;
    EXPECT_EQ(held.staged.filename().string().substr(0, doc.filename().string().size() + 2),
              "." + doc.filename().string() + ".");
    held.kill();
    ASSERT_EQ(slurp(held.staged), "xxxxx");
    age(held.staged);
    *left = held.staged;
  }
  EXPECT_EQ(slurp(notes), "old");

  auto conflict = write_artifact_atomic(kEverywhere, notes.string(), bytes_of("new"), base::sha256_hex("stale"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message, kChangedText);
  EXPECT_TRUE(fs::exists(left_by_notes)) << "a failed save supersedes nothing";

  ASSERT_TRUE(write_artifact_atomic(kEverywhere, notes.string(), bytes_of("new"), base::sha256_hex("old")));
  EXPECT_EQ(slurp(notes), "new");
  EXPECT_FALSE(fs::exists(left_by_notes));
  EXPECT_EQ(slurp(left_by_other), "xxxxx") << "another document's leftover stays";

  ASSERT_TRUE(write_artifact_atomic(kEverywhere, other.string(), bytes_of("newer"), std::nullopt));
  EXPECT_FALSE(fs::exists(left_by_other));
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"notes.txt", "other.txt"}));
}

// A save removes only files that are surely its document's leftovers: regular files of ours,
// named exactly as that document's staged files are, last written before the run started.
// Files of any other form, and those that fail a test, stay, whoever they belong to.
TEST(AtomicSave, OnlyTheDocumentsOwnLeftoversGo) {
  base::testing::TempDir dir;
  const fs::path doc = dir / "notes.txt";
  std::ofstream(doc) << "old";
  const std::vector<std::string> removed = {staged_name("notes.txt"), staged_name("notes.txt", "fedcba9876543210")};
  const std::vector<std::string> other_forms = {
      ".tmp0123456789abcdef",                           // another program's
      ".tmp" + std::string(16, 'e'),
      ".notes.txt.0123456789abcde.tmp",                 // 15 digits
      ".notes.txt.0123456789abcdef0.tmp",               // 17 digits
      ".notes.txt.0123456789ABCDEF.tmp",                // upper case
      ".notes.txt.0123456789abcdeg.tmp",
      ".notes.txt.0123456789abcdef.tmp.tmp",
      ".notes.txt.0123456789abcdef",
      "notes.txt.0123456789abcdef.tmp",
      ".Notes.txt.0123456789abcdef.tmp",
      ".notes.0123456789abcdef.tmp",                    // the document "notes"
      ".notes.txt.bak.0123456789abcdef.tmp",            // the document "notes.txt.bak"
      staged_name("notes.txt.0123456789abcdef"),        // the document "notes.txt.0123456789abcdef"
      staged_name("notes.txt.tmp"),
      staged_name("other.txt"),
      ".notes.txt.0123456789abcdef-0123456789abcdef.tmp",
  };
  for (const auto& name : removed) std::ofstream(dir / name) << "left over";
  for (const auto& name : other_forms) std::ofstream(dir / name) << "theirs";
  // The right name, but no regular file of ours written before this run.
  const std::string folder = staged_name("notes.txt", "1111111111111111");
  const std::string link = staged_name("notes.txt", "2222222222222222");
  const std::string recent = staged_name("notes.txt", "3333333333333333");
  const std::string foreign = staged_name("notes.txt", "4444444444444444");
  fs::create_directories(dir / folder);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "aim") << "aim";
  std::ofstream(dir / "sub" / staged_name("notes.txt")) << "theirs";
  fs::create_symlink(dir / "sub" / "aim", dir / link);
  std::ofstream(dir / recent) << "theirs";
  std::ofstream(dir / foreign) << "theirs";
  ASSERT_EQ(::chown((dir / foreign).c_str(), base::testing::kOtherUser, base::testing::kOtherUser) == 0, ::geteuid() == 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename() != recent) age(entry.path());
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec later[2] = {{now.tv_sec + 3600, 0}, {now.tv_sec + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / recent).c_str(), later, 0), 0);

  ASSERT_TRUE(write_artifact_atomic(kEverywhere, doc.string(), bytes_of("new"), base::sha256_hex("old")));
  EXPECT_EQ(slurp(doc), "new");
  std::vector<std::string> want = other_forms;
  want.insert(want.end(), {"notes.txt", "sub", folder, link, recent});
  if (::geteuid() == 0) want.push_back(foreign);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folder_entries(dir.path()), want);
  EXPECT_EQ(folder_entries(dir / "sub"), (std::vector<std::string>{staged_name("notes.txt"), "aim"}));
  for (const auto& name : other_forms) EXPECT_EQ(slurp(dir / name), "theirs") << name;
}

// Documents whose names look like staged files, of the old form or of another document's, are
// saved like any other, and none of them takes another with it.
TEST(AtomicSave, DocumentsNamedLikeStagedFilesAreSavedAndKept) {
  base::testing::TempDir dir;
  const std::vector<std::string> names = {
      ".tmp0123456789abcdef", ".tmpfedcba9876543210", staged_name("x"), staged_name("x.tmp"), "0123456789abcdef",
      "a.b.c",                ".a.b.c.0123456789abcdef",
  };
  for (const auto& name : names) {
    std::ofstream(dir / name) << "old " << name;
    age(dir / name);
  }
  for (const auto& name : names) {
    auto saved = write_artifact_atomic(kEverywhere, (dir / name).string(), bytes_of("new " + name),
                                       base::sha256_hex("old " + name));
    ASSERT_TRUE(saved) << name << ": " << saved.error().message;
    for (const auto& each : names) {
      ASSERT_TRUE(fs::exists(dir / each)) << each << " after the save of " << name;
    }
    EXPECT_EQ(slurp(dir / name), "new " + name);
  }
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folder_entries(dir.path()), want);
}

// A save held at its rename in one process keeps its staged file while a process started later
// saves another document in the folder, and then completes.
TEST(AtomicSave, ASaveHeldAtItsRenameOutlivesAnotherDocumentsSaveInALaterProcess) {
  base::testing::TempDir dir;
  const fs::path first = dir / "first.txt";
  const fs::path second = dir / "second.txt";
  std::ofstream(first) << "old";
  std::ofstream(second) << "old";
  HeldSave held(first);
  ASSERT_TRUE(fs::exists(held.staged)) << held.staged;
  age(held.staged);  // as if the held save had started long before

  base::SpawnOptions later;
  later.argv = {DOCUMENTS_PROBE, "save", second.string(), "3"};
  auto saved = base::run_capture(later, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->out, "ok\n") << saved->err;
  EXPECT_EQ(slurp(second), "xxx");
  EXPECT_EQ(slurp(held.staged), "xxxxx");

  EXPECT_EQ(held.release(), "ok");
  EXPECT_EQ(slurp(first), "xxxxx");
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"first.txt", "second.txt"}));
}

// Two processes save one document. The first is held at its rename once its staged file is
// written (as by a slow flush or its conflict test), and that file reads as older than the
// second process, as on a file system that keeps times to two seconds or takes them from a
// server whose clock is behind. The second saves the same document meanwhile: its removal of
// leftovers passes the staged file of the save under way by, and the first save then completes.
TEST(AtomicSave, ASaveUnderWayInOneProcessKeepsItsStagedFileWhenAnotherSavesTheSameDocument) {
  base::testing::TempDir dir;
  const fs::path doc = dir / "doc.txt";
  std::ofstream(doc) << "old";
  HeldSave held(doc);
  ASSERT_TRUE(fs::exists(held.staged)) << held.staged;
  age(held.staged);

  base::SpawnOptions later;
  later.argv = {DOCUMENTS_PROBE, "save", doc.string(), "3"};
  auto saved = base::run_capture(later, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->out, "ok\n") << saved->err;
  EXPECT_EQ(slurp(doc), "xxx");
  EXPECT_EQ(slurp(held.staged), "xxxxx") << "the later save removed the staged file of a save under way";

  EXPECT_EQ(held.release(), "ok");
  EXPECT_EQ(slurp(doc), "xxxxx");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"doc.txt"});

  // Once its save has been killed, the same file is a leftover, and the next save takes it.
  HeldSave killed(doc);
  killed.kill();
  age(killed.staged);
  auto next = base::run_capture(later, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->out, "ok\n") << next->err;
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"doc.txt"});
}

// The folder is held open from before the save stages in it. When it is moved, and another
// folder put at its path, between the staging and the rename, the save still renames in the
// folder it staged in, and the removal of leftovers after it stays there too.
TEST(AtomicSave, AFolderMovedDuringASaveKeepsTheSaveAndItsRemoval) {
  base::testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  for (const char* folder : {"one", "two"}) {
    fs::create_directories(real / folder);
    std::ofstream(real / folder / "doc.txt") << "old";
    std::ofstream(real / folder / staged_name("doc.txt")) << "left over in " << folder;
    age(real / folder / staged_name("doc.txt"));
  }
  base::RenameCalls calls;
  calls.rename = [&](int folder, const char* from, const char* to) {
    fs::rename(real / "one", real / "moved");
    fs::rename(real / "two", real / "one");
    return ::renameat(folder, from, folder, to);
  };
  std::vector<std::function<void()>> handed;
  RunLater later = [&](std::function<void()> work) { handed.push_back(std::move(work)); };
  {
    base::ScopedRenameCalls seam(calls);
    auto saved = write_artifact_atomic(kEverywhere, (real / "one" / "doc.txt").string(), bytes_of("new"),
                                       base::sha256_hex("old"), later);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  ASSERT_EQ(handed.size(), 1u);
  handed.front()();
  EXPECT_EQ(slurp(real / "moved" / "doc.txt"), "new");
  EXPECT_EQ(folder_entries(real / "moved"), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(slurp(real / "one" / "doc.txt"), "old");
  EXPECT_EQ(slurp(real / "one" / staged_name("doc.txt")), "left over in two");
}

// A document reached through a link is staged beside the file it leads to, under that file's
// name, and only that file's leftovers go.
TEST(AtomicSave, ALinkedDocumentsLeftoversAreThoseOfTheFileItLeadsTo) {
  base::testing::TempDir dir;
  const fs::path base_dir = fs::canonical(dir.path());
  fs::create_directories(base_dir / "store");
  fs::create_directories(base_dir / "desk");
  std::ofstream(base_dir / "store" / "data.docx") << "old";
  fs::create_symlink("../store/data.docx", base_dir / "desk" / "report.docx");
  const std::vector<fs::path> leftovers = {base_dir / "store" / staged_name("data.docx"),
                                           base_dir / "store" / staged_name("report.docx"),
                                           base_dir / "desk" / staged_name("report.docx"),
                                           base_dir / "desk" / staged_name("data.docx")};
  for (const auto& path : leftovers) {
    std::ofstream(path) << "left over";
    age(path);
  }
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, (base_dir / "desk" / "report.docx").string(), bytes_of("new"),
                                    base::sha256_hex("old")));
  EXPECT_EQ(slurp(base_dir / "store" / "data.docx"), "new");
  EXPECT_FALSE(fs::exists(leftovers[0]));
  for (std::size_t i = 1; i < leftovers.size(); ++i) EXPECT_TRUE(fs::exists(leftovers[i])) << leftovers[i];
}

// A staged name fits in 255 bytes however long the document's name is. A long name keeps its
// leading bytes (whole UTF-8 characters) and a digest of the whole name, so the leftovers of two
// long names that begin alike are told apart.
TEST(AtomicSave, LongNamesThatBeginAlikeKeepTheirLeftoversApart) {
  base::testing::TempDir dir;
  std::string common;
  for (int i = 0; i < 120; ++i) common += "\xc3\xa9";  // "é", two bytes each
  const std::vector<fs::path> docs = {dir / (common + " one.txt"), dir / (common + " two.txt")};
  std::vector<fs::path> left;
  for (const auto& doc : docs) {
    std::ofstream(doc) << "old";
    HeldSave held(doc);
    held.kill();
    const std::string name = held.staged.filename().string();
    ASSERT_EQ(slurp(held.staged), "xxxxx") << name;
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with("." + common.substr(0, 200))) << name;
    EXPECT_TRUE(base::utf8_valid(name)) << name;
    age(held.staged);
    left.push_back(held.staged);
  }
  ASSERT_NE(left[0], left[1]);
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, docs[0].string(), bytes_of("new"), base::sha256_hex("old")));
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_EQ(slurp(left[1]), "xxxxx");
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, docs[1].string(), bytes_of("new"), base::sha256_hex("old")));
  EXPECT_FALSE(fs::exists(left[1]));
  EXPECT_EQ(folder_entries(dir.path()).size(), 2u);
}

// The removal lists the folder, so a caller that can run it later gets it once the save has
// succeeded, and the save answers first. A failed save hands over nothing.
TEST(AtomicSave, TheRemovalIsHandedOverOnlyAfterASuccess) {
  base::testing::TempDir dir;
  const fs::path doc = dir / "doc.txt";
  std::ofstream(doc) << "old";
  const fs::path left = dir / staged_name("doc.txt");
  std::ofstream(left) << "left over";
  age(left);
  std::vector<std::function<void()>> handed;
  RunLater later = [&](std::function<void()> work) { handed.push_back(std::move(work)); };

  EXPECT_EQ(write_artifact_atomic(kEverywhere, doc.string(), bytes_of("new"), base::sha256_hex("stale"), later)
                .error()
                .message,
            kChangedText);
  EXPECT_TRUE(handed.empty());
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, doc.string(), bytes_of("new"), base::sha256_hex("old"), later));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(fs::exists(left)) << "removed before the save answered";
  handed.front()();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(slurp(doc), "new");
}

// The removal handed over stays in the folder the save wrote to. When that folder is moved, or
// the path the save went through comes to lead to another folder, before the removal runs, the
// leftovers of a document of the same name in the folder now at that path are another
// document's, and stay.
TEST(AtomicSave, TheRemovalStaysInTheFolderTheSaveWroteTo) {
  base::testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  const struct {
    const char* what;
    std::function<void(const fs::path&)> meanwhile;  // between the save's answer and the removal
    const char* saved;                               // where the saved folder is then
    const char* other;                               // and the other one
  } cases[] = {
      {"the folder moved away and another put in its place",
       [](const fs::path& at) {
         fs::rename(at / "one", at / "moved");
         fs::rename(at / "two", at / "one");
       },
       "moved", "one"},
      {"the link to the folder retargeted",
       [](const fs::path& at) {
         fs::remove(at / "current");
         fs::create_symlink("two", at / "current");
       },
       "one", "two"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path at = real / std::to_string(i);
    for (const char* folder : {"one", "two"}) {
      fs::create_directories(at / folder);
      std::ofstream(at / folder / "doc.txt") << "old";
      std::ofstream(at / folder / staged_name("doc.txt")) << "left over in " << folder;
      age(at / folder / staged_name("doc.txt"));
    }
    fs::create_symlink("one", at / "current");
    std::vector<std::function<void()>> handed;
    RunLater later = [&](std::function<void()> work) { handed.push_back(std::move(work)); };
    ASSERT_TRUE(write_artifact_atomic(kEverywhere, (at / "current" / "doc.txt").string(), bytes_of("new"),
                                      std::nullopt, later));
    ASSERT_EQ(handed.size(), 1u);
    cases[i].meanwhile(at);
    handed.front()();
    EXPECT_EQ(slurp(at / cases[i].saved / "doc.txt"), "new");
    EXPECT_FALSE(fs::exists(at / cases[i].saved / staged_name("doc.txt")));
    EXPECT_EQ(slurp(at / cases[i].other / staged_name("doc.txt")), "left over in two");
    EXPECT_EQ(slurp(at / cases[i].other / "doc.txt"), "old");
  }
}

// The removal that an earlier save of a document handed over may run while the next save of it
// is at its rename. The staged file of that save is this process's own and stays, even when its
// time stamp reads earlier than the run's start, as on a file system that keeps times to two
// seconds or takes them from a server whose clock is behind.
TEST(AtomicSave, TheStagedFileOfASaveUnderWayHereStaysWhateverItsTimeStamp) {
  base::testing::TempDir dir;
  const fs::path doc = dir / "doc.txt";
  std::ofstream(doc) << "old";
  const fs::path left = dir / staged_name("doc.txt");
  std::ofstream(left) << "left over";
  age(left);
  std::vector<std::function<void()>> handed;
  RunLater later = [&](std::function<void()> work) { handed.push_back(std::move(work)); };
  ASSERT_TRUE(write_artifact_atomic(kEverywhere, doc.string(), bytes_of("one"), base::sha256_hex("old"), later));
  ASSERT_EQ(handed.size(), 1u);

  base::RenameCalls calls;
  fs::path staged;
  calls.rename = [&](int folder, const char* from, const char* to) {
    staged = dir / from;
    age(staged);
    handed.front()();  // the earlier save's removal, now
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(slurp(staged), "two");
    return ::renameat(folder, from, folder, to);
  };
  {
    base::ScopedRenameCalls seam(calls);
    auto saved = write_artifact_atomic(kEverywhere, doc.string(), bytes_of("two"), base::sha256_hex("one"));
    EXPECT_TRUE(saved) << saved.error().message;
  }
  EXPECT_EQ(slurp(doc), "two");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"doc.txt"});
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
