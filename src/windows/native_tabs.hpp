#pragma once
// The live tab model shared by the document windows. The host core creates it empty at
// start-up; the tab commands fill it. Today it holds the per-window tab metadata (through which
// a tab's window is found) and the two counters.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace native_tabs {

struct TabModel {
  // What each window's page last reported about its document; its member "tab" is the tab id.
  std::map<std::string, base::Json> metadata;
  // Times the model was published (the first payload carries 1).
  std::uint64_t revision = 0;
  // The one counter of tickets, tab-window numbers and request ids; advanced before each use.
  std::uint64_t next_id = 0;
};

struct NativeTabs {
  base::Guarded<TabModel> model;
};

// The label of the window whose metadata names the tab; none when no window does, or when the
// lock is poisoned.
std::optional<std::string> find_tab_window(NativeTabs& tabs, std::string_view tab_id);

// Takes the window out of the tab model. Nothing when the lock is poisoned.
void forget_native_window(NativeTabs& tabs, std::string_view label);

}  // namespace native_tabs
