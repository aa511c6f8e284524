#pragma once
// The document windows: the registry the host keeps about them (focus order, the drop zones
// that pages report for the tab drag, tab transfers between windows, the windows whose close
// was approved), what happens to the registry when a window gains the focus or goes away, the
// close negotiation (`confirm_quit`), tab moves between windows through staged transfers, and
// the drop zones with the drag destination under the pointer.
//
// One lock guards the registry. It is held only for its own reads and writes, with one
// exception: `desktop_tab_destination` keeps it while it asks the windows for their geometry,
// which it does on the main thread, where window queries run at once.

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

// The tab strip of a window, where a dragged tab may be dropped: the window's client-area
// coordinates in logical pixels.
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

// Where a staged tab goes: an existing document window (`label`, in front of its tab `before`,
// at the end when absent), or a new window opened at the pointer (x, y: physical screen
// pixels) when `label` is absent.
struct Destination {
  std::optional<std::string> label;
  std::optional<std::string> before;
  double x = 0;
  double y = 0;
};

// Reads a Destination object: "label" and "before" text, null or absent; "x" and "y" any JSON
// number, required. Unknown members are ignored.
base::Result<Destination> read_destination(const base::Json& value);

inline constexpr std::string_view kTransferPending = "pending";
inline constexpr std::string_view kTransferLoading = "loading";
inline constexpr std::string_view kTransferReady = "ready";
inline constexpr std::string_view kTransferCommitted = "committed";
inline constexpr std::string_view kTransferAborted = "aborted";

inline constexpr const char* kNotDocumentWindowText = "Not a document window";
inline constexpr const char* kWindowClosedDuringMove = "A document window closed during the move";
inline constexpr const char* kWaitForMoveText = "Wait for the document to finish moving";
inline constexpr const char* kAlreadyMovingText = "A tab is already moving in this window";
inline constexpr const char* kInvalidDestinationText = "Invalid destination window";
inline constexpr const char* kDestinationBusyText = "Destination is unavailable or busy";
inline constexpr const char* kTransferGoneText = "Tab transfer no longer exists";
inline constexpr const char* kTransferForeignText = "Tab transfer belongs to another window";
inline constexpr const char* kDestinationClosedText = "Destination window closed";
inline constexpr const char* kMoveCancelledText = "Tab move was cancelled";
inline constexpr const char* kInvalidTransitionText = "Invalid tab transfer transition";

// A tab moving from one document window to another. The page's content travels as an opaque
// JSON value; it is null once handed to the target or when the move was given up.
struct TabTransfer {
  std::string id;
  std::string source;  // window labels
  std::string target;
  std::optional<std::string> before;
  base::Json payload;
  std::string status;  // "pending", "loading", "ready", "committed" or "aborted"
  std::optional<std::string> error;
};

// The record as JSON text, members in the order id, source, target, before, payload, status,
// error; absent values are written as null.
std::string transfer_json(const TabTransfer& transfer);

struct Registry {
  std::vector<std::string> focused_labels;  // most recently focused first, each once
  std::map<std::string, DropZone> tab_drop_zones;
  std::map<std::string, TabTransfer> transfers;  // by id
  std::set<std::string> close_approved;
  std::uint64_t transfer_counter = 0;
};

// The managed state. Ordered containers: keys come from pages, and an ordered map cannot be
// driven into pathological collisions.
struct DocumentWindows {
  base::Guarded<Registry> registry;
};

// ---- The registry, under the caller's lock -------------------------------------------------

// The busy rule: true while a transfer names the window as its source or target and is in any
// state but "aborted" (a committed transfer keeps both windows busy until it is forgotten). A
// busy window stages no other move and takes no agent request.
bool window_has_active_transfer(const Registry& registry, std::string_view label);
// The close rule: a window may close unless it takes part in a transfer that is neither aborted
// nor committed by it as the source. Fails with kWaitForMoveText.
base::Status window_may_close(const Registry& registry, std::string_view label);

// ---- Operations that take the lock themselves ------------------------------------------------

// Moves the label to the front of the focus order; nothing when the lock is poisoned.
void note_window_focus(DocumentWindows& windows, std::string_view label);
// A copy of the focus order, most recent first; empty when the lock is poisoned.
std::vector<std::string> focus_order(DocumentWindows& windows);
// The most recently focused document window; none when the order is empty or the lock
// poisoned.
std::optional<std::string> focus_order_front(DocumentWindows& windows);
// True when the window's close was approved; false too when the lock is poisoned.
bool window_close_approved(DocumentWindows& windows, std::string_view label);
// Drops the window's drop zone, focus entry and close approval; every transfer from or to it
// that is not committed is aborted ("A document window closed during the move", payload
// dropped), and a committed transfer that it was to receive is removed: nobody is left to
// finish it, and its source would stay busy for good. Nothing when the lock is poisoned.
void forget_document_window(DocumentWindows& windows, std::string_view label);
// The busy rule for the control endpoint; also true when the lock is poisoned.
bool window_moving_tab(DocumentWindows& windows, std::string_view label);

// A screen coordinate for the window system: truncated toward zero, clamped to the signed
// 32-bit range, NaN taken as 0.
std::int32_t screen_coordinate(double value);

// Places a window created for a move so that the pointer (x, y), physical screen pixels, lies
// near its top left corner: outer position (x - 120, y - 20). A failed creation is returned
// unchanged.
base::Status move_window_to_cursor(const base::Result<framework::Window>& created, double x, double y);

// ---- Commands ------------------------------------------------------------------------------
// Each refuses a caller that is not a document window with kNotDocumentWindowText first.

// Ends the close negotiation of the calling window: approves its close and asks for the
// ordinary close, unless a move it takes part in is still under way.
base::Status confirm_quit(DocumentWindows& windows, const framework::Window& caller);

// Records a move of a tab of the caller to the destination; a destination without a label
// gets a new document window at the pointer. The transfer's id. Runs off the main thread; a
// caller destroyed meanwhile stages nothing (kWindowClosedDuringMove).
base::Result<std::string> stage_tab_transfer(const framework::AppHandle& app, DocumentWindows& windows,
                                             std::string_view caller, const Destination& destination,
                                             base::Json payload);
// The pending transfers addressed to the caller, each handed out once (its status becomes
// "loading" and its payload is dropped from the registry).
base::Result<std::vector<TabTransfer>> take_tab_transfers(DocumentWindows& windows, std::string_view caller);
// Queries or advances a transfer; the state word, or the error of an aborted move.
base::Result<std::string> tab_transfer_state(const framework::AppHandle& app, DocumentWindows& windows,
                                             std::string_view caller, const std::string& id,
                                             const std::optional<std::string>& action,
                                             const std::optional<std::string>& error);

// Stores the caller's tab-strip drop zone, replacing the one before.
base::Status set_tab_drop_zone(DocumentWindows& windows, std::string_view caller, DropZone zone);

// Where a tab dragged in the caller's page would go: the window whose drop zone is under the
// pointer and the tab before which it would be inserted.
struct TabDestinationReply {
  std::optional<std::string> label;
  std::optional<std::string> before;
  double x = 0;
  double y = 0;
};
// {"label", "before", "x", "y"} in this order.
std::string destination_json(const TabDestinationReply& destination);
// The caller first, then the other visible, unminimised document windows in order of recent
// focus. Runs its walk on the main thread (and waits for it when called elsewhere).
base::Result<TabDestinationReply> desktop_tab_destination(const framework::AppHandle& app, DocumentWindows& windows,
                                                     std::string_view caller);

}  // namespace document_windows
