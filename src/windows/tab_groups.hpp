#pragma once
// Tab groups: the document windows that share one tab strip. Each member window is one tab;
// the order of a group's list is the order of the strip, left to right. The module keeps no
// lock of its own: the groups are a field of the tab model, and callers hold its lock.
//
// Every member of a group maps to the same list. The members share one immutable copy of it,
// so changing a group of k members costs O(k log n), not one list copy per member.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tab_groups {

using Labels = std::vector<std::string>;
using TabGroups = std::map<std::string, std::shared_ptr<const Labels>, std::less<>>;

// The label's entry, or null when it has none.
const Labels* group_entry(const TabGroups& groups, std::string_view label);

// A copy of the label's list; the list holding only `label` when it has no entry (and no entry
// is added).
Labels tab_group_of(const TabGroups& groups, std::string_view label);

// Gives every member of `list` the list as its entry. An empty list changes nothing.
void set_tab_group(TabGroups& groups, const Labels& list);

// Takes `label` out of its group, leaving it a group of its own; the remaining members.
Labels detach_from_group(TabGroups& groups, std::string_view label);

// Moves `tab` into the group of `target`, in front of `before` when that is a member there
// (after `tab` has left its own group), else at the end. Nothing when tab equals target.
void move_tab_between_groups(TabGroups& groups, std::string_view tab, std::string_view target,
                             std::optional<std::string_view> before);

// Moves `label` directly before `anchor` (after it, with `after`) within its own group.
// Nothing when they are equal or the anchor is not a member.
void move_tab_within_group(TabGroups& groups, std::string_view label, std::string_view anchor, bool after);

// Takes `label` out of its group and drops its entry; the remaining members.
Labels forget_tab_group(TabGroups& groups, std::string_view label);

}  // namespace tab_groups
