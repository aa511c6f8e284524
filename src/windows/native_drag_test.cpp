/*
 * Drives the drag module through the scripted system: a test sets or queues button and Escape
 * states, begins a drag, then polls or sends messages and checks the flags. The fixture's reset
 * does not touch the module's flags, which outlive a test, so each test begins a drag of its own
 * before it looks at them.
 */
#include "src/windows/native_drag.hpp"

#include <gtest/gtest.h>

namespace native_drag {
namespace {

// The scripted system is one object for the whole process. Resetting it on both sides keeps a
// queued sample or an unreadable pointer from reaching another test.
class Module : public ::testing::Test {
 protected:
  void SetUp() override { system.reset(); }
  void TearDown() override { system.reset(); }
  Poll poll() { return native_drag_poll(system); }
  ScriptedSystem& system = scripted_system();
};

TEST_F(Module, TheButtonHeldAtTheStartKeepsTheDragGoingUntilItIsReleased) {
  EXPECT_EQ(native_drag_available(0), 1);
  system.set({.button = true});
  ASSERT_TRUE(native_drag_begin(system, 1, 2, 10, 10));
  EXPECT_EQ(flags().tracked_window, Handle{2});
  EXPECT_EQ(system.captures_released(), 1u);
  system.queue({{.button = true}, {.button = false}});
  EXPECT_TRUE(poll().held);
  EXPECT_FALSE(poll().held);
  EXPECT_EQ(system.polls(), 2u);
}

TEST_F(Module, AButtonAlreadyUpFinishesTheDragAtOnce) {
  system.set({.button = false});
  native_drag_begin(system, 1, 2, 0, 0);
  EXPECT_TRUE(flags().finished);
  // The button pressed again later does not bring the drag back.
  system.set({.button = true});
  EXPECT_FALSE(poll().held);
  EXPECT_FALSE(poll().cancelled);
}

TEST_F(Module, EscapeAnywhereAndTheWindowsMessagesCancel) {
  system.set({.button = true, .escape = true});
  native_drag_begin(system, 1, 2, 0, 0);
  EXPECT_TRUE(poll().cancelled) << "Escape held down anywhere, whichever window has the focus";
  system.set({.button = true});
  // The earlier cancel came from the live Escape state alone, so it goes once Escape is up.
  EXPECT_FALSE(poll().cancelled);

  struct Case {
    Message message;
    bool finished, cancelled, still_tracked;
  } cases[] = {
      {Message::MoveEnded, true, false, true},
      {Message::GrabBroken, false, true, true},
      {Message::EscapePressed, false, true, true},
      {Message::OtherKeyPressed, false, false, true},
      {Message::Destroyed, true, true, false},
  };
  for (const Case& c : cases) {
    // Starts each case with fresh flags. The button is still held from the `set` above, so `held`
    // in the poll below depends on `finished` alone.
    native_drag_begin(system, 1, 2, 0, 0);
    native_drag_message(3, c.message);  // another window's messages change nothing
    EXPECT_FALSE(flags().finished || flags().cancelled);
    native_drag_message(2, c.message);
    EXPECT_EQ(flags().finished, c.finished);
    EXPECT_EQ(flags().cancelled, c.cancelled);
    EXPECT_EQ(flags().tracked_window.has_value(), c.still_tracked);
    Poll p = poll();
    EXPECT_EQ(p.held, !c.finished);
    EXPECT_EQ(p.cancelled, c.cancelled);
  }
  // A destroyed window's later messages reach nobody, and the next begin starts afresh.
  native_drag_message(2, Message::GrabBroken);
  native_drag_begin(system, 1, 5, 0, 0);
  EXPECT_FALSE(flags().finished || flags().cancelled);
}

TEST_F(Module, TheScriptedSystemDeliversToWatchedWindowsOnly) {
  system.set({.button = true});
  const Handle a = system.handle_of("document-1");
  EXPECT_EQ(system.handle_of("document-1"), a);
  EXPECT_NE(system.handle_of("document-2"), a);
  native_drag_begin(system, 1, a, 0, 0);
  // Asking for a handle and tracking it in a drag do not watch the window; only `watch` makes
  // `deliver` find the label.
  EXPECT_FALSE(system.deliver("document-1", Message::EscapePressed)) << "not watched";
  EXPECT_FALSE(flags().cancelled);
  system.queue({{.button = true, .pointer = {5, 6}}});
  poll();
  auto p = system.pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 5);
  system.fail_pointer(true);
  EXPECT_FALSE(system.pointer());
}

}  // namespace
}  // namespace native_drag
