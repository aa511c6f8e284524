/*
 * Exercises reloads, status calls and answers against a control state, partly built by hand and
 * partly behind a fake host with real waiting requests. The expected numbers rest on two counters:
 * the generation starts at 1 and rises by one per reload of any window, and request ids run req-1,
 * req-2, req-3 in sending order. Several checks lock the state's tables directly to see what the
 * commands left in them.
 */
#include "src/control/renderer_status.hpp"

#include <gtest/gtest.h>

#include <future>

#include "src/control/cli_control_test_host.hpp"

namespace cli_control {
namespace {

using cli_protocol::write_response;
using testing::FakeHost;
using testing::make_app;
using testing::request;

Response ok_answer() {
  Response r;
  r.ok = true;
  r.data = Json{{"done", true}};
  return r;
}

TEST(RendererStatus, GenerationCountsEveryReload) {
  CliControlState state("t", std::nullopt);
  // Reading the generation this way has a side effect: the label is marked available. That is why
  // "main" ends up available below although it was reloaded.
  const auto reply = [&](const char* label) { return Json::parse(*cli_control_status(state, label)); };
  // Not bound: no socket, not listening, and the caller is still marked available.
  EXPECT_EQ(*cli_control_status(state, "main"),
            R"({"listening":false,"socket":null,"version":3,"rendererGeneration":1})");
  renderer_reloaded(&state, "main", kRendererReloadedMessage);
  EXPECT_EQ(reply("main")["rendererGeneration"], 2);
  renderer_reloaded(&state, "document-2", "x");
  renderer_reloaded(&state, "document-2", "y");  // a reload while unavailable still counts
  // The counter is shared by the windows: 1 at the start, one reload of "main" and two of
  // "document-2" make 4.
  EXPECT_EQ(reply("presentation-audience")["rendererGeneration"], 4);
  // This guard lives to the end of the test; the last call can still run because a null state
  // returns before the lock is taken.
  auto statuses = state.renderer_statuses.lock();
  EXPECT_FALSE((**statuses)["main"].unavailable);
  EXPECT_TRUE((**statuses)["document-2"].unavailable);
  EXPECT_EQ((**statuses)["document-2"].reason, "y");
  EXPECT_TRUE((*statuses)->contains("presentation-audience"));  // any caller gets an entry
  // Without a state nothing happens.
  renderer_reloaded(nullptr, "main", "x");
}

TEST(RendererStatus, StatusReplyNamesTheSocket) {
  CliControlState state("t", "127.0.0.1:4100");
  state.listening.store(true);
  EXPECT_EQ(*cli_control_status(state, "main"),
            R"({"listening":true,"socket":"127.0.0.1:4100","version":3,"rendererGeneration":1})");
}

TEST(RendererStatus, ReloadFailsOnlyThatWindowsWaitingRequests) {
  auto host = std::make_shared<FakeHost>();
  host->windows = {"main", "document-2"};
  ControlApp app = make_app(host);
  auto send = [&](const char* target_tab) {
    // The handler blocks until its request is answered or failed, so each request needs a thread
    // of its own.
    return std::async(std::launch::async, [&app, target_tab] {
      return handle_control_request(app, request("open", Json{{"target", target_tab}, {"path", "/a"}}));
    });
  };
  host->tabs = {{"tab-main", "main"}, {"tab-two", "document-2"}};
  auto first = send("tab-main");
  // Waiting for each emit before the next send fixes the order of the ids: the first two belong to
  // "main", req-3 to "document-2".
  ASSERT_TRUE(host->wait_for_emits(1));
  auto second = send("tab-main");
  ASSERT_TRUE(host->wait_for_emits(2));
  auto other = send("tab-two");
  ASSERT_TRUE(host->wait_for_emits(3));

  renderer_reloaded(app.state.get(), "main", kRendererReloadedMessage);
  std::set<std::string> ids;
  for (auto* waiting : {&first, &second}) {
    auto out = waiting->get();
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok);
    EXPECT_EQ(out->error->code, "RendererUnavailable");
    EXPECT_EQ(out->error->message, kRendererReloadedMessage);
    const Json& details = *out->error->details;
    EXPECT_EQ(details["commitStatus"], "unknown");
    // One reload raises the generation once, from 1 to 2, however many requests it fails, so both
    // carry the same number.
    EXPECT_EQ(details["rendererGeneration"], 2);
    ids.insert(details["requestId"].get<std::string>());
    // Position 0 pins commitStatus as the first key of the serialized text, which the lookups by
    // key above would not notice.
    EXPECT_EQ(base::json_compact(details).find("{\"commitStatus\":"), 0u);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"req-1", "req-2"}));

  // The other window's request still waits, and its window can answer it.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The refused answer must leave req-3 pending, or the right window's answer on the next lines
  // would fail too.
  auto wrong = cli_control_respond(*app.state, "main", "req-3", ok_answer());
  EXPECT_EQ(wrong.error().message, "request req-3 does not belong to this document window");
  EXPECT_EQ(*cli_control_respond(*app.state, "document-2", "req-3", ok_answer()), "null");
  auto answered = other.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(write_response(*answered), R"({"ok":true,"data":{"done":true}})");
  // A second answer, and answers to failed or unknown requests, find nothing.
  for (const char* id : {"req-3", "req-1", "req-99"}) {
    // req-3 was already answered, req-1 was taken out by the reload and req-99 never existed; the
    // three cases share one message.
    EXPECT_EQ(cli_control_respond(*app.state, "document-2", id, ok_answer()).error().message,
              std::string("request ") + id + " does not belong to this document window");
  }
}

TEST(RendererStatus, AnswerAfterTheCallerStoppedWaiting) {
  CliControlState state("t", std::nullopt);
  {
    auto [sender, receiver] = reply_channel();
    (*state.pending.lock())->emplace("req-7", PendingRequest{"main", std::move(sender)});
  }  // the receiver is gone
  EXPECT_EQ(cli_control_respond(state, "main", "req-7", ok_answer()).error().message, "the caller stopped waiting");
  // The entry is erased before the send is tried, so it is gone even though the send failed.
  EXPECT_TRUE((*state.pending.lock())->empty());
}

TEST(RendererStatus, KnownStatusSurvivesReloadAndStatusCalls) {
  CliControlState state("t", std::nullopt);
  (**state.renderer_statuses.lock())["main"].record_known_status(Json{{"tabs", 1}}, 77);
  // The reload sets the reason and the status call clears it again; neither touches the recorded
  // status or its time, 77.
  renderer_reloaded(&state, "main", "gone");
  ASSERT_TRUE(cli_control_status(state, "main"));
  auto statuses = state.renderer_statuses.lock();
  const RendererStatus& s = (**statuses)["main"];
  EXPECT_EQ(s.last_known_status, (Json{{"tabs", 1}}));
  EXPECT_EQ(s.last_known_at, 77u);
  EXPECT_FALSE(s.unavailable);
  EXPECT_FALSE(s.reason);
}

TEST(RendererStatus, PoisonedLocksAreErrorsOfTheCommands) {
  CliControlState state("t", std::nullopt);
  state.renderer_statuses.poison();
  EXPECT_EQ(cli_control_status(state, "main").error().message, "renderer status poisoned");
  // The respond command uses only the pending lock, so that one is poisoned separately. Its check
  // comes before the lookup: req-1 was never pending, yet the lock error is what comes back.
  state.pending.poison();
  EXPECT_EQ(cli_control_respond(state, "main", "req-1", ok_answer()).error().message, "pending lock poisoned");
}

}  // namespace
}  // namespace cli_control
