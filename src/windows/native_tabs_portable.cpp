/*
 * Takes a window out of the tab model, either from its group alone or, once destroyed, from the
 * other tables that hold entries for it too. Model changes happen in a block that holds the lock,
 * which is released before windows are touched or tabs published. Showing a remaining member is
 * left to a spawned task.
 */
#include "src/windows/native_tabs_portable.hpp"

#include <cstdio>

#include "src/windows/native_tabs.hpp"

namespace native_tabs {

using tab_groups::Labels;

namespace {

// Shows the first remaining member when none of them is visible, then republishes.
void reveal_remaining_group(const framework::AppHandle& app, const Labels& remaining) {
  std::vector<framework::Window> windows;
  for (const std::string& label : remaining) {
    // The task runs later, so a label whose window is gone by then is skipped.
    if (auto w = app.get_window(label)) windows.push_back(std::move(*w));
  }
  bool visible = false;
  for (const framework::Window& w : windows) {
    // A failed query counts as hidden.
    if (w.is_visible().value_or(false)) {
      visible = true;
      break;
    }
  }
  if (!visible && !windows.empty()) (void)show_tab_window(app, windows.front());
  publish_native_tabs(app);
}

}  // namespace

void forget_window_group(const framework::AppHandle& app, std::string_view label) {
  Labels remaining;
  {
    auto model = managed(app).model.lock();
    if (!model) return;
    if (auto it = (*model)->drop_zones.find(label); it != (*model)->drop_zones.end()) (*model)->drop_zones.erase(it);
    remaining = tab_groups::forget_tab_group((*model)->groups, label);
  }
  framework::AppHandle handle = app;
  // Captures copies, because the task may outlive this call and its arguments.
  if (!app.runtime().spawn([handle, remaining] { reveal_remaining_group(handle, remaining); })) {
    std::fprintf(stderr, "native tabs: could not start showing the rest of the group of %.*s\n",
                 static_cast<int>(label.size()), label.data());
  }
}

void forget_native_window(const framework::AppHandle& app, std::string_view label) {
  // Locks the model itself, so it must stay outside the block below.
  forget_window_group(app, label);
  {
    auto model = managed(app).model.lock();
    if (model) {
      TabModel& m = **model;
      forget_tab_window(m, label);
      std::erase_if(m.close_requests, [label](const auto& entry) { return entry.second.window == label; });
      std::erase_if(m.group_closes, [label](const auto& entry) { return entry.second.window == label; });
      if (auto open = m.pending_opens.find(label); open != m.pending_opens.end()) {
        // The reply lives in the entry, so it is answered before the erase destroys it.
        open->second.reply.set_value(std::unexpected(std::string(kClosedWhileOpeningText)));
        m.pending_opens.erase(open);
      }
    }
  }
  // A drag of the window would go on looking for places for a window that is gone.
  end_native_drag_of(app, label);
  // The spawned task may have published before the removals above.
  publish_native_tabs(app);
}

}  // namespace native_tabs
