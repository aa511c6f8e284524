/*
 * Pins down the behaviour of the document-window registry in three layers. Plain tests work on a
 * bare registry or on JSON text. The `Registered` fixture adds a headless application, so staging,
 * committing and closing act on windows it creates. `Destinations` builds on that with positions,
 * scales and a simulated pointer. Tests often write registry entries directly under the lock, let
 * it go at the end of a block, and only then call the operations, which take the same lock
 * themselves. Window labels carry meaning here: "presentation-audience" serves as the caller that
 * is not a document window.
 */
#include "src/windows/document_windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/headless_fixture.hpp"

namespace document_windows {
namespace {

using base::Json;

// Traced, the order grows as [main], [2, main], [main, 2], [3, main, 2], [2, 3, main]: a repeated
// label is moved to the front, not added a second time.
TEST(DocumentWindows, FocusOrderKeepsTheMostRecentFirstAndEachLabelOnce) {
  DocumentWindows windows;
  EXPECT_EQ(focus_order_front(windows), std::nullopt);
  for (const char* label : {"main", "document-2", "main", "document-3", "document-2"}) note_window_focus(windows, label);
  // Taken only after the calls above, because `note_window_focus` and `focus_order_front` lock the
  // registry themselves.
  auto registry = windows.registry.lock();
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->focused_labels, (std::vector<std::string>{"document-2", "document-3", "main"}));
}

// Builds a record with no `before` and no error. The payload defaults to null, so tests that check
// what happens to the content must pass one.
TabTransfer transfer(const std::string& id, const std::string& source, const std::string& target,
                     std::string_view status, Json payload = nullptr) {
  return TabTransfer{id, source, target, std::nullopt, std::move(payload), std::string(status), std::nullopt};
}

// The five transfers cover the forgotten window as source and as target: unfinished, committed,
// already aborted, and one move (3) it takes no part in.
TEST(DocumentWindows, ForgettingAWindowDropsItsEntriesAndAbortsItsUnfinishedMoves) {
  DocumentWindows windows;
  {
    // The block ends the guard's life before the checks below, which lock the registry again.
    auto r = windows.registry.lock();
    ASSERT_TRUE(r);
    (*r)->focused_labels = {"document-2", "main"};
    (*r)->close_approved = {"document-2", "main"};
    (*r)->tab_drop_zones["document-2"] = DropZone{};
    (*r)->transfers["1"] = transfer("1", "document-2", "main", kTransferLoading, Json{{"doc", 1}});
    (*r)->transfers["2"] = transfer("2", "main", "document-2", kTransferCommitted);
    (*r)->transfers["3"] = transfer("3", "main", "document-4", kTransferPending);
    (*r)->transfers["4"] = transfer("4", "document-2", "document-5", kTransferCommitted);
    (*r)->transfers["5"] = transfer("5", "document-6", "document-2", kTransferAborted);
    (*r)->transfers["5"].error = "earlier";
  }
  EXPECT_TRUE(window_close_approved(windows, "document-2"));
  // Busy through transfer 1, which is loading, and also through the committed 2 and 4, since only
  // aborted moves stop counting.
  EXPECT_TRUE(window_moving_tab(windows, "document-2"));

  forget_document_window(windows, "document-2");

  EXPECT_FALSE(window_close_approved(windows, "document-2"));
  EXPECT_TRUE(window_close_approved(windows, "main"));
  EXPECT_EQ(focus_order(windows), std::vector<std::string>{"main"});
  auto r = windows.registry.lock();
  ASSERT_TRUE(r);
  // `operator[]` inserts an empty record for a missing id, so a transfer lost by mistake shows up
  // below as a wrong status. For transfer 2, whose absence is the point, `contains` is used
  // because it inserts nothing.
  auto& t = (*r)->transfers;
  EXPECT_FALSE((*r)->tab_drop_zones.contains("document-2"));
  EXPECT_EQ(t["1"].status, "aborted");
  EXPECT_EQ(t["1"].error, "A document window closed during the move");
  EXPECT_EQ(t["1"].payload, nullptr);
  // A committed move that the closed window was to receive is gone, so its source is free.
  EXPECT_FALSE(t.contains("2"));
  // Transfer 3 runs between two other windows and must come through untouched.
  EXPECT_EQ(t["3"].status, "pending");
  // A committed move that the closed window gave away waits for its target.
  EXPECT_EQ(t["4"].status, "committed");
  // Transfer 5 was aborted before with the text "earlier". Forgetting a window rewrites the reason
  // of aborted moves too, since they count as not committed.
  EXPECT_EQ(t["5"].error, "A document window closed during the move");
}

// The pending transfer, its payload and the focus entry belong to other windows. A label that
// matches none of them must leave all three as they were.
TEST(DocumentWindows, ForgettingALabelNeverSeenChangesNothing) {
  DocumentWindows windows;
  {
    auto r = windows.registry.lock();
    (*r)->transfers["1"] = transfer("1", "main", "document-2", kTransferPending, 7);
    (*r)->focused_labels = {"main"};
  }
  forget_document_window(windows, "document-9");
  auto r = windows.registry.lock();
  EXPECT_EQ((*r)->transfers["1"].status, "pending");
  EXPECT_EQ((*r)->transfers["1"].payload, 7);
  EXPECT_EQ((*r)->focused_labels, std::vector<std::string>{"main"});
}

// The rows differ for only one status by side: after a commit both windows are still busy, yet the
// source may close while the target may not, because the target still has to finish the move.
TEST(DocumentWindows, TheBusyAndCloseRulesOfTransfers) {
  struct Case {
    std::string_view status;
    bool source_busy, target_busy;
    bool source_may_close, target_may_close;
  } cases[] = {
      {kTransferPending, true, true, false, false},   {kTransferLoading, true, true, false, false},
      {kTransferReady, true, true, false, false},     {kTransferCommitted, true, true, true, false},
      {kTransferAborted, false, false, true, true},
  };
  for (const Case& c : cases) {
    // A fresh registry for each status, so exactly one transfer decides the answer. These two
    // rules take the registry itself and expect the caller to hold any lock, so none is needed for
    // a local one.
    Registry r;
    r.transfers["1"] = transfer("1", "main", "document-2", c.status);
    EXPECT_EQ(window_has_active_transfer(r, "main"), c.source_busy) << c.status;
    EXPECT_EQ(window_has_active_transfer(r, "document-2"), c.target_busy) << c.status;
    EXPECT_FALSE(window_has_active_transfer(r, "document-3")) << c.status;
    EXPECT_EQ(window_may_close(r, "main").has_value(), c.source_may_close) << c.status;
    EXPECT_EQ(window_may_close(r, "document-2").has_value(), c.target_may_close) << c.status;
    if (!c.target_may_close) {
      EXPECT_EQ(window_may_close(r, "document-2").error().message, kWaitForMoveText);
    }
  }
}

// With the lock poisoned, each query falls to its cautious answer (not approved, no front window,
// busy) and each change is dropped without an error.
TEST(DocumentWindows, APoisonedRegistryFallsBackSilently) {
  DocumentWindows windows;
  {
    auto r = windows.registry.lock();
    ASSERT_TRUE(r);
    (*r)->close_approved.insert("main");
    (*r)->focused_labels = {"main"};
  }
  windows.registry.poison();
  // Neither call may have an effect: the final checks still expect only "main" in the focus order
  // and its approval in place.
  note_window_focus(windows, "document-2");
  forget_document_window(windows, "main");
  EXPECT_FALSE(window_close_approved(windows, "main"));  // the close is not approved
  EXPECT_EQ(focus_order_front(windows), std::nullopt);
  EXPECT_TRUE(window_moving_tab(windows, "main"));  // moving counts as busy
  // Clearing the poison makes the registry readable again, so the test can see that the dropped
  // changes really left no trace.
  windows.registry.clear_poison();
  auto r = windows.registry.lock();
  EXPECT_EQ((*r)->focused_labels, std::vector<std::string>{"main"});
  EXPECT_TRUE((*r)->close_approved.contains("main"));
}

// Integers and fractions are both accepted for the numeric members: `left` is given as 1 and
// `width` as 2.5.
TEST(DropZoneReader, ReadsTheRecordAndNamesTheFirstMismatch) {
  Json good = Json::parse(R"({"tabs":[{"id":"a","left":1,"width":2.5}],"left":0,"top":4,"width":300,"height":36})");
  auto zone = read_drop_zone(good);
  ASSERT_TRUE(zone) << zone.error().message;
  ASSERT_EQ(zone->tabs.size(), 1u);
  EXPECT_EQ(zone->tabs[0].id, "a");
  EXPECT_EQ(zone->tabs[0].width, 2.5);
  EXPECT_EQ(zone->top, 4);
  EXPECT_EQ(zone->height, 36);

  // Each input holds a single mismatch, so the expected text shows which check fired. The fourth
  // one lies inside a tab, showing that errors in nested records are reported the same way as
  // those at the top.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("zone")", "invalid type: string \"zone\", expected struct DropZone"},
      {R"({"left":0,"top":0,"width":0,"height":0})", "missing field `tabs`"},
      {R"({"tabs":{},"left":0,"top":0,"width":0,"height":0})", "invalid type: map, expected a sequence"},
      {R"({"tabs":[{"id":1,"left":0,"width":0}],"left":0,"top":0,"width":0,"height":0})",
       "invalid type: integer `1`, expected a string"},
      {R"({"tabs":[],"left":0,"top":"1","width":0,"height":0})", "invalid type: string \"1\", expected f64"},
      {R"({"tabs":[],"left":0,"top":0,"width":0})", "missing field `height`"},
  };
  for (const Case& c : cases) {
    auto r = read_drop_zone(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

// ---- With an application -------------------------------------------------------------------

class Registered : public ::testing::Test {
 protected:
  // The registry is handed to the builder before the start, so the application and the test work
  // on the same object.
  void SetUp() override {
    app.builder.manage(windows);
    app.start();
  }

  // Copies the configuration of "main" and changes only label and visibility, so the windows made
  // here otherwise match the one the application starts with.
  framework::Window create(const std::string& label, bool visible = true) {
    framework::WindowConfig config = *app.handle->window_config("main");
    config.label = label;
    config.visible = visible;
    auto w = app.handle->create_window(config);
    EXPECT_TRUE(w) << label << ": " << (w ? "" : w.error().message);
    return *w;
  }

  // Writes a record straight into the registry, replacing one with the same id. This lets a test
  // begin in any state without walking the transfer through the earlier ones.
  void put(TabTransfer t) {
    auto r = windows->registry.lock();
    (*r)->transfers.insert_or_assign(t.id, std::move(t));
  }
  // Returns a copy, so the lock is free again by the time the caller looks at the record; none
  // when the id is unknown.
  std::optional<TabTransfer> stored(const std::string& id) {
    auto r = windows->registry.lock();
    auto it = (*r)->transfers.find(id);
    if (it == (*r)->transfers.end()) return std::nullopt;
    return it->second;
  }
  // The state word, or the error text behind "!".
  std::string state(const std::string& caller, const std::string& id, std::optional<std::string> action = {},
                    std::optional<std::string> error = {}) {
    auto r = tab_transfer_state(*app.handle, *windows, caller, id, action, error);
    return r ? *r : "!" + r.error().message;
  }
  // Gives the new transfer's id, or the error text behind "!", in the same form as `state`.
  std::string stage(const std::string& caller, Destination destination, Json payload = Json{{"doc", "x"}}) {
    auto r = stage_tab_transfer(*app.handle, *windows, caller, destination, std::move(payload));
    return r ? *r : "!" + r.error().message;
  }

  std::shared_ptr<DocumentWindows> windows = std::make_shared<DocumentWindows>();
  framework::testing::HeadlessApp app;
};

// Every action from every party in every state: the allowed moves, and "Invalid tab transfer
// transition" with nothing changed for the rest.
TEST_F(Registered, TheTransferStateTable) {
  // The target has to exist, as a commit to a missing window is refused. "document-3" is never
  // created: as the outsider it is turned away by its label alone.
  create("document-2");
  const std::string_view statuses[] = {kTransferPending, kTransferLoading, kTransferReady, kTransferCommitted,
                                       kTransferAborted};
  // No action is a plain query. "Ready" and the empty string show that action words are matched
  // exactly and that an unknown word is refused, not treated as a query.
  const std::optional<std::string> actions[] = {std::nullopt, "ready", "commit", "abort", "forget", "Ready", ""};
  const char* callers[] = {"main", "document-2", "document-3"};
  // Lists only the permitted steps; a combination without a row is expected to be refused. For
  // instance, only the target may report "ready", only the source may commit, and a committed
  // transfer can be forgotten by its target but not by its source.
  struct Allowed {
    std::string_view status;
    const char* caller;
    const char* action;
    const char* reply;
    const char* after;  // "" when the transfer is gone
  } allowed[] = {
      {kTransferLoading, "document-2", "ready", "ready", "ready"},
      {kTransferReady, "main", "commit", "committed", "committed"},
      {kTransferPending, "main", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferPending, "document-2", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferLoading, "main", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferLoading, "document-2", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferReady, "main", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferReady, "document-2", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferAborted, "main", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferAborted, "document-2", "abort", "!Tab move was cancelled", "aborted"},
      {kTransferCommitted, "document-2", "forget", "finished", ""},
      {kTransferAborted, "main", "forget", "finished", ""},
      {kTransferAborted, "document-2", "forget", "finished", ""},
  };
  int checked = 0;
  for (std::string_view status : statuses) {
    for (const auto& action : actions) {
      for (const char* caller : callers) {
        // The record is written anew for each combination, since the call before may have changed
        // its status or dropped its payload.
        put(transfer("1", "main", "document-2", status, Json{{"doc", 1}}));
        std::string reply;
        std::string after(status);
        bool moved = false;
        // The outsider gets this reply for every action and in every state, so the party check has
        // to come before the look at action and status.
        if (std::string(caller) == "document-3") {
          reply = "!Tab transfer belongs to another window";
        } else if (!action) {
          // A query on an aborted move answers with an error. The record here carries no reason of
          // its own, so the general cancellation text is expected.
          reply = status == kTransferAborted ? "!Tab move was cancelled" : std::string(status);
        } else {
          // Refusal is the default expectation; the loop below overwrites it when a row matches
          // status, caller and action.
          reply = "!Invalid tab transfer transition";
          for (const Allowed& a : allowed) {
            if (a.status == status && caller == std::string(a.caller) && *action == a.action) {
              reply = a.reply;
              after = a.after;
              moved = true;
            }
          }
        }
        const std::string context = std::string(status) + " " + caller + " " + action.value_or("<none>");
        EXPECT_EQ(state(caller, "1", action), reply) << context;
        auto t = stored("1");
        EXPECT_EQ(t ? t->status : "", after) << context;
        // An accepted abort drops the content, even when the move was aborted already. Steps such
        // as ready and commit, plain queries and refusals must leave it alone.
        if (t && moved && after == "aborted") {
          EXPECT_EQ(t->payload, nullptr) << context;
        } else if (t) {
          EXPECT_EQ(t->payload, (Json{{"doc", 1}})) << context;
        }
        ++checked;
        // Locked only here, after `state` and `stored` have released the lock. The clearing also
        // leaves the registry empty for the last check after the loops.
        auto r = windows->registry.lock();
        (*r)->transfers.clear();
      }
    }
  }
  // Guards against a loop that skips cases: 5 states, 7 actions and 3 callers make 105
  // combinations.
  EXPECT_EQ(checked, 5 * 7 * 3);
  EXPECT_EQ(state("main", "1"), "!Tab transfer no longer exists");
}

TEST_F(Registered, AbortReasonsAndACommitToAClosedWindow) {
  create("document-2");
  put(transfer("1", "main", "document-2", kTransferLoading));
  // The text given with the abort is stored in the transfer, so both parties read the same reason
  // when they query it later.
  EXPECT_EQ(state("document-2", "1", "abort", "The document could not be loaded"),
            "!The document could not be loaded");
  EXPECT_EQ(state("main", "1"), "!The document could not be loaded");
  EXPECT_EQ(state("document-2", "1"), "!The document could not be loaded");
  // One party forgetting an aborted move removes the record for both, which is why the target
  // finds nothing afterwards.
  EXPECT_EQ(state("main", "1", "forget"), "finished");
  EXPECT_EQ(state("document-2", "1"), "!Tab transfer no longer exists");

  // The target is gone before the commit: the move stays ready until its end is handled.
  put(transfer("2", "main", "document-7", kTransferReady));
  EXPECT_EQ(state("main", "2", "commit"), "!Destination window closed");
  EXPECT_EQ(stored("2")->status, "ready");
  // Stands in for the handling of the window's end. It turns the ready transfer into an aborted
  // one, so a second commit is now an invalid step and a query gives the closing as the reason.
  forget_document_window(*windows, "document-7");
  EXPECT_EQ(state("main", "2", "commit"), "!Invalid tab transfer transition");
  EXPECT_EQ(state("main", "2"), "!A document window closed during the move");
  // The caller's label is checked before the transfer, so this reply comes even though transfer 2
  // exists.
  EXPECT_EQ(state("presentation-audience", "2"), "!Not a document window");
}

TEST_F(Registered, StagingNumbersTransfersAndOpensANewWindowAtThePointer) {
  // 1: into a new window at the pointer, placed 120 left of and 20 above it.
  EXPECT_EQ(stage("main", {std::nullopt, "t-9", 500.9, -300.9}), "1");
  // The new window is named after the transfer's number: transfer 1 opens "document-1".
  auto created = app.handle->get_window("document-1");
  ASSERT_TRUE(created);
  // 500.9 is cut to 500, less 120 gives 380; -300.9 is cut to -300, less 20 gives -320. Rounding
  // down instead of toward zero would give -321.
  EXPECT_EQ(created->outer_position().value(), (framework::PhysicalPosition{380, -320}));
  auto t = stored("1");
  ASSERT_TRUE(t);
  EXPECT_EQ(transfer_json(*t),
            R"({"id":"1","source":"main","target":"document-1","before":"t-9","payload":{"doc":"x"},"status":"pending","error":null})");

  // Refusals; those past the busy test spend their number.
  EXPECT_EQ(stage("main", {"document-1", std::nullopt, 0, 0}), "!A tab is already moving in this window");
  // The five refusals for "document-3" and "document-6" use up the numbers 2 to 6; the busy "main"
  // and the caller that is no document window use none. Neither of the two callers was created
  // here, so the checks of the destination come before the check that the source still exists.
  EXPECT_EQ(stage("document-3", {"document-1", std::nullopt, 0, 0}), "!Destination is unavailable or busy");
  EXPECT_EQ(stage("document-3", {"document-3", std::nullopt, 0, 0}), "!Invalid destination window");
  EXPECT_EQ(stage("document-3", {"presentation-audience", std::nullopt, 0, 0}), "!Invalid destination window");
  EXPECT_EQ(stage("document-3", {"document-77", std::nullopt, 0, 0}), "!Destination is unavailable or busy");
  EXPECT_EQ(stage("presentation-audience", {std::nullopt, std::nullopt, 0, 0}), "!Not a document window");
  // The generated label is the caller's own.
  EXPECT_EQ(stage("document-6", {std::nullopt, std::nullopt, 0, 0}), "!Invalid destination window");
  // The refusal has to come before the window is created, or a stray window would remain without a
  // move.
  EXPECT_FALSE(app.handle->window_exists("document-6"));
  // An aborted move does not keep its windows busy.
  EXPECT_EQ(state("main", "1", "abort"), "!Tab move was cancelled");
  // Staged as 7, after the numbers spent above. Both windows took part in transfer 1, and its
  // abort is what frees them.
  EXPECT_EQ(stage("document-1", {"main", std::nullopt, 0, 0}), "7");
  EXPECT_EQ(stored("7")->target, "main");

  // Coordinates: truncated toward zero, clamped to 32 bits before the offsets, NaN as 0.
  struct Case {
    // 1e12 is clamped to 2147483647 before 120 is taken off. -1e12 is clamped to -2147483648, and
    // taking 20 off must stay at that limit instead of wrapping round. NaN counts as 0 and gives
    // -120, -0.5 is cut to 0 and gives -20, and -99.99 is cut to -99 and gives -219.
    double x, y;
    framework::PhysicalPosition at;
  } cases[] = {
      {1e12, -1e12, {2147483647 - 120, -2147483647 - 1}},
      {std::nan(""), -0.5, {-120, -20}},
      {-99.99, std::numeric_limits<double>::infinity(), {-219, 2147483647 - 20}},
  };
  // Number 7 was the last one spent, so the loop expects 8, 9 and 10.
  std::uint64_t id = 8;
  for (const Case& c : cases) {
    const std::string label = "document-" + std::to_string(id);
    // Each round needs its own source, because the previous one stays busy with its pending move.
    // The labels become "document-18", "document-19" and "document-110", which keeps them apart
    // from the generated "document-8" to "document-10".
    const std::string source = create("document-1" + std::to_string(id)).label();
    EXPECT_EQ(stage(source, {std::nullopt, std::nullopt, c.x, c.y}), std::to_string(id));
    auto w = app.handle->get_window(label);
    ASSERT_TRUE(w) << label;
    EXPECT_EQ(w->outer_position().value(), c.at) << label;
    ++id;
  }
}

// The source destroyed after the command looked it up and before it staged the move: its
// window's end has been handled already, so a move recorded now would never be aborted and
// would keep its destination busy. Nothing is recorded, and no window is opened for it.
TEST_F(Registered, ASourceDestroyedBeforeTheStagingStagesNothing) {
  create("document-7");
  // One round aims at an existing window, the other asks for a new one, as both ways must notice
  // that the source is gone.
  for (std::optional<std::string> label : {std::optional<std::string>("document-7"), std::optional<std::string>()}) {
    ASSERT_TRUE(create("document-4").destroy());
    forget_document_window(*windows, "document-4");  // as the window-event hook does
    EXPECT_EQ(stage("document-4", {label, std::nullopt, 300, 300}), "!A document window closed during the move")
        << label.value_or("a new window");
  }
  EXPECT_FALSE(stored("1"));
  EXPECT_FALSE(stored("2"));
  // A move recorded here would show as a busy "document-7", since its source can no longer finish
  // or abort it.
  EXPECT_FALSE(window_moving_tab(*windows, "document-7"));
  // Only the two windows that should exist remain: "document-4" was destroyed in both rounds, and
  // the second round opened none.
  EXPECT_EQ(app.handle->window_labels(), (std::vector<std::string>{"document-7", "main"}));
}

TEST_F(Registered, AFailedNewWindowRemovesTheMoveAndKeepsTheWindowThatWasThere) {
  // Takes the label that the first transfer will generate, which makes the creation of the new
  // window fail.
  auto taken = create("document-1");
  ASSERT_TRUE(taken.set_position(framework::PhysicalPosition{5, 6}));
  std::string failed = stage("main", {std::nullopt, std::nullopt, 300, 300});
  EXPECT_EQ(failed, "!a window with the label `document-1` already exists");
  EXPECT_FALSE(stored("1"));
  // The move has to be taken back after the failure, or "main" would stay busy with a transfer
  // that has no window to receive it.
  EXPECT_FALSE(window_moving_tab(*windows, "main"));
  // The placing step must act only on a window the move created; otherwise this one would now be
  // at (180, 280), from 300 - 120 and 300 - 20.
  EXPECT_EQ(taken.outer_position().value(), (framework::PhysicalPosition{5, 6}));
  // The failed attempt spent number 1, so the retry becomes 2 and its generated label no longer
  // collides.
  EXPECT_EQ(stage("main", {std::nullopt, std::nullopt, 300, 300}), "2");
}

// Three records separate the conditions: 1 is pending for the caller, 2 is pending for another
// window, and 3 is for the caller but already past pending.
TEST_F(Registered, TakingHandsEachPendingMoveOutOnce) {
  put(transfer("1", "main", "document-2", kTransferPending, Json{{"doc", 1}}));
  put(transfer("2", "main", "document-3", kTransferPending, Json{{"doc", 2}}));
  put(transfer("3", "document-4", "document-2", kTransferReady));
  auto first = take_tab_transfers(*windows, "document-2");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // The caller receives the record as it was before the handover, with status and payload intact;
  // only the stored one changes to "loading" with a null payload.
  EXPECT_EQ((*first)[0].status, "pending");
  EXPECT_EQ((*first)[0].payload, (Json{{"doc", 1}}));
  // A second call succeeds with an empty list and is no error, so a page may ask again.
  EXPECT_EQ(take_tab_transfers(*windows, "document-2")->size(), 0u);
  EXPECT_EQ(stored("1")->status, "loading");
  EXPECT_EQ(stored("1")->payload, nullptr);
  EXPECT_EQ(stored("2")->status, "pending");
  EXPECT_EQ(take_tab_transfers(*windows, "presentation-audience").error().message, "Not a document window");
}

TEST_F(Registered, ConfirmQuitWaitsForTheMovesOfTheWindow) {
  auto source = create("document-2");
  auto target = create("document-3");
  put(transfer("1", "document-2", "document-3", kTransferCommitted));
  // A committed move still holds its target, which has yet to finish it, so the refusal must also
  // leave the close unapproved.
  auto refused = confirm_quit(*windows, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Wait for the document to finish moving");
  EXPECT_FALSE(window_close_approved(*windows, "document-3"));
  // The source may go once it has committed: approved, then closed the ordinary way.
  ASSERT_TRUE(confirm_quit(*windows, source));
  EXPECT_TRUE(window_close_approved(*windows, "document-2"));
  // The close request and the end of the window are awaited in the recorder's log, because
  // approval alone does not show that the window went through the ordinary close.
  EXPECT_TRUE(app.recorder.wait_for([](const Json& r) {
    return r.value("type", "") == "close_requested" && r.value("label", "") == "document-2";
  }));
  EXPECT_TRUE(app.recorder.wait_for([](const Json& r) {
    return r.value("type", "") == "window_destroyed" && r.value("label", "") == "document-2";
  }));
  // Only aborted moves: the window may go.
  put(transfer("1", "document-2", "document-3", kTransferAborted));
  // `put` has replaced transfer 1 with an aborted one, so the window refused above may now close.
  EXPECT_TRUE(confirm_quit(*windows, target));
  windows->registry.poison();
  // "main" takes part in no move, so the poisoned lock is the only reason to refuse. Unlike the
  // silent queries, this command passes the lock's error on to its caller.
  EXPECT_EQ(confirm_quit(*windows, *app.handle->get_window("main")).error().message,
            "poisoned lock: another task failed inside");
  windows->registry.clear_poison();
}

// ---- The drag destination --------------------------------------------------------------------

class Destinations : public Registered {
 protected:
  // A visible document window at `at` with `size` physical pixels at `scale`.
  framework::Window place(const std::string& label, framework::PhysicalPosition at, framework::PhysicalSize size,
                          double scale = 1) {
    // "main" exists from the start of the application, and a second window with its label could
    // not be created, so it is looked up instead.
    auto w = label == "main" ? *app.handle->get_window("main") : create(label);
    EXPECT_TRUE(w.set_position(at));
    EXPECT_TRUE(w.set_size(size));
    app.send({{"op", "scale"}, {"window", label}, {"factor", scale}});
    app.command({{"op", "ping"}});
    return w;
  }
  // Returns nothing because `ASSERT_TRUE` leaves the function with a bare return.
  void zone(const std::string& label, DropZone z) { ASSERT_TRUE(set_tab_drop_zone(*windows, label, std::move(z))); }
  void pointer(double x, double y) { app.command({{"op", "cursor"}, {"x", x}, {"y", y}, {"id", 0}}); }
  // "label before" of the destination, as the caller sees it.
  std::string at(double x, double y, const std::string& caller = "main") {
    app.send({{"op", "cursor"}, {"x", x}, {"y", y}});
    app.command({{"op", "ping"}});
    auto d = desktop_tab_destination(*app.handle, *windows, caller);
    if (!d) return "!" + d.error().message;
    // The reply carries the pointer's position in physical screen pixels unchanged, whatever the
    // scale of the window found.
    EXPECT_EQ(d->x, x);
    EXPECT_EQ(d->y, y);
    return d->label.value_or("-") + " " + d->before.value_or("-");
  }
};

TEST_F(Destinations, TheZoneUnderThePointerAndTheTabBeforeWhichItGoes) {
  place("main", {0, 0}, {400, 300});
  zone("main", {{{"a", 0, 100}, {"b", 100, 100}}, 0, 0, 300, 32});
  // The middle of a tab decides: "a" runs from 0 to 100 with its middle at 50, so 49 goes before
  // "a" while 50 already goes before "b". From 150, the middle of "b", the tab goes to the end.
  EXPECT_EQ(at(49, 10), "main a");
  EXPECT_EQ(at(50, 10), "main b");
  EXPECT_EQ(at(150, 10), "main -");
  // The bounds are inside.
  EXPECT_EQ(at(0, 0), "main a");
  EXPECT_EQ(at(300, 32), "main -");
  // Over the caller, off its strip: nowhere, however the other windows lie.
  place("document-2", {0, 0}, {400, 300});
  zone("document-2", {{}, 0, 0, 400, 300});
  // The point lies in the zone of "document-2" as well, but also inside the caller's window, and
  // that ends the search.
  EXPECT_EQ(at(350, 100), "- -");
  // Off the caller: the other window's zone, even beyond that window's own bounds.
  place("document-3", {1000, 1000}, {100, 100});
  zone("document-3", {{}, -600, -600, 800, 800});
  // The zone starts at 1000 - 600 = 400 on the screen and reaches to 1200, so 500 and 450 are
  // inside although the window itself begins at 1000. The point 1500 is 500 in the window's
  // coordinates, past the zone's end at 200.
  EXPECT_EQ(at(500, 500), "document-3 -");
  EXPECT_EQ(at(450, 450), "document-3 -");
  EXPECT_EQ(at(1500, 1500), "- -");
  EXPECT_EQ(at(0, 0, "presentation-audience"), "!Not a document window");
}

TEST_F(Destinations, ScaleHiddenMinimisedAndTheOrderOfTheWalk) {
  place("main", {0, 0}, {100, 100});
  // Scale 2 with the client area at (100, 100): the pointer (300, 140) is at (100, 20).
  place("document-2", {100, 100}, {600, 400}, 2);
  zone("document-2", {{{"x", 95, 20}}, 100, 20, 10, 10});
  EXPECT_EQ(at(300, 140), "document-2 x");
  // (308 - 100) / 2 = 104 lies left of the middle of "x" at 95 + 10 = 105. At 310 the result is
  // exactly 105, so the tab goes to the end.
  EXPECT_EQ(at(308, 140), "document-2 x");
  EXPECT_EQ(at(310, 140), "document-2 -");
  // (321 - 100) / 2 = 110.5 is just past the zone's right edge at 110. The next check gives (99.5,
  // 19.5), just short of its left and top edges at 100 and 20.
  EXPECT_EQ(at(321, 140), "- -");
  EXPECT_EQ(at(299, 139), "- -");
  // Two windows' zones under one point: the more recently focused wins.
  place("document-3", {100, 100}, {600, 400}, 2);
  zone("document-3", {{}, 100, 20, 10, 10});
  note_window_focus(*windows, "document-2");
  note_window_focus(*windows, "document-3");
  EXPECT_EQ(at(300, 140), "document-3 -");
  note_window_focus(*windows, "document-2");
  EXPECT_EQ(at(300, 140), "document-2 x");
  // Hidden and minimised windows are never named.
  ASSERT_TRUE(app.handle->get_window("document-2")->hide());
  EXPECT_EQ(at(300, 140), "document-3 -");
  app.send({{"op", "minimize"}, {"window", "document-3"}, {"minimized", true}});
  EXPECT_EQ(at(300, 140), "- -");
  // The caller comes first, whatever the focus order says.
  ASSERT_TRUE(app.handle->get_window("document-2")->show());
  zone("main", {{}, 0, 0, 1000, 1000});
  // The zone of "main" reaches beyond its window of 100 by 100, and the caller's zone is still
  // tried first at a point outside that window. With "document-2" as the caller, its own zone wins
  // in the same way.
  EXPECT_EQ(at(300, 140), "main -");
  EXPECT_EQ(at(300, 140, "document-2"), "document-2 x");
}

TEST_F(Destinations, ZonesAreReplacedAndTheReplyKeepsItsMemberOrder) {
  place("main", {0, 0}, {400, 300});
  zone("main", {{}, 0, 0, 10, 10});
  zone("main", {{}, 200, 0, 10, 10});
  // (5, 5) lies only in the first zone, so a hit here would mean that the old zone was kept beside
  // the new one.
  EXPECT_EQ(at(5, 5), "- -");
  EXPECT_EQ(at(205, 5), "main -");
  // Whole coordinates are written with a fraction, 205 as `205.0`, and absent values as null
  // instead of being left out.
  EXPECT_EQ(destination_json({"main", std::nullopt, 205, 5.5}), R"({"label":"main","before":null,"x":205.0,"y":5.5})");
  EXPECT_EQ(set_tab_drop_zone(*windows, "presentation-audience", {}).error().message, "Not a document window");
  forget_document_window(*windows, "main");
  // The window is still open and may still ask; only its zone went with the registry entry.
  EXPECT_EQ(at(205, 5), "- -");
}

TEST(DestinationReader, ReadsTheRecordAndNamesTheFirstMismatch) {
  // A null `label` and a missing `before` both read as absent, and the unknown member `extra` does
  // not cause an error.
  auto d = read_destination(Json::parse(R"({"label":null,"x":1,"y":-2.5,"extra":true})"));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->label, std::nullopt);
  EXPECT_EQ(d->before, std::nullopt);
  EXPECT_EQ(d->y, -2.5);
  d = read_destination(Json::parse(R"({"label":"main","before":"t","x":0,"y":0})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->label, "main");
  EXPECT_EQ(d->before, "t");
  // Both coordinates are required even when a label is given. `label` and `before` may be left
  // out, but a value of the wrong type is refused and not taken as absent.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct Destination"},
      {R"({"y":0})", "missing field `x`"},
      {R"({"x":0})", "missing field `y`"},
      {R"({"x":"1","y":0})", "invalid type: string \"1\", expected f64"},
      {R"({"label":5,"x":0,"y":0})", "invalid type: integer `5`, expected a string"},
      {R"({"before":true,"x":0,"y":0})", "invalid type: boolean `true`, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = read_destination(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

}  // namespace
}  // namespace document_windows
