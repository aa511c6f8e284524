/*
 * Checks the group operations by writing the whole map out as text, so an entry that was wrongly
 * changed, left behind or added shows up as well as the expected one. A table covers the results,
 * and a separate test compares pointers, which the text cannot show.
 */
#include "src/windows/tab_groups.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tab_groups {
namespace {

// Every label's list, as "label:a,b;" in label order, to compare whole maps at a glance.
std::string describe(const TabGroups& groups) {
  std::string out;
  for (const auto& [label, list] : groups) {
    out += label + ":";
    // The comma goes before each label but the first, so a list of one prints without any.
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
    out += ";";
  }
  return out;
}

// Lists are stored in the order given; a label in two of them would end up with the later one.
TabGroups make(std::initializer_list<Labels> lists) {
  TabGroups groups;
  for (const Labels& list : lists) set_tab_group(groups, list);
  return groups;
}

TEST(TabGroups, LookupOfAnUnknownLabelAddsNothing) {
  TabGroups groups;
  EXPECT_EQ(tab_group_of(groups, "X"), Labels{"X"});
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(group_entry(groups, "X"), nullptr);
  // An empty list has no members to store it for, so the map stays empty.
  set_tab_group(groups, {});
  EXPECT_TRUE(groups.empty());
}

// Two rows show why the detach comes first. Moving C before B inside A,B,C leaves A,B and then
// gives A,C,B. Moving A into C,D before A itself finds no A there, so it is appended: C,D,A.
TEST(TabGroups, Operations) {
  struct Case {
    const char* what;
    std::initializer_list<Labels> start;
    // The move functions return nothing, so their rows wrap them in a lambda that returns an empty
    // list to match `returned`.
    std::function<Labels(TabGroups&)> op;
    Labels returned;
    std::string after;
  } cases[] = {
      {"detach the middle", {{"A", "B", "C"}}, [](TabGroups& g) { return detach_from_group(g, "B"); },
       {"A", "C"}, "A:A,C;B:B;C:A,C;"},
      {"move before a member of the same group", {{"A", "B", "C"}},
       [](TabGroups& g) { move_tab_between_groups(g, "C", "A", "B"); return Labels{}; }, {}, "A:A,C,B;B:A,C,B;C:A,C,B;"},
      {"move to the end of another group", {{"A", "B"}, {"C"}},
       [](TabGroups& g) { move_tab_between_groups(g, "B", "C", std::nullopt); return Labels{}; }, {},
       "A:A;B:C,B;C:C,B;"},
      {"before a label outside the target group appends", {{"A"}, {"B"}},
       [](TabGroups& g) { move_tab_between_groups(g, "A", "B", "X"); return Labels{}; }, {}, "A:B,A;B:B,A;"},
      {"before the moved tab itself appends", {{"A", "B"}, {"C", "D"}},
       [](TabGroups& g) { move_tab_between_groups(g, "A", "C", "A"); return Labels{}; }, {},
       "A:C,D,A;B:B;C:C,D,A;D:C,D,A;"},
      {"a tab onto itself changes nothing", {{"A", "B"}},
       [](TabGroups& g) { move_tab_between_groups(g, "A", "A", "B"); return Labels{}; }, {}, "A:A,B;B:A,B;"},
      {"within: after the anchor", {{"A", "B", "C"}},
       [](TabGroups& g) { move_tab_within_group(g, "A", "C", true); return Labels{}; }, {}, "A:B,C,A;B:B,C,A;C:B,C,A;"},
      {"within: before the anchor", {{"A", "B", "C"}},
       [](TabGroups& g) { move_tab_within_group(g, "C", "A", false); return Labels{}; }, {}, "A:C,A,B;B:C,A,B;C:C,A,B;"},
      {"within: an anchor outside the group", {{"A", "B"}, {"C"}},
       [](TabGroups& g) { move_tab_within_group(g, "A", "C", true); return Labels{}; }, {}, "A:A,B;B:A,B;C:C;"},
      {"within: onto itself", {{"A", "B"}},
       [](TabGroups& g) { move_tab_within_group(g, "A", "A", true); return Labels{}; }, {}, "A:A,B;B:A,B;"},
      {"forget the only member", {{"A"}}, [](TabGroups& g) { return forget_tab_group(g, "A"); }, {}, ""},
      {"forget a member", {{"A", "B", "C"}}, [](TabGroups& g) { return forget_tab_group(g, "A"); }, {"B", "C"},
       "B:B,C;C:B,C;"},
      {"forget a label without an entry", {{"A", "B"}}, [](TabGroups& g) { return forget_tab_group(g, "Z"); }, {},
       "A:A,B;B:A,B;"},
  };
  for (const Case& c : cases) {
    // Each row starts from a map of its own, so no row depends on an earlier one.
    TabGroups groups = make(c.start);
    // The operation runs here, so this line has to come before the one that describes the map.
    EXPECT_EQ(c.op(groups), c.returned) << c.what;
    EXPECT_EQ(describe(groups), c.after) << c.what;
  }
}

// The members of a group share one list: changing a group does not copy it per member.
TEST(TabGroups, MembersShareOneList) {
  TabGroups groups = make({{"A", "B", "C"}});
  // Compares addresses, not contents: equal lists in separate copies would fail.
  EXPECT_EQ(groups["A"].get(), groups["C"].get());
  (void)detach_from_group(groups, "B");
  // A and C were both given the new list A,C, while B now points to a list of its own.
  EXPECT_EQ(groups["A"].get(), groups["C"].get());
  EXPECT_NE(groups["A"].get(), groups["B"].get());
}

}  // namespace
}  // namespace tab_groups
