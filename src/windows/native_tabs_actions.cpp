// The tab strip's actions: select, show, close and reorder a tab, and the removal of a window
// that no longer holds a document.
#include <algorithm>

#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_internal.hpp"
#include "src/windows/native_tabs_portable.hpp"

namespace native_tabs {

using detail::poisoned;
using detail::require_document_window;
using tab_groups::Labels;

namespace {

inline constexpr const char* kMissingTargetText = "Missing target";
inline constexpr const char* kUnknownActionText = "Unknown tab action";

bool has_tab(const TabModel& model, const std::string& label, const std::string& tab) {
  auto md = model.metadata.find(label);
  return md != model.metadata.end() && tab_id_of(md->second) == tab;
}

// The first member whose open is not presented yet and whose metadata names the tab.
std::optional<std::string> find_opening_tab_window(const TabModel& model, const Labels& members,
                                                   const std::string& tab) {
  for (const std::string& member : members) {
    auto open = model.pending_opens.find(member);
    if (open == model.pending_opens.end() || open->second.presented) continue;
    if (has_tab(model, member, tab)) return member;
  }
  return std::nullopt;
}

base::Status reorder_tab_window(const framework::AppHandle& app, const std::string& label, const std::string& target,
                                bool after) {
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    tab_groups::move_tab_within_group((*model)->groups, label, target, after);
  }
  publish_native_tabs(app);
  return {};
}

}  // namespace

base::Status native_tab_action(const framework::AppHandle& app, const framework::Window& caller,
                               const std::string& tab, const std::string& action,
                               const std::optional<std::string>& target, std::optional<bool> after) {
  const std::string& label = caller.label();
  if (auto st = require_document_window(label); !st) return st;
  NativeTabs& tabs = managed(app);

  if (action == "select") {
    // A tab still opening in the caller's group, or the start tab: only marked active.
    bool settled = false;
    {
      auto model = tabs.model.lock();
      if (!model) return poisoned();
      TabModel& m = **model;
      const Labels members = tab_groups::tab_group_of(m.groups, label);
      settled = tab == kHomeTab || std::any_of(members.begin(), members.end(), [&](const std::string& member) {
                  return m.opening.contains(member) && has_tab(m, member, tab);
                });
      if (settled) {
        m.pending_activation.reset();
        set_group_active(m, label, tab);
      }
    }
    if (settled) {
      publish_native_tabs(app);
      return {};
    }
  } else if (action == "close") {
    // A tab still opening: its open is cancelled and its window removed.
    std::optional<std::string> opening;
    {
      auto model = tabs.model.lock();
      if (!model) return poisoned();
      TabModel& m = **model;
      opening = find_opening_tab_window(m, tab_groups::tab_group_of(m.groups, label), tab);
      if (opening) {
        if (auto node = m.pending_opens.extract(*opening)) {
          node.mapped().reply.set_value(Json{{"tab", tab}, {"cancelled", true}});
        }
        forget_tab_window(m, *opening);
      }
    }
    if (opening) {
      (void)detail::post_destroy(app, *opening);
      publish_native_tabs(app);
      return {};
    }
  }

  auto window = group_tab_window(app, label, tab);
  if (!window) return std::unexpected(window.error());
  if (action == "select") return activate_tab_window(app, *window);
  if (action == "show") return activate_tab_window(app, *window, true);
  if (action == "reorder") {
    if (!target) return base::fail(kMissingTargetText);
    auto anchor = group_tab_window(app, label, *target);
    if (!anchor) return std::unexpected(anchor.error());
    return reorder_tab_window(app, window->label(), anchor->label(), after.value_or(false));
  }
  if (action == "close") {
    if (auto st = show_tab_window(app, *window); !st) return st;
    return app.emit_to(window->label(), kCloseDocumentEvent, Json(tab));
  }
  return base::fail(kUnknownActionText);
}

base::Status close_empty_native_tab(const framework::AppHandle& app, const framework::Window& caller) {
  const std::string& label = caller.label();
  if (auto st = require_document_window(label); !st) return st;
  // The member that takes the window's place: the one that holds the group's active tab, else
  // the first other member.
  std::optional<std::string> heir;
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    const TabModel& m = **model;
    if (m.metadata.contains(label)) return {};
    const Labels* group = tab_groups::group_entry(m.groups, label);
    if (group == nullptr || group->size() < 2) return {};
    auto active = m.active.find(label);
    for (const std::string& member : *group) {
      if (member == label) continue;
      if (!heir) heir = member;
      if (active != m.active.end() && has_tab(m, member, active->second)) {
        heir = member;
        break;
      }
    }
  }
  // A window on screen hands its place over before it goes, so that some window of its group is
  // on screen all the time (and has the focus that requests are routed by).
  if (heir && caller.is_visible().value_or(false)) {
    if (auto window = app.get_window(*heir)) (void)show_tab_window(app, *window);
  }
  forget_window_group(app, label);
  return detail::post_destroy(app, label);
}

}  // namespace native_tabs
