/*
 * Exercises registration against real files and the real inotify thread in a temporary folder.
 * Notifications arrive on the hub's thread and are counted per window; a test changes a file, then
 * waits for a count. One change can raise several events, so the waits ask for a minimum, and
 * silence is checked only after drain() has pushed a marker event through the same instance.
 */
#include "src/documents/artifact_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/test_support.hpp"

namespace artifact_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app) << text;
}

// Counts the notifications per window.
class Notifications {
 public:
  void note(const std::string& label) {
    std::lock_guard lock(mutex_);
    ++counts_[label];
    changed_.notify_all();
  }
  int count(const std::string& label) {
    std::lock_guard lock(mutex_);
    return counts_[label];
  }
  // Waits (with a generous guard against a hang) until the window has at least n.
  bool wait_for(const std::string& label, int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return counts_[label] >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

// The member order matters: state is declared last and so destroyed first, which stops the hub's
// thread before the host, notes and folder that its callbacks use go away.
class Watching : public ::testing::Test {
 protected:
  Watching() {
    // The added slash keeps out siblings whose names merely begin like the root.
    host.in_scope = [this](const fs::path& p) { return p.string().starts_with(root.string() + "/"); };
    host.window_exists = [](const std::string& label) { return label != "gone"; };
    host.notify = [this](const std::string& label) { notes.note(label); };
  }

  base::Status watch(const std::string& label, std::vector<fs::path> files) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    return register_artifact_watch(state, host, label, paths);
  }

  // Everything the watcher saw before this call has been handled once the barrier window hears
  // of its own file: one instance reports its events in order.
  void drain() {
    // The first touch creates the file before its folder is watched. On later calls the barrier is
    // already watched and either touch may satisfy the wait, which still proves the order, as both
    // follow the earlier changes. The barrier's folder stays watched and counts in
    // folder_watches().
    const fs::path file = root / "barrier" / "b.txt";
    touch(file);
    ASSERT_TRUE(watch("barrier", {file}));
    const int before = notes.count("barrier");
    touch(file);
    ASSERT_TRUE(notes.wait_for("barrier", before + 1));
  }

  // The pointer outlives the lock; that works because only the test's own thread adds or removes
  // entries.
  WindowArtifactWatch* entry(const std::string& label) {
    auto guard = state.registry.lock();
    auto it = (*guard)->windows.find(label);
    return it == (*guard)->windows.end() ? nullptr : &it->second;
  }
  std::size_t folder_watches() {
    auto guard = state.registry.lock();
    return (*guard)->hub ? (*guard)->hub->watch_count() : 0;
  }

  base::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  Notifications notes;
  WatchHost host;
  ArtifactWatchState state;
};

TEST_F(Watching, FilesInOneFolderShareOneWatchAndSiblingsAreSilent) {
  const fs::path a = root / "docs" / "a.docx", b = root / "docs" / "b.docx", sibling = root / "docs" / "c.docx";
  touch(a), touch(b), touch(sibling);
  // The repeated path collapses in the set: three paths give two files and one folder.
  ASSERT_TRUE(watch("main", {a, b, a}));
  EXPECT_EQ(folder_watches(), 1u);
  EXPECT_EQ(entry("main")->files->paths.size(), 2u);

  touch(sibling);
  drain();
  // The sibling's events reach the window's handler, as the folder is watched, but are filtered
  // out by path.
  EXPECT_EQ(notes.count("main"), 0);
  touch(a);
  ASSERT_TRUE(notes.wait_for("main", 1));
  const int after_a = notes.count("main");
  touch(b);
  ASSERT_TRUE(notes.wait_for("main", after_a + 1));

  // The same set again keeps the watcher and its folders.
  const std::uint64_t watcher = entry("main")->watcher->id();
  ASSERT_TRUE(watch("main", {b, a}));
  EXPECT_EQ(entry("main")->watcher->id(), watcher);

  // Creating, renaming and removing a registered file is heard; removing it does not rearm.
  const int before = notes.count("main");
  fs::rename(a, root / "docs" / "a-old.docx");
  ASSERT_TRUE(notes.wait_for("main", before + 1));
  fs::remove(b);
  ASSERT_TRUE(notes.wait_for("main", before + 2));
  touch(a);
  ASSERT_TRUE(notes.wait_for("main", before + 3));
  drain();
  // Each event named a file itself, not a folder above it, so the folder's watch stayed good.
  EXPECT_FALSE(entry("main")->rearm->load());
}

TEST_F(Watching, AMovedFolderAboveAFileRearmsAndTheNextRegistrationRebuilds) {
  const fs::path top = root / "A" / "top.docx", inner = root / "A" / "B" / "inner.docx";
  touch(top), touch(inner);
  ASSERT_TRUE(watch("main", {top, inner}));
  EXPECT_EQ(folder_watches(), 2u);
  const std::uint64_t first = entry("main")->watcher->id();

  // Both watches report this: A sees its entry B renamed, and B reports itself moved, which counts
  // as Remove. Either path lies above inner.docx and sets rearm.
  fs::rename(root / "A" / "B", root / "A" / "B2");
  ASSERT_TRUE(notes.wait_for("main", 1));
  drain();
  EXPECT_TRUE(entry("main")->rearm->load());

  const fs::path moved = root / "A" / "B2" / "inner.docx";
  // The flag makes this registration drop the whole watcher, so the old watch on B goes with it.
  ASSERT_TRUE(watch("main", {top, moved}));
  EXPECT_NE(entry("main")->watcher->id(), first);
  EXPECT_FALSE(entry("main")->rearm->load());
  EXPECT_EQ(folder_watches(), 3u) << "A, B2 and the barrier";
  const int before = notes.count("main");
  touch(moved);
  ASSERT_TRUE(notes.wait_for("main", before + 1));

  // A folder above the watched one moves: its watch reports itself moved.
  fs::rename(root / "A", root / "A2");
  // The root is not watched, so the news comes from A's own watch, as a Remove of root/A.
  ASSERT_TRUE(notes.wait_for("main", before + 2));
  drain();
  EXPECT_TRUE(entry("main")->rearm->load());
}

TEST_F(Watching, RefusalsKeepThePreviousRegistration) {
  const fs::path a = root / "docs" / "a.docx";
  touch(a);
  ASSERT_TRUE(watch("main", {a}));
  // The third list holds a good path too: a single refused one rejects the whole list. Its ".."
  // path begins with the root, so in_scope admits it and the refusal comes from plain_absolute.
  for (const std::vector<fs::path>& bad : std::vector<std::vector<fs::path>>{
           {"docs/a.docx"}, {"/etc/passwd"}, {a, root / "docs" / ".." / "x"}}) {
    auto r = watch("main", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kOutsideScopeText);
  }
  touch(a);
  ASSERT_TRUE(notes.wait_for("main", 1));

  // A folder that does not exist: its error, the other folders watched and retried next time.
  const fs::path later = root / "later" / "x.docx", never = root / "never" / "y.docx";
  auto r = watch("main", {a, later, never});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not watch " + (root / "later").string() + ": No such file or directory (os error 2); " +
                                   "could not watch " + (root / "never").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(entry("main")->watched_dirs, std::set<fs::path>{root / "docs"});
  touch(later);
  EXPECT_TRUE(watch("main", {a, later}));
  const int before = notes.count("main");
  touch(later);
  ASSERT_TRUE(notes.wait_for("main", before + 1));

  // A window that is gone gets no registration.
  EXPECT_TRUE(watch("gone", {a}));
  EXPECT_EQ(entry("gone"), nullptr);
}

TEST_F(Watching, AnEmptyListStopsEventsAndUnwatchingDropsTheEntry) {
  const fs::path a = root / "docs" / "a.docx";
  touch(a);
  ASSERT_TRUE(watch("main", {a}));
  ASSERT_TRUE(watch("main", {}));
  ASSERT_NE(entry("main"), nullptr);
  // The entry stays with an empty file set; only its watcher goes.
  EXPECT_EQ(entry("main")->watcher, nullptr);
  touch(a);
  drain();
  EXPECT_EQ(notes.count("main"), 0);
  EXPECT_EQ(folder_watches(), 1u) << "only the barrier's";

  ASSERT_TRUE(watch("presentation-audience", {a}));
  EXPECT_EQ(folder_watches(), 2u);
  unwatch_window_artifacts(state, "presentation-audience");
  unwatch_window_artifacts(state, "never-registered");
  EXPECT_EQ(entry("presentation-audience"), nullptr);
  EXPECT_EQ(folder_watches(), 1u);

  state.registry.poison();
  // Both entry points give up on a poisoned lock: one with an error, the other silently.
  EXPECT_EQ(watch("main", {a}).error().message, base::kPoisonedLockText);
  unwatch_window_artifacts(state, "main");
}

TEST_F(Watching, TwoHundredWindowsShareOneInstance) {
  const fs::path shared = root / "shared" / "s.docx";
  touch(shared);
  for (int i = 0; i < 200; ++i) {
    const fs::path own = root / ("w" + std::to_string(i)) / "own.docx";
    touch(own);
    ASSERT_TRUE(watch("document-" + std::to_string(i), {shared, own}));
  }
  // 200 own folders plus the shared one, which has 200 users but one descriptor.
  EXPECT_EQ(folder_watches(), 201u);
  touch(shared);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(notes.wait_for("document-" + std::to_string(i), 1)) << i;
  touch(root / "w7" / "own.docx");
  ASSERT_TRUE(notes.wait_for("document-7", 2));
  for (int i = 0; i < 200; ++i) unwatch_window_artifacts(state, "document-" + std::to_string(i));
  // The registry still holds the hub, now without watches; a count of 0 shows that the last user's
  // release removed the shared one too.
  EXPECT_EQ(folder_watches(), 0u);
}

TEST(WatchPaths, NormalizingAndTouching) {
  base::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "link");
  EXPECT_EQ(normalize_watch_path(root / "link" / "f.txt"), root / "real" / "f.txt");
  EXPECT_EQ(normalize_watch_path(root / "missing" / "f.txt"), root / "missing" / "f.txt");
  EXPECT_EQ(normalize_watch_path("f.txt"), "f.txt");

  const std::set<fs::path> files = {root / "reports" / "q1.docx"};
  using K = WatchEvent::Kind;
  struct Case {
    WatchEvent event;
    bool touches;
  };
  // Besides the matching, the rows fix the order of the checks: Access is refused before paths are
  // looked at, and rescan wins even over a path that matches nothing.
  const std::vector<Case> cases = {
      {{K::Modify, {root / "reports" / "q1.docx"}, false}, true},
      {{K::Remove, {root / "reports"}, false}, true},
      {{K::Modify, {root / "reports2" / "q1.docx"}, false}, false},
      {{K::Modify, {root / "reports" / "q2.docx"}, false}, false},
      {{K::Access, {root / "reports" / "q1.docx"}, false}, false},
      {{K::Other, {}, false}, true},
      {{K::Other, {root / "elsewhere"}, true}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(event_touches_files(c.event, files), c.touches);
}

}  // namespace
}  // namespace artifact_watch
