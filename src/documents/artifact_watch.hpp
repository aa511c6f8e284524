#pragma once
// Watching the files a document window has open, so the page learns when they change on disk.
// One registration per window label; dropping a registration stops its watcher.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"

namespace artifact_watch {

struct WatchRegistration {
  std::vector<std::filesystem::path> files;
  // The running watcher; destroying it stops the watching.
  std::shared_ptr<void> watcher;
};

struct ArtifactWatchState {
  base::Guarded<std::map<std::string, WatchRegistration>> windows;
};

// Drops the window's registration, which stops its watcher. Nothing when it has none or when
// the lock is poisoned.
void unwatch_window_artifacts(ArtifactWatchState& state, std::string_view label);

}  // namespace artifact_watch
