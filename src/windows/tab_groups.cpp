/*
 * Keeps the map of tab groups consistent by building a changed list as a private copy and then
 * storing it for all its members through set_tab_group. The moves and the removal are made of the
 * same steps: read a list, edit it, write it back.
 */
#include "src/windows/tab_groups.hpp"

#include <algorithm>

namespace tab_groups {

const Labels* group_entry(const TabGroups& groups, std::string_view label) {
  auto it = groups.find(label);
  return it == groups.end() ? nullptr : it->second.get();
}

Labels tab_group_of(const TabGroups& groups, std::string_view label) {
  if (const Labels* list = group_entry(groups, label)) return *list;
  return Labels{std::string(label)};
}

void set_tab_group(TabGroups& groups, const Labels& list) {
  if (list.empty()) return;
  auto shared = std::make_shared<const Labels>(list);
  for (const std::string& member : list) {
    auto it = groups.find(member);
    if (it == groups.end()) {
      groups.emplace(member, shared);
    } else {
      it->second = shared;
    }
  }
}

Labels detach_from_group(TabGroups& groups, std::string_view label) {
  Labels list = tab_group_of(groups, label);
  // For a label without an entry the list is now empty, so the first call below does nothing and
  // the second adds the label.
  std::erase(list, label);
  set_tab_group(groups, list);
  set_tab_group(groups, Labels{std::string(label)});
  return list;
}

void move_tab_between_groups(TabGroups& groups, std::string_view tab, std::string_view target,
                             std::optional<std::string_view> before) {
  // Without this, the tab would leave its group and then be listed twice, as A,A.
  if (tab == target) return;
  (void)detach_from_group(groups, tab);
  // Read after the detach, so a move within one group does not list the tab twice.
  Labels list = tab_group_of(groups, target);
  auto at = list.end();
  if (before) at = std::find(list.begin(), list.end(), *before);
  list.insert(at, std::string(tab));
  set_tab_group(groups, list);
}

void move_tab_within_group(TabGroups& groups, std::string_view label, std::string_view anchor, bool after) {
  Labels list = tab_group_of(groups, label);
  if (label == anchor || std::find(list.begin(), list.end(), anchor) == list.end()) return;
  std::erase(list, label);
  // Searched again because the erase invalidates iterators and shifts positions: A after C in
  // A,B,C goes through B,C to B,C,A.
  auto at = std::find(list.begin(), list.end(), anchor);
  if (after) ++at;
  list.insert(at, std::string(label));
  set_tab_group(groups, list);
}

Labels forget_tab_group(TabGroups& groups, std::string_view label) {
  Labels remaining = detach_from_group(groups, label);
  if (auto it = groups.find(label); it != groups.end()) groups.erase(it);
  return remaining;
}

}  // namespace tab_groups
