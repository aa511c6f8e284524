// The native tab drag's thread: the button poll, following a strip while docked, carrying the
// window while it floats, and the window and drop zone under the pointer.
#include <algorithm>
#include <limits>
#include <thread>

#include "src/windows/document_windows.hpp"
#include "src/windows/native_drag.hpp"
#include "src/windows/native_tabs_internal.hpp"
#include "src/windows/native_tabs_portable.hpp"
#include "src/windows/window_label.hpp"

namespace native_tabs {

using framework::CursorPosition;

namespace {

// One look at the window system, on the main thread: the button and Escape state, and the
// pointer at the same moment.
struct Look {
  native_drag::Poll buttons;
  // Kept as a result of its own: a failed pointer read does not hide the button state, and the
  // tick decides what to do with it.
  base::Result<CursorPosition> pointer;
};

// native_drag_tick runs this on the main thread, so button and pointer come from one visit instead
// of two.
base::Result<Look> poll_drag_buttons(const framework::AppHandle& app) {
  native_drag::System& system = native_drag::system_for(app);
  native_drag::Poll buttons = native_drag::native_drag_poll(system);
  return Look{buttons, system.pointer()};
}

// Where a window's client area lies on the screen, and its scale factor.
struct Client {
  // Physical pixels; dividing a distance from it by scale gives the logical units in which pages
  // report their zones.
  framework::PhysicalPosition origin;
  double scale = 1;
};

base::Result<Client> client_of(const framework::AppHandle& app, const framework::Window& window) {
  // Capturing by reference works because the call waits for the result, so the caller's frame is
  // still there.
  return app.run_on_main([&]() -> base::Result<Client> {
    auto origin = window.inner_position();
    if (!origin) return std::unexpected(origin.error());
    auto scale = window.scale_factor();
    if (!scale) return std::unexpected(scale.error());
    return Client{*origin, *scale};
  });
}

}  // namespace

// Handles one tick while docked: reorders within the strip, or undocks when the pointer leaves it.
// True means the tick is done; false lets native_drag_tick go on to carry the window and look for
// a target.
bool update_native_drag_position(const framework::AppHandle& app, const framework::Window& dragged,
                                 CursorPosition pointer) {
  NativeTabs& tabs = managed(app);
  std::optional<DockedStrip> strip;
  {
    auto model = tabs.model.lock();
    if (!model || !(*model)->drag || !(*model)->drag->strip) return false;
    // Works on a copy, because the lock must be free while the main thread is asked: work there
    // that wants the same lock would wait for this thread.
    strip = (*model)->drag->strip;
  }
  auto client = client_of(app, dragged);
  if (!client) return false;
  // For a pointer y of 450, a client top of 300 and scale 1.5, ly is 100.
  const double ly = (pointer.y - client->origin.y) / client->scale;
  // The margin widens the band above and below, so small vertical movements do not undock.
  // Sideways movement is not tested: past the ends the tab stays at the first or last place.
  if (ly < strip->top - kStripBandMargin || ly > strip->top + strip->height + kStripBandMargin) {
    (void)detach_dragged_window(app, dragged);
    {
      // Without a strip the next tick treats the window as floating. The session is tested again
      // since it may have ended while the lock was free.
      auto model = tabs.model.lock();
      if (model && (*model)->drag) (*model)->drag->strip.reset();
    }
    (void)app.emit_to(dragged.label(), kDragPositionEvent, Json::object());
    return false;
  }
  const double lx = (pointer.x - client->origin.x) / client->scale;
  const std::vector<StripSlot>& slots = strip->slots;
  const std::size_t n = slots.size();
  const std::size_t old = strip->index;
  // Walks from the present index, with a dead zone around each centre. With centres 50, 150, 250,
  // a hysteresis of 10 and index 1, x = 155 changes nothing and x = 161 gives 2; going back to 1
  // then needs x below 140. Without it a pointer resting on a centre would flip the order.
  std::size_t l = old;
  while (l < n && lx > slots[l].centre + kReorderHysteresis) ++l;
  while (l > 0 && lx < slots[l - 1].centre - kReorderHysteresis) --l;
  {
    auto model = tabs.model.lock();
    if (model) {
      if (l != old) {
        // Index l means before slot l; l equal to n has no slot to stand before, so the window
        // goes after the last one. An empty strip needs no move.
        if (l < n) {
          tab_groups::move_tab_within_group((*model)->groups, dragged.label(), slots[l].window, false);
        } else if (n > 0) {
          tab_groups::move_tab_within_group((*model)->groups, dragged.label(), slots[n - 1].window, true);
        }
      }
      // The index is written back only into a live session, so a drag that ended meanwhile is not
      // given a strip again.
      if ((*model)->drag) {
        strip->index = l;
        (*model)->drag->strip = std::move(strip);
      }
    }
  }
  // The tab lists change only with the index, while the position event below is sent on each
  // docked tick.
  if (l != old) publish_native_tabs(app);
  (void)app.emit_to(dragged.label(), kDragPositionEvent, Json{{"active", true}, {"x", lx}});
  return true;
}

namespace {

// Keeps the floating window's grab point under the pointer.
void carry_dragged_window(const framework::AppHandle& app, const framework::Window& dragged, CursorPosition pointer) {
  // The grab point is copied out under the lock, which is released before the main thread is asked
  // to move the window.
  double grab_x = 0, grab_y = 0;
  {
    auto model = managed(app).model.lock();
    if (!model || !(*model)->drag) return;
    grab_x = (*model)->drag->grab_x;
    grab_y = (*model)->drag->grab_y;
  }
  (void)app.run_on_main([&]() -> base::Status {
    // The scale is read anew on each move, because it can change when the window crosses to
    // another monitor.
    const double scale = dragged.scale_factor().value_or(1.0);
    return dragged.set_position(
        framework::PhysicalPosition{document_windows::screen_coordinate(pointer.x - grab_x * scale),
                                    document_windows::screen_coordinate(pointer.y - grab_y * scale)});
  });
}

// The document window under the pointer, and the pointer in its logical client coordinates.
struct Under {
  std::string label;
  double x = 0;
  double y = 0;
};

// The visible, unminimised document windows other than the dragged one, most recently focused
// first; the first whose client area holds the pointer (bounds included). One exchange with the
// main thread for the whole walk.
std::optional<Under> window_under_pointer(const framework::AppHandle& app, const std::string& dragged,
                                          CursorPosition pointer) {
  std::vector<std::string> order;
  // Without the state the order stays empty, and all windows then count as unranked.
  if (auto windows = app.state<document_windows::DocumentWindows>()) order = document_windows::focus_order(*windows);
  auto found = app.run_on_main([&]() -> base::Result<std::optional<Under>> {
    // Windows missing from the focus order get the largest rank and so come last; the stable sort
    // keeps their listing order among themselves.
    constexpr std::size_t kUnranked = std::numeric_limits<std::size_t>::max();
    std::vector<std::pair<std::size_t, framework::Window>> candidates;
    for (auto& [label, window] : app.windows()) {
      if (label == dragged || !window_label::is_document_window(label)) continue;
      if (!window.is_visible().value_or(false)) continue;
      auto minimized = window.is_minimized();
      // If the minimised state cannot be read the window is left out, just like one whose
      // visibility is unknown.
      if (!minimized || *minimized) continue;
      auto at = std::find(order.begin(), order.end(), label);
      candidates.emplace_back(at == order.end() ? kUnranked : static_cast<std::size_t>(at - order.begin()),
                              std::move(window));
    }
    std::ranges::stable_sort(candidates, {}, &std::pair<std::size_t, framework::Window>::first);
    for (const auto& [rank, window] : candidates) {
      auto origin = window.inner_position();
      auto size = window.inner_size();
      auto scale = window.scale_factor();
      // A window that fails to report its geometry is passed over and the search goes on with the
      // next.
      if (!origin || !size || !scale) continue;
      // With the pointer at 900, the client origin at 500 and scale 2, x is 200; a physical width
      // of 1600 gives a logical right bound of 800.
      const double x = (pointer.x - origin->x) / *scale;
      const double y = (pointer.y - origin->y) / *scale;
      if (0 <= x && x <= size->width / *scale && 0 <= y && y <= size->height / *scale) {
        return std::optional<Under>(Under{window.label(), x, y});
      }
    }
    return std::optional<Under>();
  });
  // A failed exchange with the main thread is treated like no window under the pointer.
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

// Tests a logical client point against the zone that the window reported, and makes it the drop
// target on a hit. On false the present target is left as it is; the caller clears it.
bool find_drop_target(const framework::AppHandle& app, const std::string& label, double x, double y) {
  DropTarget target{label, std::nullopt};
  {
    auto model = managed(app).model.lock();
    if (!model) return false;
    const TabModel& m = **model;
    if (!m.drag || m.drag->label == label) return false;
    auto zone = m.drop_zones.find(label);
    if (zone == m.drop_zones.end()) return false;
    const Json& z = zone->second;
    // A window that is already the target is tested with its own margin, so entering and leaving
    // the zone can have different limits.
    const double margin = m.drag->target && m.drag->target->label == label ? kTargetZoneMargin : kZoneMargin;
    const double left = zone_number(z, "left");
    const double width = zone_number(z, "width");
    const double top = zone_number(z, "top");
    const double height = zone_number(z, "height");
    // The margin extends the zone only vertically; the left and right edges are exact but
    // inclusive.
    if (x < left || x > left + width || y < top - margin || y > top + height + margin) return false;
    if (z.is_object()) {
      auto tabs = z.find("tabs");
      if (tabs != z.end()) {
        if (const Json* tab = tab_after_point(*tabs, x); tab != nullptr && tab->is_object()) {
          auto id = tab->find("id");
          // before stays unset when the point is past the last centre or the tab has no string id;
          // set_drop_target then sends an empty string.
          if (id != tab->end() && id->is_string()) target.before = id->get<std::string>();
        }
      }
    }
  }
  // Called after the block above has released the lock, as set_drop_target takes it itself.
  set_drop_target(app, std::move(target));
  return true;
}

// Docks the floating window into the target that find_drop_target has just set, and fills the
// strip that later ticks follow.
void hit_test_drop_zone(const framework::AppHandle& app, const framework::Window& dragged, CursorPosition pointer) {
  NativeTabs& tabs = managed(app);
  DropTarget target;
  Json zone;
  {
    auto model = tabs.model.lock();
    if (!model || !(*model)->drag || !(*model)->drag->target) return;
    target = *(*model)->drag->target;
    auto it = (*model)->drop_zones.find(target.label);
    if (it == (*model)->drop_zones.end()) return;
    // Zone and target are copied so that the lock is free during the window calls below.
    zone = it->second;
  }
  auto window = app.get_window(target.label);
  if (!window) return;
  auto client = client_of(app, *window);
  if (!client) return;
  // Slots are built before the join and hold the other tabs' centres. Tabs without a known window
  // or numeric geometry are left out, since a reorder could not use them.
  std::vector<StripSlot> slots;
  if (zone.is_object()) {
    auto list = zone.find("tabs");
    if (list != zone.end() && list->is_array()) {
      for (const Json& tab : *list) {
        if (!tab.is_object()) continue;
        auto owner = tab.find("window");
        auto left = tab.find("left");
        auto width = tab.find("width");
        if (owner == tab.end() || !owner->is_string() || left == tab.end() || !left->is_number() ||
            width == tab.end() || !width->is_number()) {
          continue;
        }
        slots.push_back({owner->get<std::string>(), left->get<double>() + width->get<double>() * 0.5});
      }
    }
  }
  const double lx = (pointer.x - client->origin.x) / client->scale;
  // Counts the centres at or left of the pointer: for 50, 150, 250 and x = 150 the index is 2.
  std::size_t index = 0;
  while (index < slots.size() && slots[index].centre <= lx) ++index;
  std::optional<std::string> before;
  if (target.before) before = find_tab_window(tabs, *target.before);
  // A failed join leaves the target set: the next look tries again.
  if (!join_target_group(app, *window, dragged, before)) return;
  // Clearing the target removes the drop mark and tells finish_native_drag that the join has
  // already been made.
  set_drop_target(app, std::nullopt);
  {
    auto model = tabs.model.lock();
    // The strip marks the session as docked, so it is set only after a successful join and only if
    // the session still exists.
    if (model && (*model)->drag) {
      (*model)->drag->strip = DockedStrip{std::move(slots), index, zone_number(zone, "top"), zone_number(zone, "height")};
    }
  }
  (void)app.emit_to(dragged.label(), kDragPositionEvent, Json{{"active", true}, {"x", lx}});
}

// One step of the drag: checks the session, reads the input, then follows the strip or carries the
// window. False ends the loop.
bool native_drag_tick(const framework::AppHandle& app, const framework::Window& dragged) {
  NativeTabs& tabs = managed(app);
  {
    auto model = tabs.model.lock();
    if (!model) return false;
    // Ended elsewhere, or a drag of another window now.
    if (!(*model)->drag || (*model)->drag->label != dragged.label()) return false;
  }
  framework::AppHandle handle = app;
  // The wait is bounded, so a blocked main thread cannot hold the drag forever. The handle is
  // captured by value because the lambda may still run after the wait has been given up.
  auto look = app.run_on_main_for(tabs.drag_reply_wait.load(), [handle] { return poll_drag_buttons(handle); });
  // No answer in time, a cancel, or a pointer that cannot be read: the tab goes back.
  if (!look || look->buttons.cancelled || !look->pointer) {
    finish_native_drag(app, true);
    return false;
  }
  // Cancel is tested before release, so a look that shows both puts the tab back instead of
  // dropping it.
  if (!look->buttons.held) {
    finish_native_drag(app, false);
    return false;
  }
  const CursorPosition pointer = *look->pointer;
  // A docked window is not carried. When this tick undocks it, the call returns false and the
  // window is already placed under the pointer below.
  if (update_native_drag_position(app, dragged, pointer)) return true;
  carry_dragged_window(app, dragged, pointer);
  // The dragged window is left out of the search, since it lies under the pointer itself.
  auto under = window_under_pointer(app, dragged.label(), pointer);
  if (under && find_drop_target(app, under->label, under->x, under->y)) {
    hit_test_drop_zone(app, dragged, pointer);
  } else {
    // Leaving all zones clears the target, so a release here leaves the window floating.
    set_drop_target(app, std::nullopt);
  }
  return true;
}

// Body of the detached thread. It holds no session state of its own: each tick checks the model
// again, so ending the session anywhere stops the loop at the next tick, and a changed period
// applies from the next sleep.
void run_native_drag_loop(const framework::AppHandle& app, const framework::Window& dragged) {
  NativeTabs& tabs = managed(app);
  while (native_drag_tick(app, dragged)) std::this_thread::sleep_for(tabs.drag_period.load());
}

}  // namespace native_tabs
