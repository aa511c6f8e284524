#pragma once
// Taking windows out of the tab model, and the native tab drag.
//
// Window removal: a window that leaves its group, and the handling of a destroyed document
// window, which also settles what the tab model's protocols still hold for it.
//
// The native tab drag: a page starts it on a tab of its strip; the tab's window is torn off its
// group and follows the pointer. A thread of its own looks at the pointer about every 16 ms
// (asking the main thread for the button and Escape state, at most 1 s), docks the window into
// another window's strip when the pointer reaches that window's reported drop zone, moves it
// along the strip, tears it off again when the pointer leaves the strip's band, and ends the
// drag when the button is released (the tab stays where it is) or on Escape, a cancel of the
// window system or a main thread that does not answer (the tab goes back where it was).
//
// The drag thread never touches a window itself: each query or change runs on the main thread
// while the thread waits. The tab model's lock is held only around reads and writes of the
// session and the drop zones, never while a window is asked or an event emitted.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "src/windows/native_tabs.hpp"

namespace native_tabs {

// Takes the window out of its group and drops its drop zone, then starts a task that shows a
// remaining member when none of them is on screen, and republishes the tab state. Nothing when
// the lock is poisoned.
void forget_window_group(const framework::AppHandle& app, std::string_view label);

// The window-destroyed handler of the tab model: the window leaves its group and the model;
// its close-snapshot requests and prepared group closes are dropped, an open still waiting
// for it fails with "The document window closed while opening", and a drag of it ends.
void forget_native_window(const framework::AppHandle& app, std::string_view label);

// ---- The native tab drag -------------------------------------------------------------------

inline constexpr std::string_view kNativeErrorEvent = "desktop:native-error";
inline constexpr std::string_view kDragStateEvent = "desktop:native-drag-state";
inline constexpr std::string_view kDragPositionEvent = "desktop:native-drag-position";
inline constexpr std::string_view kDropEvent = "desktop:native-drop";
inline constexpr std::string_view kDragEndEvent = "desktop:native-drag-end";

inline constexpr const char* kInvalidDragPositionText = "Invalid drag position";
inline constexpr const char* kAlreadyDraggingText = "A tab is already moving";
inline constexpr const char* kDragNotStartedText = "The native drag session could not start; the tab was restored";

// The loop's distances, logical pixels.
inline constexpr double kStripBandMargin = 40;   // a docked tab tears off beyond this
inline constexpr double kReorderHysteresis = 6;  // past a neighbour's midpoint by more than this
inline constexpr double kZoneMargin = 15;        // vertical tolerance of a drop zone
inline constexpr double kTargetZoneMargin = 18;  // ... of the window already targeted

// Stores the caller's tab-strip drop zone as reported, each of its "tabs" given a "window":
// the label of the window that holds that tab, or null.
base::Status native_tab_drop_zone(const framework::AppHandle& app, std::string_view caller, Json zone);

// Starts a drag of `tab` (a tab of the caller's group) with the pointer at the grab point
// (x, y: logical pixels from the window's top left corner). The tab becomes its group's active
// tab at once; the drag itself starts on the main thread once the command has answered, and
// whatever fails from there reaches the caller's page as "desktop:native-error".
base::Status begin_native_tab_drag(const framework::AppHandle& app, const framework::Window& caller,
                                   const std::string& tab, double x, double y);

// The start of the drag, on the main thread: the session, the tear-off, the window under the
// pointer, and the drag thread.
void begin_native_drag(const framework::AppHandle& app, const framework::Window& source,
                       const framework::Window& dragged, double grab_x, double grab_y);

// Tears the window off its group: the first remaining member takes its size and place.
base::Status detach_dragged_window(const framework::AppHandle& app, const framework::Window& dragged);
// Docks the dragged window into the target's group, in front of the window `before` (at the
// end when absent), and shows it there.
base::Status join_target_group(const framework::AppHandle& app, const framework::Window& target,
                               const framework::Window& dragged, const std::optional<std::string>& before);
// Replaces the session's target; the old target hears {} and the new one
// {"active": true, "before"} ("" for after the last tab).
void set_drop_target(const framework::AppHandle& app, std::optional<DropTarget> target);
// Ends the session: a drop leaves the tab where it is (docking it into the target, if any); a
// cancel puts it back into its group at its old place with its old size and position.
void finish_native_drag(const framework::AppHandle& app, bool cancelled);
// Ends the drag of the window `label`, when one runs: that window has been destroyed. Every
// window hears that the drag is over, the target that it no longer is one; the drag thread
// stops at its next look.
void end_native_drag_of(const framework::AppHandle& app, std::string_view label);

// The body of the drag thread: a look at the pointer about every 16 ms; returns once the drag
// is over or belongs to another window.
void run_native_drag_loop(const framework::AppHandle& app, const framework::Window& dragged);
// One look: the button and Escape state and the pointer from the main thread (at most 1 s), then
// the strip, the carried window and the window under the pointer. False once the drag is over,
// ended by this look or elsewhere.
bool native_drag_tick(const framework::AppHandle& app, const framework::Window& dragged);

// The steps of one look, on the drag thread (pointer: physical screen pixels).
// While docked: follows the pointer along the strip, moving the tab past a neighbour's midpoint
// (by more than the hysteresis), or tears the window off when the pointer leaves the strip's
// band. True while it stays docked.
bool update_native_drag_position(const framework::AppHandle& app, const framework::Window& dragged,
                                 framework::CursorPosition pointer);
// The drop-zone test of the window `label` under the pointer (x, y: its logical client
// coordinates); sets the target when the pointer is in its zone.
bool find_drop_target(const framework::AppHandle& app, const std::string& label, double x, double y);
// Docks the dragged window into the target's strip at the slot under the pointer.
void hit_test_drop_zone(const framework::AppHandle& app, const framework::Window& dragged,
                        framework::CursorPosition pointer);

// The member of a drop zone (or of one of its tabs) when it is a number, else 0.
double zone_number(const Json& zone, std::string_view key);
// The first tab whose midpoint lies right of x; null when none does.
const Json* tab_after_point(const Json& tabs, double x);

}  // namespace native_tabs
