// The native tab drag on the headless backend, with the pointer, the button and Escape played
// by the scripted window system: each poll of the drag takes the next sample of a timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "framework/headless_fixture.hpp"
#include "src/windows/document_windows.hpp"
#include "src/windows/native_drag.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_portable.hpp"

namespace native_tabs {
namespace {

using namespace std::chrono_literals;
using framework::PhysicalPosition;
using framework::PhysicalSize;
using native_drag::Sample;
using tab_groups::Labels;

// Plays whole tab drags on a headless application and checks the groups, window geometry,
// visibility and page events they leave. The base fixture owns the tab model and window list and
// has helpers that build windows, groups and strips and read the model under its lock. One derived
// fixture queues pointer samples and calls begin_native_tab_drag; the other plants a session in
// the model and calls single steps of the drag directly. Samples must be queued before the drag
// begins, and since it runs on its own thread, tests wait for an event or a cleared session before
// they read the result.
Sample held_at(double x, double y, std::function<void()> on_poll = {}) {
  return Sample{true, false, {x, y}, std::move(on_poll)};
}

class Drag : public ::testing::Test {
 protected:
  // The scripted system is reached by reference from outside the fixture, so it is reset before
  // use. The shared state is managed and the event hook installed before the application starts,
  // so that the first window events already find them.
  void SetUp() override {
    system.reset();
    tabs->drag_period = 1ms;
    app.builder.manage(tabs).manage(windows);
    // The host's window-event hook, as far as the drag needs it.
    app.builder.on_window_event([this](const framework::Window& w, framework::WindowEvent& e) {
      // Only a gain of focus is noted; a loss leaves the recorded order as it was. The on_focus
      // callback runs after the note, inside the event handler, which lets a test act in the
      // middle of a drag's start.
      if (e.kind == framework::WindowEvent::Kind::Focused && e.focused) {
        document_windows::note_window_focus(*windows, w.label());
        if (on_focus) on_focus(w.label());
      } else if (e.kind == framework::WindowEvent::Kind::Destroyed) {
        // Both the window list and the tab model hold the label, so both have to drop it. The
        // application handle is tested first because the window may no longer have one.
        document_windows::forget_document_window(*windows, w.label());
        if (auto a = w.app()) forget_native_window(*a, w.label());
      }
    });
    app.start();
  }
  void TearDown() override {
    // A drag still running is let go before the application ends.
    system.set({});
    // The wait goes by the session in the model, so a session that no drag thread owns has to be
    // cleared before this runs, or the wait lasts its full limit.
    wait_until([&] { return !session(); });
    system.reset();
  }

  framework::Window window(const std::string& label, PhysicalPosition at, PhysicalSize size, bool visible) {
    auto w = app.handle->get_window(label);
    // An existing window is reused and only gets its new place, size and visibility. A new one
    // copies the configuration of "main" and is waited for until its page has loaded, so later
    // events have a page to reach.
    if (!w) {
      framework::WindowConfig config = *app.handle->window_config("main");
      config.label = label;
      config.visible = visible;
      w = *app.handle->create_window(config);
      EXPECT_TRUE(app.wait_loaded(label));
    }
    EXPECT_TRUE(w->set_position(at));
    EXPECT_TRUE(w->set_size(size));
    EXPECT_TRUE(visible ? w->show() : w->hide());
    return *w;
  }
  // A group whose members hold the tabs "t-<label>".
  void group(const Labels& members) {
    auto m = tabs->model.lock();
    tab_groups::set_tab_group((*m)->groups, members);
    // The metadata is replaced as a whole. Its "tab" is the id a drag is begun with: begin with
    // "t-document-2" finds the window "document-2".
    for (const std::string& label : members) (*m)->metadata[label] = Json{{"tab", "t-" + label}};
  }
  // A strip at the top of `label`'s page with one 100-pixel tab per member.
  void strip(const std::string& label, const Labels& members) {
    Json tabs_json = Json::array();
    // Tabs lie side by side from 0, so two members get the midpoints 50 and 150, the numbers the
    // docking tests count on.
    double left = 0;
    for (const std::string& member : members) {
      tabs_json.push_back({{"id", "t-" + member}, {"left", left}, {"width", 100}});
      left += 100;
    }
    ASSERT_TRUE(native_tab_drop_zone(*app.handle, label,
                                     Json{{"left", 0}, {"top", 0}, {"width", 600}, {"height", 32}, {"tabs", tabs_json}}));
  }
  Labels group_of(const std::string& label) {
    auto m = tabs->model.lock();
    return tab_groups::tab_group_of((*m)->groups, label);
  }
  // Returns a copy, so the model's lock is released before the caller looks at it and a running
  // drag is not held up.
  std::optional<DragSession> session() {
    auto m = tabs->model.lock();
    return (*m)->drag;
  }
  // The label must name a window that still exists, since the lookup is dereferenced unchecked.
  // The same holds for position, size and visible, which go through here.
  framework::Window get(const std::string& label) { return *app.handle->get_window(label); }
  PhysicalPosition position(const std::string& label) { return get(label).outer_position().value(); }
  PhysicalSize size(const std::string& label) { return get(label).inner_size().value(); }
  bool visible(const std::string& label) { return get(label).is_visible().value(); }

  void begin(const std::string& caller, const std::string& tab, double x, double y) {
    // A failed ASSERT leaves only this helper, not the test that called it. Success means no more
    // than that the command was accepted; the drag can still fail later and then reports it as an
    // event.
    ASSERT_TRUE(begin_native_tab_drag(*app.handle, get(caller), tab, x, y));
  }
  bool wait_until(const std::function<bool()>& done) {
    // 6000 rounds of 5 ms give at least 30 seconds. The condition is tried once more after the
    // last sleep.
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // Waits for the event to reach the window; its payload.
  Json event(const std::string& label, const std::string& name) {
    // Matches by type, window and name, and yields the earliest such record: after several
    // position events, the payload is that of the first. On a timeout the test is marked failed
    // and a placeholder string is returned, so the caller carries on.
    auto r = app.recorder.wait_for([&](const Json& rec) {
      return rec.value("type", "") == "event" && rec.value("window", "") == label && rec.value("event", "") == name;
    });
    EXPECT_TRUE(r) << name << " to " << label;
    return r ? (*r)["payload"] : Json("<none>");
  }
  // Waits for the drag's end to reach the window: "native-drag-state" {"active": false}. A drag
  // leaves its session before it tells the windows so.
  void wait_drag_over(const std::string& label) {
    EXPECT_TRUE(app.recorder.wait_for([&](const Json& rec) {
      return rec.value("type", "") == "event" && rec.value("window", "") == label &&
             rec.value("event", "") == "desktop:native-drag-state" && rec["payload"] == Json{{"active", false}};
    })) << "the drag's end to " << label;
  }
  // The drag's events to `label` so far, in order: "name payload".
  std::vector<std::string> drag_events(const std::string& label) {
    app.command({{"op", "ping"}});
    std::vector<std::string> out;
    for (const Json& r : app.recorder.all()) {
      if (r.value("type", "") != "event" || r.value("window", "") != label) continue;
      const std::string name = r.value("event", "");
      // The tab list broadcast is left out because it is not part of the drag's own sequence. The
      // prefix "desktop:" has 8 characters, so "desktop:native-drop" with an empty object becomes
      // "native-drop {}".
      if (name == "desktop:native-tabs" || !name.starts_with("desktop:")) continue;
      out.push_back(name.substr(8) + " " + r["payload"].dump());
    }
    return out;
  }

  native_drag::ScriptedSystem& system = native_drag::scripted_system();
  std::shared_ptr<NativeTabs> tabs = std::make_shared<NativeTabs>();
  std::shared_ptr<document_windows::DocumentWindows> windows = std::make_shared<document_windows::DocumentWindows>();
  std::function<void(const std::string&)> on_focus;
  // Declared last and therefore destroyed first: the event hook uses the members above, which must
  // outlive the application.
  framework::testing::HeadlessApp app;
};

// The typical drag: the shown tab of a group of three leaves it, docks into another window's
// strip at the slot under the pointer, moves along it and is released there.
class TwoStrips : public Drag {
 protected:
  void SetUp() override {
    Drag::SetUp();
    window("main", {0, 0}, {800, 600}, false);
    window("document-2", {10, 20}, {900, 700}, true);
    window("document-5", {0, 0}, {800, 600}, false);
    group({"main", "document-2", "document-5"});
    window("document-3", {1000, 0}, {600, 400}, true);
    window("document-4", {0, 0}, {600, 400}, false);
    group({"document-3", "document-4"});
    strip("document-3", {"document-3", "document-4"});
    // The resting pointer fits the drags begun at (50, 10) in "document-2": its window is at (10,
    // 20), which puts the pointer at (60, 30) on screen.
    system.set(held_at(60, 30));
  }
};

TEST_F(TwoStrips, ATypicalDragDocksIntoAnotherStripAtTheSlotUnderThePointer) {
  Labels docked;
  // The strip's window starts at x = 1000, so 1090 is 90 within it, between the midpoints 50 and
  // 150: slot 1. Then 1160 is 160 within it, beyond 150 plus the hysteresis of 6: slot 2.
  system.queue({
      held_at(300, 300),   // 1: floats over "main", which has no zone
      held_at(1090, 10),   // 2: over the second tab of document-3's strip: docks before it
      held_at(1160, 12, [&] { docked = group_of("document-3"); }),  // 3: past the next midpoint
      Sample{false, false, {1160, 12}, {}},                           // 4: released
  });
  begin("document-2", "t-document-2", 50, 10);
  event("document-2", "desktop:native-drag-end");

  // Taken by the third sample's callback, which runs before that sample's position is acted on, so
  // it shows the slot chosen by the second.
  EXPECT_EQ(docked, (Labels{"document-3", "document-2", "document-4"}));
  EXPECT_EQ(group_of("document-3"), (Labels{"document-3", "document-4", "document-2"}));
  EXPECT_EQ(group_of("main"), (Labels{"main", "document-5"}));
  EXPECT_FALSE(session());
  // The next member took the dragged window's size and place; the docked window took the
  // strip's place on screen.
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(size("main"), (PhysicalSize{900, 700}));
  EXPECT_EQ(position("main"), (PhysicalPosition{10, 20}));
  EXPECT_TRUE(visible("document-2"));
  EXPECT_EQ(position("document-2"), (PhysicalPosition{1000, 0}));
  EXPECT_EQ(size("document-2"), (PhysicalSize{600, 400}));
  EXPECT_FALSE(visible("document-3"));
  EXPECT_FALSE(visible("document-4"));

  // Positions are relative to the strip's window: 1090 - 1000 = 90 and 1160 - 1000 = 160. Floating
  // over "main" sends none, and neither does the release.
  EXPECT_EQ(drag_events("document-2"), (std::vector<std::string>{
                                           R"(activate-native-document "t-document-2")",
                                           R"(native-drag-state {"active":true})",
                                           R"(native-drag-position {"active":true,"x":90.0})",
                                           R"(native-drag-position {"active":true,"x":160.0})",
                                           R"(native-drag-state {"active":false})",
                                           "native-drag-end null",
                                       }));
  // The strip hears of the slot as the tab to insert before. The mark is cleared once the tab
  // docks; from then on the docked window gets the positions.
  EXPECT_EQ(drag_events("document-3"), (std::vector<std::string>{
                                           R"(native-drag-state {"active":true})",
                                           R"(native-drop {"active":true,"before":"t-document-4"})",
                                           "native-drop {}",
                                           R"(native-drag-state {"active":false})",
                                       }));
  EXPECT_EQ(drag_events("main"), (std::vector<std::string>{R"(native-drag-state {"active":true})",
                                                           R"(native-drag-state {"active":false})"}));
}

TEST_F(TwoStrips, EscapeAfterDockingPutsTheTabBackWithItsSizeAndPlace) {
  bool was_docked = false;
  // The second sample has the button still down and Escape pressed. Its callback runs before the
  // key is acted on, so it sees the docking made by the first sample.
  system.queue({
      held_at(1090, 10),
      Sample{true, true, {1090, 10}, [&] { was_docked = session() && session()->strip.has_value(); }},
  });
  begin("document-2", "t-document-2", 50, 10);
  event("document-2", "desktop:native-drag-end");
  EXPECT_TRUE(was_docked);
  EXPECT_EQ(group_of("main"), (Labels{"main", "document-2", "document-5"}));
  EXPECT_EQ(group_of("document-3"), (Labels{"document-3", "document-4"}));
  EXPECT_TRUE(visible("document-2"));
  EXPECT_EQ(size("document-2"), (PhysicalSize{900, 700}));
  EXPECT_EQ(position("document-2"), (PhysicalPosition{10, 20}));
  EXPECT_FALSE(visible("main"));
  EXPECT_FALSE(visible("document-5"));
  EXPECT_TRUE(visible("document-3")) << "the strip's own member is back on screen";
}

TEST_F(TwoStrips, AMainThreadThatDoesNotAnswerCancelsTheDrag) {
  // The second sample's callback blocks the poll until the session is gone, and nothing but the
  // drag giving up clears it. The short limit makes that happen after 50 ms.
  tabs->drag_reply_wait = 50ms;
  // The poll itself holds the main thread until the drag thread has given up on it.
  system.queue({held_at(300, 300), held_at(300, 300, [&] { wait_until([&] { return !session(); }); })});
  begin("document-2", "t-document-2", 50, 10);
  event("document-2", "desktop:native-drag-end");
  EXPECT_EQ(group_of("main"), (Labels{"main", "document-2", "document-5"}));
  // The cancelled drag ends like one stopped with Escape: the window is back at its old place, not
  // at (250, 290), where the pointer had taken it.
  EXPECT_EQ(position("document-2"), (PhysicalPosition{10, 20}));
  EXPECT_TRUE(visible("document-2"));
  EXPECT_FALSE(visible("main"));
}

TEST_F(TwoStrips, ASecondDragIsRefusedWhileOneRuns) {
  system.queue({held_at(300, 300)});
  begin("document-2", "t-document-2", 50, 10);
  event("document-2", "desktop:native-drag-state");
  // The first drag must have polled before the second begins. Its samples all hold the button
  // down, so it cannot end before the release set further on.
  ASSERT_TRUE(system.wait_polls(1, 30s));
  // The command itself succeeds here; the refusal comes afterwards as an error event to the window
  // that asked.
  begin("document-3", "t-document-3", 5, 5);
  EXPECT_EQ(event("document-3", "desktop:native-error"), "A tab is already moving");
  auto running = session();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->label, "document-2");
  system.set(Sample{false, false, {300, 300}, {}});
  event("document-2", "desktop:native-drag-end");
  // Let go over "main": torn off, a window of its own where it was released.
  EXPECT_EQ(group_of("document-2"), Labels{"document-2"});
  // The pointer less the point where the tab was grabbed: 300 - 50 = 250 and 300 - 10 = 290.
  EXPECT_EQ(position("document-2"), (PhysicalPosition{250, 290}));
}

TEST_F(TwoStrips, AStartThatFailsAfterTheTearOffLeavesNoSession) {
  // The dragged window goes away while its start runs: showing it fails once it is torn off.
  on_focus = [this](const std::string& label) {
    if (label == "main") {
      on_focus = nullptr;
      (void)get("document-2").destroy();
    }
  };
  // The caller is not the window being dragged: "main" asks for the tab of "document-2", so "main"
  // is told of the error and can still be reached once the other window is gone.
  begin("main", "t-document-2", 50, 10);
  EXPECT_EQ(event("main", "desktop:native-error"), "the window document-2 was destroyed");
  EXPECT_FALSE(session());
  // The windows hear that the drag is over before the caller hears why.
  EXPECT_EQ(drag_events("main"), (std::vector<std::string>{R"(native-drag-state {"active":true})",
                                                           R"(native-drag-state {"active":false})",
                                                           R"(native-error "the window document-2 was destroyed")"}));
  // Nothing refuses the next drag.
  system.set(held_at(1010, 100));
  system.queue({Sample{false, false, {1010, 100}, {}}});
  begin("document-3", "t-document-3", 10, 100);
  event("document-3", "desktop:native-drag-end");
  EXPECT_EQ(group_of("document-4"), Labels{"document-4"});
}

// The dragged window destroyed while the pointer is over another window's strip: the drag ends
// with it, and no group keeps its label.
TEST_F(TwoStrips, TheDragEndsWhenTheDraggedWindowIsDestroyed) {
  system.queue({
      held_at(1090, 10, [&] { ASSERT_TRUE(get("document-2").destroy()); }),
      held_at(1090, 10),
      held_at(1090, 10),
      Sample{false, false, {1090, 10}, {}},
  });
  begin("document-2", "t-document-2", 50, 10);
  // The session is also absent before the drag has started. Requiring that a sample was taken
  // keeps that moment from passing for the end.
  ASSERT_TRUE(wait_until([&] { return system.queued() < 4 && !session(); }));
  // Of four samples only the first was taken, the one whose callback destroys the window.
  EXPECT_EQ(system.queued(), 3u) << "the drag ended with its window, not on the release";
  wait_drag_over("document-3");
  wait_drag_over("main");
  EXPECT_EQ(group_of("document-3"), (Labels{"document-3", "document-4"}));
  EXPECT_EQ(group_of("main"), (Labels{"main", "document-5"}));
  {
    auto m = tabs->model.lock();
    EXPECT_FALSE((*m)->groups.contains("document-2"));
  }
  // No drop mark appears although the pointer was over the strip, because the window was gone
  // before that position was acted on.
  EXPECT_EQ(drag_events("document-3"), (std::vector<std::string>{R"(native-drag-state {"active":true})",
                                                                 R"(native-drag-state {"active":false})"}));
  EXPECT_EQ(drag_events("main"), (std::vector<std::string>{R"(native-drag-state {"active":true})",
                                                           R"(native-drag-state {"active":false})"}));
}

// A window destroyed between its lookup and the docking, the target or the dragged one: the
// docking fails and no group takes the window's label back.
TEST_F(TwoStrips, ADockingWithAWindowThatIsGoneChangesNoGroup) {
  // The cases share one application and run in order: the first destroys "document-3", which
  // leaves "document-4" alone in its group as the target of the second.
  struct Case {
    const char* target;
    const char* dragged;
    const char* gone;
    std::map<std::string, Labels> groups;  // of the windows left, afterwards
  } cases[] = {
      {"document-3", "document-5", "document-3",
       {{"document-4", {"document-4"}}, {"document-5", {"main", "document-2", "document-5"}}}},
      {"document-4", "document-2", "document-2", {{"document-4", {"document-4"}}, {"main", {"main", "document-5"}}}},
  };
  for (const Case& c : cases) {
    // Both handles are fetched while the windows exist, so the docking is called with a handle
    // whose window has since been destroyed.
    const framework::Window target = get(c.target);
    const framework::Window dragged = get(c.dragged);
    ASSERT_TRUE(get(c.gone).destroy());
    auto joined = join_target_group(*app.handle, target, dragged, std::nullopt);
    EXPECT_FALSE(joined) << c.gone;
    EXPECT_EQ(joined ? "" : joined.error().message, "The document window closed");
    for (const auto& [label, members] : c.groups) EXPECT_EQ(group_of(label), members) << c.gone << ": " << label;
    // Locked only after the group_of calls, since each of them takes the same lock itself.
    auto m = tabs->model.lock();
    EXPECT_FALSE((*m)->groups.contains(c.gone)) << c.gone;
  }
}

TEST_F(TwoStrips, TheWindowUnderThePointerIsTheMostRecentlyFocusedOne) {
  // "main" lies over document-3's strip; focused more recently, it hides the strip.
  window("main", {1000, 0}, {300, 300}, true);
  ASSERT_TRUE(get("document-3").set_focus());
  ASSERT_TRUE(get("main").set_focus());
  std::optional<DragSession> first;
  system.queue({
      held_at(1090, 10),
      held_at(1090, 10, [&] { first = session(); }),
      Sample{false, false, {1090, 10}, {}},
  });
  begin("document-5", "t-document-5", 10, 10);
  event("document-5", "desktop:native-drag-end");
  ASSERT_TRUE(first);
  // "main" has no drop zone, and the search does not go on to the window behind it.
  EXPECT_FALSE(first->target);
  EXPECT_FALSE(first->strip);
  EXPECT_EQ(group_of("document-3"), (Labels{"document-3", "document-4"}));

  // A hidden window is passed over: the strip behind it is found.
  ASSERT_TRUE(get("main").hide());
  system.set(held_at(500, 500));
  system.queue({held_at(1090, 10), Sample{false, false, {1090, 10}, {}}});
  begin("document-5", "t-document-5", 10, 10);
  event("document-5", "desktop:native-drag-end");
  EXPECT_EQ(group_of("document-3"), (Labels{"document-3", "document-5", "document-4"}));
}

// ---- The steps of one look, by their numbers -----------------------------------------------------

class Steps : public Drag {
 protected:
  void SetUp() override {
    Drag::SetUp();
    window("main", {0, 0}, {800, 600}, true);
    window("document-2", {0, 0}, {800, 600}, false);
    window("document-3", {0, 0}, {800, 600}, false);
    group({"main", "document-2", "document-3"});
    // No drag thread runs in these tests; the session is planted as if the tab of "main" were
    // docked at index 0, before neighbours with midpoints 50 and 150, in a strip from y = 0 to 32.
    auto m = tabs->model.lock();
    (*m)->drag = DragSession{"main", {"main"}, std::nullopt, DockedStrip{{{"document-2", 50}, {"document-3", 150}}, 0, 0, 32},
                             {800, 600}, 0, 0, std::nullopt};
  }
  void TearDown() override {
    {
      auto m = tabs->model.lock();
      (*m)->drag.reset();
    }
    Drag::TearDown();
  }
  // Needs a session in the model. It restores the strip that an earlier tear-off removed, but not
  // the group, which the caller has to set to match the index.
  void docked_at(std::size_t index) {
    auto m = tabs->model.lock();
    (*m)->drag->strip = DockedStrip{{{"document-2", 50}, {"document-3", 150}}, index, 0, 32};
  }
  std::optional<std::size_t> index() {
    auto s = session();
    if (!s || !s->strip) return std::nullopt;
    return s->strip->index;
  }
};

TEST_F(Steps, ADockedTabPassesANeighbourOnlyBeyondTheHysteresis) {
  // The hysteresis is 6 to either side of a midpoint, with the limit itself still inside: from
  // index 0, x = 56 stays and 56.5 passes 50; from index 1, 44 stays and 43.5 goes back. One step
  // can pass several neighbours: 157 is beyond both 56 and 156, so index 0 becomes 2.
  struct Case {
    std::size_t from;
    double x;
    std::size_t to;
    Labels order;
  } cases[] = {
      {0, 56, 0, {"main", "document-2", "document-3"}},
      {0, 56.5, 1, {"document-2", "main", "document-3"}},
      {0, 157, 2, {"document-2", "document-3", "main"}},
      {1, 44, 1, {"document-2", "main", "document-3"}},
      {1, 43.5, 0, {"main", "document-2", "document-3"}},
  };
  for (const Case& c : cases) {
    group({"main", "document-2", "document-3"});
    if (c.from == 1) group({"document-2", "main", "document-3"});
    docked_at(c.from);
    EXPECT_TRUE(update_native_drag_position(*app.handle, get("main"), {c.x, 10})) << c.x;
    EXPECT_EQ(index(), c.to) << c.from << " " << c.x;
    EXPECT_EQ(group_of("main"), c.order) << c.from << " " << c.x;
  }
  EXPECT_EQ(event("main", "desktop:native-drag-position"), (Json{{"active", true}, {"x", 56.0}}));
}

TEST_F(Steps, ADockedTabTearsOffBeyondTheBand) {
  // The band reaches 40 beyond the strip on both sides, limits included: 0 - 40 = -40 and 32 + 40
  // = 72. Half a pixel more tears the tab off, and the step returns false.
  struct Case {
    double y;
    bool stays;
  } cases[] = {{-40, true}, {72, true}, {-40.5, false}, {72.5, false}};
  for (const Case& c : cases) {
    group({"main", "document-2", "document-3"});
    docked_at(0);
    EXPECT_EQ(update_native_drag_position(*app.handle, get("main"), {50, c.y}), c.stays) << c.y;
    EXPECT_EQ(index().has_value(), c.stays) << c.y;
    EXPECT_EQ(group_of("main").size(), c.stays ? 3u : 1u) << c.y;
  }
  // The torn-off window hears it; the next member took its place.
  EXPECT_EQ(drag_events("main"), (std::vector<std::string>{R"(native-drag-position {"active":true,"x":50.0})",
                                                           R"(native-drag-position {"active":true,"x":50.0})",
                                                           "native-drag-position {}", "native-drag-position {}"}));
  EXPECT_TRUE(visible("document-2"));
}

TEST_F(Steps, TheZoneMarginIsWiderForTheWindowAlreadyTargeted) {
  ASSERT_TRUE(native_tab_drop_zone(*app.handle, "document-7",
                                   Json{{"left", 10}, {"top", 0}, {"width", 100}, {"height", 32},
                                        {"tabs", {{{"id", "a"}, {"left", 10}, {"width", 40}}, {{"id", 3}, {"left", 50}, {"width", 40}},
                                                  {{"left", 90}, {"width", 20}}}}}));
  ASSERT_TRUE(native_tab_drop_zone(*app.handle, "document-8", Json{{"top", 0}, {"height", 32}}));
  // The margin above and below is 15, or 18 for the window already targeted: -15 and 47 against
  // -18 and 50. There is none to the sides, so 9.5 is outside a zone that starts at 10. The tab
  // "a" has its midpoint at 10 + 20 = 30, hence x = 20 goes before it and x = 31 does not.
  struct Case {
    const char* label;
    bool targeted;
    double x, y;
    bool inside;
    std::optional<std::string> before;
  } cases[] = {
      {"document-7", false, 10, -15, true, "a"},
      {"document-7", false, 10, -15.5, false, {}},
      {"document-7", false, 110, 47, true, {}},
      {"document-7", false, 110, 47.5, false, {}},
      {"document-7", false, 9.5, 10, false, {}},
      {"document-7", true, 20, -18, true, "a"},
      {"document-7", true, 20, -18.5, false, {}},
      {"document-7", true, 20, 50, true, "a"},
      // The first tab right of the pointer has no text id: no insertion tab, as past the last.
      {"document-7", false, 31, 10, true, {}},
      {"document-7", false, 80, 10, true, {}},
      // A zone without "left" and "width" holds only x = 0.
      {"document-8", false, 0, 10, true, {}},
      {"document-8", false, 0.5, 10, false, {}},
      // The dragged window itself, and a window without a zone.
      {"main", false, 0, 0, false, {}},
      {"document-9", false, 0, 0, false, {}},
  };
  for (const Case& c : cases) {
    {
      auto m = tabs->model.lock();
      (*m)->drag->target.reset();
      // Written straight into the model rather than through set_drop_target, so only the choice of
      // margin is affected and no window is told.
      if (c.targeted) (*m)->drag->target = DropTarget{c.label, std::nullopt};
    }
    EXPECT_EQ(find_drop_target(*app.handle, c.label, c.x, c.y), c.inside) << c.label << " " << c.x << " " << c.y;
    auto s = session();
    if (c.inside) {
      ASSERT_TRUE(s->target);
      EXPECT_EQ(s->target->label, c.label);
      EXPECT_EQ(s->target->before, c.before) << c.x << " " << c.y;
    }
  }
}

TEST_F(Steps, TheDropTargetTellsOnlyTheWindowsWhoseStateChanged) {
  // An equal target sends nothing. A new slot in the same window first clears the old mark and
  // then sets the new one; a move to another window clears the mark in the one left. A missing
  // insertion tab is sent as an empty string.
  set_drop_target(*app.handle, DropTarget{"document-2", "a"});
  set_drop_target(*app.handle, DropTarget{"document-2", "a"});
  set_drop_target(*app.handle, DropTarget{"document-2", std::nullopt});
  set_drop_target(*app.handle, DropTarget{"document-3", std::nullopt});
  set_drop_target(*app.handle, std::nullopt);
  EXPECT_EQ(drag_events("document-2"), (std::vector<std::string>{R"(native-drop {"active":true,"before":"a"})",
                                                                 "native-drop {}",
                                                                 R"(native-drop {"active":true,"before":""})",
                                                                 "native-drop {}"}));
  EXPECT_EQ(drag_events("document-3"),
            (std::vector<std::string>{R"(native-drop {"active":true,"before":""})", "native-drop {}"}));
}

TEST_F(Drag, TheDropZoneIsStoredWithTheWindowOfEachTab) {
  window("main", {0, 0}, {800, 600}, true);
  group({"main"});
  ASSERT_TRUE(native_tab_drop_zone(*app.handle, "main",
                                   Json::parse(R"({"tabs":[{"id":"t-main"},{"id":3},null,7,{"id":"gone"}],"left":10})")));
  auto m = tabs->model.lock();
  // Each tab object gains the label of the window that holds its id, or null when none does or the
  // id is not text. A null entry turns into an object with just that member, while the number 7
  // stays as it is.
  EXPECT_EQ((*m)->drop_zones["main"],
            Json::parse(R"({"tabs":[{"id":"t-main","window":"main"},{"id":3,"window":null},{"window":null},7,
                            {"id":"gone","window":null}],"left":10})"));
}

TEST_F(Drag, TheCommandRefusesWhatCannotBeDragged) {
  window("main", {0, 0}, {800, 600}, true);
  group({"main"});
  framework::WindowConfig audience;
  audience.label = "presentation-audience";
  auto w = app.handle->create_window(audience);
  ASSERT_TRUE(w);
  // These refusals are returned by the command itself, before any drag starts, unlike the error
  // events of a drag that fails later.
  EXPECT_EQ(begin_native_tab_drag(*app.handle, *w, "t-main", 0, 0).error().message,
            "Live tabs are only available in document windows");
  EXPECT_EQ(begin_native_tab_drag(*app.handle, get("main"), "t-main", std::nan(""), 0).error().message,
            "Invalid drag position");
  EXPECT_EQ(begin_native_tab_drag(*app.handle, get("main"), "t-main", 0, INFINITY).error().message,
            "Invalid drag position");
  EXPECT_EQ(begin_native_tab_drag(*app.handle, get("main"), "t-none", 0, 0).error().message,
            "The document is no longer open");
  // The only tab of a group of one: nothing else moves, the window follows the pointer.
  system.set(held_at(100, 100));
  system.queue({held_at(400, 300), Sample{false, false, {400, 300}, {}}});
  ASSERT_TRUE(begin_native_tab_drag(*app.handle, get("main"), "t-main", 0, 0));
  event("main", "desktop:native-drag-end");
  // The tab was grabbed at (0, 0), so the window's corner lands exactly on the pointer.
  EXPECT_EQ(position("main"), (PhysicalPosition{400, 300}));
  EXPECT_EQ(group_of("main"), Labels{"main"});
  EXPECT_GE(system.captures_released(), 1u);
}

}  // namespace
}  // namespace native_tabs
