#pragma once
// The document windows: the registry the host keeps about them (focus order, the drop zones
// that pages report for the tab drag, tab transfers between windows, the windows whose close
// was approved), and what happens to the registry when a window gains the focus or goes away.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"

namespace document_windows {

// One tab of a tab strip as the page reports it, in the page's pixels.
struct TabRect {
  std::string id;
  double left = 0;
  double width = 0;
};

// The tab strip of a window, where a dragged tab may be dropped.
struct DropZone {
  std::vector<TabRect> tabs;
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// Reads a DropZone object ({tabs: [{id, left, width}], left, top, width, height}); the error
// describes the first mismatch ("invalid type: string \"1\", expected f64", "missing field
// `top`").
base::Result<DropZone> read_drop_zone(const base::Json& value);

inline constexpr std::string_view kTransferCommitted = "committed";
inline constexpr std::string_view kTransferAborted = "aborted";
inline constexpr std::string_view kWindowClosedDuringMove = "A document window closed during the move";

// A tab moving from one document window to another.
struct TabTransfer {
  std::string id;
  std::string source;  // window labels
  std::string target;
  std::string status;  // "committed", "aborted", or a state of the move in progress
  std::optional<std::string> error;
};

struct Registry {
  std::vector<std::string> focus_order;  // most recently focused first
  std::map<std::string, DropZone> drop_zones;
  std::map<std::string, TabTransfer> transfers;  // by id
  std::set<std::string> close_approved;
  std::uint64_t transfer_counter = 0;
};

// The managed state. Ordered containers: keys come from pages, and an ordered map cannot be
// driven into pathological collisions.
struct DocumentWindows {
  base::Guarded<Registry> registry;
};

// Moves the label to the front of the focus order; nothing when the lock is poisoned.
void note_window_focus(DocumentWindows& windows, std::string_view label);
// True when the window's close was approved; false too when the lock is poisoned.
bool window_close_approved(DocumentWindows& windows, std::string_view label);
// Drops the window's drop zone, focus entry and close approval, and aborts every unfinished
// transfer from or to it. Nothing when the lock is poisoned.
void forget_document_window(DocumentWindows& windows, std::string_view label);

// The most recently focused document window; none when the order is empty or the lock
// poisoned.
std::optional<std::string> focus_order_front(DocumentWindows& windows);
// True while a transfer from or to the window is in any state but "aborted", and when the
// lock is poisoned.
bool window_moving_tab(DocumentWindows& windows, std::string_view label);

}  // namespace document_windows
