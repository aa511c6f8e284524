// The tab model, its publication, and showing and activating tab windows; the commands through
// which a page reads and feeds the model.
#include "src/windows/native_tabs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "framework/thread.hpp"
#include "src/windows/native_tabs_internal.hpp"
#include "src/windows/window_label.hpp"

namespace native_tabs {

using tab_groups::Labels;

NativeTabs& managed(const framework::AppHandle& app) {
  auto tabs = app.state<NativeTabs>();
  if (!tabs) framework::fatal_error("state not managed: NativeTabs");
  return *tabs;
}

namespace detail {

base::Status require_document_window(std::string_view label) {
  if (!window_label::is_document_window(label)) return base::fail(kNotDocumentWindowText);
  return {};
}

// The closure keeps its own copies of the app handle and the label, so it does not depend on the
// caller's arguments. It looks the window up when it runs and does nothing if the window has gone.
// The returned status speaks of the posting only, not of the destruction.
base::Status post_destroy(const framework::AppHandle& app, const std::string& label) {
  framework::AppHandle handle = app;
  return app.post([handle, label] {
    if (auto window = handle.get_window(label)) (void)window->destroy();
  });
}

}  // namespace detail

using detail::poisoned;
using detail::require_document_window;

// ---- The model -------------------------------------------------------------------------------

std::optional<std::string> tab_id_of(const Json& metadata) {
  // Metadata that is no object, has no "tab" or has one that is not a string counts as holding no
  // tab: {"tab": "a"} gives "a", {"tab": 3} gives nothing.
  if (!metadata.is_object()) return std::nullopt;
  auto tab = metadata.find("tab");
  if (tab == metadata.end() || !tab->is_string()) return std::nullopt;
  return tab->get<std::string>();
}

std::optional<std::string> path_of(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto path = metadata.find("path");
  if (path == metadata.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

// Finds the first window whose document has this path, or is the same file under another spelling.
// A stored key counts only while its path is still the window's own path, so a key learned for an
// earlier document cannot match.
std::optional<std::string> document_window(const TabModel& model, const std::string& path, const std::string& key) {
  for (const auto& [label, metadata] : model.metadata) {
    auto own = path_of(metadata);
    if (!own) continue;
    if (*own == path) return label;
    // An empty key means the file could not be examined. Two such keys would compare equal without
    // being the same file.
    if (key.empty()) continue;
    auto file = model.files.find(label);
    if (file != model.files.end() && file->second.path == *own && file->second.key == key) return label;
  }
  return std::nullopt;
}

// The key is device and inode number, such as "2049:131". `stat` follows symbolic links, so a
// link, its target and any hard link share one key. An empty path or a failing `stat`, as for a
// file that does not exist, gives an empty key.
std::string document_file_key(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

// Works in three steps: copy labels and paths under the lock, examine the files without it, since
// file system calls can be slow, then store the keys under the lock again.
void learn_document_files(NativeTabs& tabs) {
  // Every path is looked at anew: a save puts a new file under the path, and what was a hard
  // link of the document is then another file.
  std::vector<std::pair<std::string, std::string>> known;  // label, path
  {
    auto model = tabs.model.lock();
    if (!model) return;
    for (const auto& [label, metadata] : (*model)->metadata) {
      if (auto path = path_of(metadata)) known.emplace_back(label, std::move(*path));
    }
  }
  if (known.empty()) return;
  std::vector<std::string> keys;
  for (const auto& entry : known) keys.push_back(document_file_key(entry.second));
  auto model = tabs.model.lock();
  if (!model) return;
  for (std::size_t i = 0; i < known.size(); ++i) {
    auto metadata = (*model)->metadata.find(known[i].first);
    // While the lock was free the window may have been forgotten or given another path, and the
    // key would then belong to the wrong document.
    if (metadata == (*model)->metadata.end() || path_of(metadata->second) != known[i].second) continue;
    (*model)->files.insert_or_assign(known[i].first, DocumentFile{known[i].second, keys[i]});
  }
}

namespace {

std::optional<std::string> tab_of_label(const TabModel& model, std::string_view label) {
  auto it = model.metadata.find(label);
  if (it == model.metadata.end()) return std::nullopt;
  return tab_id_of(it->second);
}

// Gives 0 for a label that is not in the list, so a caller cannot tell it from the first place.
std::size_t position_in(const Labels& list, std::string_view label) {
  auto it = std::find(list.begin(), list.end(), label);
  return it == list.end() ? 0 : static_cast<std::size_t>(it - list.begin());
}

// The tabs of a strip: the members of `list` whose metadata names a tab, in order. A member
// without one ("main" showing Home) has no place in the strip.
Labels tab_holders(const TabModel& model, const Labels& list) {
  Labels holders;
  for (const std::string& member : list) {
    if (tab_of_label(model, member)) holders.push_back(member);
  }
  return holders;
}

}  // namespace

// The active tab is stored per window but is one value for the whole group, so a change is written
// to each member.
void set_group_active(TabModel& model, std::string_view label, std::string_view tab) {
  for (const std::string& member : tab_groups::tab_group_of(model.groups, label)) {
    model.active.insert_or_assign(member, std::string(tab));
  }
}

void register_tab_window(TabModel& model, std::string_view source, std::string_view label, Json metadata) {
  model.pending_activation.reset();
  // The id is read here because the metadata is moved into the model below.
  const std::string tab = tab_id_of(metadata).value_or(std::string(kHomeTab));
  Labels list = tab_groups::tab_group_of(model.groups, source);
  if (std::find(list.begin(), list.end(), label) == list.end()) list.emplace_back(label);
  model.metadata.insert_or_assign(std::string(label), std::move(metadata));
  // The group must contain the new label before `set_group_active` runs, as that walks the group;
  // otherwise the new window would get no active tab.
  tab_groups::set_tab_group(model.groups, list);
  model.opening.emplace(label);
  set_group_active(model, label, tab);
}

void forget_tab_window(TabModel& model, std::string_view label) {
  // The tab's place in the strip, which leaves out the members that hold no tab.
  const std::size_t index = position_in(tab_holders(model, tab_groups::tab_group_of(model.groups, label)), label);
  auto active = model.active.find(label);
  const std::string previous = active == model.active.end() ? std::string(kHomeTab) : active->second;
  std::optional<Json> removed;
  if (auto it = model.metadata.find(label); it != model.metadata.end()) {
    removed = std::move(it->second);
    model.metadata.erase(it);
  }
  const Labels remaining = tab_groups::forget_tab_group(model.groups, label);
  if (auto it = model.active.find(label); it != model.active.end()) model.active.erase(it);
  if (auto it = model.opening.find(label); it != model.opening.end()) model.opening.erase(it);
  if (auto it = model.files.find(label); it != model.files.end()) model.files.erase(it);
  // The group gets another active tab only if the removed window held the active one. A window
  // without a tab never equals `previous`, so its removal leaves the choice alone.
  if (!removed || remaining.empty() || tab_id_of(*removed) != previous) return;
  // The tab that followed the removed one, or the last tab when the removed one was last.
  const Labels rest = tab_holders(model, remaining);
  // With tabs A, B, C, removing B (index 1) leaves A, C and picks C. Removing C (index 2) leaves
  // A, B, where the index is cut to 1 and picks B. The lookup has a value because `rest` holds
  // only members with a tab.
  const std::string next =
      rest.empty() ? std::string(kHomeTab) : *tab_of_label(model, rest[std::min(index, rest.size() - 1)]);
  set_group_active(model, remaining.front(), next);
}

// Members without metadata are left out of "tabs", and a window without an active entry reports
// Home. The revision is that of the latest publication; building a payload does not raise it.
Json native_tabs_payload(const TabModel& model, std::string_view label) {
  Json tabs = Json::array();
  for (const std::string& member : tab_groups::tab_group_of(model.groups, label)) {
    auto it = model.metadata.find(member);
    if (it != model.metadata.end()) tabs.push_back(Json{{"window", member}, {"document", it->second}});
  }
  auto active = model.active.find(label);
  return Json{{"revision", model.revision},
              {"activeId", active == model.active.end() ? std::string(kHomeTab) : active->second},
              {"tabs", std::move(tabs)}};
}

// ---- Publication and lookups -----------------------------------------------------------------

void publish_native_tabs(const framework::AppHandle& app) {
  std::vector<std::pair<std::string, std::shared_ptr<const Json>>> sends;
  {
    auto model = managed(app).model.lock();
    if (!model) return;
    TabModel& m = **model;
    // Raised once per publication, so the payloads of all groups carry the same number.
    ++m.revision;
    // Members of one group that show the same tab get the same payload: build it once.
    std::map<std::pair<const Labels*, std::string_view>, std::shared_ptr<const Json>> built;
    sends.reserve(m.groups.size());
    for (const auto& [label, list] : m.groups) {
      auto active = m.active.find(label);
      // Members share a payload when their entries point to the same list object and name the same
      // active tab. The key holds a view of the tab id instead of a copy, so `built` stays inside
      // the locked block.
      std::pair<const Labels*, std::string_view> key(list.get(),
                                                     active == m.active.end() ? kHomeTab : active->second);
      auto it = built.find(key);
      if (it == built.end()) {
        it = built.emplace(key, std::make_shared<const Json>(native_tabs_payload(m, label))).first;
      }
      sends.emplace_back(label, it->second);
    }
  }
  // Sent after the lock is released, from payloads that `sends` keeps alive. A window that cannot
  // be reached does not stop the others from being told.
  for (const auto& [label, payload] : sends) (void)app.emit_to(label, kTabsEvent, *payload);
}

std::optional<std::string> find_tab_window(NativeTabs& tabs, std::string_view tab_id) {
  // A model that cannot be locked gives the same answer as a tab that no window holds.
  auto model = tabs.model.lock();
  if (!model) return std::nullopt;
  for (const auto& [label, metadata] : (*model)->metadata) {
    if (!metadata.is_object()) continue;
    auto tab = metadata.find("tab");
    if (tab != metadata.end() && tab->is_string() && tab->get_ref<const std::string&>() == tab_id) return label;
  }
  return std::nullopt;
}

std::optional<std::string> find_tab_window(const framework::AppHandle& app, std::string_view tab_id) {
  return find_tab_window(managed(app), tab_id);
}

// ---- Showing and activating ------------------------------------------------------------------

base::Status show_tab_window(const framework::AppHandle& app, const framework::Window& window) {
  NativeTabs& tabs = managed(app);
  const std::string& label = window.label();
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    // A window that holds no tab, as when it shows Home, leaves the group's active tab as it
    // stands. The block ends before the publication, which takes the lock itself.
    if (auto tab = tab_of_label(**model, label)) set_group_active(**model, label, *tab);
  }
  publish_native_tabs(app);
  Labels members;
  {
    // If the lock fails here the member list stays empty: the window is still shown, but no other
    // is hidden.
    auto model = tabs.model.lock();
    if (model) members = tab_groups::tab_group_of((*model)->groups, label);
  }
  std::vector<framework::Window> windows;
  for (const std::string& member : members) {
    if (auto w = app.get_window(member)) windows.push_back(std::move(*w));
  }
  // Take over the geometry of the member on screen.
  for (const framework::Window& other : windows) {
    // Only the first visible member serves as the model, hence the `break` below. A window whose
    // visibility cannot be read counts as hidden.
    if (other.label() == label || !other.is_visible().value_or(false)) continue;
    // Only a failing `set_size` ends the call. An unreadable size and errors of position or
    // maximizing are passed over, and the window is shown all the same.
    if (auto size = other.inner_size()) {
      if (auto st = window.set_size(*size); !st) return st;
    }
    if (auto position = other.outer_position()) (void)window.set_position(*position);
    if (other.is_maximized().value_or(false)) {
      (void)window.maximize();
    } else {
      (void)window.unmaximize();
    }
    break;
  }
  // The new window is shown and focused before the others are hidden, so the group does not vanish
  // from the screen in between. If either step fails, the old window stays up.
  if (auto st = window.show(); !st) return st;
  if (auto st = window.set_focus(); !st) return st;
  for (const framework::Window& other : windows) {
    if (other.label() == label) continue;
    if (auto st = other.hide(); !st) return st;
  }
  return {};
}

// Records an activation under a fresh ticket, publishes the group's new active tab and sends the
// ticket to the window's page. The window is not shown here. There is one pending activation, so a
// later call replaces an earlier one.
base::Status activate_tab_window(const framework::AppHandle& app, const framework::Window& window,
                                 bool only_while_active) {
  NativeTabs& tabs = managed(app);
  const std::string& label = window.label();
  std::uint64_t ticket = 0;
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    TabModel& m = **model;
    if (only_while_active) {
      auto active = m.active.find(label);
      const std::optional<std::string> tab = tab_of_label(m, label);
      // With `only_while_active`, a window that holds no tab, whose group shows another tab or
      // that is still opening is left alone, and that counts as success.
      if (!tab || active == m.active.end() || active->second != *tab || m.opening.contains(label)) return {};
    }
    ticket = ++m.next_id;
    m.pending_activation = PendingActivation{ticket, label};
    if (auto tab = tab_of_label(m, label)) set_group_active(m, label, *tab);
  }
  publish_native_tabs(app);
  return app.emit_to(label, kActivateEvent, Json{{"ticket", ticket}});
}

// Resolves a tab id to its window for a caller that may only reach its own group. The three errors
// tell apart a tab that no window holds, one held outside the group and one whose window has
// closed.
base::Result<framework::Window> group_tab_window(const framework::AppHandle& app, std::string_view caller,
                                                 std::string_view tab) {
  NativeTabs& tabs = managed(app);
  auto found = find_tab_window(tabs, tab);
  if (!found) return base::fail(kNoLongerOpenText);
  bool in_group = false;
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    const Labels* list = tab_groups::group_entry((*model)->groups, caller);
    in_group = list != nullptr && std::find(list->begin(), list->end(), *found) != list->end();
  }
  // A caller without a group entry may still name the tab it holds itself.
  if (!in_group && *found != caller) return base::fail(kInAnotherWindowText);
  auto window = app.get_window(*found);
  if (!window) return base::fail(kWindowClosedText);
  return *window;
}

// ---- Commands of the model -------------------------------------------------------------------

base::Result<Json> native_tabs_state(const framework::AppHandle& app, std::string_view caller) {
  if (auto st = require_document_window(caller); !st) return std::unexpected(st.error());
  // Read under one lock, so revision, active tab and list belong together. Nothing is published
  // and the revision stays as it is.
  auto model = managed(app).model.lock();
  if (!model) return poisoned();
  return native_tabs_payload(**model, caller);
}

// A page reports its document here, or none once it has let it go. The model changes first under
// the lock; the title, the publication and a possible switch to Home follow without it.
base::Status native_tab_metadata(const framework::AppHandle& app, const framework::Window& caller,
                                 std::optional<Json> document) {
  const std::string& label = caller.label();
  if (auto st = require_document_window(label); !st) return st;
  std::string title = app.config().product_name.empty() ? std::string("Tarnwell") : app.config().product_name;
  if (document && document->is_object()) {
    // The document's name replaces the product name as the title only when it is a string.
    auto name = document->find("name");
    if (name != document->end() && name->is_string()) title = name->get<std::string>();
  }
  // Home comes forward in the place of a window on screen whose document has gone: shown by the
  // member of its group that holds no document ("main"), which then has the screen and the focus
  // before the window goes.
  std::optional<std::string> home;
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    TabModel& m = **model;
    if (!document) {
      // While an open is pending for this window, a report of no document leaves the model
      // unchanged; the title is still set and the tabs are published.
      if (!m.pending_opens.contains(label)) {
        const Labels list = tab_groups::tab_group_of(m.groups, label);
        // The tab's place in the strip, which leaves out the members that hold no tab.
        const std::size_t index = position_in(tab_holders(m, list), label);
        std::optional<std::string> removed;
        if (auto it = m.metadata.find(label); it != m.metadata.end()) {
          removed = tab_id_of(it->second);
          m.metadata.erase(it);
        }
        if (auto it = m.files.find(label); it != m.files.end()) m.files.erase(it);
        auto active = m.active.find(label);
        std::optional<std::string> shown;
        if (active != m.active.end()) shown = active->second;
        // Another tab is chosen only if the window held the active one. Both values are optional,
        // so the test also holds when the window had neither an active entry nor a tab.
        if (shown == removed) {
          std::vector<std::string> ids;
          for (const std::string& member : list) {
            if (auto id = tab_of_label(m, member)) ids.push_back(std::move(*id));
          }
          // The ids no longer include the removed tab, so the same index names its follower. With
          // A, B, C and C removed, index 2 is cut to 1 and gives B; with no tab left, Home becomes
          // active.
          std::string next = ids.empty() ? std::string(kHomeTab) : ids[std::min(index, ids.size() - 1)];
          set_group_active(m, label, next);
          if (next == kHomeTab) {
            for (const std::string& member : list) {
              // The window itself has just lost its metadata too, so it must be ruled out by
              // label.
              if (member != label && !m.metadata.contains(member)) {
                home = member;
                break;
              }
            }
          }
        }
      }
    } else {
      const bool had = m.metadata.contains(label);
      // Read before the document is moved into the model.
      const std::string tab = tab_id_of(*document).value_or(std::string(kHomeTab));
      // Both `set_group_active` and the publication go through the groups, so a window in none
      // gets a group of its own.
      if (!m.groups.contains(label)) tab_groups::set_tab_group(m.groups, Labels{label});
      m.metadata.insert_or_assign(label, std::move(*document));
      // Only a window's first document makes its tab active. Later reports, such as a changed
      // name, must not pull the group away from the tab the user is on.
      if (!had) set_group_active(m, label, tab);
    }
  }
  if (auto st = caller.set_title(title); !st) return st;
  publish_native_tabs(app);
  // A hidden window that loses its document does not bring Home forward. `show_tab_window`
  // publishes again and hides this window once Home is on screen.
  if (home && caller.is_visible().value_or(false)) {
    if (auto window = app.get_window(*home)) return show_tab_window(app, *window);
  }
  return {};
}

base::Result<Json> find_native_tab(const framework::AppHandle& app, const framework::Window& caller,
                                   const std::string& path) {
  if (auto st = require_document_window(caller.label()); !st) return std::unexpected(st.error());
  if (path.empty()) return Json(nullptr);
  NativeTabs& tabs = managed(app);
  // One file reached by two spellings is one document.
  const std::string key = document_file_key(path);
  // Refreshes the stored keys first, as `document_window` compares the new key with what was last
  // learned. Both calls touch the file system and run before the lock below.
  learn_document_files(tabs);
  std::optional<std::pair<std::string, Json>> match;
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    // Label and metadata are taken under one lock, so `at` finds the entry that the search has
    // just returned.
    if (auto label = document_window(**model, path, key)) match.emplace(*label, (*model)->metadata.at(*label));
  }
  if (!match) return Json(nullptr);
  auto window = app.get_window(match->first);
  // A window that closed after the search counts as not open, and the page gets null as for an
  // unknown path.
  if (!window) return Json(nullptr);
  if (auto st = activate_tab_window(app, *window); !st) return std::unexpected(st.error());
  // The reply is the document's metadata without "stripItem" and with a mark that an open window
  // was used: {"tab": "t1", "path": "/a"} comes back with "reused": true added.
  Json reply = std::move(match->second);
  reply.erase("stripItem");
  reply["reused"] = true;
  return reply;
}

}  // namespace native_tabs
