// The command bridge, events, window events and hooks, on the headless backend.
#include <gtest/gtest.h>

#include <map>

#include <future>

#include "base/encoding.hpp"
#include "framework/args.hpp"
#include "framework/headless_fixture.hpp"

namespace framework {
namespace {

using base::Json;
using testing::HeadlessApp;

// Managed by the fixture before the start. The initial value lets a test see that a command
// received this state.
struct Counter {
  int value = 5;
};
// Left unmanaged at the start, so that asking for it by type fails until a test manages one.
struct Unregistered {};

// Puts one dispatcher and one access rule behind the headless application. Tests configure `app`
// further before `start()`, then send commands as a page would and read the answers from the
// recorder. `release` is the gate between the "slow" command and whatever ends its wait.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    app.builder.manage(std::make_shared<Counter>());
    // The limit of 8 bytes is set for this one command; the "bytes" command has no limit set here.
    app.builder.body_limit("body_info", 8);
    app.builder.invoke_handler([this](Invoke& call) { return dispatch(call); });
    // Grants own content in "main" everything but names that begin with "plugin:fs|remove", and
    // refuses the rest. Each request is noted before the decision, so a refused one can be
    // inspected too. The mutex is needed because the test's thread reads the note while the
    // application may be writing it.
    app.context.access = [this](const AccessRequest& r) -> base::Status {
      {
        std::lock_guard lock(access_mutex);
        last_access = std::string(r.key) + " " + std::string(r.window_label) + " " +
                      (r.own_content ? "own" : "foreign") + " " + std::string(r.origin);
      }
      if (r.own_content && r.window_label == "main" && !r.key.starts_with("plugin:fs|remove")) {
        return {};
      }
      return base::fail(access_refusal_text(r.key));
    };
  }

  // Returning false means that the name is unknown, and the caller gets the "not found" answer.
  // Returning true only says that the call was taken: the answer may already be given, may come
  // later from a task, or may never be given by the command, as with "silent".
  bool dispatch(Invoke& call) {
    const std::string& name = call.command;
    if (name == "echo") {
      call.responder.json(call.args);
    } else if (name == "bytes") {
      // The tests send this header as "x-note", so the lookup must not depend on case.
      const std::string* note = call.headers.get("X-Note");
      // Without the header both iterators are value-initialized, and two such iterators compare
      // equal. The range is then empty, and the output starts with the body itself.
      base::Bytes out(note ? note->begin() : std::string::const_iterator{},
                      note ? note->end() : std::string::const_iterator{});
      out.insert(out.end(), call.body.begin(), call.body.end());
      call.responder.bytes(std::move(out));
    } else if (name == "body_info") {
      call.responder.json({{"binary", call.binary},
                           {"size", call.body.size()},
                           {"truncated", call.body_truncated}});
    } else if (name == "fail") {
      call.responder.error("it failed");
    } else if (name == "slow") {
      // A promise hands out its future only once, so a test can invoke "slow" a single time; a
      // second call would throw. The shared future is copied into the task and keeps the state
      // alive independently of the promise.
      auto gate = release.get_future().share();
      call.app().runtime().spawn_command(call.responder, [gate] {
        // The wait is bounded, so a test that fails before releasing the gate does not leave the
        // task waiting forever.
        gate.wait_for(std::chrono::seconds(30));
        return Reply::value("slow");
      });
    } else if (name == "release") {
      // A promise can be set only once, so a test uses either this command or its own
      // `release.set_value()`, not both.
      release.set_value();
      call.responder.json("released");
    } else if (name == "silent") {
      // Takes the call and drops it.
    } else if (name == "state") {
      auto counter = args::state<Counter>(call);
      // Both branches are wrapped in the same result type because the conditional operator needs a
      // common one. A failed lookup thus becomes the command's error instead of a value.
      call.responder.answer(counter ? base::Result<Json>((*counter)->value)
                                    : base::Result<Json>(std::unexpected(counter.error())));
    } else if (name == "missing_state") {
      auto s = args::state<Unregistered>(call);
      call.responder.error(s ? "registered?" : s.error().message);
    } else if (name == "caller") {
      call.responder.json({{"label", call.window_label}, {"own", call.own_content},
                           {"origin", call.origin}, {"url", call.page_url}});
    } else {
      return false;
    }
    return true;
  }

  HeadlessApp app;
  std::promise<void> release;
  std::mutex access_mutex;
  std::string last_access;
};

TEST_F(Bridge, AnswersJsonBytesAndErrors) {
  app.start();
  auto r = app.invoke("main", "echo", {{"a", 1}, {"b", {true, nullptr}}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["value"], (Json{{"a", 1}, {"b", {true, nullptr}}}));

  // The body travels as Base64 inside the JSON command. The explicit lengths are needed because
  // the data contains a zero byte, at which a plain C string would end: 3 bytes of note and 3 of
  // body make the 6 expected.
  r = app.command({{"op", "invoke"},
                   {"window", "main"},
                   {"command", "bytes"},
                   {"body", base::base64_encode(std::string("\x00\x01\xff", 3))},
                   {"headers", {{"x-note", "hi:"}}}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["bytes"], base::base64_encode(std::string("hi:\x00\x01\xff", 6)));

  r = app.invoke("main", "fail");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "it failed");

  // The handler returns true but drops its responder unanswered. The page must still get a reply,
  // so an error naming the command takes its place.
  r = app.invoke("main", "silent");
  EXPECT_EQ(HeadlessApp::error_of(r), "command silent ended without an answer");

  r = app.invoke("main", "caller");
  EXPECT_EQ(r["value"], (Json{{"label", "main"},
                              {"own", true},
                              {"origin", "testapp://localhost"},
                              {"url", "testapp://localhost/index.html"}}));
}

TEST_F(Bridge, UnknownNamesAreNotFound) {
  app.start();
  // Names must match exactly: a different case, a trailing space and a mere prefix are all
  // refused, and the error repeats the name unchanged.
  for (const char* name : {"Echo", "echo ", "ech", "confirm"}) {
    auto r = app.invoke("main", name);
    EXPECT_EQ(HeadlessApp::error_of(r), std::string("Command ") + name + " not found");
  }
  // A "plugin:" name never reaches the application's dispatcher.
  auto r = app.invoke("main", "plugin:nothing|echo");
  EXPECT_EQ(HeadlessApp::error_of(r), "Command plugin:nothing|echo not found");
}

TEST_F(Bridge, PluginCallsGoThroughTheAccessCheck) {
  app.start();
  auto r = app.invoke("main", "plugin:app|version");
  EXPECT_EQ(r["value"], "2.0.0");
  {
    // Read before the next plugin call, which would overwrite the note.
    std::lock_guard lock(access_mutex);
    EXPECT_EQ(last_access, "plugin:app|version main own testapp://localhost");
  }
  r = app.invoke("main", "plugin:fs|remove", {{"path", "/tmp/x"}});
  EXPECT_EQ(HeadlessApp::error_of(r), "Command plugin:fs|remove not allowed by ACL");
  // This name passes the fixture's access rule, so the different message shows that a refused
  // command and an unsupported one are told apart.
  r = app.invoke("main", "plugin:menu|new");
  EXPECT_EQ(HeadlessApp::error_of(r), "plugin:menu|new is not supported on this platform");
  r = app.invoke("main", "plugin:app|identifier");
  EXPECT_EQ(r["value"], "org.example.framework-test");

  // The new window shows own content, but its label is not "main", so the fixture's rule refuses
  // its plugin calls. That isolates the label as the reason for the refusal below.
  auto doc = app.handle->create_window({.label = "document-1", .url = "index.html"});
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_TRUE(app.wait_loaded("document-1"));
  r = app.invoke("document-1", "plugin:app|version");
  EXPECT_EQ(HeadlessApp::error_of(r), "Command plugin:app|version not allowed by ACL");
  // The application's own commands are not put to the check.
  r = app.invoke("document-1", "echo", {{"x", 1}});
  EXPECT_EQ(r["ok"], true);
}

// Takes the two conditions apart. First the page is the application's own and only the origin is
// foreign; then the page is foreign and only the claimed origin is right. Either mismatch is
// enough to refuse even "echo", which own content may call without the access check.
TEST_F(Bridge, OwnContentNeedsBothTheOriginAndThePage) {
  app.start();
  // A frame of another origin inside the application's page.
  auto r = app.invoke("main", "echo", Json::object(), {{"origin", "https://example.com"}});
  EXPECT_EQ(HeadlessApp::error_of(r), "Command echo not allowed by ACL");
  // A foreign page that claims the application's origin.
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "navigate"}, {"window", "main"}, {"url", "https://example.com/"}}));
  // The call has to come from the foreign page, so the navigation must have finished first.
  ASSERT_TRUE(app.wait_loaded("main"));
  r = app.invoke("main", "echo", Json::object(), {{"origin", "testapp://localhost"}});
  EXPECT_EQ(HeadlessApp::error_of(r), "Command echo not allowed by ACL");
  r = app.invoke("main", "plugin:app|version");
  EXPECT_EQ(HeadlessApp::error_of(r), "Command plugin:app|version not allowed by ACL");
  {
    std::lock_guard lock(access_mutex);
    // No origin was given with the last call, and the check saw that of the page now shown, marked
    // as foreign.
    EXPECT_EQ(last_access, "plugin:app|version main foreign https://example.com");
  }
}

TEST_F(Bridge, BinaryBodiesAreCutAtTheLimitPlusOne) {
  app.start();
  // A body of exactly 8 bytes fits the limit and is reported whole. From 100 bytes the command
  // sees 9, one more than the limit, with the flag set, so a handler can tell an oversized body
  // from one that just fits.
  auto send = [&](std::size_t n) {
    return app.command({{"op", "invoke"},
                        {"window", "main"},
                        {"command", "body_info"},
                        {"body", base::base64_encode(std::string(n, 'b'))}});
  };
  EXPECT_EQ(send(8)["value"], (Json{{"binary", true}, {"size", 8}, {"truncated", false}}));
  EXPECT_EQ(send(100)["value"], (Json{{"binary", true}, {"size", 9}, {"truncated", true}}));
}

// Both calls are sent without waiting, under ids of their own. Waiting for the answer to "slow"
// before sending "release" would block the test until the gate's own time limit, since nothing
// else opens it.
TEST_F(Bridge, AsynchronousAnswersMayComeInAnyOrder) {
  app.start();
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "invoke"}, {"id", "first"}, {"window", "main"}, {"command", "slow"}}));
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "invoke"}, {"id", "second"}, {"window", "main"}, {"command", "release"}}));
  // The slow command holds no one up: "release" is answered although "slow" is still
  // waiting for it, and "slow" is answered once released. Which reply is written first after
  // the release is a race between two threads, and no part of the promise.
  std::map<std::string, Json> replies;
  for (int i = 0; i < 2; ++i) {
    auto reply = app.recorder.wait_type("reply");
    ASSERT_TRUE(reply);
    // Stored by id, so the checks below hold whichever reply comes first.
    replies[(*reply)["id"].get<std::string>()] = *reply;
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies["first"]["value"], "slow");
  EXPECT_EQ(replies["second"]["value"], "released");
}

// The bytes include a zero, a 0xff and a line feed, so the transport may neither stop at one of
// them nor treat it as the end of the message. The limit plus one applies to raw bodies as well:
// 100 bytes arrive as 9.
TEST_F(Bridge, RawBodiesNeedNoEncoding) {
  app.start();
  const std::string body("\x00\x01\xff\n", 4);
  auto r = app.invoke_bytes("main", "bytes", body, {{"x-note", "hi:"}});
  EXPECT_EQ(r["bytes"], base::base64_encode("hi:" + body));
  EXPECT_EQ(app.invoke_bytes("main", "body_info", std::string(100, 'b'))["value"],
            (Json{{"binary", true}, {"size", 9}, {"truncated", true}}));
  // Giving the body in both forms is ambiguous. The request is turned down with a message of its
  // own and the command produces no bytes.
  auto both = app.recorder.request(*app.handle,
                                   {{"op", "invoke"}, {"window", "main"}, {"command", "bytes"}, {"body", "eA=="}},
                                   std::string("x"));
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["message"], "\"body\" and a raw body exclude each other");
}

TEST_F(Bridge, AnExitLetsRunningCommandsFinishBeforeItsExitEvent) {
  app.start();
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "invoke"}, {"id", "slow"}, {"window", "main"}, {"command", "slow"}}));
  // The pong is awaited so that the invoke sent before it has been taken up; otherwise the exit
  // could come before the command is running, and there would be nothing to wait for.
  ASSERT_EQ(app.command({{"op", "ping"}})["type"], "pong");
  app.handle->exit(0);
  // The windows go at once; the exit event waits for the command.
  ASSERT_TRUE(app.recorder.wait_type("window_destroyed"));
  ASSERT_EQ(app.command({{"op", "ping"}})["type"], "pong") << "the loop still runs";
  auto log = app.logged();
  // The command is still held at its gate, so the exit event must not have been logged yet.
  EXPECT_EQ(std::count(log.begin(), log.end(), "run:exit"), 0);
  release.set_value();
  EXPECT_EQ(app.join(), 0);
  EXPECT_EQ(app.logged().back(), "run:exit");
  const auto records = app.recorder.all();
  // Gives the index of the first matching record, or `records.size()` when there is none. That is
  // why the reply's index is checked against the size before it is used.
  auto at = [&](const std::function<bool(const Json&)>& match) {
    return std::find_if(records.begin(), records.end(), match) - records.begin();
  };
  // The type is tested first because reading a missing key from a const Json is undefined
  // behavior, and records of other types need not have an "id".
  const auto reply = at([](const Json& r) { return r.value("type", "") == "reply" && r["id"] == "slow"; });
  ASSERT_LT(reply, static_cast<std::ptrdiff_t>(records.size()));
  EXPECT_EQ(records[reply]["value"], "slow");
  EXPECT_LT(reply, at([](const Json& r) { return r.value("type", "") == "exit"; }));
}

// The gate stays closed for the whole grace period, so the exit has to end without the task. It
// still reports code 0 and still logs its exit event last, with one line on stderr telling how
// many tasks were left.
TEST_F(Bridge, AnExitGivesUpOnATaskThatOutlastsItsGrace) {
  app.builder.exit_grace(std::chrono::milliseconds(300));
  app.start();
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "invoke"}, {"id", "slow"}, {"window", "main"}, {"command", "slow"}}));
  ASSERT_EQ(app.command({{"op", "ping"}})["type"], "pong");
  ::testing::internal::CaptureStderr();
  app.handle->exit(0);
  EXPECT_EQ(app.join(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Opened only after the join. Earlier, the task could finish within the 300 ms and the message
  // would not appear.
  release.set_value();
  EXPECT_NE(err.find("framework: gave up waiting for running tasks at exit after 300 ms (1 still running)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(app.logged().back(), "run:exit");
}

// The task given up on answers only once the test's application and its recorder are gone,
// while the core is still held (as the task's own answer holds it while recording): the answer
// reaches no freed memory.
TEST(BridgeAfterExit, ATaskGivenUpOnAnswersAfterItsRecorderIsGone) {
  // Declared outside the block, like the gate and the handle below, so that they outlive the
  // application whose end the task is to survive.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Held by the task alone, once the handler has handed it over.
  auto witness = std::make_shared<std::shared_ptr<int>>(std::make_shared<int>(0));
  const std::weak_ptr<int> task_alive = *witness;
  std::optional<AppHandle> core_holder;
  {
    HeadlessApp app;
    app.builder.exit_grace(std::chrono::milliseconds(100));
    app.builder.invoke_handler([gate, witness](Invoke& call) {
      call.app().runtime().spawn_command(call.responder, [gate, held = std::move(*witness)] {
        gate.wait();
        return Reply::value("late");
      });
      return true;
    });
    app.start();
    ASSERT_TRUE(headless::send(*app.handle, {{"op", "invoke"}, {"id", "late"}, {"window", "main"}, {"command", "late"}}));
    ASSERT_EQ(app.command({{"op", "ping"}})["type"], "pong");
    // This copy of the handle is what is still held after the block has destroyed `app` and its
    // recorder.
    core_holder = app.handle;
    ::testing::internal::CaptureStderr();
    app.handle->exit(0);
    EXPECT_EQ(app.join(), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("gave up waiting for running tasks"), std::string::npos);
  }
  // Only now can the task go on and answer, with its application gone. The loop then polls about
  // once a millisecond, at most 60000 times, so a task that never lets go fails the test instead
  // of hanging it.
  release.set_value();
  // The task has answered once it has let go of what it holds.
  for (int i = 0; i < 60000 && !task_alive.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(task_alive.expired());
}

TEST_F(Bridge, ManagedState) {
  app.start();
  EXPECT_EQ(app.invoke("main", "state")["value"], 5);
  EXPECT_EQ(HeadlessApp::error_of(app.invoke("main", "missing_state")),
            "invalid args `state` for command `missing_state`: state not managed");
  // State is kept by type: a second Counter is refused, whereas the first Unregistered is accepted
  // although the application is already running. The same command that failed before then finds
  // its state and takes its other branch.
  EXPECT_FALSE(app.handle->manage(std::make_shared<Counter>()));
  EXPECT_TRUE(app.handle->manage(std::make_shared<Unregistered>()));
  EXPECT_EQ(app.invoke("main", "missing_state")["error"], "registered?");
  EXPECT_EQ(app.handle->state<Counter>()->value, 5);
}

// ---------------------------------------------------------------------------------------

class Events : public ::testing::Test {
 protected:
  // Waits for an event record of one window and passes over other records. The tests rely on each
  // matching record being handed out once, so two calls in a row give two successive events. A
  // timeout of zero asks only for what has already been recorded.
  std::optional<Json> next_event(const std::string& window,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return app.recorder.wait_for(
        [&](const Json& r) { return r.value("type", "") == "event" && r.value("window", "") == window; },
        timeout);
  }
  HeadlessApp app;
};

TEST_F(Events, ToOneWindowOrToAll) {
  app.start();
  ASSERT_TRUE(app.handle->create_window({.label = "second"}));
  ASSERT_TRUE(app.wait_loaded("second"));
  ASSERT_TRUE(app.handle->emit_to("second", "desktop:ping", {{"n", 1}}));
  auto e = next_event("second");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "desktop:ping");
  EXPECT_EQ((*e)["payload"], (Json{{"n", 1}}));
  ASSERT_TRUE(app.handle->emit("desktop:open-documents", nullptr));
  EXPECT_TRUE(next_event("main"));
  EXPECT_TRUE(next_event("second"));
  // The pong comes after the events emitted before it, so a zero timeout is then enough to show
  // that "main" received just the one event meant for all windows. Without it, a late event could
  // be missed.
  ASSERT_EQ(app.command({{"op", "ping"}})["type"], "pong");
  EXPECT_FALSE(next_event("main", std::chrono::milliseconds(0)))
      << "the event to \"second\" alone reached main";
  // The unknown label is reported to the emitter at once. An event name with a space and "!" is
  // refused as well, although windows exist to receive it.
  EXPECT_EQ(app.handle->emit_to("nobody", "x", nullptr).error().message, "no window with the label nobody");
  EXPECT_FALSE(app.handle->emit("bad name!", nullptr));
}

TEST_F(Events, WaitForThePageToFinishLoading) {
  app.start();
  // Reporting a started load puts the page back into the loading state. Events emitted from here
  // on are held until "finished" and then delivered in the order of emission, 1 before 2; without
  // that, a page could miss events sent before its listeners exist.
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "page_load"}, {"window", "main"}, {"stage", "started"}}));
  ASSERT_TRUE(app.command({{"op", "ping"}})["type"] == "pong");
  ASSERT_TRUE(app.handle->emit_to("main", "early", 1));
  ASSERT_TRUE(app.handle->emit_to("main", "early", 2));
  ASSERT_EQ(app.command({{"op", "ping"}})["type"], "pong");
  EXPECT_FALSE(app.recorder.wait_type("event", std::chrono::milliseconds(0)));
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "page_load"}, {"window", "main"}, {"stage", "finished"}}));
  auto a = next_event("main");
  auto b = next_event("main");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["payload"], 1);
  EXPECT_EQ((*b)["payload"], 2);
}

TEST_F(Events, PagesEmitThroughTheEventPlugin) {
  // Replaces the access rule before the start. Here every request is granted, so the event
  // plugin's own behavior is what is tested.
  app.context.access = [](const AccessRequest&) -> base::Status { return {}; };
  app.start();
  ASSERT_TRUE(app.handle->create_window({.label = "other"}));
  ASSERT_TRUE(app.wait_loaded("other"));
  auto r = app.invoke("main", "plugin:event|listen", {{"event", "note"}, {"handler", 3}});
  // The answer to "listen" is the handler number that was passed in.
  EXPECT_EQ(r["value"], 3);
  r = app.invoke("main", "plugin:event|emit_to", {{"target", "other"}, {"event", "note"}, {"payload", "hi"}});
  EXPECT_EQ(r["ok"], true);
  auto e = next_event("other");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["payload"], "hi");
  // A target that does not exist gives the page the same error text that native code gets from
  // `emit_to`.
  r = app.invoke("main", "plugin:event|emit_to", {{"target", "nobody"}, {"event", "note"}});
  EXPECT_EQ(HeadlessApp::error_of(r), "no window with the label nobody");
}

// ---------------------------------------------------------------------------------------

class Lifecycle : public ::testing::Test {
 protected:
  // Registers the setup, page-load and window-event hooks before the start, and each writes one
  // line to the application's log. The tests compare those lines, such as "focus:main:in", to
  // check the order of events.
  void SetUp() override {
    app.builder.setup([this](AppHandle&) -> base::Status {
      app.log("setup");
      return {};
    });
    app.builder.on_page_load([this](const Window& w, const PageLoadEvent& e) {
      app.log("load:" + w.label() + (e.stage == PageLoadEvent::Stage::Started ? ":started" : ":finished"));
    });
    app.builder.on_window_event([this](const Window& w, WindowEvent& e) {
      // Indexed by the numeric value of the event's kind, so the names must stay in the order of
      // the enumeration. A kind inserted in the middle would shift the names after it, and one
      // added at the end needs an entry here.
      static const char* kinds[] = {"close", "destroyed", "focus", "resized", "moved", "scale", "drop"};
      std::string entry = std::string(kinds[static_cast<int>(e.kind)]) + ":" + w.label();
      if (e.kind == WindowEvent::Kind::Focused) entry += e.focused ? ":in" : ":out";
      app.log(entry);
      // Windows whose label begins with "guarded" veto their own closing, so a test chooses the
      // behavior through the label alone.
      if (e.kind == WindowEvent::Kind::CloseRequested && w.label().starts_with("guarded")) {
        e.prevent_close();
      }
    });
  }
  HeadlessApp app;
};

TEST_F(Lifecycle, HooksAndRunEventsInOrder) {
  app.start();
  // Closing the only window sets off the whole chain: the close request, the loss of focus, the
  // destruction, and then the exit request and exit, because no window is left. The test makes no
  // explicit call to exit.
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "close"}, {"window", "main"}}));
  EXPECT_EQ(app.join(), 0);
  // Windows of the configuration exist before setup; their first load and focus follow.
  EXPECT_EQ(app.logged(), (std::vector<std::string>{
                              "setup", "run:ready", "focus:main:in", "load:main:started",
                              "load:main:finished", "close:main", "focus:main:out",
                              "destroyed:main", "run:exit_requested", "run:exit"}));
  auto exit_record = app.recorder.wait_type("exit");
  ASSERT_TRUE(exit_record);
  EXPECT_EQ((*exit_record)["code"], 0);
}

TEST_F(Lifecycle, CloseCanBeHeldBackButDestroyCannot) {
  app.start();
  auto guarded = app.handle->create_window({.label = "guarded-1", .focus = false});
  ASSERT_TRUE(guarded);
  ASSERT_TRUE(app.wait_loaded("guarded-1"));
  ASSERT_TRUE(guarded->close());
  auto closing = app.recorder.wait_type("close_requested");
  ASSERT_TRUE(closing);
  // The record shows that the veto was seen, and the window is still found afterwards.
  EXPECT_EQ((*closing)["prevented"], true);
  EXPECT_TRUE(app.handle->get_window("guarded-1"));
  // Destroying does not ask first: the log keeps its single close entry from the earlier attempt
  // and gains one destroyed entry. The handle object outlives its window, and calls on it then
  // return an error.
  ASSERT_TRUE(guarded->destroy());
  EXPECT_FALSE(app.handle->get_window("guarded-1"));
  auto log = app.logged();
  EXPECT_EQ(std::count(log.begin(), log.end(), "close:guarded-1"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "destroyed:guarded-1"), 1);
  EXPECT_EQ(guarded->title().error().message, "the window guarded-1 was destroyed");
}

TEST_F(Lifecycle, FocusIsTracked) {
  app.start();
  auto other = app.handle->create_window({.label = "other"});
  ASSERT_TRUE(other);
  ASSERT_TRUE(app.wait_loaded("other"));
  EXPECT_EQ(app.handle->focused_window()->label(), "other");
  ASSERT_TRUE(app.handle->get_window("main")->set_focus());
  EXPECT_EQ(app.handle->focused_window()->label(), "main");
  EXPECT_EQ(other->is_focused().value(), false);
  auto log = app.logged();
  // The search for "focus:main:in" starts at this entry because the log already holds one from the
  // start. Only one that follows the other window's loss of focus proves the order.
  auto lost = std::find(log.begin(), log.end(), "focus:other:out");
  ASSERT_NE(lost, log.end());
  EXPECT_NE(std::find(lost, log.end(), "focus:main:in"), log.end());
}

TEST_F(Lifecycle, AnExitRequestCanBePrevented) {
  // One exit request is turned down: the one raised when the last window closes. The loop then
  // runs on without windows, as the pong shows, and the later explicit exit ends it with its own
  // code, 3.
  app.prevent_exits = 1;
  app.start();
  ASSERT_TRUE(app.handle->get_window("main")->close());
  ASSERT_TRUE(app.recorder.wait_type("window_destroyed"));
  EXPECT_TRUE(app.handle->windows().empty());
  ASSERT_EQ(app.command({{"op", "ping"}})["type"], "pong");
  app.handle->exit(3);
  EXPECT_EQ(app.join(), 3);
}

TEST_F(Lifecycle, ProcessPluginExits) {
  app.context.access = [](const AccessRequest&) -> base::Status { return {}; };
  // The process plugin is added by hand here, and the access rule is opened so that the page may
  // call it. The page gets its reply to the call that ends the application.
  app.builder.plugin(process_plugin());
  app.start();
  auto r = app.invoke("main", "plugin:process|exit", {{"code", 7}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(app.join(), 7);
}

TEST_F(Lifecycle, DroppedFilesAreReportedAndRecorded) {
  app.start();
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "drop"}, {"window", "main"}, {"paths", {"/tmp/a.docx"}}, {"x", 5}, {"y", 6}}));
  auto e = app.recorder.wait_type("event");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "bridge://drag-drop");
  // The event carries the paths together with the drop position, taken from the command's x and y.
  EXPECT_EQ((*e)["payload"], (Json{{"paths", {"/tmp/a.docx"}}, {"position", {{"x", 5}, {"y", 6}}}}));
  EXPECT_TRUE(app.handle->was_dropped("main", "/tmp/a.docx"));
  // The "." segment does not matter, so paths are compared in normalized form. The checks after it
  // show that both the file and the window must match.
  EXPECT_TRUE(app.handle->was_dropped("main", "/tmp/./a.docx"));
  EXPECT_FALSE(app.handle->was_dropped("main", "/tmp/b.docx"));
  EXPECT_FALSE(app.handle->was_dropped("other", "/tmp/a.docx"));
  auto log = app.logged();
  EXPECT_NE(std::find(log.begin(), log.end(), "drop:main"), log.end());

  // A window made later under a destroyed window's label inherits none of its drops.
  WindowConfig copy = *app.handle->window_config("main");
  copy.label = "document-3";
  auto first = app.handle->create_window(copy);
  ASSERT_TRUE(first);
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "drop"}, {"window", "document-3"}, {"paths", {"/tmp/c.docx"}}, {"x", 1}, {"y", 1}}));
  // Waiting for the event makes sure that the drop has been handled before it is queried.
  ASSERT_TRUE(app.recorder.wait_type("event"));
  EXPECT_TRUE(app.handle->was_dropped("document-3", "/tmp/c.docx"));
  ASSERT_TRUE(first->destroy());
  // The same label is used again after the destruction. The old drop must be gone, or a new window
  // would gain access to files dropped on its predecessor, while the drops of "main" stay.
  ASSERT_TRUE(app.handle->create_window(copy));
  EXPECT_FALSE(app.handle->was_dropped("document-3", "/tmp/c.docx"));
  EXPECT_TRUE(app.handle->was_dropped("main", "/tmp/a.docx"));
}

// ---------------------------------------------------------------------------------------

class Windows : public ::testing::Test {
 protected:
  // Grants every request, so the results below come from the window operations and not from the
  // access rule.
  void SetUp() override {
    app.context.access = [](const AccessRequest&) -> base::Status { return {}; };
  }
  HeadlessApp app;
};

TEST_F(Windows, OperationsThroughTheWindowPlugin) {
  app.start();
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "scale"}, {"window", "main"}, {"factor", 1.5}}));
  // The size is given in logical units and read back in physical ones: at a factor of 1.5, 300 x
  // 200 becomes 450 x 300. The position below is sent as physical, so -10 and 20 come back
  // unscaled.
  auto r = app.invoke("main", "plugin:window|set_size", {{"width", 300}, {"height", 200}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(app.invoke("main", "plugin:window|inner_size")["value"], (Json{{"width", 450}, {"height", 300}}));
  EXPECT_EQ(app.invoke("main", "plugin:window|scale_factor")["value"], 1.5);
  app.invoke("main", "plugin:window|set_position", {{"x", -10}, {"y", 20}, {"unit", "physical"}});
  EXPECT_EQ(app.invoke("main", "plugin:window|outer_position")["value"], (Json{{"x", -10}, {"y", 20}}));
  EXPECT_EQ(app.invoke("main", "plugin:window|is_maximized")["value"], false);
  app.invoke("main", "plugin:window|toggle_maximize");
  EXPECT_EQ(app.invoke("main", "plugin:window|is_maximized")["value"], true);
  // The headless window keeps the capture-protection flag (the GTK backend has none to set).
  EXPECT_EQ(app.invoke("main", "plugin:window|set_content_protected", {{"value", true}})["ok"], true);
  EXPECT_EQ(app.command({{"op", "windows"}})["windows"][0]["contentProtected"], true);
  EXPECT_EQ(app.invoke("main", "plugin:window|title")["value"], "Main");
  EXPECT_EQ(app.invoke("main", "plugin:window|is_closable")["value"], true);
  EXPECT_EQ(app.invoke("main", "plugin:window|get_all_windows")["value"], Json::array({"main"}));
  EXPECT_EQ(HeadlessApp::error_of(app.invoke("main", "plugin:window|activity_name")),
            "plugin:window|activity_name is not supported on this platform");
  // A "label" argument directs the operation at a window other than the calling one, and an
  // unknown label is an error instead of falling back to the caller.
  EXPECT_EQ(HeadlessApp::error_of(app.invoke("main", "plugin:window|title", {{"label", "ghost"}})),
            "window not found: ghost");
  EXPECT_EQ(app.invoke("main", "plugin:window|primary_monitor")["value"]["size"],
            (Json{{"width", 1920}, {"height", 1080}}));
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "cursor"}, {"x", 12.5}, {"y", 3}}));
  EXPECT_EQ(app.invoke("main", "plugin:window|cursor_position")["value"], (Json{{"x", 12.5}, {"y", 3}}));
}

TEST_F(Windows, CopiesOfAnEntryAndHiddenWindows) {
  // The entry is not opened at the start, yet it can still be looked up by its label and serve as
  // a template. The copy keeps `create` as false, and an explicit `create_window` opens it all the
  // same.
  app.context.config.windows[0].create = false;
  app.context.config.windows[0].width = 1440;
  app.context.config.windows[0].height = 940;
  app.context.config.windows[0].min_width = 900;
  app.context.config.windows[0].min_height = 620;
  app.context.config.windows[0].decorations = false;
  app.start();
  EXPECT_TRUE(app.handle->windows().empty());
  WindowConfig copy = *app.handle->window_config("main");
  copy.label = "document-7";
  copy.visible = false;
  auto w = app.handle->create_window(copy);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->is_visible().value(), false);
  EXPECT_EQ(w->is_decorated().value(), false);
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{1440, 940}));
  // The request for 100 x 100 is raised to the entry's minimum of 900 x 620, which the copy has
  // inherited.
  ASSERT_TRUE(w->set_size(PhysicalSize{100, 100}));
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{900, 620}));
  EXPECT_EQ(app.handle->create_window(copy).error().message,
            "a window with the label `document-7` already exists");
  // A label with a space is refused, even though no window uses it.
  copy.label = "bad label";
  EXPECT_FALSE(app.handle->create_window(copy));
  ASSERT_TRUE(w->show());
  EXPECT_EQ(w->is_visible().value(), true);
  ASSERT_TRUE(app.wait_loaded("document-7"));
  EXPECT_EQ(w->url().value(), "testapp://localhost/index.html");
}

// Callers that hold a lock the main thread also takes may ask whether a window exists and may
// emit: neither waits for the main thread. A bounded post-and-wait gives up on a busy one.
TEST_F(Windows, ExistsAndEmitDoNotWaitForTheMainThread) {
  app.start();
  // `blocked` tells the test that the main thread has reached the wait, and `gate` lets it go on.
  // If an assertion returns early, destroying `gate` makes the future ready, so the main thread is
  // not left stuck when the fixture shuts the application down.
  std::promise<void> gate;
  std::promise<void> blocked;
  auto opened = gate.get_future().share();
  ASSERT_TRUE(app.handle->post([opened, &blocked] {
    blocked.set_value();
    opened.wait();
  }));
  blocked.get_future().wait();  // the main thread is stuck from here on

  // The main thread cannot answer anything here, so these calls must work from data that other
  // threads can read. An emit only has to be accepted; its delivery comes later.
  EXPECT_TRUE(app.handle->window_exists("main"));
  EXPECT_FALSE(app.handle->window_exists("ghost"));
  EXPECT_EQ(app.handle->window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(app.handle->emit_to("main", "one", 1));
  EXPECT_TRUE(app.handle->emit("all", 2));
  EXPECT_EQ(app.handle->emit_to("ghost", "one", 1).error().message, "no window with the label ghost");
  // The posted function cannot start within 20 ms, so the caller gets an error instead of waiting
  // on. The same call succeeds below once the main thread is free.
  auto late = app.handle->run_on_main_for(std::chrono::milliseconds(20), []() -> base::Result<int> { return 7; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the main thread did not run the request within 20 ms");

  // Once the main thread is released, the events accepted during the blockage are delivered.
  gate.set_value();
  auto one = app.recorder.wait_for([](const Json& r) { return r.value("event", "") == "one"; });
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["payload"], 1);
  EXPECT_TRUE(app.recorder.wait_for([](const Json& r) { return r.value("event", "") == "all"; }));
  auto now = app.handle->run_on_main_for(std::chrono::seconds(30), []() -> base::Result<int> { return 7; });
  EXPECT_EQ(now.value_or(0), 7);
  auto main = app.handle->get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->app());
  EXPECT_TRUE(main->app()->window_exists("main"));
}

TEST_F(Windows, NewWindowRequestsAreDeniedUnlessTheHandlerSaysOtherwise) {
  app.start();
  // "main" was made without a handler for new windows, and the request is denied by default.
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "window_open"}, {"window", "main"}, {"url", "about:blank#x"}}));
  auto r = app.recorder.wait_type("new_window");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["response"], "deny");

  NewWindowRequest seen;
  // Runs for each request of the "opener" window and copies it for the checks below. The fragment
  // "audience" gets a window with a chosen label and title; other requests are merely allowed,
  // which leaves the window's making to the framework.
  auto handler = [&seen](const Window&, const NewWindowRequest& request, NewWindowContext& ctx) {
    seen = request;
    if (request.fragment != "audience") return NewWindowResponse::allow();
    WindowConfig config;
    config.label = "audience";
    config.title = "Slide Show";
    auto w = ctx.create(config);
    return w ? NewWindowResponse::created(*w) : NewWindowResponse::deny();
  };
  ASSERT_TRUE(app.handle->create_window({.label = "opener"}, handler));
  ASSERT_TRUE(app.wait_loaded("opener"));
  ASSERT_TRUE(headless::send(*app.handle, {{"op", "window_open"}, {"window", "opener"},
                                           {"url", "about:blank?q=1#audience"}, {"width", 640}, {"height", 480}}));
  // The record is awaited before `seen` is read, because the handler has filled it by then.
  r = app.recorder.wait_type("new_window");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["response"], "create");
  EXPECT_EQ((*r)["label"], "audience");
  // The address is handed to the handler in parts: "about:blank?q=1#audience" gives the scheme
  // "about", the path "blank", the query "q=1" and the fragment "audience", without their
  // separators.
  EXPECT_EQ(seen.scheme, "about");
  EXPECT_EQ(seen.path, "blank");
  EXPECT_EQ(seen.query, "q=1");
  ASSERT_TRUE(seen.size);
  EXPECT_EQ(seen.size->width, 640);
  auto audience = app.handle->get_window("audience");
  ASSERT_TRUE(audience);
  EXPECT_EQ(audience->title().value(), "Slide Show");
  ASSERT_TRUE(app.wait_loaded("audience"));
  // The handler set no address in its configuration, and the window still loads the one that was
  // requested.
  EXPECT_EQ(audience->url().value(), "about:blank?q=1#audience");

  ASSERT_TRUE(headless::send(*app.handle, {{"op", "window_open"}, {"window", "opener"}, {"url", "https://example.com/"}}));
  r = app.recorder.wait_type("new_window");
  ASSERT_TRUE(r);
  // This address has no "audience" fragment, so the handler only allows it, and the window gets a
  // generated label.
  EXPECT_EQ((*r)["label"], "popup-1");
}

}  // namespace
}  // namespace framework
