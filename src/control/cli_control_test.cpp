/*
 * Exercises the path of a control request from token check to answer, using a fake host in place
 * of real windows. A request is checked for its token and deadline, matched to a window, held
 * until that window's page has declared itself, given its path grants, and then emitted as an
 * event whose id the window must use when it answers. The fake host records emissions and grants
 * and can answer from inside the emit, while the shared state holds pending entries, remembered
 * statuses and the id counter. Many cases read that counter afterwards, because an unchanged value
 * shows that the request ended before forwarding. Later tests cover who may connect, how large
 * frames queue, the listening socket and the clock helpers.
 */
#include "src/control/cli_control.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/control/cli_control_test_host.hpp"
#include "src/control/renderer_status.hpp"

namespace cli_control {
namespace {

using cli_protocol::write_response;
using testing::FakeHost;
using testing::make_app;
using testing::request;

// A host whose windows answer every event at once with {"ok":true,"data":{"window":label}}.
std::shared_ptr<FakeHost> answering_host(ControlApp*& app_out, std::unique_ptr<ControlApp>& holder) {
  auto host = std::make_shared<FakeHost>();
  // The app lives on the heap so that the raw pointers handed out here stay valid when the holder
  // itself is moved. The callback below keeps only a plain pointer to the state, so the holder
  // must outlive every emit.
  holder = std::make_unique<ControlApp>(make_app(host));
  app_out = holder.get();
  CliControlState* state = holder->state.get();
  // This runs inside the emit, before the router starts to wait. It therefore works only if the
  // pending entry is registered before the event goes out; otherwise the respond call would find
  // no entry for the id and return false.
  host->on_emit = [state](const testing::Emitted& e) {
    Response r;
    r.ok = true;
    r.data = Json{{"window", e.label}};
    ASSERT_TRUE(cli_control_respond(*state, e.label, e.payload["id"].get<std::string>(), r));
  };
  return host;
}

// Bundles a host that answers at once with its app. The constructor body fills the holder and the
// plain app pointer by reference, after the null initializer has run, so the pointer is set for
// the whole life of the object.
struct Routed {
  std::shared_ptr<FakeHost> host;
  std::unique_ptr<ControlApp> holder;
  ControlApp* app = nullptr;
  Routed() { host = answering_host(app, holder); }
  // An outer error means a poisoned lock, not a refusal: refusals arrive as a Response with ok
  // false. On such an error the test is marked failed and a blank Response is returned, so the
  // caller can carry on without dereferencing an empty result.
  Response run(Request r) {
    auto out = handle_control_request(*app, std::move(r));
    EXPECT_TRUE(out);
    return out ? *out : Response{};
  }
};

TEST(ControlRouting, WrongTokensAreUnauthorizedAndTouchNothing) {
  const std::string good(64, 'a');
  // A proper prefix, and the token followed by NUL bytes, differ in length only.
  const std::string cases[] = {good.substr(0, 63) + "b", good + "a",      good.substr(0, 63),
                               good.substr(0, 32),       "",              good + good,
                               good + std::string(1, '\0'), good + std::string(8, '\0')};
  Routed r;
  for (const auto& token : cases) {
    Response out = r.run(request("status", Json::object(), token));
    EXPECT_EQ(write_response(out), R"({"ok":false,"error":{"code":"Unauthorized","message":"Token does not match this app instance"}})");
  }
  // The host was not consulted even once, so the token is checked before any window is looked up.
  // The counter still stands at 1, which is why the accepted request that follows becomes req-1.
  EXPECT_EQ(r.host->calls.load(), 0);
  EXPECT_EQ(r.app->state->request_counter.load(), 1u);
  // The right token goes through and takes the first id.
  EXPECT_TRUE(r.run(request("status")).ok);
  EXPECT_EQ(r.host->emitted_copy().at(0).payload["id"], "req-1");
}

TEST(ControlRouting, TargetWindowChoice) {
  // One row of the window choice. The order under test is: the window holding the target tab, the
  // focused document window, the front of the focus order, "main", then another open document
  // window. A candidate that is not open, or is the audience window, is passed over.
  struct Case {
    const char* name;
    std::vector<std::string> windows;
    std::optional<std::string> focused;
    std::set<std::string> focus_fails;
    std::optional<std::string> front;
    Json params;
    std::optional<std::string> want;  // none: "No document window is open"
  };
  // In the closed-window row, tab-c maps to document-4, but only "main" is open, so the tab lookup
  // gives nothing usable and the choice ends at "main". In the closed-front row, document-9 is not
  // open either, and "main" wins although document-5 is listed before it.
  const Case cases[] = {
      {"tab target wins over focus", {"main", "document-2"}, "main", {}, "main", {{"target", "tab-b"}}, "document-2"},
      {"unknown tab falls through", {"main", "document-2"}, "main", {}, std::nullopt, {{"target", "tab-x"}}, "main"},
      {"tab of a closed window falls through", {"main"}, std::nullopt, {}, std::nullopt, {{"target", "tab-c"}}, "main"},
      {"non-text target falls through", {"main", "document-2"}, "document-2", {}, std::nullopt, {{"target", 5}}, "document-2"},
      {"focused document window", {"main", "document-2"}, "document-2", {}, "main", Json::object(), "document-2"},
      {"focused audience window does not count", {"presentation-audience", "document-3"}, "presentation-audience", {}, std::nullopt, Json::object(), "document-3"},
      {"failed focus query counts as unfocused", {"main", "document-2"}, "document-2", {"document-2"}, std::nullopt, Json::object(), "main"},
      {"front of the focus order", {"main", "document-2"}, std::nullopt, {}, "document-2", Json::object(), "document-2"},
      {"closed front falls back to main", {"document-5", "main"}, std::nullopt, {}, "document-9", Json::object(), "main"},
      {"without main any document window", {"presentation-audience", "document-7"}, std::nullopt, {}, std::nullopt, Json::object(), "document-7"},
      {"only the audience window", {"presentation-audience"}, std::nullopt, {}, std::nullopt, Json::object(), std::nullopt},
      {"no window at all", {}, std::nullopt, {}, std::nullopt, Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    Routed r;
    r.host->windows = c.windows;
    r.host->focused = c.focused;
    r.host->focus_fails = c.focus_fails;
    r.host->front = c.front;
    r.host->tabs = {{"tab-b", "document-2"}, {"tab-c", "document-4"}};
    // Every listed window is declared beforehand. Without this, a request for an undeclared page
    // would wait for its deadline instead of being emitted at once.
    testing::declare(*r.app->state, c.windows);
    Response out = r.run(request("open", c.params));
    if (!c.want) {
      EXPECT_EQ(write_response(out), R"({"ok":false,"error":{"code":"Unavailable","message":"No document window is open"}})") << c.name;
      EXPECT_TRUE(r.host->emitted_copy().empty()) << c.name;
      continue;
    }
    auto emitted = r.host->emitted_copy();
    ASSERT_EQ(emitted.size(), 1u) << c.name;
    EXPECT_EQ(emitted[0].label, *c.want) << c.name;
    EXPECT_EQ(emitted[0].event, "cli-control:request");
    EXPECT_EQ(emitted[0].payload["params"], c.params) << c.name;  // the target travels on
    // The fake window puts its own label in the answer, so this proves that the reply came back
    // from the chosen window, while the earlier check on the label covers only the outgoing event.
    EXPECT_EQ(out.data, (Json{{"window", *c.want}})) << c.name;
  }
}

TEST(ControlRouting, EventPayloadIsTheRequestInFieldOrder) {
  Routed r;
  Request req = request("export", Json{{"path", "/tmp/out.pdf"}, {"format", "pdf"}});
  // The third identity field is left empty here, and the expected text has only id and version
  // under "client": an absent value is omitted, not written as null.
  req.client = cli_protocol::ClientIdentity{"bot", "2.1", std::nullopt};
  // The clock is read on both sides of the call because the exact expiry can't be known. The
  // export deadline is 300 seconds, so the expiry has to fall between before + 300000 and after +
  // 300000 milliseconds.
  const std::uint64_t before = now_millis();
  r.run(req);
  const std::uint64_t after = now_millis();
  // Order can be checked only on the raw text. The outer fields keep the order id, op, expiresAt,
  // params, client, while the keys inside params come out sorted: the request was built with path
  // first, yet format is expected first.
  const std::string raw = r.host->raw_payloads.at(0);
  const Json payload = r.host->emitted_copy().at(0).payload;
  const std::uint64_t expires = payload["expiresAt"].get<std::uint64_t>();
  EXPECT_GE(expires, before + 300000);
  EXPECT_LE(expires, after + 300000);
  EXPECT_EQ(raw, "{\"id\":\"req-1\",\"op\":\"export\",\"expiresAt\":" + std::to_string(expires) +
                     ",\"params\":{\"format\":\"pdf\",\"path\":\"/tmp/out.pdf\"},\"client\":{\"id\":\"bot\",\"version\":\"2.1\"}}");
  // The longer deadline belongs to the exact, case-sensitive name "export". A different capital or
  // one extra letter gets the ordinary 15 seconds.
  EXPECT_EQ(request_deadline("export").count(), 300);
  EXPECT_EQ(request_deadline("Export").count(), 15);
  EXPECT_EQ(request_deadline("exports").count(), 15);
  r.run(request("Export"));
  const std::uint64_t short_expiry = r.host->emitted_copy().at(1).payload["expiresAt"].get<std::uint64_t>();
  EXPECT_LE(short_expiry, now_millis() + 15000);
  // The clock is read again after the call, so the expiry may lag behind now + 15000 by the time
  // that has passed. One second of slack is allowed: if the clock now reads 20000, values from
  // 34000 to 35000 pass.
  EXPECT_GE(short_expiry + 1000, now_millis() + 15000);
}

TEST(ControlRouting, BusyWhileTheTargetMovesATab) {
  Routed r;
  r.host->moving = {"main"};
  // The renderer is marked unavailable as well, to pin down the order of the checks. If
  // availability came first, status would get the native answer and open would get
  // RendererUnavailable; both must say Busy.
  renderer_reloaded(r.app->state.get(), "main", kRendererReloadedMessage);
  for (const char* op : {"status", "open"}) {
    EXPECT_EQ(write_response(r.run(request(op))),
              R"({"ok":false,"error":{"code":"Busy","message":"A document is moving between windows; retry after the move"}})");
  }
  EXPECT_TRUE(r.host->emitted_copy().empty());
}

TEST(ControlRouting, UnavailableRendererAnswersStatusNativelyAndRefusesTheRest) {
  Routed r;
  // A remembered status first, then a reload.
  ASSERT_TRUE(r.run(request("status")).ok);
  // The reload marks the page unavailable and raises the generation from 1 to 2, but keeps the
  // status remembered from the request before it. This differs from a page that was never ready,
  // for which requests wait.
  renderer_reloaded(r.app->state.get(), "main", kRendererReloadedMessage);
  Response stale = r.run(request("status"));
  ASSERT_TRUE(stale.ok);
  const Json& d = *stale.data;
  EXPECT_EQ(d["lastKnownStatus"], (Json{{"window", "main"}}));
  EXPECT_TRUE(d["lastKnownAt"].is_number_unsigned());
  const std::string lastKnownAt = d["lastKnownAt"].dump();
  // The whole text is compared so that an added, missing or renamed field is noticed. Only
  // lastKnownAt depends on the clock, so its value is taken from the answer and spliced into the
  // expected string.
  EXPECT_EQ(base::json_compact(d),
            "{\"actions\":false,\"canSave\":false,\"commitStatus\":\"unknown\",\"lastKnownAt\":" + lastKnownAt +
                ",\"lastKnownStatus\":{\"window\":\"main\"},\"lastKnownStatusIsStale\":true,\"nextAction\":\"Inspect "
                "recovery checkpoints and saved files; do not blindly replay writes.\",\"reason\":\"The document "
                "renderer reloaded; inspect recovery before retrying writes.\",\"rendererAvailable\":false,"
                "\"rendererGeneration\":2,\"stateUnavailable\":true,\"statusSource\":\"native-host\"}");
  EXPECT_EQ(write_response(r.run(request("open", Json{{"path", "/x"}}))),
            R"({"ok":false,"error":{"code":"RendererUnavailable","message":"The document renderer is unavailable; status is served by the native host with explicitly stale recovery information.","details":{"commitStatus":"notStarted","rendererGeneration":2}}})");
  // The refused open named a path, yet nothing was granted: availability is settled before grants,
  // so a request that will not be forwarded leaves no access behind.
  EXPECT_TRUE(r.host->granted.empty());
  EXPECT_EQ(r.app->state->request_counter.load(), 2u);  // neither took an id

  // A window that never reported a status gets nulls.
  Routed fresh;
  renderer_reloaded(fresh.app->state.get(), "main", "why");
  Json data = *fresh.run(request("status")).data;
  EXPECT_TRUE(data["lastKnownAt"].is_null());
  EXPECT_TRUE(data["lastKnownStatus"].is_null());
  EXPECT_EQ(data["reason"], "why");
}

TEST(ControlRouting, OnlyUntargetedSuccessfulStatusAnswersAreRecorded) {
  struct Case {
    Json params;
    std::string answer;
    bool recorded;
  };
  // Recording depends on the presence of the target key, not its value: a null target already
  // counts as targeted. The answer must also be successful and carry data, so ok false with data,
  // or ok true with null data, leaves nothing remembered.
  const Case cases[] = {
      {Json::object(), R"({"ok":true,"data":{"tabs":[]}})", true},
      {Json{{"target", nullptr}}, R"({"ok":true,"data":{"tabs":[]}})", false},
      {Json{{"target", "tab-1"}}, R"({"ok":true,"data":{"tabs":[]}})", false},
      {Json::object(), R"({"ok":false,"data":{"tabs":[]}})", false},
      {Json::object(), R"({"ok":true,"data":null})", false},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    ControlApp app = make_app(host);
    const auto answer = *cli_protocol::read_response(c.answer);
    host->on_emit = [&](const testing::Emitted& e) {
      ASSERT_TRUE(cli_control_respond(*app.state, e.label, e.payload["id"].get<std::string>(), answer));
    };
    auto out = handle_control_request(app, request("status", c.params));
    ASSERT_TRUE(out);
    EXPECT_EQ(write_response(*out), write_response(answer));  // handed back unchanged
    auto statuses = app.state->renderer_statuses.lock();
    // The first dereference unwraps the lock result and the second reaches the map through the
    // guard. The contains check has to come first, since indexing a missing label would insert an
    // entry.
    const bool recorded = (*statuses)->contains("main") && (**statuses)["main"].last_known_status.has_value();
    EXPECT_EQ(recorded, c.recorded) << c.params.dump() << " " << c.answer;
  }
}

TEST(ControlRouting, GrantsBeforeForwarding) {
  struct Case {
    const char* op;
    Json params;
    std::vector<std::string> granted;
  };
  // The top-level path is granted first, then the insert commands in their order. Commands may be
  // one object or an array; an entry is skipped if its type differs even in case, its path is not
  // text, or it is not an object. In the long row this leaves a.png and c.png but not b.png.
  // Commands under "status" and a path nested in "source" grant nothing.
  const Case cases[] = {
      {"open", Json{{"path", "/docs/a.docx"}}, {"/docs/a.docx"}},
      {"export", Json{{"path", "/out/a.pdf"}, {"format", "pdf"}}, {"/out/a.pdf"}},
      {"open", Json{{"path", 5}}, {}},
      {"execute", Json{{"commands", {{"type", "image.insertFromPath"}, {"path", "/img/one.png"}}}}, {"/img/one.png"}},
      {"execute",
       Json{{"path", "/doc.docx"},
            {"commands", Json::array({Json{{"type", "image.insertFromPath"}, {"path", "/img/a.png"}},
                                      Json{{"type", "Image.insertFromPath"}, {"path", "/img/b.png"}},
                                      Json{{"type", "image.insertFromPath"}, {"path", 3}}, Json("text"),
                                      Json{{"type", "image.insertFromPath"}, {"path", "/img/c.png"}}})}},
       {"/doc.docx", "/img/a.png", "/img/c.png"}},
      {"status", Json{{"commands", {{"type", "image.insertFromPath"}, {"path", "/img/x.png"}}}}, {}},
      {"mediaRegister", Json{{"source", {{"path", "/img/a.png"}}}}, {}},
  };
  for (const auto& c : cases) {
    Routed r;
    ASSERT_TRUE(r.run(request(c.op, c.params)).ok) << c.params.dump();
    EXPECT_EQ(r.host->granted, c.granted) << c.params.dump();
  }
}

// The document an "open" names goes to the page as the OS resolves its path: the tab keeps that
// path. Other paths travel as the caller gave them.
TEST(ControlRouting, AnOpenNamesItsDocumentAsTheOsResolvesIt) {
  struct Case {
    const char* op;
    Json params;
    Json forwarded;
  };
  // Resolving is not the same as tidying the text: cutting "lnk/.." out of the first path would
  // give /docs/z2.docx, whereas the fake host resolves it to /docs/real/z2.docx. Only the open's
  // path is replaced; its other params, such as target, stay, and the export keeps its original
  // spelling.
  const Case cases[] = {
      {"open", Json{{"path", "/docs/lnk/../z2.docx"}}, Json{{"path", "/docs/real/z2.docx"}}},
      {"open", Json{{"path", "/docs/plain.docx"}, {"target", "t"}}, Json{{"path", "/docs/plain.docx"}, {"target", "t"}}},
      {"export", Json{{"path", "/docs/lnk/../z2.docx"}, {"format", "pdf"}},
       Json{{"path", "/docs/lnk/../z2.docx"}, {"format", "pdf"}}},
  };
  for (const auto& c : cases) {
    Routed r;
    r.host->resolved_paths = {{"/docs/lnk/../z2.docx", "/docs/real/z2.docx"}};
    ASSERT_TRUE(r.run(request(c.op, c.params)).ok) << c.params.dump();
    auto emitted = r.host->emitted_copy();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload["params"], c.forwarded) << c.op << " " << c.params.dump();
  }
}

TEST(ControlRouting, RefusedGrantsAreDeniedAndTakeNoId) {
  struct Case {
    Json params;
    std::string message;
    std::vector<std::string> granted;
  };
  // Grants are made one by one and are not taken back: in the last row /ok.docx has already been
  // granted when /secret/b.png is refused, and it stays granted. Relative and empty paths are
  // refused with their own message, which quotes the path as given.
  const Case cases[] = {
      {Json{{"path", "rel/a.docx"}}, "Could not grant access to rel/a.docx: the path is not absolute", {}},
      {Json{{"path", ""}}, "Could not grant access to : the path is not absolute", {}},
      {Json{{"path", "/ok.docx"}, {"commands", {{"type", "image.insertFromPath"}, {"path", "/secret/b.png"}}}},
       "Could not grant access to /secret/b.png: outside the allowed scope", {"/ok.docx"}},
  };
  for (const auto& c : cases) {
    Routed r;
    r.host->refused_paths = {"/secret/b.png"};
    Response out = r.run(request("execute", c.params));
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error->code, "Denied");
    EXPECT_EQ(out.error->message, c.message);
    EXPECT_FALSE(out.error->details);
    EXPECT_EQ(r.host->granted, c.granted);
    EXPECT_TRUE(r.host->emitted_copy().empty());
    // Grants come before the id is taken, so a denied request leaves the counter at 1.
    EXPECT_EQ(r.app->state->request_counter.load(), 1u);
  }
}

TEST(ControlRouting, EmitFailureSpendsTheIdAndAnswersUnavailable) {
  Routed r;
  // The failure strikes after the id was taken and the pending entry made. The entry must be
  // removed, or it would stay with nobody to answer it; the id is not reused, so the next request
  // is req-2.
  r.host->emit_error = "the window is closing";
  EXPECT_EQ(write_response(r.run(request("undo"))),
            R"({"ok":false,"error":{"code":"Unavailable","message":"Could not reach the document window: the window is closing"}})");
  EXPECT_TRUE((*r.app->state->pending.lock())->empty());
  r.host->emit_error.reset();
  r.run(request("undo"));
  EXPECT_EQ(r.host->emitted_copy().at(0).payload["id"], "req-2");
}

TEST(ControlRouting, AWindowThatGoesBeforeItsEventIsChosenAgain) {
  // The focused window (one that has just answered a close) is destroyed between its choice and
  // the event: the request goes to the next choice; with none left, no window is open.
  Routed r;
  r.host->windows = {"document-2", "main"};
  testing::declare(*r.app->state, r.host->windows);
  r.host->focused = "document-2";
  // The fake host lets this window go at the moment its event is sent. The first attempt spends
  // req-1 on document-2, and the second choice reaches "main" as req-2.
  r.host->vanishing = "document-2";
  EXPECT_EQ(write_response(r.run(request("status"))), R"({"ok":true,"data":{"window":"main"}})");
  EXPECT_EQ(r.host->emitted_copy().at(0).payload["id"], "req-2");
  // Neither the abandoned attempt nor the answered one may leave an entry behind.
  EXPECT_TRUE((*r.app->state->pending.lock())->empty());
  r.host->vanishing = "main";
  EXPECT_EQ(write_response(r.run(request("status"))),
            R"({"ok":false,"error":{"code":"Unavailable","message":"No document window is open"}})");
}

TEST(ControlRouting, WindowAnswersPassThroughUnchanged) {
  auto host = std::make_shared<FakeHost>();
  ControlApp app = make_app(host);
  const auto answer = *cli_protocol::read_response(
      R"({"ok":false,"error":{"code":"NotSupported","message":"no","details":{"b":1,"a":[1]}},"data":{"x":1}})");
  host->on_emit = [&](const testing::Emitted& e) {
    ASSERT_TRUE(cli_control_respond(*app.state, e.label, e.payload["id"].get<std::string>(), answer));
  };
  // An unknown op and params that are a bare number are forwarded all the same: judging them is
  // left to the page. The answer is likewise not reshaped, even though it holds an error with
  // details and data at once.
  auto out = handle_control_request(app, request("someUnknownOp", Json(42)));
  ASSERT_TRUE(out);
  EXPECT_EQ(write_response(*out), write_response(answer));
  EXPECT_EQ(host->emitted_copy().at(0).payload["params"], Json(42));
}

TEST(ControlRouting, ADroppedReplyEndsTheWaitWithTimeout) {
  auto host = std::make_shared<FakeHost>();
  ControlApp app = make_app(host);
  // Something takes the pending entry out without answering.
  host->on_emit = [&](const testing::Emitted&) { (*app.state->pending.lock())->clear(); };
  const auto started = std::chrono::steady_clock::now();
  auto out = handle_control_request(app, request("save"));
  ASSERT_TRUE(out);
  // The reply names 15 seconds, but the wait has to end as soon as the entry is gone; a bound of
  // 10 seconds tells this apart from a wait that ran its full length.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(write_response(*out),
            R"({"ok":false,"error":{"code":"Timeout","message":"The document window did not answer within 15 seconds. The request may still complete; do not retry an export until you inspect its destination file. Inspect status or the operation before retrying a write."}})");
}

TEST(ControlRouting, PoisonedLocksGiveNoAnswer) {
  Routed r;
  // A poisoned lock yields no Response at all, only an error naming the lock. Callers thus have to
  // tell it apart from an ordinary refusal, which would be a Response with an error code.
  r.app->state->pending.poison();
  auto out = handle_control_request(*r.app, request("open"));
  ASSERT_FALSE(out);
  EXPECT_STREQ(out.error().lock_name, "pending lock");
  Routed s;
  s.app->state->renderer_statuses.poison();
  auto status = handle_control_request(*s.app, request("status"));
  ASSERT_FALSE(status);
  EXPECT_STREQ(status.error().lock_name, "renderer status");
}

// An app none of whose pages has declared itself yet, whose windows answer every event at once.
struct Undeclared {
  // The host must stay declared before the app, because members are initialized in order and the
  // app's initializer uses it. The state is built with the token of 64 letters "a", which the test
  // requests carry by default.
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  ControlApp app{host, std::make_shared<CliControlState>(std::string(64, 'a'), "127.0.0.1:1")};
  explicit Undeclared(std::vector<std::string> windows) {
    host->windows = std::move(windows);
    CliControlState* state = app.state.get();
    host->on_emit = [state](const testing::Emitted& e) {
      Response r;
      r.ok = true;
      r.data = Json{{"window", e.label}};
      ASSERT_TRUE(cli_control_respond(*state, e.label, e.payload["id"].get<std::string>(), r));
    };
  }
  std::future<std::expected<Response, LockPoisoned>> send(Request r) {
    // The task uses this object from another thread. A future from std::async blocks in its
    // destructor until the task is done, so tests declare the future after the Undeclared object:
    // it is then destroyed first and the task can't outlive the app.
    return std::async(std::launch::async, [this, r = std::move(r)]() mutable { return handle_control_request(app, std::move(r)); });
  }
  // Returns once the request routed by now has looked at the open windows again, that is, it
  // is waiting.
  void until_waiting() { ASSERT_TRUE(host->wait_for_listings(host->listings_so_far() + 2)); }
};

TEST(ControlRouting, RequestsWaitUntilTheTargetPageDeclaresItself) {
  // Before the page has loaded at all, and while its first load runs (the window is marked
  // unavailable but has never been ready): both wait, then go to the page.
  for (bool first_load_started : {false, true}) {
    for (const char* op : {"status", "open"}) {
      Undeclared u({"main", "document-2"});
      if (first_load_started) renderer_reloaded(u.app.state.get(), "main", kRendererReloadedMessage);
      auto routed = u.send(request(op, Json{{"path", "/docs/a.docx"}}));
      u.until_waiting();
      // Another window's declaration does not release it.
      ASSERT_TRUE(cli_control_status(*u.app.state, "document-2"));
      // Waiting for fresh looks after document-2 has declared itself gives the request a chance to
      // go wrong; checking at once could pass merely because it had not looked yet.
      u.until_waiting();
      EXPECT_TRUE(u.host->emitted_copy().empty()) << op;
      EXPECT_TRUE(u.host->granted.empty()) << op;
      EXPECT_EQ(routed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

      // Asking for the control status is how a page declares itself: this call alone releases the
      // waiting request.
      ASSERT_TRUE(cli_control_status(*u.app.state, "main"));
      auto out = routed.get();
      ASSERT_TRUE(out);
      EXPECT_EQ(write_response(*out), R"({"ok":true,"data":{"window":"main"}})") << op;
      auto emitted = u.host->emitted_copy();
      ASSERT_EQ(emitted.size(), 1u);
      EXPECT_EQ(emitted[0].payload["id"], "req-1");
      EXPECT_EQ(u.host->granted, std::vector<std::string>{"/docs/a.docx"});
      // Only the reload raises the generation, from 1 to 2. Waiting and the declaration leave it
      // unchanged, and as req-1 above shows, the wait spends no id either.
      EXPECT_EQ(u.app.state->renderer_generation.load(), first_load_started ? 2u : 1u);
    }
  }
}

TEST(ControlRouting, AWindowThatClosesWhileItsRequestWaitsIsChosenAgain) {
  // "main" is chosen first; when it closes, the request goes to the next choice, or finds none.
  struct Case {
    std::vector<std::string> windows;
    std::string want;
  };
  const Case cases[] = {
      {{"main", "document-2"}, R"({"ok":true,"data":{"window":"document-2"}})"},
      {{"main"}, R"({"ok":false,"error":{"code":"Unavailable","message":"No document window is open"}})"},
  };
  for (const auto& c : cases) {
    Undeclared u(c.windows);
    // The declaration is made in both rows, although document-2 is open only in the first. In the
    // second row it must not turn a window that isn't open into a candidate.
    testing::declare(*u.app.state, {"document-2"});
    auto routed = u.send(request("save"));
    u.until_waiting();
    u.host->close_window("main");
    auto out = routed.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(write_response(*out), c.want);
    for (const auto& e : u.host->emitted_copy()) EXPECT_EQ(e.label, "document-2");
  }
}

TEST(ControlRouting, APageThatNeverDeclaresItselfGetsTheHostsAnswerAtTheDeadline) {
  // Whether its first load has started or not; all four requests wait at the same time.
  Undeclared loading({"main"});
  renderer_reloaded(loading.app.state.get(), "main", kRendererReloadedMessage);
  Undeclared silent({"main"});
  // All four requests are started before the first get, so their 15-second waits overlap and the
  // test takes roughly one deadline instead of four.
  auto statuses = std::make_pair(loading.send(request("status")), silent.send(request("status")));
  auto opens = std::make_pair(loading.send(request("open", Json{{"path", "/docs/a.docx"}})),
                              silent.send(request("open", Json{{"path", "/docs/a.docx"}})));
  // The text stops just before the generation number. Each case appends its own, 2 for the page
  // whose load began and 1 for the silent one, and then closes the three open braces.
  const std::string refused =
      R"({"ok":false,"error":{"code":"RendererUnavailable","message":"The document renderer is unavailable; status is served by the native host with explicitly stale recovery information.","details":{"commitStatus":"notStarted","rendererGeneration":)";
  for (bool started : {true, false}) {
    auto stale = (started ? statuses.first : statuses.second).get();
    ASSERT_TRUE(stale);
    ASSERT_TRUE(stale->ok);
    EXPECT_EQ((*stale->data)["statusSource"], "native-host");
    EXPECT_EQ((*stale->data)["rendererAvailable"], false);
    // The reason is what the reload stored. With no reload there is none, so the field is null
    // while the renderer still counts as unavailable.
    EXPECT_EQ((*stale->data)["reason"], started ? Json(kRendererReloadedMessage) : Json(nullptr));
    EXPECT_EQ((*stale->data)["rendererGeneration"], started ? 2 : 1);
    auto open = (started ? opens.first : opens.second).get();
    ASSERT_TRUE(open);
    EXPECT_EQ(write_response(*open), refused + (started ? "2" : "1") + "}}}");
  }
  for (Undeclared* u : {&loading, &silent}) {
    EXPECT_TRUE(u->host->emitted_copy().empty());
    EXPECT_TRUE(u->host->granted.empty());
    EXPECT_EQ(u->app.state->request_counter.load(), 1u);
  }
}

TEST(ControlRouting, APageThatDeclaresItselfWithNoTimeLeftGetsNothingToDo) {
  // The page declares itself while the request looks for its target, and the look takes until
  // the request's deadline has passed: the request is not forwarded with no time left to answer
  // it; the host answers by itself, as at the deadline.
  Undeclared status_app({"main"}), open_app({"main"});
  for (Undeclared* u : {&status_app, &open_app}) {
    CliControlState* state = u->app.state.get();
    // The flag makes the callback act on the first listing only. It is shared because a plain bool
    // captured by value could not be changed in this lambda, and each app gets its own so that
    // both requests are delayed.
    auto looked = std::make_shared<bool>(false);
    u->host->on_listing = [state, looked] {
      if (*looked) return;
      *looked = true;
      // The request's deadline was set before its first look.
      const auto past = std::chrono::steady_clock::now() + request_deadline("status") + std::chrono::milliseconds(1);
      // The page declares itself before the sleep, so once the look ends it is ready but the time
      // is up. This separates the deadline check from the readiness check: readiness alone must
      // not lead to forwarding.
      ASSERT_TRUE(cli_control_status(*state, "main"));
      std::this_thread::sleep_until(past);
    };
  }
  auto status = status_app.send(request("status"));
  auto open = open_app.send(request("open", Json{{"path", "/docs/a.docx"}}));
  auto stale = status.get();
  ASSERT_TRUE(stale);
  ASSERT_TRUE(stale->ok);
  EXPECT_EQ((*stale->data)["statusSource"], "native-host");
  auto refused = open.get();
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->ok);
  EXPECT_EQ(refused->error->code, "RendererUnavailable");
  for (Undeclared* u : {&status_app, &open_app}) {
    EXPECT_TRUE(u->host->emitted_copy().empty());
    EXPECT_TRUE(u->host->granted.empty());
    EXPECT_EQ(u->app.state->request_counter.load(), 1u);
  }
}

// A request that comes out of the queue after its client's deadline is not carried out; one with
// time left is, and tells the page when that time ends.
TEST(ControlRouting, ARequestPastItsDeadlineIsNotCarriedOut) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* op;
    seconds waited;  // since it arrived
    bool carried_out;
  };
  // The limit is inclusive: an open that has waited exactly 15 seconds is already too late.
  // Sixteen seconds end a status but leave an export 284 of its 300, so the age is measured
  // against the op's own deadline.
  const Case cases[] = {
      {"status", seconds(16), false},
      {"open", seconds(15), false},
      {"export", seconds(301), false},
      {"status", seconds(13), true},
      {"export", seconds(16), true},
  };
  for (const auto& c : cases) {
    Routed r;
    const std::uint64_t before = now_millis();
    // The arrival is moved into the past instead of really waiting, so the test stays fast. The
    // router must count the deadline from this moment and not from the time of the call.
    const auto arrived = std::chrono::steady_clock::now() - c.waited;
    auto out = handle_control_request(*r.app, request(c.op, Json{{"path", "/docs/a.docx"}}), arrived);
    ASSERT_TRUE(out) << c.op;
    const auto emitted = r.host->emitted_copy();
    if (!c.carried_out) {
      EXPECT_EQ(write_response(*out),
                std::string(R"({"ok":false,"error":{"code":"Timeout","message":"The document window did not answer within )") +
                    (std::string_view(c.op) == "export" ? "300" : "15") +
                    R"( seconds. The request may still complete; do not retry an export until you inspect its destination file. Inspect status or the operation before retrying a write."}})")
          << c.op;
      EXPECT_TRUE(emitted.empty()) << c.op;
      EXPECT_TRUE(r.host->granted.empty()) << c.op;
      EXPECT_EQ(r.app->state->request_counter.load(), 1u) << c.op;
      continue;
    }
    EXPECT_TRUE(out->ok) << c.op;
    ASSERT_EQ(emitted.size(), 1u) << c.op;
    // The page's time ends when the client's does, a second early: not a whole deadline after
    // the request was read.
    const auto left = std::chrono::duration_cast<milliseconds>(request_deadline(c.op) - c.waited).count();
    const auto expires = emitted[0].payload["expiresAt"].get<std::uint64_t>();
    // For a status that waited 13 seconds, 2000 ms are left. The expiry may be at most now + 2001,
    // the extra millisecond covering rounding, and at least before + 1000, which allows for the
    // early end. A deadline restarted at the call would give about 15000 and fail.
    EXPECT_LE(expires, now_millis() + static_cast<std::uint64_t>(left) + 1) << c.op;
    EXPECT_GE(expires + 1000, before + static_cast<std::uint64_t>(left)) << c.op;
  }
}

TEST(ControlAdmission, OnlyOurOwnAndUntellableConnectionsAreServed) {
  using peer_owner::OwnerUnknown;
  const uid_t ours = 1000;
  struct Case {
    std::expected<uid_t, OwnerUnknown> owner;
    Admission want;
  };
  // Only an equal uid is served, with no exception for uid 0. The two unknown owners are treated
  // differently: a peer that is gone is closed, while a system that cannot tell the owner gets the
  // connection served.
  const Case cases[] = {
      {1000, Admission::Serve},
      {0, Admission::Close},
      {65534, Admission::Close},
      {std::unexpected(OwnerUnknown{OwnerUnknown::Why::PeerGone, "gone"}), Admission::Close},
      {std::unexpected(OwnerUnknown{OwnerUnknown::Why::CannotTell, "no diagnostics"}), Admission::Serve},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admission(c.owner, ours), c.want) << (c.owner ? std::to_string(*c.owner) : c.owner.error().text);
  }
}

// A large frame waits for its turn without a place; when the line is full, it waits for room
// in it with its place, and only until its deadline.
TEST(ControlPlaces, ALargeFrameWaitsForItsTurnWithoutAPlace) {
  using namespace std::chrono_literals;
  auto places = std::make_shared<ConnectionPlaces>(3);
  // With this setting one frame holds the turn and one more can stand in line; a third finds the
  // line full.
  LargeFrameTurns turns(1);
  const auto later = std::chrono::steady_clock::now() + 600s;

  ConnectionPlace first(places);
  auto first_turn = turns.wait_for_turn(first, later);
  ASSERT_TRUE(first_turn);
  // All three places are free although the first frame has its turn: the place was given back and
  // is not held while the turn lasts.
  EXPECT_EQ(places->free_places(), 3u);

  ConnectionPlace second(places);
  // The task reports just whether it got a turn. The turn object itself dies when the lambda
  // returns, so it need not be ended by hand. The captured locals are declared before this future,
  // whose destructor waits for the task.
  auto second_turn = std::async(std::launch::async, [&] {
    auto t = turns.wait_for_turn(second, later);
    return static_cast<bool>(t);
  });
  // The second waits in the line and has given its place back.
  for (int i = 0; i < 3000 && places->free_places() != 3u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(places->free_places(), 3u);

  // The line is full: the third keeps its place, and gives up at its deadline.
  ConnectionPlace third(places);
  auto none = turns.wait_for_turn(third, std::chrono::steady_clock::now() + 100ms);
  EXPECT_FALSE(none);
  // Of the three places only the third connection's is taken. Giving up at the deadline does not
  // release it, so that is done explicitly on the next line.
  EXPECT_EQ(places->free_places(), 2u);
  third.release();

  // The turn passes on once the first ends.
  EXPECT_EQ(second_turn.wait_for(300ms), std::future_status::timeout);
  // Until this call the second has to keep waiting. Ending the first turn is what lets it move up,
  // and the wait of up to 60 seconds below only leaves room for a slow machine.
  first_turn.end();
  ASSERT_EQ(second_turn.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(second_turn.get());
}

TEST(ControlListener, BindsToLoopbackOnly) {
  auto bound = bind_control_listener();
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(bound->socket_text.rfind("127.0.0.1:", 0), 0u) << bound->socket_text;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The kernel is asked for the address really bound, so the announced text is compared with the
  // socket and not with itself. Address and port come in network byte order and have to be
  // converted first.
  ASSERT_EQ(::getsockname(bound->listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(bound->socket_text, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
}

// A connection's client waits from when its request came, which may be well before it was
// accepted; the kernel tells.
TEST(ControlListener, ArrivalIsWhenTheConnectionLastBroughtData) {
  using namespace std::chrono_literals;
  auto bound = bind_control_listener();
  ASSERT_TRUE(bound) << bound.error().text;
  const std::string port = bound->socket_text.substr(bound->socket_text.rfind(':') + 1);
  for (const std::string sent : {"", "{\"token\":\"x\",\"op\":\"status\"}\n"}) {
    // The connect succeeds before anything is accepted, because the kernel completes the handshake
    // and queues the connection on the listening socket. That queueing time is what the test
    // measures.
    auto client = cli_protocol::connect_control_socket(bound->socket_text, 30s);
    ASSERT_TRUE(client);
    if (!sent.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return, so a broken
      // connection fails this check instead of ending the test process with SIGPIPE.
      ASSERT_EQ(::send(client->fd(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    }
    std::this_thread::sleep_for(1s);
    cli_protocol::Socket served(::accept4(bound->listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(served.valid());
    const auto accepted = std::chrono::steady_clock::now();
    const auto arrived = arrival_of(served, accepted);
    // The connection sat for one second before being accepted, so its arrival must lie at least
    // 900 ms earlier; the missing 100 ms allow for coarse timing. With nothing sent, the time of
    // the connection itself has to serve as the arrival.
    EXPECT_LE(arrived, accepted - 900ms) << sent;
  }
  // What the kernel cannot tell about is taken as just come.
  int pair[2];
  // A Unix socket pair has no TCP information to query, so the lookup fails and the time passed in
  // must come back unchanged.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  cli_protocol::Socket a(pair[0]), b(pair[1]);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(arrival_of(a, now), now);
}

TEST(ControlState, FreshStateAndClock) {
  CliControlState state("t", std::nullopt);
  EXPECT_EQ(state.request_counter.load(), 1u);
  EXPECT_EQ(state.renderer_generation.load(), 1u);
  EXPECT_FALSE(state.listening.load());
  EXPECT_TRUE((*state.pending.lock())->empty());
  EXPECT_TRUE((*state.renderer_statuses.lock())->empty());

  RendererStatus status;
  // Recording a status sets the value and its time together and leaves the unavailable flag and
  // the reason alone. A second record replaces both, so no older status is kept.
  status.record_known_status(Json{{"a", 1}}, 5);
  EXPECT_EQ(status.last_known_at, 5u);
  EXPECT_FALSE(status.unavailable);
  EXPECT_FALSE(status.reason);
  status.record_known_status(Json{{"b", 2}}, 9);
  EXPECT_EQ(*status.last_known_status, (Json{{"b", 2}}));
  EXPECT_EQ(status.last_known_at, 9u);
  // Times before the epoch are clamped to zero. Converted straight to an unsigned number, minus
  // 5000 ms would wrap round to a huge value and look like a time far in the future.
  EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234))), 1234u);
}

}  // namespace
}  // namespace cli_control
