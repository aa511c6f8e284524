#pragma once
// Taking windows out of the tab model: a window that leaves its group, and the handling of a
// destroyed document window, which also settles what the tab model's protocols still hold for it.

#include <string_view>

#include "framework/app.hpp"

namespace native_tabs {

// Takes the window out of its group and drops its drop zone, then starts a task that shows a
// remaining member when none of them is on screen, and republishes the tab state. Nothing when
// the lock is poisoned.
void forget_window_group(const framework::AppHandle& app, std::string_view label);

// The window-destroyed handler of the tab model: the window leaves its group and the model;
// its close-snapshot requests and prepared group closes are dropped, and an open still waiting
// for it fails with "The document window closed while opening".
void forget_native_window(const framework::AppHandle& app, std::string_view label);

}  // namespace native_tabs
