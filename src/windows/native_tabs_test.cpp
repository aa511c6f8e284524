#include "src/windows/native_tabs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "framework/headless_fixture.hpp"

namespace native_tabs {
namespace {

using tab_groups::Labels;

Json doc(const std::string& tab) { return Json{{"tab", tab}, {"name", tab + ".docx"}}; }

// A model with one group whose members all report a document named after them.
TabModel group_of(const Labels& members, const std::string& active) {
  TabModel m;
  tab_groups::set_tab_group(m.groups, members);
  for (const std::string& label : members) m.metadata[label] = doc("t-" + label);
  set_group_active(m, members.front(), active);
  return m;
}

std::string active_of(const TabModel& m, const std::string& label) {
  auto it = m.active.find(label);
  return it == m.active.end() ? "<none>" : it->second;
}

TEST(TabModel, RegisteringANewTabJoinsTheSourceGroupAsTheActiveOpeningTab) {
  TabModel m = group_of({"main"}, "t-main");
  m.pending_activation = PendingActivation{4, "main"};
  register_tab_window(m, "main", "document-1000000001", doc("new"));
  EXPECT_EQ(tab_groups::tab_group_of(m.groups, "main"), (Labels{"main", "document-1000000001"}));
  EXPECT_EQ(active_of(m, "main"), "new");
  EXPECT_EQ(active_of(m, "document-1000000001"), "new");
  EXPECT_TRUE(m.opening.contains("document-1000000001"));
  EXPECT_FALSE(m.pending_activation);
  // A source without a group entry forms the group with the new tab.
  register_tab_window(m, "document-7", "document-1000000002", doc("other"));
  EXPECT_EQ(tab_groups::tab_group_of(m.groups, "document-1000000002"),
            (Labels{"document-7", "document-1000000002"}));
}

// Closing the active tab of a strip: the tab that followed it comes forward, or the last tab
// when it was last. Members that hold no tab ("main" showing Home, written "-") have no place
// in the strip. `group` names the members; a member X reports the tab "t-X".
struct SuccessorCase {
  std::vector<std::string> group;
  std::string closed;
  std::string next;  // the group's active tab afterwards
};
const SuccessorCase kSuccessorCases[] = {
    {{"A", "B", "C"}, "A", "t-B"},
    {{"A", "B", "C"}, "B", "t-C"},
    {{"A", "B", "C"}, "C", "t-B"},
    {{"-", "A", "B", "C"}, "A", "t-B"},
    {{"-", "A", "B", "C"}, "B", "t-C"},
    {{"-", "A", "B", "C"}, "C", "t-B"},
    {{"A", "-", "B", "C"}, "B", "t-C"},
    {{"A", "B", "-", "C"}, "C", "t-B"},
    {{"A", "B", "-"}, "B", "t-A"},
    {{"-", "A"}, "A", "home"},
};

// The window label of a member of a successor case: "main", or "document-1" for A and so on.
std::string member_label(const std::string& member) {
  return member == "-" ? "main" : "document-" + std::to_string(member[0] - 'A' + 1);
}

// A model of the case's group, its closed tab active.
TabModel successor_model(const SuccessorCase& c) {
  TabModel m;
  Labels labels;
  for (const std::string& member : c.group) labels.push_back(member_label(member));
  tab_groups::set_tab_group(m.groups, labels);
  for (const std::string& member : c.group) {
    if (member != "-") m.metadata[member_label(member)] = doc("t-" + member);
  }
  set_group_active(m, labels.front(), "t-" + c.closed);
  return m;
}

std::string case_text(const SuccessorCase& c) {
  std::string text;
  for (const std::string& member : c.group) text += member + " ";
  return text + "closing " + c.closed;
}

TEST(TabModel, ForgettingTheActiveTabBringsTheTabThatFollowedInTheStrip) {
  for (const SuccessorCase& c : kSuccessorCases) {
    TabModel m = successor_model(c);
    const std::string closed = member_label(c.closed);
    forget_tab_window(m, closed);
    for (const std::string& member : c.group) {
      if (member == c.closed) continue;
      EXPECT_EQ(active_of(m, member_label(member)), c.next) << case_text(c) << ", seen from " << member;
    }
    EXPECT_FALSE(m.active.contains(closed));
  }
}

TEST(TabModel, ForgettingTheActiveTabActivatesTheOneThatFollowed) {
  struct Case {
    const char* forget;
    const char* active_before;
    const char* active_after;  // of the first remaining member
  } cases[] = {
      {"B", "t-B", "t-C"},  // the middle tab: the one after it
      {"C", "t-C", "t-B"},  // the last tab: the one before it
      {"A", "t-B", "t-B"},  // a tab that was not active: nothing changes
  };
  for (const Case& c : cases) {
    TabModel m = group_of({"A", "B", "C"}, c.active_before);
    m.opening.insert(c.forget);
    forget_tab_window(m, c.forget);
    const std::string first = std::string(c.forget) == "A" ? "B" : "A";
    EXPECT_EQ(active_of(m, first), c.active_after) << c.forget;
    Labels rest = tab_groups::tab_group_of(m.groups, first);
    for (const std::string& label : rest) EXPECT_EQ(active_of(m, label), c.active_after) << c.forget;
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_FALSE(m.metadata.contains(c.forget));
    EXPECT_FALSE(m.active.contains(c.forget));
    EXPECT_FALSE(m.opening.contains(c.forget));
  }
  TabModel alone = group_of({"A"}, "t-A");
  forget_tab_window(alone, "A");
  EXPECT_TRUE(alone.groups.empty());
  EXPECT_TRUE(alone.active.empty());
  EXPECT_TRUE(alone.metadata.empty());
}

TEST(TabModel, PayloadListsTheMembersWithMetadataInGroupOrder) {
  TabModel m;
  tab_groups::set_tab_group(m.groups, {"B", "A"});
  m.metadata["A"] = doc("a");
  set_group_active(m, "A", "a");
  m.revision = 3;
  Json want = {{"revision", 3}, {"activeId", "a"}, {"tabs", {{{"window", "A"}, {"document", doc("a")}}}}};
  EXPECT_EQ(native_tabs_payload(m, "A"), want);
  EXPECT_EQ(native_tabs_payload(m, "B"), want);
  // A label without an entry shows "home" and lists only itself.
  EXPECT_EQ(native_tabs_payload(m, "Z"), (Json{{"revision", 3}, {"activeId", "home"}, {"tabs", Json::array()}}));
}

TEST(CloseSnapshots, StrictEqualityAndTheDirtyList) {
  const std::pair<const char*, const char*> equal[] = {
      {"1", "1"}, {"-1", "-1"}, {"1.5", "1.5"}, {"null", "null"}, {"\"x\"", "\"x\""},
      {R"({"a":1,"b":[true,{"c":null}]})", R"({"b":[true,{"c":null}],"a":1})"},
  };
  for (const auto& [a, b] : equal) EXPECT_TRUE(same_snapshot(Json::parse(a), Json::parse(b))) << a << " " << b;
  const std::pair<const char*, const char*> differ[] = {
      {"1", "1.0"}, {"0", "0.0"}, {"-1", "-1.0"}, {"1", "2"}, {"1", "\"1\""}, {"true", "1"}, {"[1,2]", "[2,1]"},
      {"[1]", "[1,1]"}, {R"({"a":1})", R"({"a":1,"b":1})"}, {R"({"a":1})", R"({"b":1})"}, {"null", "{}"},
      {R"({"d":[{"dirty":true}]})", R"({"d":[{"dirty":1}]})"},
  };
  for (const auto& [a, b] : differ) {
    EXPECT_FALSE(same_snapshot(Json::parse(a), Json::parse(b))) << a << " " << b;
    EXPECT_FALSE(same_snapshot(Json::parse(b), Json::parse(a))) << b << " " << a;
  }
  // Integers built in code are the same kind as parsed ones.
  EXPECT_TRUE(same_snapshot(Json(5), Json::parse("5")));

  std::vector<CloseSnapshot> snapshots = {
      {"A", Json::parse(R"({"documents":[{"name":"a","dirty":true},{"name":"b","dirty":false},{"dirty":true},
                                         {"name":"c","dirty":"yes"},{"name":{"x":1},"dirty":true},7]})")},
      {"B", Json::parse(R"({"documents":{"name":"z","dirty":true}})")},
      {"C", nullptr},
      {"D", Json::parse(R"({"documents":[{"name":"d","dirty":true}]})")},
  };
  EXPECT_EQ(dirty_documents(snapshots), Json::parse(R"(["a",null,{"x":1},"d"])"));
  EXPECT_EQ(dirty_documents({{"A", Json::object()}}), Json::array());
}

// ---- With an application -------------------------------------------------------------------

class TabWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    app.builder.manage(tabs);
    app.start();
  }

  framework::Window create(const std::string& label, bool visible) {
    framework::WindowConfig config = *app.handle->window_config("main");
    config.label = label;
    config.visible = visible;
    auto w = app.handle->create_window(config);
    EXPECT_TRUE(w) << label;
    return *w;
  }

  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const Json& r : app.recorder.all()) {
      if (r.value("type", "") == "event" && r.value("event", "") == name) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<NativeTabs> tabs = std::make_shared<NativeTabs>();
  framework::testing::HeadlessApp app;
};

TEST_F(TabWindows, PublishingSendsEveryGroupedWindowItsPayload) {
  auto b = create("document-2", false);
  {
    auto m = tabs->model.lock();
    tab_groups::set_tab_group((*m)->groups, {"main", "document-2"});
    (*m)->metadata["document-2"] = doc("b");
    set_group_active(**m, "main", "b");
  }
  publish_native_tabs(*app.handle);
  auto sent = app.recorder.wait_for([](const Json& r) { return r.value("event", "") == "desktop:native-tabs"; });
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["payload"]["revision"], 1);
  EXPECT_EQ((*sent)["payload"]["activeId"], "b");
  ASSERT_TRUE(app.recorder.wait_for([](const Json& r) { return r.value("event", "") == "desktop:native-tabs"; }));
  app.command({{"op", "ping"}});
  EXPECT_EQ(events("desktop:native-tabs").size(), 2u);

  // A poisoned model publishes nothing and keeps its revision.
  tabs->model.poison();
  publish_native_tabs(*app.handle);
  app.command({{"op", "ping"}});
  EXPECT_EQ(events("desktop:native-tabs").size(), 2u);
  tabs->model.clear_poison();
  EXPECT_EQ((*tabs->model.lock())->revision, 1u);
  EXPECT_EQ(find_tab_window(*tabs, "b"), "document-2");
  EXPECT_EQ(find_tab_window(*tabs, "zzz"), std::nullopt);
}

TEST_F(TabWindows, ShowingAMemberTakesThePlaceOfTheOneOnScreen) {
  auto main = *app.handle->get_window("main");
  auto hidden = create("document-2", false);
  auto third = create("document-3", false);
  ASSERT_TRUE(main.set_size(framework::PhysicalSize{1000, 700}));
  ASSERT_TRUE(main.set_position(framework::PhysicalPosition{40, 50}));
  ASSERT_TRUE(main.maximize());
  {
    auto m = tabs->model.lock();
    tab_groups::set_tab_group((*m)->groups, {"main", "document-2", "document-3"});
    (*m)->metadata["document-2"] = doc("b");
  }
  ASSERT_TRUE(show_tab_window(*app.handle, hidden));
  EXPECT_EQ(hidden.is_visible().value(), true);
  EXPECT_EQ(hidden.inner_size().value(), (framework::PhysicalSize{1000, 700}));
  EXPECT_EQ(hidden.outer_position().value(), (framework::PhysicalPosition{40, 50}));
  EXPECT_EQ(hidden.is_maximized().value(), true);
  EXPECT_EQ(hidden.is_focused().value(), true);
  EXPECT_EQ(main.is_visible().value(), false);
  EXPECT_EQ(third.is_visible().value(), false);
  EXPECT_EQ(active_of(**tabs->model.lock(), "main"), "b");

  // Nobody else on screen: the window keeps its own geometry.
  ASSERT_TRUE(hidden.unmaximize());
  ASSERT_TRUE(hidden.hide());
  ASSERT_TRUE(third.set_size(framework::PhysicalSize{300, 200}));
  ASSERT_TRUE(show_tab_window(*app.handle, third));
  EXPECT_EQ(third.inner_size().value(), (framework::PhysicalSize{300, 200}));
  EXPECT_EQ(third.is_visible().value(), true);
}

TEST_F(TabWindows, ActivationAsksTheWindowWithAFreshTicket) {
  auto b = create("document-2", false);
  {
    auto m = tabs->model.lock();
    tab_groups::set_tab_group((*m)->groups, {"main", "document-2"});
    (*m)->metadata["document-2"] = doc("b");
    (*m)->next_id = 41;
  }
  ASSERT_TRUE(activate_tab_window(*app.handle, b));
  ASSERT_TRUE(activate_tab_window(*app.handle, b));
  auto m = tabs->model.lock();
  ASSERT_TRUE((*m)->pending_activation);
  EXPECT_EQ((*m)->pending_activation->ticket, 43u);
  EXPECT_EQ((*m)->pending_activation->window, "document-2");
  EXPECT_EQ(active_of(**m, "main"), "b");
  auto first = app.recorder.wait_for([](const Json& r) { return r.value("event", "") == "desktop:activate-native-document"; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["window"], "document-2");
  EXPECT_EQ((*first)["payload"], (Json{{"ticket", 42}}));
}


// A window whose page reports that it no longer holds a document: its tab leaves the strip, and
// when it was the active one the tab that followed it comes forward.
TEST_F(TabWindows, ADocumentLeavingItsWindowBringsTheTabThatFollowedInTheStrip) {
  for (const SuccessorCase& c : kSuccessorCases) {
    TabModel model = successor_model(c);
    std::vector<framework::Window> windows;
    for (const std::string& member : c.group) {
      const std::string label = member_label(member);
      if (label != "main" && !app.handle->window_exists(label)) windows.push_back(create(label, false));
    }
    **tabs->model.lock() = std::move(model);
    auto closed = app.handle->get_window(member_label(c.closed));
    ASSERT_TRUE(closed);
    ASSERT_TRUE(native_tab_metadata(*app.handle, *closed, std::nullopt));
    auto m = tabs->model.lock();
    for (const std::string& member : c.group) {
      EXPECT_EQ(active_of(**m, member_label(member)), c.next) << case_text(c) << ", seen from " << member;
    }
    EXPECT_FALSE((*m)->metadata.contains(member_label(c.closed)));
  }
}

// The last document of a strip leaves the window on screen: Home comes forward in its place at
// once, shown by the member that holds no document, before the page hears back.
TEST_F(TabWindows, TheLastDocumentLeavingTheWindowOnScreenBringsHomeInItsPlace) {
  auto main = *app.handle->get_window("main");
  auto leaving = create("document-2", true);
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(leaving.set_size(framework::PhysicalSize{1000, 700}));
  {
    auto m = tabs->model.lock();
    tab_groups::set_tab_group((*m)->groups, {"main", "document-2"});
    (*m)->metadata["document-2"] = doc("b");
    set_group_active(**m, "main", "b");
  }
  ASSERT_TRUE(native_tab_metadata(*app.handle, leaving, std::nullopt));
  EXPECT_EQ(main.is_visible().value(), true);
  EXPECT_EQ(main.inner_size().value(), (framework::PhysicalSize{1000, 700}));
  EXPECT_EQ(leaving.is_visible().value(), false);
  EXPECT_EQ(active_of(**tabs->model.lock(), "main"), "home");

  // A window that is not on screen hands nothing over.
  auto hidden = create("document-3", false);
  {
    auto m = tabs->model.lock();
    tab_groups::set_tab_group((*m)->groups, {"main", "document-3"});
    (*m)->metadata["document-3"] = doc("c");
    set_group_active(**m, "main", "c");
  }
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(native_tab_metadata(*app.handle, hidden, std::nullopt));
  EXPECT_EQ(main.is_visible().value(), false);
}

// The window on screen whose document has gone hands its place over before it goes: the member
// that comes forward takes its size and position, as for any change of tab.
TEST_F(TabWindows, AnEmptyWindowOnScreenHandsItsPlaceToTheRestOfItsGroup) {
  auto main = *app.handle->get_window("main");
  auto leaving = create("document-2", true);
  ASSERT_TRUE(main.set_size(framework::PhysicalSize{300, 200}));
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(leaving.set_size(framework::PhysicalSize{1000, 700}));
  ASSERT_TRUE(leaving.set_position(framework::PhysicalPosition{40, 50}));
  {
    auto m = tabs->model.lock();
    tab_groups::set_tab_group((*m)->groups, {"main", "document-2"});
  }
  ASSERT_TRUE(close_empty_native_tab(*app.handle, leaving));
  for (int i = 0; i < 3000 && !main.is_visible().value_or(false); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(main.is_visible().value(), true);
  EXPECT_EQ(main.inner_size().value(), (framework::PhysicalSize{1000, 700}));
  EXPECT_EQ(main.outer_position().value(), (framework::PhysicalPosition{40, 50}));
  EXPECT_TRUE(app.recorder.wait_for([](const Json& r) {
    return r.value("type", "") == "window_destroyed" && r.value("label", "") == "document-2";
  }));
}

// The opener looks again once the new window is built: a window whose open was cancelled
// meanwhile goes, one whose page already completed the open stays. The main thread is held
// up so that each happens while the window is being built.
class OpenWhileBuilding : public TabWindows {
 protected:
  // Holds the main thread until release().
  void hold_main_thread() {
    std::promise<void> held;
    auto gate = gate_.get_future().share();
    ASSERT_TRUE(app.handle->post([gate, &held] {
      held.set_value();
      gate.wait();
    }));
    held.get_future().wait();
  }
  void release() { gate_.set_value(); }

  // Starts an open from "main" on a thread of its own, as the command's task would, and returns
  // once the opener has registered the open and published the strips: its next use of the
  // model's lock comes only after its window is built.
  void start_open() {
    auto main = app.handle->get_window("main");
    ASSERT_TRUE(main);
    const std::uint64_t revision = (*tabs->model.lock())->revision;
    opener_ = std::thread([this, main = *main] {
      open_native_tab(*app.handle, main, Json{{"tabId", "t1"}, {"stripItem", nullptr}},
                      [this](base::Result<Json> r) { outcome_.set_value(std::move(r)); });
    });
    auto published = [&] {
      auto model = tabs->model.lock();
      return (*model)->pending_opens.contains(kLabel) && (*model)->revision != revision;
    };
    for (int i = 0; i < 30000 && !published(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  base::Result<Json> outcome() {
    auto f = outcome_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    opener_.join();
    return f.get();
  }

  static constexpr const char* kLabel = "document-1000000001";

 private:
  std::promise<void> gate_;
  std::promise<base::Result<Json>> outcome_;
  std::thread opener_;
};

TEST_F(OpenWhileBuilding, ACancelledOpenRemovesTheWindowBuiltForIt) {
  hold_main_thread();
  start_open();
  auto main = app.handle->get_window("main");
  ASSERT_TRUE(native_tab_action(*app.handle, *main, "t1", "close", std::nullopt, std::nullopt));
  release();
  auto r = outcome();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"tab", "t1"}, {"cancelled", true}}));
  EXPECT_TRUE(app.recorder.wait_for([](const Json& rec) {
    return rec.value("type", "") == "window_destroyed" && rec.value("label", "") == kLabel;
  }));
}

TEST_F(OpenWhileBuilding, AnOpenCompletedBeforeTheOpenerLooksKeepsItsWindow) {
  hold_main_thread();
  start_open();
  {
    // The opener stops at the model's lock once the window is built; the page completes first.
    auto model = tabs->model.lock();
    release();
    ASSERT_TRUE(app.recorder.wait_for([](const Json& rec) {
      return rec.value("type", "") == "window_created" && rec.value("label", "") == kLabel;
    }));
    auto open = (*model)->pending_opens.find(kLabel);
    ASSERT_NE(open, (*model)->pending_opens.end());
    open->second.reply.set_value(Json{{"tab", "t1"}});
    (*model)->pending_opens.erase(open);
  }
  auto r = outcome();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"tab", "t1"}}));
  app.command({{"op", "ping"}});
  app.command({{"op", "ping"}});
  EXPECT_TRUE(app.handle->window_exists(kLabel));
}

}  // namespace
}  // namespace native_tabs
