/*
 * Tests for the recent-files store, from the pure record functions up to real files on disk. The
 * record and change tests call the readers, the serializer and apply_recent_change directly on
 * values. The RecentStore tests run update_recent_files against a store in a temporary folder,
 * then compare the returned snapshot with the file's bytes and with what later calls answer from
 * the cache. A RecentFiles object stands for one run of the application, so a second object on the
 * same path plays a restart. One test kills a separate writer process, and the last covers the
 * existence check on links and odd paths.
 */
#include "src/documents/recent_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"

namespace recent_files {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Format and opening time are fixed, so two entries made with the same arguments compare equal in
// every field; the whole-entry comparisons below rely on that.
RecentEntry entry(const std::string& path, const std::string& name = "n", std::uint64_t size = 1) {
  return RecentEntry{path, name, "docx", size, "2024-05-01T10:00:00Z"};
}

// Binary mode keeps the exact bytes for comparison with the serializer's text. A file that cannot
// be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> paths_of(const RecentSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.files) out.push_back(e.path);
  return out;
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Hidden names are listed too, which lets a leftover temporary file show up.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RecentRecords, ReadingRules) {
  const std::string ok_entry = R"({"path":"/a","name":"a","format":"docx","size":5,"openedAt":"t"})";
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // The error texts are compared in full, so wording is part of the contract here.
  // 18446744073709551616 is one more than the largest 64-bit unsigned value; the JSON reader turns
  // it into a floating point number, and the record reader then refuses it by type rather than by
  // range.
  const std::vector<Case> entries = {
      {ok_entry, ""},
      {R"({"path":"/a","name":"a","format":"docx","size":5,"openedAt":"t","extra":[1]})", ""},
      {R"({"path":"/a","name":"a","format":"docx","size":5})", "missing field `openedAt`"},
      {R"({"path":"/a","name":"a","format":"docx","size":-1,"openedAt":"t"})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"/a","name":"a","format":"docx","size":1.5,"openedAt":"t"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"/a","name":"a","format":"docx","size":18446744073709551616,"openedAt":"t"})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"path":1,"name":"a","format":"docx","size":1,"openedAt":"t"})", "invalid type: integer `1`, expected a string"},
      {R"(["/a","a","docx",5,"t"])", "invalid type: sequence, expected struct RecentEntry"},
  };
  for (const Case& c : entries) {
    // The parse result is dereferenced unchecked, so every text in the table must be well-formed
    // JSON; the errors compared are those of the record reader alone.
    auto read = read_recent_entry(*base::json_read_strict(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error) << c.json;
    }
  }
  // The table only tells accepted from refused; this comparison shows that each member lands in
  // its own field.
  const RecentEntry full{"/a", "a", "docx", 5, "t"};
  EXPECT_EQ(*read_recent_entry(*base::json_read_strict(ok_entry)), full);

  // The first case must stay first: its text is read again after the loop to check the decoded
  // entry. An error inside the nested entry comes out without a prefix, as in "missing field
  // `name`".
  const std::vector<Case> changes = {
      {R"({"kind":"remember","entry":)" + ok_entry + "}", ""},
      {R"({"kind":"forget","path":"","other":1})", ""},
      {R"({"kind":"Remember","entry":)" + ok_entry + "}", "unknown variant `Remember`, expected `remember` or `forget`"},
      {R"({"entry":{}})", "missing field `kind`"},
      {R"({"kind":"forget"})", "missing field `path`"},
      {R"({"kind":"remember","entry":{"path":"/a"}})", "missing field `name`"},
      {R"({"kind":7,"path":"/a"})", "invalid type: integer `7`, expected variant identifier"},
  };
  for (const Case& c : changes) {
    auto read = read_recent_change(*base::json_read_strict(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error) << c.json;
    }
  }
  EXPECT_EQ(std::get<Remember>(*read_recent_change(*base::json_read_strict(changes[0].json))).entry, full);

  // The store: white space around one snapshot, never a member twice.
  EXPECT_TRUE(parse_recent_store(" {\"files\":[],\"revision\":2}\n"));
  // A repeated member is an error rather than a case of the last value winning, so an ambiguous
  // store is not half accepted.
  EXPECT_FALSE(parse_recent_store(R"({"revision":1,"revision":2,"files":[]})"));
  EXPECT_FALSE(parse_recent_store(R"({"revision":1,"files":[]} x)"));
  EXPECT_FALSE(parse_recent_store(""));
  EXPECT_EQ(parse_recent_store(R"({"revision":1})").error().message, "missing field `files`");
}

TEST(RecentRecords, CompactTextInMemberOrder) {
  // The size is the largest 64-bit unsigned value, which a detour through a double would round.
  // The path needs both a backslash and a quote escaped, while the non-ASCII name must appear as
  // plain UTF-8.
  RecentSnapshot s{7, {RecentEntry{"C:\\Docs\\\"q\".docx", "名前", "docx", 18446744073709551615ull, "t"}}};
  EXPECT_EQ(recent_snapshot_json(s),
            R"({"revision":7,"files":[{"path":"C:\\Docs\\\"q\".docx","name":"名前","format":"docx",)"
            R"("size":18446744073709551615,"openedAt":"t"}]})");
  EXPECT_EQ(*parse_recent_store(recent_snapshot_json(s)), s);
}

TEST(RecentChanges, RememberAndForget) {
  RecentSnapshot s;
  apply_recent_change(s, Remember{entry("")});
  EXPECT_EQ(s.revision, 0u) << "an empty path changes nothing";
  // 41 files go in, /f0 to /f40, and the cap of 40 pushes out the oldest, /f0, so the list ends
  // with /f1. The revision is 41 because the earlier empty path did not count.
  for (int i = 0; i < 41; ++i) apply_recent_change(s, Remember{entry("/f" + std::to_string(i))});
  ASSERT_EQ(s.files.size(), 40u);
  EXPECT_EQ(s.files.front().path, "/f40");
  EXPECT_EQ(s.files.back().path, "/f1");
  EXPECT_EQ(s.revision, 41u);

  // Remembering a known path replaces the whole entry, not just its position: the new name and
  // size must win, and the length stays 40.
  apply_recent_change(s, Remember{entry("/f5", "renamed", 99)});
  EXPECT_EQ(s.files.size(), 40u);
  EXPECT_EQ(s.files.front(), entry("/f5", "renamed", 99));
  EXPECT_EQ(std::count_if(s.files.begin(), s.files.end(), [](auto& e) { return e.path == "/f5"; }), 1);

  // Paths are compared byte for byte.
  apply_recent_change(s, Forget{"/F5"});
  apply_recent_change(s, Forget{"/f5/"});
  EXPECT_EQ(s.files.size(), 40u);
  // 41 from the loop, 1 for the renamed /f5 and 2 for the forgets that matched nothing make 44.
  EXPECT_EQ(s.revision, 44u) << "a forget counts even when it removes nothing";

  // A list read from the store is taken as it stands until a change touches it.
  RecentSnapshot stored;
  // Builds 51 entries, above the cap and with /dup at index 7 and again at the end. Forgetting
  // /dup removes both and leaves 49, still uncut; remembering it removes both, adds one to make
  // 50, then cuts to 40.
  for (int i = 0; i < 50; ++i) stored.files.push_back(entry(i == 7 ? "/dup" : "/g" + std::to_string(i)));
  stored.files.push_back(entry("/dup"));
  RecentSnapshot forgot = stored;
  apply_recent_change(forgot, Forget{"/dup"});
  EXPECT_EQ(forgot.files.size(), 49u);
  RecentSnapshot remembered = stored;
  apply_recent_change(remembered, Remember{entry("/dup")});
  EXPECT_EQ(remembered.files.size(), 40u);
  EXPECT_EQ(std::count_if(remembered.files.begin(), remembered.files.end(), [](auto& e) { return e.path == "/dup"; }), 1);
}

// Each test gets a new folder, cache and path. The folders above the store do not exist at first,
// so a first successful write has to create them. `dir` must be declared before `store`, whose
// initializer uses it.
class RecentStore : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  fs::path store = dir / "roaming" / "com.morvane.office" / "recent-files.json";
  RecentFiles recent;
};

TEST_F(RecentStore, SeedWritesTheFirstStateAndTheCacheServesLaterReads) {
  // The expected state is what remembering the seed from last to first gives: /A named A2, then
  // /B, then /A named n. That is three changes, hence revision 3, with two entries left in the
  // seed's own order.
  auto first = update_recent_files(recent, store, {entry("/A"), entry("/B"), entry("/A", "A2")}, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->revision, 3u);
  EXPECT_EQ(paths_of(*first), (std::vector<std::string>{"/A", "/B"}));
  EXPECT_EQ(first->files[0].name, "n") << "the first occurrence of a path wins";
  EXPECT_EQ(slurp(store), recent_snapshot_json(*first));
  EXPECT_TRUE(is_recent_document(recent, "/B"));
  EXPECT_FALSE(is_recent_document(recent, "/b"));

  // No change: the cache answers and nothing is written, not even a deleted store.
  fs::remove(store);
  // A cached snapshot outranks the seed, even though the store is gone and the seed's condition
  // seems to be met again.
  auto second = update_recent_files(recent, store, {entry("/ignored")}, std::nullopt);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(store));

  // The change builds on the cache, not on the missing file: revision 3 becomes 4, and the whole
  // store is written anew.
  auto third = update_recent_files(recent, store, {}, Forget{"/A"});
  EXPECT_EQ(third->revision, 4u);
  EXPECT_EQ(slurp(store), R"({"revision":4,"files":[{"path":"/B","name":"n","format":"docx","size":1,"openedAt":"2024-05-01T10:00:00Z"}]})");
  EXPECT_FALSE(is_recent_document(recent, "/A"));
  EXPECT_EQ(folder_entries(store.parent_path()), std::vector<std::string>{"recent-files.json"});
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecentStore, FirstStatesWithoutAStore) {
  // Even an empty first state is written, with revision 0, so later runs find a store and no
  // longer take a seed.
  auto empty = update_recent_files(recent, store, {}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(slurp(store), R"({"revision":0,"files":[]})");

  RecentFiles other;
  // Both conditions for a seed have to be restored: `other` has nothing cached, and the store
  // written above is removed.
  fs::remove(store);
  // The change is applied after the seed: two seeded entries and /C make revision 3, with /C in
  // front.
  auto seeded = update_recent_files(other, store, {entry("/A"), entry("/B")}, Remember{entry("/C")});
  EXPECT_EQ(paths_of(*seeded), (std::vector<std::string>{"/C", "/A", "/B"}));
  EXPECT_EQ(seeded->revision, 3u);
  EXPECT_FALSE(is_recent_document(recent, "/C")) << "each state has its own list";
}

TEST_F(RecentStore, AnExistingStoreIsRewrittenCompactAndTheSeedIgnored) {
  fs::create_directories(store.parent_path());
  std::ofstream(store) << "{\n  \"files\": [ {\"path\":\"/x\",\"name\":\"x\",\"format\":\"pdf\",\"size\":3,"
                          "\"openedAt\":\"t\",\"pinned\":true} ],\n  \"revision\": 12, \"v\": 2 }\n";
  // The snapshot comes from disk, so it is written back even without a change. That drops the
  // unknown members "pinned" and "v" and fixes the member order, while the revision stays 12
  // because reading is not a change.
  auto read = update_recent_files(recent, store, {entry("/seed")}, std::nullopt);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->revision, 12u);
  EXPECT_EQ(slurp(store), R"({"revision":12,"files":[{"path":"/x","name":"x","format":"pdf","size":3,"openedAt":"t"}]})");
}

TEST_F(RecentStore, ACorruptStoreFailsEveryCallAndStaysAsItIs) {
  fs::create_directories(store.parent_path());
  for (const std::string& corrupt : {std::string(""), std::string("not json"),
                                    std::string(R"({"revision":1,"files":[{"path":"/a","name":"a","format":"f","size":1}]})")}) {
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the store is read.
    std::ofstream(store, std::ios::trunc) << corrupt;
    // The second call shows that a failure is not remembered as an empty or seeded list, which
    // would let the next change overwrite the user's file.
    for (int call = 0; call < 2; ++call) {
      auto r = update_recent_files(recent, store, {entry("/s")}, Remember{entry("/new")});
      ASSERT_FALSE(r) << corrupt;
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_EQ(slurp(store), corrupt);
    }
  }
  EXPECT_EQ(update_recent_files(recent, store, {}, std::nullopt).error().message, "missing field `openedAt`");
  fs::remove(store);
  // The same object recovers once the bad file is gone: the failed calls cached nothing, so the
  // seed is taken.
  auto fresh = update_recent_files(recent, store, {entry("/s")}, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(paths_of(*fresh), std::vector<std::string>{"/s"});
}

// Only a regular file of bounded size is read as the store: a device, a FIFO, a folder or a
// huge file in its place fails the call at once (the store's lock is not held for ever), every
// call again, and is left as it is.
TEST_F(RecentStore, AStoreThatIsNoRegularFileOrTooLargeIsUnreadable) {
  fs::create_directories(store.parent_path());
  const std::string valid = R"({"revision":1,"files":[]})";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // empty: read
  };
  // The two size cases pad a valid snapshot with spaces, which the parser accepts, so only the
  // length decides: 4194304 bytes are read, one more is refused.
  const std::vector<Case> cases = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", store); }, kStoreNotRegularText},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }, kStoreNotRegularText},
      {"folder", [&] { fs::create_directory(store); }, "Is a directory (os error 21)"},
      {"over the limit",
       [&] { std::ofstream(store) << valid << std::string(kMaxStoreBytes + 1 - valid.size(), ' '); },
       "File too large (os error 27)"},
      {"at the limit", [&] { std::ofstream(store) << valid << std::string(kMaxStoreBytes - valid.size(), ' '); }, ""},
  };
  for (const Case& c : cases) {
    // Removing the link removes only the link itself, not the device it points to.
    fs::remove_all(store);
    c.make();
    // The type is taken without following links, so a link replaced by a regular file would be
    // noticed.
    const auto kind = fs::symlink_status(store).type();
    RecentFiles fresh;
    for (int call = 0; call < 2; ++call) {
      auto r = update_recent_files(fresh, store, {entry("/s")}, Remember{entry("/new")});
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        // The stored revision is 1, so the first call gives 2 and the second 3: remembering the
        // same entry again still counts.
        EXPECT_EQ(r->revision, 2u + static_cast<std::uint64_t>(call)) << c.what;
        continue;
      }
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
      EXPECT_EQ(fs::symlink_status(store).type(), kind) << c.what << ": left as it is";
    }
  }
}

// Every store the writer leaves is one the reader takes, also on the next start: the oldest
// entries make room for the newest, and an entry too large on its own is refused with the
// store and the list left as they were.
TEST_F(RecentStore, TheStoreWrittenIsAlwaysOneThatCanBeReadAgain) {
  // With names of 122880 bytes, 34 entries fit in 4194304 bytes and a 35th does not, so the size
  // limit takes effect before the limit of 40 entries.
  const std::string long_name(120 * 1024, 'n');
  for (int i = 0; i < 40; ++i) {
    auto r = update_recent_files(recent, store, {}, Remember{entry("/d" + std::to_string(i), long_name)});
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->files.front().path, "/d" + std::to_string(i));
    // Dropping old entries to make room adds nothing to the revision; only the change itself
    // counts.
    EXPECT_EQ(r->revision, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(slurp(store), recent_snapshot_json(*r));
    EXPECT_LE(fs::file_size(store), kMaxStoreBytes);
  }
  const RecentSnapshot last = *update_recent_files(recent, store, {}, std::nullopt);
  ASSERT_LT(last.files.size(), 40u) << "40 entries of 120 KiB do not fit in 4 MiB";
  // An entry takes 120 KiB plus fewer than 256 bytes for its other members. If more room than that
  // were left, the last entry dropped would have fitted.
  EXPECT_GT(fs::file_size(store), kMaxStoreBytes - 120 * 1024 - 256) << "only as many dropped as needed";
  for (std::size_t i = 0; i < last.files.size(); ++i) EXPECT_EQ(last.files[i].path, "/d" + std::to_string(39 - i));

  // The next start reads the store and remembers on.
  RecentFiles restarted;
  auto read = update_recent_files(restarted, store, {}, std::nullopt);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, last);
  auto more = update_recent_files(restarted, store, {}, Remember{entry("/short")});
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(more->files.front().path, "/short");

  // An entry that alone exceeds the store's limit is refused; nothing changes.
  const std::string before = slurp(store);
  // The name alone is as long as the whole limit, so dropping every older entry could not help.
  auto huge = update_recent_files(restarted, store, {}, Remember{entry("/huge", std::string(kMaxStoreBytes, 'h'))});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, kEntryTooLargeText);
  EXPECT_EQ(slurp(store), before);
  // The file was checked above; this asks the cache, which must not have taken on the refused
  // change either.
  EXPECT_EQ(*update_recent_files(restarted, store, {}, std::nullopt), *more);
  EXPECT_FALSE(is_recent_document(restarted, "/huge"));
}

TEST_F(RecentStore, SaveFailuresLeaveCacheAndStore) {
  // The folder cannot be created: a file stands where it should be.
  fs::create_directories(dir / "roaming");
  // With a file where the store's folder belongs, creating the folder fails before a temporary
  // file can be made.
  std::ofstream(dir / "roaming" / "com.morvane.office") << "file";
  auto blocked = update_recent_files(recent, store, {}, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Not a directory (os error 20)");
  fs::remove(dir / "roaming" / "com.morvane.office");

  ASSERT_TRUE(update_recent_files(recent, store, {entry("/A")}, std::nullopt));
  // The rename fails: a non-empty folder took the store's name.
  fs::remove(store);
  // This makes the store's name a folder with something in it, which a rename cannot replace, so
  // the write fails at its last step.
  fs::create_directories(store / "inside");
  auto refused = update_recent_files(recent, store, {}, Remember{entry("/B")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "failed to persist temporary file: Is a directory (os error 21)");
  EXPECT_EQ(folder_entries(store.parent_path()), std::vector<std::string>{"recent-files.json"}) << "no temporary file";
  // Without a change the cache answers although the store is now a folder. Revision 1 with only /A
  // shows that the failed /B was not kept.
  auto cached = update_recent_files(recent, store, {}, std::nullopt);
  EXPECT_EQ(cached->revision, 1u);
  EXPECT_EQ(paths_of(*cached), std::vector<std::string>{"/A"});

  // A bare file name has no folder part and is refused.
  EXPECT_EQ(update_recent_files(recent, "recent-files.json", {}, Forget{"/x"}).error().message, "Invalid recent files path");

  // Kept for the end, because a poisoned cache fails even calls that it could have answered
  // before.
  recent.cache.poison();
  EXPECT_EQ(update_recent_files(recent, store, {}, std::nullopt).error().message, base::kPoisonedLockText);
}

// A writer killed at any point of a write leaves the previous store whole; the next owner
// clears the temporary file it left behind.
TEST_F(RecentStore, AKilledWriterNeverLeavesACorruptOrMissingStore) {
  fs::create_directories(store.parent_path());
  for (int round = 0; round < 4; ++round) {
    base::SpawnOptions o;
    o.argv = {DOCUMENTS_PROBE, "recent-writer", store.string(), "1000"};
    o.out = base::Stdio::pipe();
    auto child = base::spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    // Wait for a number of finished writes that differs per round, then kill mid-stream.
    const int wait_for = 1 + round * 37;
    std::string seen;
    char buf[4096];
    // One read may bring several lines or part of one, so the text is gathered and its newlines
    // counted. The rounds wait for 1, 38, 75 and 112 lines.
    while (std::count(seen.begin(), seen.end(), '\n') < wait_for) {
      ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "the writer ended early";
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child->pid(), SIGKILL);
    // The signal does not wait for the process to end. Reading the store before the writer is gone
    // could race with a write still under way.
    auto status = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status && *status);

    auto text = base::read_file(store);
    ASSERT_TRUE(text) << "round " << round;
    auto parsed = parse_recent_store(*text);
    ASSERT_TRUE(parsed) << *text;
    // Only a lower bound holds: the writer may have finished more writes than the lines read so
    // far, and the store carries over from earlier rounds.
    EXPECT_GE(parsed->revision, static_cast<std::uint64_t>(wait_for));
    EXPECT_LE(parsed->files.size(), kMaxRecentFiles);
  }
  // A new object starts with stale_cleared unset, so its first call clears what the killed writers
  // left; the folder is checked only after that.
  RecentFiles next;
  ASSERT_TRUE(update_recent_files(next, store, {}, std::nullopt));
  EXPECT_EQ(folder_entries(store.parent_path()), std::vector<std::string>{"recent-files.json"});
}

TEST(RecentDocumentExists, FollowsLinksAndTellsMissingFromUnreadable) {
  base::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The link names itself, so following it never ends; something is there, and the answer is true.
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A file used as a folder, as in file/x, counts as missing just like an absent folder, and so
  // does an empty path; none of these is an error.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {dir / "file", true},  {dir.path(), true},           {dir / "link", true},     {dir / "loop", true},
      {dir / "gone", false}, {dir / "gone" / "x", false}, {dir / "file" / "x", false}, {dir / "dangling", false},
      {"", false},
  };
  for (const auto& [path, exists] : cases) {
    auto r = recent_document_exists(path.string());
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_EQ(*r, exists) << path;
  }
  // The explicit length keeps the zero byte and the x after it. Passed on as a C string, the path
  // would end at /tmp and the answer would be about another path, so an error is expected.
  EXPECT_FALSE(recent_document_exists(std::string("/tmp\0x", 6)));
  // A name of 5000 characters is beyond what the system accepts, so neither yes nor no can be told
  // and the system's text is returned.
  EXPECT_EQ(recent_document_exists(std::string(5000, 'a')).error().message, "File name too long (os error 36)");
}

}  // namespace
}  // namespace recent_files
