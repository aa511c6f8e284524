/*
 * Tests the installer against real folders and real ZIP files in a temporary directory. Each
 * folder test writes an old program folder, builds an archive, runs the install, then compares a
 * snapshot of the folder (mode, kind and content by path) with the one expected. The names beside
 * the program folder are checked too, since a half-made or previous folder would show up there.
 * One test runs the install in a child process and kills it at random moments, to show that the
 * exchange leaves one whole folder. The last test covers the command lines for Windows, which need
 * no files.
 */
#include "framework/update_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <thread>

#include "base/unique_fd.hpp"
#include "framework/updater_test_support.hpp"

namespace framework::update_install {
namespace {

namespace fs = std::filesystem;
using testing::snapshot;
using testing::write_tree;
using testing::write_zip;
using testing::ZipItem;

constexpr unsigned kFile = S_IFREG | 0644;
constexpr unsigned kExec = S_IFREG | 0755;
constexpr unsigned kDir = S_IFDIR | 0755;

const std::vector<std::pair<std::string, std::string>> kOldFiles = {
    {"app*", "old app"}, {"tool*", "old tool"}, {"res/a.txt", "old a"}, {"res/deep/b.txt", "old b"}};

// Carries the three top-level names of kOldFiles (app, tool, res), because an install is refused
// when the current folder holds one that the archive lacks. It drops res/deep/b.txt and adds
// res/deep/c.txt and empty/, so a merge of the two folders would be told apart from a replacement.
// No entry names res/deep itself, so the installer has to make that folder from the file's path.
std::vector<ZipItem> new_items() {
  return {{"app", "new app", kExec},
          {"tool", "new tool", kExec},
          {"res/", "", kDir},
          {"res/a.txt", "new a", kFile},
          {"res/deep/c.txt", "new c", 0},  // no Unix attributes: a plain file
          {"empty/", "", kDir}};
}

// Sorted because directory_iterator gives names in no fixed order. Names that start with a dot are
// included, which is how the hidden leftover folders are noticed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override { write_tree(program(), kOldFiles); }
  fs::path program() const { return root / "Tarnwell Office"; }

  base::Status install(const std::vector<ZipItem>& items, const ArchiveLimits& limits = {}) {
    write_zip(root / "update.zip", items);
    return install_file(root / "update.zip", limits);
  }
  // Takes any file as the archive, so that damaged bytes can be tried without write_zip. The
  // descriptor stays owned here and is closed after the install has returned.
  base::Status install_file(const fs::path& archive, const ArchiveLimits& limits = {}) {
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return install_program_folder(fd.get(), program(), "app", limits);
  }

  base::testing::TempDir root;
};

TEST_F(UpdateInstall, TheNewFolderTakesThePlaceOfTheOldWhichIsKeptUntilTheNextStart) {
  // Taken before the install, because afterwards this content is found under the previous folder's
  // path.
  const auto old = snapshot(program());
  auto done = install(new_items());
  ASSERT_TRUE(done) << done.error().message;
  // res/deep/b.txt must be gone, as the new folder replaces the old one whole. The entry with mode
  // 0 comes out as 644, and res/deep as 755 although the archive has no entry for it.
  EXPECT_EQ(snapshot(program()), (std::map<std::string, std::string>{{"app", "755 f new app"},
                                                                     {"tool", "755 f new tool"},
                                                                     {"res", "755 d"},
                                                                     {"res/a.txt", "644 f new a"},
                                                                     {"res/deep", "755 d"},
                                                                     {"res/deep/c.txt", "644 f new c"},
                                                                     {"empty", "755 d"}}));
  EXPECT_EQ(snapshot(previous_folder(program())), old);
  EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{".Tarnwell Office.old", "Tarnwell Office", "update.zip"}));

  // A stopped install's half-made folder and the previous version go when the program starts.
  fs::create_directories(root / ".Tarnwell Office.update-AbC123" / "x");
  // Only the name with a six-character ending, AbC123, counts as an unfinished install. "keep-me"
  // has seven characters with a hyphen among them, so the folder must survive the cleanup.
  fs::create_directories(root / ".Tarnwell Office.update-keep-me");
  remove_install_leftovers(program());
  EXPECT_EQ(names_in(root.path()),
            (std::vector<std::string>{".Tarnwell Office.update-keep-me", "Tarnwell Office", "update.zip"}));

  // The folder is found through a link too, and the link is kept.
  fs::create_directory_symlink(program(), root / "current");
  // The temporary UniqueFd lives until the end of the whole expression, so the descriptor is open
  // throughout the call. The path given is the link: an exchange done on the link itself, not on
  // the folder it leads to, would leave a folder named "current" and fail the check below.
  auto again = install_program_folder(
      base::UniqueFd(::open((root / "update.zip").c_str(), O_RDONLY | O_CLOEXEC)).get(), root / "current", "app");
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_TRUE(fs::is_symlink(root / "current"));
}

TEST_F(UpdateInstall, RefusedArchivesLeaveEverythingAsItWas) {
  // Appends to an otherwise valid archive, so only the added entry can be the cause of the
  // refusal.
  auto plus = [](std::vector<ZipItem> extra) {
    auto items = new_items();
    items.insert(items.end(), extra.begin(), extra.end());
    return items;
  };
  // The first item of new_items is "app", so erasing it removes the program, and changing the mode
  // of item 0 below takes away its executable bit. Reordering new_items would break both cases.
  auto without_program = new_items();
  without_program.erase(without_program.begin());
  auto plain_program = new_items();
  plain_program[0].mode = kFile;
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    // A part of the message is enough, as the check searches for it.
    std::string error;
    ArchiveLimits limits{};
  };
  // The limits are chosen to be crossed part-way: new_items has 6 entries against a limit of 3,
  // and its files hold 7 + 8 + 5 + 5 = 25 bytes against 20, which the first three files fill
  // exactly. "tool/inner" clashes because "tool" is already a file in new_items.
  const std::vector<Case> cases = {
      {"a parent step", plus({{"../escape", "x", kFile}}), "the update holds the entry \"../escape\", which is not a plain relative path"},
      {"a deep parent step", plus({{"res/../../escape", "x", kFile}}), "which is not a plain relative path"},
      {"an absolute path", plus({{"/etc/escape", "x", kFile}}), "the update holds the entry \"/etc/escape\", which is not a relative path"},
      {"a dot", plus({{"res/./a2", "x", kFile}}), "which is not a plain relative path"},
      {"a backslash", plus({{"res\\x", "x", kFile}}), "which is not a relative path"},
      {"a symbolic link", plus({{"res/link", "/etc/passwd", S_IFLNK | 0777}}), "\"res/link\", which is a link or special file"},
      {"a file where a folder goes", plus({{"tool/inner", "x", kFile}}), "both as a folder and as a file"},
      {"no program", without_program, "the update does not hold the program \"app\""},
      {"a program that is not executable", plain_program, "the update's program \"app\" is not executable"},
      {"too many entries", new_items(), "the update holds more than 3 entries", {.max_entries = 3}},
      {"too many bytes", new_items(), "the update unpacks to more than 20 bytes", {.max_bytes = 20}},
  };
  const auto old = snapshot(program());
  for (const Case& c : cases) {
    auto r = install(c.items, c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.what << ": " << r.error().message;
    EXPECT_EQ(snapshot(program()), old) << c.what;
    // Shows that the failed install removed its new folder and made no previous one. An entry
    // "../escape" unpacked from a folder beside the program would land in this directory and be
    // listed too.
    EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"Tarnwell Office", "update.zip"})) << c.what;
  }

  // Damaged bytes are found while unpacking: the half-made folder goes, the old one stays.
  std::string noise;
  // The fixed seed gives the same bytes in each run. Random bytes hardly compress, so this entry
  // makes up nearly the whole archive and the byte in its middle belongs to noise.bin.
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>(random()));
  write_zip(root / "update.zip", plus({{"res/noise.bin", noise, kFile}}));
  std::string bytes = base::read_file(root / "update.zip").value();
  // Flips one bit in the noise data and leaves the archive's directory intact. The archive
  // therefore still opens, and the damage only shows when this entry is unpacked.
  bytes[bytes.size() / 2] ^= 0x20;
  ASSERT_TRUE(base::atomic_write_file(root / "update.zip", bytes));
  auto damaged = install_file(root / "update.zip");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message.find("cannot unpack \"res/noise.bin\""), std::string::npos) << damaged.error().message;
  ASSERT_TRUE(base::atomic_write_file(root / "update.zip", "not an archive"));
  auto garbage = install_file(root / "update.zip");
  ASSERT_FALSE(garbage);
  // rfind with position 0 tests that the message starts with this text; what follows it is left
  // open.
  EXPECT_EQ(garbage.error().message.rfind("the update is not a readable ZIP archive", 0), 0u) << garbage.error().message;
  EXPECT_EQ(snapshot(program()), old);
  EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"Tarnwell Office", "update.zip"}));

  // What the program folder holds beyond the update's own top level is never replaced.
  std::ofstream(program() / "user notes.txt") << "mine";
  // A new snapshot is needed, as the added file makes the folder differ from `old`.
  const auto with_notes = snapshot(program());
  auto foreign = install(new_items());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "the program folder holds \"user notes.txt\", which the update does not carry; only a folder of the "
            "program alone is replaced");
  EXPECT_EQ(snapshot(program()), with_notes);
}

TEST_F(UpdateInstall, AnInstallKilledAtAnyMomentLeavesTheOldOrTheNewFolderWhole) {
  // Enough files that the install takes a while, so that the kills land all through it.
  std::vector<ZipItem> items = new_items();
  std::vector<std::pair<std::string, std::string>> old_files = kOldFiles;
  // The same 24 paths go into both folders with different content, so a mixture of old and new
  // files would match neither snapshot.
  for (int i = 0; i < 24; ++i) {
    items.push_back({"res/many/" + std::to_string(i) + ".dat", std::string(4096, static_cast<char>('a' + i % 26)), kFile});
    old_files.push_back({"res/many/" + std::to_string(i) + ".dat", "old"});
  }
  write_zip(root / "update.zip", items);

  // The install runs in its own process, because a kill has to stop it with no chance to clean up
  // after itself.
  auto run = [&](const fs::path& dir) -> base::Result<base::Child> {
    base::SpawnOptions o;
    o.argv = {UPDATER_INSTALL_PROBE, (root / "update.zip").string(), dir.string(), "app"};
    o.err = base::Stdio::null();
    return base::spawn(o);
  };
  // The expected folders, from one complete run.
  base::testing::TempDir reference;
  write_tree(reference / "p", old_files);
  const auto old = snapshot(reference / "p");
  // The time covers starting the process as well as the install, as do the delays before the
  // kills, which are derived from it.
  const auto started = std::chrono::steady_clock::now();
  auto whole = run(reference / "p");
  ASSERT_TRUE(whole);
  auto status = whole->wait();
  ASSERT_TRUE(status && status->success());
  const auto took = std::chrono::steady_clock::now() - started;
  const auto fresh = snapshot(reference / "p");
  // If the two snapshots were equal, the rounds below could not tell an old folder from a new one.
  ASSERT_NE(fresh, old);

  std::mt19937 random(2024);
  int olds = 0, news = 0;
  for (int round = 0; round < 12; ++round) {
    base::testing::TempDir place;
    const fs::path dir = place / "p";
    write_tree(dir, old_files);
    auto child = run(dir);
    ASSERT_TRUE(child);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // From a third of a whole install's time (the unpacking) to past its end (the exchange).
    const auto from = micros / 3, span = micros * 8 / 10 + 1;
    // With a whole run of 30000 microseconds, from is 10000 and span is 24001, so the kill comes
    // after 10000 to 34000. The 1 added to span keeps the divisor above zero.
    std::this_thread::sleep_for(std::chrono::microseconds(from + random() % static_cast<unsigned>(span)));
    (void)child->kill(9);
    (void)child->wait();
    // Read only after the child has been waited for, so nothing is still changing the folder. The
    // kill may also come after the install has ended, which counts as the new folder.
    const auto now = snapshot(dir);
    if (now == old) {
      ++olds;
    } else {
      EXPECT_EQ(now, fresh) << "round " << round << ": the program folder is neither the old nor the new one";
      ++news;
    }
    // Whatever the kill left, an unfinished folder or the previous version, must go in one call.
    // The archive lies in another directory, so "p" alone has to remain.
    remove_install_leftovers(dir);
    EXPECT_EQ(names_in(place.path()), std::vector<std::string>{"p"}) << "round " << round;
  }
  // The counts are printed and not checked, because how many kills land before the exchange
  // depends on the speed of the machine.
  std::cout << "an install took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; killed installs: " << olds << " left the old folder, " << news << " the new one\n";
}

TEST(UpdateInstallModes, WindowsInstallerCommandLines) {
  EXPECT_EQ(windows_installer_command("C:\\u.msi", *parse_install_mode("passive")),
            (std::vector<std::string>{"msiexec.exe", "/i", "C:\\u.msi", "/passive"}));
  EXPECT_EQ(windows_installer_command("u.msi", *parse_install_mode("basicUi")).back(), "/qb");
  EXPECT_EQ(windows_installer_command("u.msi", *parse_install_mode("quiet")).back(), "/quiet");
  // The names are matched with their case, so a capital letter is an error.
  EXPECT_FALSE(parse_install_mode("Passive"));
}

}  // namespace
}  // namespace framework::update_install
