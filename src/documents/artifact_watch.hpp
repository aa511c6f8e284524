#pragma once
// Watching the artifact files that a window has open, so that its page learns when one may
// have changed on disk ("artifact-files-changed", no payload: the page finds out which).
//
// Each window that registered files has a registration: its files, the folders they lie in,
// and a logical watcher over those folders. The watchers of all windows share one inotify
// instance and one thread (FolderWatchHub), with one reference-counted non-recursive watch per
// folder, so the number of windows is not bounded by the per-user limit of inotify instances.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"

namespace artifact_watch {

inline constexpr const char* kArtifactFilesChangedEvent = "artifact-files-changed";
inline constexpr const char* kOutsideScopeText = "file is outside the authorized file scope";

// One report of a folder watcher.
struct WatchEvent {
  enum class Kind { Any, Access, Create, Modify, Rename, Remove, Other };
  Kind kind = Kind::Any;
  // The paths concerned: the folder's entry, or the folder itself; possibly none.
  std::vector<std::filesystem::path> paths;
  // Events were lost: whatever is watched may have changed.
  bool rescan = false;
};
// An event, or the watcher's error text.
using WatchResult = std::variant<WatchEvent, std::string>;
using WatchSink = std::function<void(const WatchResult&)>;

// One inotify instance and the thread that reads it, shared by every watcher of the app.
class FolderWatchHub {
 public:
  // Errors: the system's text for the inotify instance, the wake-up descriptor or the thread.
  static base::Result<std::shared_ptr<FolderWatchHub>> start();
  // Stops the thread and waits for it.
  ~FolderWatchHub();
  FolderWatchHub(const FolderWatchHub&) = delete;
  FolderWatchHub& operator=(const FolderWatchHub&) = delete;

  // False once reading the instance failed; its watchers were told and a new hub is needed.
  bool healthy() const;

  // A new subscriber; its sink is called on the hub's thread with every result that concerns
  // its folders (and every overflow and read failure).
  std::uint64_t subscribe(WatchSink sink);
  // After this returns, the sink is not running and is never called again.
  void unsubscribe(std::uint64_t id);
  base::Status watch(std::uint64_t id, const std::filesystem::path& dir);
  void unwatch(std::uint64_t id, const std::filesystem::path& dir);

  // How many folders the instance watches (tests).
  std::size_t watch_count() const;

  struct Impl;

 private:
  explicit FolderWatchHub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A window's watcher: its subscription to the hub. Dropping it stops it.
class FolderWatcher {
 public:
  FolderWatcher(std::shared_ptr<FolderWatchHub> hub, WatchSink sink);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  base::Status watch(const std::filesystem::path& dir);
  void unwatch(const std::filesystem::path& dir);
  // False once its hub can no longer read events.
  bool healthy() const;
  // Its subscription's number: a rebuilt watcher has a new one.
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<FolderWatchHub> hub_;
  std::uint64_t id_;
};

// The registered files of a window, shared with its watcher's event handler.
struct WatchedFiles {
  mutable std::shared_mutex mutex;
  std::set<std::filesystem::path> paths;
};

struct WindowArtifactWatch {
  std::unique_ptr<FolderWatcher> watcher;
  std::shared_ptr<WatchedFiles> files = std::make_shared<WatchedFiles>();
  std::set<std::filesystem::path> watched_dirs;
  // Set by the event handler when the watcher must be rebuilt; taken by the next registration.
  std::shared_ptr<std::atomic<bool>> rearm = std::make_shared<std::atomic<bool>>(false);
};

struct WatchRegistry {
  std::map<std::string, WindowArtifactWatch> windows;
  // Created by the first watcher; replaced when it stops being healthy.
  std::shared_ptr<FolderWatchHub> hub;
};

struct ArtifactWatchState {
  base::Guarded<WatchRegistry> registry;
};

// What registration needs of the host.
struct WatchHost {
  // Whether the file-system scope admits the path.
  std::function<bool(const std::filesystem::path&)> in_scope;
  // Whether the window still exists. Asked under the state's lock, so a window destroyed
  // meanwhile either is refused here or loses its registration to unwatch_window_artifacts.
  std::function<bool(const std::string& label)> window_exists;
  // Sends "artifact-files-changed" to the window; called on the hub's thread.
  std::function<void(const std::string& label)> notify;
};

// The parent folder resolved by the system joined with the final name (the unchanged parent
// when it cannot be resolved); a path without both is kept as it is.
std::filesystem::path normalize_watch_path(const std::filesystem::path& path);

// Whether the event concerns one of the files: never for an access; always with the rescan
// flag or without paths; else when some event path is a file or a folder on a file's path.
bool event_touches_files(const WatchEvent& event, const std::set<std::filesystem::path>& files);

// The command body: replaces the window's registration with these files (all absolute and in
// the scope, else nothing changes) and brings its watcher in line. The error is the text for
// the web application.
base::Status register_artifact_watch(ArtifactWatchState& state, const WatchHost& host, const std::string& label,
                                     const std::vector<std::string>& paths);

// Drops the window's registration, which stops its watcher. Nothing when it has none or when
// the lock is poisoned.
void unwatch_window_artifacts(ArtifactWatchState& state, std::string_view label);

}  // namespace artifact_watch
