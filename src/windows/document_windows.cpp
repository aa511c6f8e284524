/*
 * Keeps the registry shared by the document windows (focus order, tab drop zones, close approvals
 * and tab transfers) and runs the commands on it. A transfer goes from pending through loading and
 * ready to committed: the source stages it, the target takes the payload and reports ready, the
 * source commits, and the target forgets the record. An abort or a destroyed window turns an
 * uncommitted transfer to aborted. One lock guards the registry, and it is released before a
 * window is created, closed or destroyed. The drag destination is found on the main thread from
 * the pointer, the focus order and the stored zones.
 */
#include "src/windows/document_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/args.hpp"
#include "src/windows/presentation_window.hpp"
#include "src/windows/window_label.hpp"

namespace document_windows {

using base::Json;

namespace {

std::unexpected<base::Error> poisoned() { return base::fail(base::kPoisonedLockText); }

// The commands run this before they take the lock, so a window of another kind leaves no approval,
// transfer or drop zone in the registry.
base::Status require_document_window(std::string_view label) {
  if (!window_label::is_document_window(label)) return base::fail(kNotDocumentWindowText);
  return {};
}

// Integers are accepted as well, so 3 reads as 3.0. A null is a wrong type here, unlike in
// optional_text_member.
base::Result<double> number_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(std::string("missing field `") + key + "`");
  if (!it->is_number()) return base::fail(framework::args::invalid_type_text(*it, "f64"));
  return it->get<double>();
}

// A text member that may be absent or null.
base::Result<std::optional<std::string>> optional_text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // Absent and null both give an empty optional; an empty string stays a value.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::fail(framework::args::invalid_type_text(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

base::Result<TabRect> read_tab_rect(const Json& value) {
  if (!value.is_object()) return base::fail(framework::args::invalid_type_text(value, "struct TabRect"));
  TabRect rect;
  auto id = value.find("id");
  if (id == value.end()) return base::fail("missing field `id`");
  if (!id->is_string()) return base::fail(framework::args::invalid_type_text(*id, "a string"));
  rect.id = id->get<std::string>();
  auto left = number_member(value, "left");
  if (!left) return std::unexpected(left.error());
  auto width = number_member(value, "width");
  if (!width) return std::unexpected(width.error());
  rect.left = *left;
  rect.width = *width;
  return rect;
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// The first fault ends the reading, so a caller gets a complete zone or an error. The tabs are
// checked before the four numbers, which decides the error reported when several members are
// wrong.
base::Result<DropZone> read_drop_zone(const Json& value) {
  if (!value.is_object()) return base::fail(framework::args::invalid_type_text(value, "struct DropZone"));
  DropZone zone;
  auto tabs = value.find("tabs");
  if (tabs == value.end()) return base::fail("missing field `tabs`");
  if (!tabs->is_array()) return base::fail(framework::args::invalid_type_text(*tabs, "a sequence"));
  for (const Json& tab : *tabs) {
    auto rect = read_tab_rect(tab);
    if (!rect) return std::unexpected(rect.error());
    zone.tabs.push_back(std::move(*rect));
  }
  // The two arrays run in step, so their order must match; it is also the order in which missing
  // members are reported.
  double* fields[] = {&zone.left, &zone.top, &zone.width, &zone.height};
  const char* keys[] = {"left", "top", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = number_member(value, keys[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return zone;
}

// An absent label stays empty, which stage_tab_transfer takes as a wish for a new window. The
// position is required even when a label is given.
base::Result<Destination> read_destination(const Json& value) {
  if (!value.is_object()) return base::fail(framework::args::invalid_type_text(value, "struct Destination"));
  Destination destination;
  auto label = optional_text_member(value, "label");
  if (!label) return std::unexpected(label.error());
  auto before = optional_text_member(value, "before");
  if (!before) return std::unexpected(before.error());
  auto x = number_member(value, "x");
  if (!x) return std::unexpected(x.error());
  auto y = number_member(value, "y");
  if (!y) return std::unexpected(y.error());
  destination.label = std::move(*label);
  destination.before = std::move(*before);
  destination.x = *x;
  destination.y = *y;
  return destination;
}

// Each value passes through json_compact, so quotes in an id or an error text are escaped. An
// absent before or error is written as null, not left out.
std::string transfer_json(const TabTransfer& t) {
  std::string out = "{\"id\":" + base::json_compact(Json(t.id));
  out += ",\"source\":" + base::json_compact(Json(t.source));
  out += ",\"target\":" + base::json_compact(Json(t.target));
  out += ",\"before\":" + base::json_compact(optional_json(t.before));
  out += ",\"payload\":" + base::json_compact(t.payload);
  out += ",\"status\":" + base::json_compact(Json(t.status));
  out += ",\"error\":" + base::json_compact(optional_json(t.error));
  out += "}";
  return out;
}

// ---- The registry ----------------------------------------------------------------------------

bool window_has_active_transfer(const Registry& registry, std::string_view label) {
  // A committed transfer still counts, so neither of its windows can enter another move until the
  // target has forgotten the record.
  return std::ranges::any_of(registry.transfers, [&](const auto& entry) {
    const TabTransfer& t = entry.second;
    return (t.source == label || t.target == label) && t.status != kTransferAborted;
  });
}

// Looser than window_has_active_transfer: after the commit the source may close, since its part is
// done, while the target must wait until it has forgotten the transfer.
base::Status window_may_close(const Registry& registry, std::string_view label) {
  for (const auto& [id, t] : registry.transfers) {
    if (t.source != label && t.target != label) continue;
    if (t.status == kTransferAborted) continue;
    if (t.status == kTransferCommitted && t.source == label) continue;
    return base::fail(kWaitForMoveText);
  }
  return {};
}

void note_window_focus(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  if (!registry) return;
  auto& order = (*registry)->focused_labels;
  // Removing the label first keeps it unique in the list: with [B, A], focus on A gives [A, B].
  std::erase(order, label);
  order.insert(order.begin(), std::string(label));
}

std::vector<std::string> focus_order(DocumentWindows& windows) {
  auto registry = windows.registry.lock();
  if (!registry) return {};
  return (*registry)->focused_labels;
}

std::optional<std::string> focus_order_front(DocumentWindows& windows) {
  auto registry = windows.registry.lock();
  if (!registry || (*registry)->focused_labels.empty()) return std::nullopt;
  return (*registry)->focused_labels.front();
}

bool window_close_approved(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  // An unreadable registry counts as no approval.
  if (!registry) return false;
  return (*registry)->close_approved.contains(std::string(label));
}

void forget_document_window(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  if (!registry) return;
  Registry& r = **registry;
  const std::string key(label);
  r.tab_drop_zones.erase(key);
  std::erase(r.focused_labels, key);
  r.close_approved.erase(key);
  // The header does not advance the iterator because the erase below already returns the next one.
  for (auto it = r.transfers.begin(); it != r.transfers.end();) {
    TabTransfer& t = it->second;
    if (t.source != key && t.target != key) {
      ++it;
    } else if (t.status != kTransferCommitted) {
      // The record stays, without its payload, so that the surviving window can read the reason
      // through tab_transfer_state and then forget it.
      t.status = kTransferAborted;
      t.payload = nullptr;
      t.error = std::string(kWindowClosedDuringMove);
      ++it;
    } else if (t.target == key) {
      // Only the target may forget a committed transfer, so with the target gone the record would
      // stay for good.
      it = r.transfers.erase(it);
    } else {
      // The source has closed after its commit; the target still needs the record to finish with
      // "forget".
      ++it;
    }
  }
}

bool window_moving_tab(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.registry.lock();
  // A poisoned lock answers true: a move that cannot be ruled out is taken as running.
  if (!registry) return true;
  return window_has_active_transfer(**registry, label);
}

std::int32_t screen_coordinate(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  // The limits are compared as doubles before the cast, because casting a value out of range is
  // undefined. For example, 3e9 becomes 2147483647 and -7.9 becomes -7; infinities end at the
  // limits.
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(truncated);
}

// Takes the creation result as it is, so that a failed creation and a failed placement reach the
// caller as one error.
base::Status move_window_to_cursor(const base::Result<framework::Window>& created, double x, double y) {
  if (!created) return std::unexpected(created.error());
  // The offsets are taken in 64 bits: a coordinate clamped to the bottom of the range stays in
  // range once they are taken off.
  auto place = [](double v, std::int64_t offset) {
    // The outer call clamps again: -3e9 becomes -2147483648, less 120 falls below the 32-bit
    // range, and the result is -2147483648 once more.
    return screen_coordinate(static_cast<double>(static_cast<std::int64_t>(screen_coordinate(v)) - offset));
  };
  // The window's corner goes 120 left of the pointer and 20 above it: a pointer at (500.7, 10)
  // places it at (380, -10).
  return created->set_position(framework::PhysicalPosition{place(x, 120), place(y, 20)});
}

// ---- Close negotiation -----------------------------------------------------------------------

base::Status confirm_quit(DocumentWindows& windows, const framework::Window& caller) {
  const std::string& label = caller.label();
  if (auto st = require_document_window(label); !st) return st;
  {
    // The check and the approval share one lock, so no transfer can be staged between them. The
    // lock ends with this block because the approval lookup that follows the close request takes
    // it too.
    auto registry = windows.registry.lock();
    if (!registry) return poisoned();
    if (auto st = window_may_close(**registry, label); !st) return st;
    (*registry)->close_approved.insert(label);
  }
  // The close request comes back into the window-event hook, which finds the approval.
  return caller.close();
}

// ---- Tab transfers ---------------------------------------------------------------------------

base::Result<std::string> stage_tab_transfer(const framework::AppHandle& app, DocumentWindows& windows,
                                             std::string_view caller, const Destination& destination,
                                             Json payload) {
  if (auto st = require_document_window(caller); !st) return std::unexpected(st.error());
  std::string id;
  std::string target;
  {
    auto registry = windows.registry.lock();
    if (!registry) return poisoned();
    Registry& r = **registry;
    // A window takes part in one move at a time, as source or as target.
    if (window_has_active_transfer(r, caller)) return base::fail(kAlreadyMovingText);
    // The counter also advances for requests refused below, so ids may have gaps but are not
    // handed out twice.
    id = std::to_string(++r.transfer_counter);
    // Without a label the new window is named after the transfer: if the counter was 6, the id is
    // "7" and the label is the document prefix followed by 7.
    target = destination.label ? *destination.label : std::string(window_label::kDocumentPrefix) + id;
    if (target == caller || !window_label::is_document_window(target)) return base::fail(kInvalidDestinationText);
    // The existence test reads the window table without waiting for the main thread.
    if (destination.label && (!app.window_exists(target) || window_has_active_transfer(r, target))) {
      return base::fail(kDestinationBusyText);
    }
    // The source may have been destroyed since the command looked it up: its moves were then
    // aborted already, and nothing would ever abort this one. Tested under the lock, a source
    // destroyed later aborts it when its end is handled.
    if (!app.window_exists(caller)) return base::fail(kWindowClosedDuringMove);
    r.transfers.insert_or_assign(id, TabTransfer{id, std::string(caller), target, destination.before,
                                                 std::move(payload), std::string(kTransferPending), std::nullopt});
  }
  // An existing target is not notified here; it gets the move with its next take_tab_transfers.
  if (destination.label) return id;

  // The record exists before the window does, so the new page finds it with its first take.
  auto created = presentation_window::create_document_window(app, target);
  auto placed = move_window_to_cursor(created, destination.x, destination.y);
  if (placed) return id;
  {
    // The record is erased, not aborted: the source learns of the failure from this call's error
    // and has nothing left to forget.
    auto registry = windows.registry.lock();
    if (!registry) return poisoned();
    (*registry)->transfers.erase(id);
  }
  // A window made for this move has nothing to show once the move is gone.
  if (created) (void)created->destroy();
  return std::unexpected(placed.error());
}

base::Result<std::vector<TabTransfer>> take_tab_transfers(DocumentWindows& windows, std::string_view caller) {
  if (auto st = require_document_window(caller); !st) return std::unexpected(st.error());
  auto registry = windows.registry.lock();
  if (!registry) return poisoned();
  std::vector<TabTransfer> taken;
  for (auto& [id, t] : (*registry)->transfers) {
    if (t.target != caller || t.status != kTransferPending) continue;
    // The copy is made before the record changes, so the caller receives the payload and the
    // status "pending" while the registry keeps neither. A second take does not return the same
    // transfer.
    taken.push_back(t);
    t.status = std::string(kTransferLoading);
    t.payload = nullptr;
  }
  return taken;
}

// Without an action this only reports the status. Each action is tied to a side and a status, and
// a pair that fits none of the branches falls through to the invalid transition error.
base::Result<std::string> tab_transfer_state(const framework::AppHandle& app, DocumentWindows& windows,
                                             std::string_view caller, const std::string& id,
                                             const std::optional<std::string>& action,
                                             const std::optional<std::string>& error) {
  if (auto st = require_document_window(caller); !st) return std::unexpected(st.error());
  auto registry = windows.registry.lock();
  if (!registry) return poisoned();
  Registry& r = **registry;
  auto it = r.transfers.find(id);
  if (it == r.transfers.end()) return base::fail(kTransferGoneText);
  TabTransfer& t = it->second;
  const bool source = t.source == caller;
  const bool target = t.target == caller;
  if (!source && !target) return base::fail(kTransferForeignText);
  // Reads the error when called, not when defined, so the abort branch below answers with the text
  // it has just stored.
  auto cancelled = [&t] { return base::fail(t.error ? *t.error : std::string(kMoveCancelledText)); };

  if (!action) {
    // An aborted transfer is reported as an error, so a window that polls learns the reason along
    // with the end of the move.
    if (t.status == kTransferAborted) return cancelled();
    return t.status;
  }
  // Only the target can say that it has loaded the tab, and only after it has taken the payload.
  if (*action == "ready" && target && t.status == kTransferLoading) {
    t.status = std::string(kTransferReady);
    return t.status;
  }
  if (*action == "commit" && source && t.status == kTransferReady) {
    // A refused commit leaves the status at ready, so the source can still abort.
    if (!app.window_exists(t.target)) return base::fail(kDestinationClosedText);
    t.status = std::string(kTransferCommitted);
    return t.status;
  }
  // Either side may abort until the commit; afterwards the tab belongs to the target. Even a
  // successful abort answers with an error, which carries the given reason or the default cancel
  // text.
  if (*action == "abort" && t.status != kTransferCommitted) {
    t.status = std::string(kTransferAborted);
    t.payload = nullptr;
    t.error = error;
    return cancelled();
  }
  // A committed record is the target's to remove; an aborted one can be removed by either side.
  if (*action == "forget" && ((t.status == kTransferCommitted && target) || t.status == kTransferAborted)) {
    // The erase ends the life of t, so the reply is a text of its own and not the record's status.
    r.transfers.erase(it);
    return std::string("finished");
  }
  return base::fail(kInvalidTransitionText);
}

// ---- Drop zones and the drag destination -----------------------------------------------------

base::Status set_tab_drop_zone(DocumentWindows& windows, std::string_view caller, DropZone zone) {
  // Each call replaces the window's earlier zone as a whole. The zone is measured from the
  // window's inner corner in unscaled units, as destination_walk compares it.
  if (auto st = require_document_window(caller); !st) return st;
  auto registry = windows.registry.lock();
  if (!registry) return poisoned();
  (*registry)->tab_drop_zones.insert_or_assign(std::string(caller), std::move(zone));
  return {};
}

// A null label means that no strip was hit, a null before that the tab goes to the end of the
// strip.
std::string destination_json(const TabDestinationReply& d) {
  std::string out = "{\"label\":" + base::json_compact(optional_json(d.label));
  out += ",\"before\":" + base::json_compact(optional_json(d.before));
  out += ",\"x\":" + base::json_compact(Json(d.x));
  out += ",\"y\":" + base::json_compact(Json(d.y));
  out += "}";
  return out;
}

namespace {

// The walk of desktop_tab_destination, on the main thread.
base::Result<TabDestinationReply> destination_walk(const framework::AppHandle& app, DocumentWindows& windows,
                                              const std::string& caller) {
  auto pointer = app.cursor_position();
  if (!pointer) return std::unexpected(pointer.error());
  // The position stays as the pointer gave it; only the comparisons below use values divided by a
  // window's scale.
  TabDestinationReply reply{std::nullopt, std::nullopt, pointer->x, pointer->y};

  auto registry = windows.registry.lock();
  if (!registry) return poisoned();
  const Registry& r = **registry;
  // Ranks stand in for the stacking of the windows: the caller has 0, a window in the focus list
  // its index plus 1, and the others this largest value. With the focus list [B, A] and caller A,
  // the order is A, B, then the rest.
  constexpr std::size_t kUnranked = std::numeric_limits<std::size_t>::max();
  std::vector<std::pair<std::size_t, framework::Window>> ranked;
  for (auto& [label, window] : app.windows()) {
    std::size_t rank = kUnranked;
    if (label == caller) {
      rank = 0;
    } else if (auto at = std::ranges::find(r.focused_labels, label); at != r.focused_labels.end()) {
      rank = static_cast<std::size_t>(at - r.focused_labels.begin()) + 1;
    }
    ranked.emplace_back(rank, std::move(window));
  }
  // Equal ranks keep label order.
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.label() < b.second.label();
  });

  for (const auto& [rank, window] : ranked) {
    const std::string& label = window.label();
    if (!window_label::is_document_window(label)) continue;
    // A window whose visibility or minimized state cannot be read is skipped, while a failed
    // position, size or scale query further down ends the whole walk with an error.
    if (!window.is_visible().value_or(false)) continue;
    auto minimized = window.is_minimized();
    if (!minimized || *minimized) continue;
    auto origin = window.inner_position();
    if (!origin) return std::unexpected(origin.error());
    auto size = window.inner_size();
    if (!size) return std::unexpected(size.error());
    auto scale = window.scale_factor();
    if (!scale) return std::unexpected(scale.error());
    // Turns screen pixels into the window's own units: a pointer at 900 over a window starting at
    // 300 with scale 2 gives 300.
    const double px = (pointer->x - origin->x) / *scale;
    const double py = (pointer->y - origin->y) / *scale;
    if (auto zone = r.tab_drop_zones.find(label); zone != r.tab_drop_zones.end()) {
      const DropZone& z = zone->second;
      // All four edges belong to the strip. The first window that matches wins, so the order of
      // the ranks decides between overlapping strips.
      if (z.left <= px && px <= z.left + z.width && z.top <= py && py <= z.top + z.height) {
        reply.label = label;
        for (const TabRect& tab : z.tabs) {
          // A tab's middle is the dividing line: for a tab at 100 with width 80, 139 inserts
          // before it and 140 goes on to the next. This relies on the tabs being listed from left
          // to right. Past the last middle, before stays empty.
          if (px < tab.left + tab.width * 0.5) {
            reply.before = tab.id;
            break;
          }
        }
        return reply;
      }
    }
    // Over the dragging window itself but off its strip: nowhere else counts.
    if (label == caller && 0 <= px && px < size->width / *scale && 0 <= py && py < size->height / *scale) {
      return reply;
    }
  }
  // No window was hit: the reply has only the position, and staging a transfer with it opens a new
  // window there.
  return reply;
}

}  // namespace

base::Result<TabDestinationReply> desktop_tab_destination(const framework::AppHandle& app, DocumentWindows& windows,
                                                     std::string_view caller) {
  // Checked on the calling thread, so a refused caller costs no trip to the main thread.
  if (auto st = require_document_window(caller); !st) return std::unexpected(st.error());
  const std::string label(caller);
  // The lock is taken where the window queries run, so no one waits for the main thread while
  // holding it.
  return app.run_on_main([&] { return destination_walk(app, windows, label); });
}

}  // namespace document_windows
