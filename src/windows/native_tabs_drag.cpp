// The native tab drag's session: the drop zones that pages report, the start of a drag, the
// tear-off and the docking of the dragged window, the drop target, and the end of a drag.
#include <cmath>

#include "framework/thread.hpp"
#include "src/windows/document_windows.hpp"
#include "src/windows/native_drag.hpp"
#include "src/windows/native_tabs_internal.hpp"
#include "src/windows/native_tabs_portable.hpp"

namespace native_tabs {

using detail::poisoned;
using detail::require_document_window;
using tab_groups::Labels;

namespace {

// Starting a drag runs after the command has returned, so its errors go to the source window as an
// event instead of a result.
void report(const framework::AppHandle& app, const std::string& source, const std::string& text) {
  (void)app.emit_to(source, kNativeErrorEvent, Json(text));
}

// "desktop:native-drag-state" {"active"} to every window of the application.
void emit_native_drag_state(const framework::AppHandle& app, bool active) {
  // The labels are walked without the model lock; a window that closes meanwhile just makes its
  // send fail, which is ignored.
  const Json payload{{"active", active}};
  for (const std::string& label : app.window_labels()) (void)app.emit_to(label, kDragStateEvent, payload);
}

}  // namespace

// Reads a number from page-supplied JSON; a missing member, a non-number or a non-object gives 0,
// so callers need no checks of their own.
double zone_number(const Json& zone, std::string_view key) {
  if (!zone.is_object()) return 0;
  auto it = zone.find(key);
  if (it == zone.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Finds the tab before which a drop at x would insert, taking the first match in list order. Null
// means that x is past the centres or that there is no list. The pointer refers into tabs and is
// valid only while tabs lives unchanged.
const Json* tab_after_point(const Json& tabs, double x) {
  if (!tabs.is_array()) return nullptr;
  for (const Json& tab : tabs) {
    // A tab with left 100 and width 80 has its centre at 140: x = 130 selects it, while x = 140
    // moves on to the next tab.
    if (zone_number(tab, "left") + zone_number(tab, "width") * 0.5 > x) return &tab;
  }
  return nullptr;
}

// Stores the strip geometry a page reports for its own window, replacing its earlier report.
// find_drop_target and hit_test_drop_zone read it during a drag.
base::Status native_tab_drop_zone(const framework::AppHandle& app, std::string_view caller, Json zone) {
  if (auto st = require_document_window(caller); !st) return st;
  if (zone.is_object()) {
    auto tabs = zone.find("tabs");
    if (tabs != zone.end() && tabs->is_array()) {
      for (Json& tab : *tabs) {
        // Only an object (or null, which becomes one) can carry the member.
        if (!tab.is_object() && !tab.is_null()) continue;
        // The owning window is looked up here from the tab's id, overwriting anything the page put
        // in "window". Unknown ids get null, and hit_test_drop_zone leaves such tabs out of its
        // slots.
        std::optional<std::string> window;
        if (tab.is_object()) {
          auto id = tab.find("id");
          if (id != tab.end() && id->is_string()) window = find_tab_window(app, id->get_ref<const std::string&>());
        }
        tab["window"] = window ? Json(*window) : Json(nullptr);
      }
    }
  }
  // Taken only after the lookups above, so the model lock is not held while find_tab_window runs.
  auto model = managed(app).model.lock();
  if (!model) return poisoned();
  (*model)->drop_zones.insert_or_assign(std::string(caller), std::move(zone));
  return {};
}

// ---- Starting a drag -----------------------------------------------------------------------

base::Status begin_native_tab_drag(const framework::AppHandle& app, const framework::Window& caller,
                                   const std::string& tab, double x, double y) {
  // Checks the request and activates the tab, then posts begin_native_drag; success here means
  // that the start was queued, not that the drag is running.
  if (auto st = require_document_window(caller.label()); !st) return st;
  // NaN or infinity would pass into the window position computed from the grab point.
  if (!std::isfinite(x) || !std::isfinite(y)) return base::fail(kInvalidDragPositionText);
  auto dragged = group_tab_window(app, caller.label(), tab);
  if (!dragged) return std::unexpected(dragged.error());
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    (*model)->pending_activation.reset();
    // The dragged tab becomes its group's active one, and the pending activation was cleared just
    // before so that it cannot override this choice.
    set_group_active(**model, dragged->label(), tab);
  }
  publish_native_tabs(app);
  if (auto st = app.emit_to(dragged->label(), kActivateEvent, Json(tab)); !st) return st;
  framework::AppHandle handle = app;
  framework::Window source = caller;
  framework::Window window = *dragged;
  // The lambda keeps its own copies, since it runs after this call's references may have ended.
  return app.post([handle, source, window, x, y] { begin_native_drag(handle, source, window, x, y); });
}

// Tears the tab off into a floating window and starts the polling thread. Steps up to the creation
// of the session just report and return; later failures must go through finish_native_drag to undo
// the changes.
void begin_native_drag(const framework::AppHandle& app, const framework::Window& source,
                       const framework::Window& dragged, double grab_x, double grab_y) {
  const std::string& from = source.label();
  const std::string& label = dragged.label();
  native_drag::System& system = native_drag::system_for(app);
  auto source_handle = system.handle(source);
  if (!source_handle) return report(app, from, source_handle.error().message);
  auto dragged_handle = system.handle(dragged);
  if (!dragged_handle) return report(app, from, dragged_handle.error().message);
  (void)native_drag::native_drag_available(*source_handle);

  if (auto st = show_tab_window(app, dragged); !st) return report(app, from, st.error().message);
  // Measured before the group changes: the size is needed both for the next tab's window and for
  // restoring after a cancel.
  auto size = dragged.inner_size();
  if (!size) return report(app, from, size.error().message);
  // The position is optional: without it the drag still starts, but neither the successor nor a
  // cancelled tab is moved to the old place.
  std::optional<framework::PhysicalPosition> position;
  if (auto p = dragged.outer_position()) position = *p;

  Labels remaining;
  {
    auto model = managed(app).model.lock();
    if (!model) return report(app, from, base::kPoisonedLockText);
    TabModel& m = **model;
    // One session at a time. Test and creation share one lock, so two starts cannot both pass.
    if (m.drag) return report(app, from, kAlreadyDraggingText);
    // The origin group is recorded before the detach below, because a cancel needs the full old
    // order.
    m.drag = DragSession{label, tab_groups::tab_group_of(m.groups, label), std::nullopt, std::nullopt, *size,
                         grab_x, grab_y, position};
    remaining = tab_groups::detach_from_group(m.groups, label);
  }
  emit_native_drag_state(app, true);
  // The first remaining member takes the dragged window's place in the old group.
  if (!remaining.empty()) {
    // With group A, B, C and A dragged, B takes over A's size and position, so the old group seems
    // to stay where it was.
    if (auto next = app.get_window(remaining.front())) {
      (void)next->set_size(*size);
      if (position) (void)next->set_position(*position);
      (void)show_tab_window(app, *next);
    }
  }
  // From here on the session exists and the window is torn off: a start that fails puts the
  // tab back, so that no session is left to refuse every later drag.
  base::Status shown = dragged.show();
  // Focus is tried only if showing worked, and either error leads to the same rollback.
  if (shown) shown = dragged.set_focus();
  if (!shown) {
    finish_native_drag(app, true);
    return report(app, from, shown.error().message);
  }
  publish_native_tabs(app);

  // The grab point comes to lie under the pointer.
  if (auto pointer = system.pointer()) {
    // The grab point is in logical units and the pointer in physical ones: pointer x 1000, grab 40
    // and scale 1.5 put the left edge at 1000 - 60 = 940. An unreadable scale counts as 1.
    const double scale = dragged.scale_factor().value_or(1.0);
    (void)dragged.set_position(
        framework::PhysicalPosition{document_windows::screen_coordinate(pointer->x - grab_x * scale),
                                    document_windows::screen_coordinate(pointer->y - grab_y * scale)});
  }

  // The session already exists here, so a refusal is undone as a cancelled drag.
  if (!native_drag::native_drag_begin(system, *source_handle, *dragged_handle, grab_x, grab_y)) {
    finish_native_drag(app, true);
    return report(app, from, kDragNotStartedText);
  }
  framework::AppHandle handle = app;
  framework::Window window = dragged;
  // The thread gets copies of the handle and the window because it outlives this call.
  auto thread = framework::spawn_thread({"tab drag", 0}, [handle, window] { run_native_drag_loop(handle, window); });
  if (!thread) {
    finish_native_drag(app, true);
    return report(app, from, thread.error().message);
  }
  // The thread runs detached; it ends with the session.
}

// ---- Group changes while dragging ------------------------------------------------------------

base::Status detach_dragged_window(const framework::AppHandle& app, const framework::Window& dragged) {
  // Takes the dragged window out of the group it is docked in and shows both parts. Size and
  // position are read first, so a failure there leaves the group untouched.
  auto size = dragged.inner_size();
  if (!size) return std::unexpected(size.error());
  auto position = dragged.outer_position();
  if (!position) return std::unexpected(position.error());
  Labels remaining;
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    // A window that is gone is not made a group again (see join_target_group).
    if (!app.window_exists(dragged.label())) return base::fail(kWindowClosedText);
    remaining = tab_groups::detach_from_group((*model)->groups, dragged.label());
  }
  // The window that now leads the rest takes the shared frame; an empty rest means that the
  // dragged window was alone and nobody needs it.
  if (!remaining.empty()) {
    if (auto next = app.get_window(remaining.front())) {
      if (auto st = next->set_size(*size); !st) return st;
      if (auto st = next->set_position(*position); !st) return st;
      if (auto st = show_tab_window(app, *next); !st) return st;
    }
  }
  if (auto st = dragged.show(); !st) return st;
  if (auto st = dragged.set_focus(); !st) return st;
  // Published after the windows are shown, and skipped if one of the steps above fails although
  // the group has already changed.
  publish_native_tabs(app);
  return {};
}

// Moves the dragged window into the target's group, ahead of the window named by before if there
// is one. It serves both docking during the drag and the drop at its end.
base::Status join_target_group(const framework::AppHandle& app, const framework::Window& target,
                               const framework::Window& dragged, const std::optional<std::string>& before) {
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    // Groups hold only windows that exist. Either window may have been destroyed since the
    // caller looked it up; tested under the lock, a window destroyed later is still taken out
    // of its group by its window-destroyed handler, which waits for the lock.
    if (!app.window_exists(dragged.label()) || !app.window_exists(target.label())) {
      return base::fail(kWindowClosedText);
    }
    std::optional<std::string_view> anchor;
    // The view refers to the caller's string, which outlives the call below.
    if (before) anchor = *before;
    tab_groups::move_tab_between_groups((*model)->groups, dragged.label(), target.label(), anchor);
  }
  if (auto st = show_tab_window(app, dragged); !st) return st;
  publish_native_tabs(app);
  return {};
}

// Changes the session's target and tells the old and the new window. Without a session it does
// nothing.
void set_drop_target(const framework::AppHandle& app, std::optional<DropTarget> target) {
  std::optional<DropTarget> old;
  {
    auto model = managed(app).model.lock();
    if (!model) return;
    std::optional<DragSession>& drag = (*model)->drag;
    // The drag loop calls this on each floating tick; returning on an equal target avoids
    // resending the same events.
    if (!drag || drag->target == target) return;
    old = std::move(drag->target);
    drag->target = target;
  }
  // An object without "active" clears the old window's mark. Events are sent after the lock is
  // released.
  if (old) (void)app.emit_to(old->label, kDropEvent, Json::object());
  if (target) {
    (void)app.emit_to(target->label, kDropEvent, Json{{"active", true}, {"before", target->before.value_or("")}});
  }
}

// ---- The end of a drag -----------------------------------------------------------------------

void finish_native_drag(const framework::AppHandle& app, bool cancelled) {
  // Ends the session, by cancel or by drop. Taking the session out under the lock makes a second
  // call, for instance from another thread, return without effect.
  std::optional<DragSession> session;
  {
    auto model = managed(app).model.lock();
    if (!model) return;
    // Moving from an optional leaves it engaged, so the reset that follows is what really ends the
    // session.
    session = std::move((*model)->drag);
    (*model)->drag.reset();
  }
  if (!session) return;
  emit_native_drag_state(app, false);
  if (session->target) (void)app.emit_to(session->target->label, kDropEvent, Json::object());
  auto dragged = app.get_window(session->label);
  // With the window gone there is nothing to place, but the state and drop events above have still
  // been sent.
  if (!dragged) return;
  const std::string& label = session->label;

  if (cancelled) {
    // A strip means the window is docked in another group; it has to leave that group before it
    // can return to its old one.
    if (session->strip) (void)detach_dragged_window(app, *dragged);
    {
      auto model = managed(app).model.lock();
      if (model) {
        tab_groups::TabGroups& groups = (*model)->groups;
        const Labels& origin = session->origin_group;
        auto at = std::find(origin.begin(), origin.end(), label);
        // A window destroyed meanwhile is not put back (see join_target_group).
        if (at != origin.end() && app.window_exists(label)) {
          // From origin A, B, C with B dragged, the survivors are A and C, and the anchor is C,
          // which gives A, B, C again. Members no longer in groups are skipped.
          Labels survivors;
          for (const std::string& member : origin) {
            if (member != label && groups.contains(member)) survivors.push_back(member);
          }
          if (!survivors.empty()) {
            std::optional<std::string_view> before;
            // Searches only to the right of the old place; if nobody there survives, the move is
            // made without an anchor.
            for (auto next = at + 1; next != origin.end(); ++next) {
              if (groups.contains(*next)) {
                before = *next;
                break;
              }
            }
            tab_groups::move_tab_between_groups(groups, label, survivors.front(), before);
          }
        }
      }
    }
    (void)dragged->set_size(session->origin_size);
    if (session->origin_position) (void)dragged->set_position(*session->origin_position);
  } else if (session->target) {
    // Only a target that was never docked gets here: docking clears the target, so a release while
    // docked keeps the group already joined.
    if (auto target = app.get_window(session->target->label)) {
      std::optional<std::string> before;
      // The target names a tab by id, while groups are ordered by window label, hence the
      // translation.
      if (session->target->before) before = find_tab_window(app, *session->target->before);
      (void)join_target_group(app, *target, *dragged, before);
    }
  }
  (void)show_tab_window(app, *dragged);
  // Follows all regrouping, so the windows learn the final layout before the dragged one hears
  // that the drag is over.
  publish_native_tabs(app);
  (void)app.emit_to(label, kDragEndEvent, nullptr);
}

// Ends the session if it belongs to this label; a drag of another window goes on untouched. The
// polling thread notices the missing session at its next tick.
void end_native_drag_of(const framework::AppHandle& app, std::string_view label) {
  std::optional<DropTarget> target;
  {
    auto model = managed(app).model.lock();
    if (!model || !(*model)->drag || (*model)->drag->label != label) return;
    // The target is saved before the session is cleared, so that its drop mark can still be
    // removed.
    target = std::move((*model)->drag->target);
    (*model)->drag.reset();
  }
  // As the end of a drag whose window no longer exists: nothing is placed.
  emit_native_drag_state(app, false);
  if (target) (void)app.emit_to(target->label, kDropEvent, Json::object());
}

}  // namespace native_tabs
