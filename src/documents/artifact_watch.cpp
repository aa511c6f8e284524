#include "src/documents/artifact_watch.hpp"

namespace artifact_watch {

void unwatch_window_artifacts(ArtifactWatchState& state, std::string_view label) {
  WatchRegistration gone;
  {
    auto windows = state.windows.lock();
    if (!windows) return;
    auto it = (*windows)->find(std::string(label));
    if (it == (*windows)->end()) return;
    gone = std::move(it->second);
    (*windows)->erase(it);
  }
  // The watcher stops here, outside the lock.
}

}  // namespace artifact_watch
