// Tab moves between windows, the close negotiation and the native drag through the real host on
// the headless backend: the dispatcher, the window-event hook and the control endpoint, with
// each window's page played by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "src/cli_protocol/cli_protocol.hpp"
#include "src/host/control_host.hpp"
#include "src/host/host_test_app.hpp"
#include "src/windows/native_drag.hpp"
#include "src/windows/native_tabs.hpp"
#include "src/windows/presentation_window.hpp"

namespace {

using base::Json;
using namespace std::chrono_literals;

// Runs one host per test and plays its pages. A command goes in through call, or through start and
// finish when other steps must happen before its reply; app.send drives the backend itself, for
// example the cursor or a close. Whatever comes back, replies, events and window records, is
// looked up in the recorder.
class Moves : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted system outlives a single fixture, so it is reset before the host starts and
    // again after the test; otherwise queued states could leak into the next test.
    native_drag::scripted_system().reset();
    app.start();
  }
  void TearDown() override { native_drag::scripted_system().reset(); }

  // Sends the command and returns at once with its id, so the test can act as another window while
  // the command is still unanswered. Pass the id to finish to get the reply.
  std::uint64_t start(const std::string& window, const std::string& command, Json args = Json::object()) {
    std::uint64_t id = next_id_++;
    app.send({{"op", "invoke"}, {"id", id}, {"window", window}, {"command", command}, {"args", std::move(args)}});
    return id;
  }
  Json finish(std::uint64_t id) {
    // Matching on the id lets replies be collected in another order than the commands were sent.
    // With no reply the test fails here, but the caller still gets an object it can index.
    auto r = app.recorder.wait_for(
        [id](const Json& rec) { return rec.value("type", "") == "reply" && rec.value("id", Json()) == id; });
    EXPECT_TRUE(r) << "no reply to " << id;
    return r.value_or(Json{{"ok", false}, {"error", "<no reply>"}});
  }
  // The command's value, or {"error": text}.
  Json call(const std::string& window, const std::string& command, Json args = Json::object()) {
    Json r = app.invoke(window, command, std::move(args));
    // A command that returns nothing yields null, so callers compare with nullptr. A failure is
    // wrapped in an object, which keeps an error text distinct from a plain string value.
    return r.value("ok", false) ? r["value"] : Json{{"error", r.value("error", "")}};
  }
  static Json failed(const std::string& text) { return Json{{"error", text}}; }
  void wait_for_record(const std::string& type, const std::string& label) {
    EXPECT_TRUE(app.recorder.wait_for([&](const Json& r) {
      return r.value("type", "") == type && r.value("label", "") == label;
    })) << type << " " << label;
  }
  Json event(const std::string& window, const std::string& name) {
    auto r = app.recorder.wait_for([&](const Json& rec) {
      return rec.value("type", "") == "event" && rec.value("window", "") == window && rec.value("event", "") == name;
    });
    EXPECT_TRUE(r) << name << " to " << window;
    return r ? (*r)["payload"] : Json("<none>");
  }

  // One request to the control endpoint, as `tarnwell` sends it; the answer line.
  std::string control(const std::string& op) {
    // The socket and token are read from the handshake file on each call, so nothing is kept
    // between requests.
    std::ifstream in(app.handshake_file());
    std::stringstream text;
    text << in.rdbuf();
    auto handshake = cli_protocol::parse_handshake_text(text.str(), cli_protocol::HandshakeWording::CommandLine);
    EXPECT_TRUE(handshake);
    if (!handshake) return "";
    auto socket = cli_protocol::connect_control_socket(handshake->socket, 10s);
    EXPECT_TRUE(socket);
    if (!socket) return "";
    // write_frame takes the socket over, so the reading side has to be duplicated before the
    // request is sent.
    auto reader = socket->duplicate();
    cli_protocol::Request request;
    request.token = handshake->token;
    request.op = op;
    request.params = Json::object();
    EXPECT_TRUE(cli_protocol::write_frame(std::move(*socket), request));
    auto answer = cli_protocol::read_frame_text(std::move(*reader));
    // A transport error is returned in angle brackets, so it shows up in the caller's failed
    // expectation.
    return answer ? *answer : "<" + answer.error().text + ">";
  }

  host::testing::HostApp app;

 private:
  std::uint64_t next_id_ = 1u << 30;
};

// Walks one move through its whole life: staged by the source, taken by the target (pending to
// loading), ready from the target, commit from the source, forget from the target.
TEST_F(Moves, ATabMovesIntoANewWindowAtThePointerAndTheWindowsCloseInTurn) {
  // A null label asks for a new window. The command's value is the move's id, a string, which both
  // windows use from here on.
  std::uint64_t id = start("main", "stage_tab_transfer",
                           {{"destination", {{"x", 700}, {"y", 500}, {"label", nullptr}}}, {"payload", {{"doc", "A"}}}});
  EXPECT_EQ(finish(id)["value"], "1");
  ASSERT_TRUE(app.wait_loaded("document-1"));
  // The pointer is at (700, 500) and the window lands at (580, 480), so 120 to the left of it and
  // 20 above.
  EXPECT_EQ(app.handle->get_window("document-1")->outer_position().value(), (framework::PhysicalPosition{580, 480}));

  // Agents wait while "main" moves a tab.
  const std::string busy = control("status");
  EXPECT_NE(busy.find("\"code\":\"Busy\""), std::string::npos) << busy;

  // The new window's page takes the move once, loads it and reports it ready.
  Json taken = call("document-1", "take_tab_transfers");
  EXPECT_EQ(taken, Json::parse(R"([{"id":"1","source":"main","target":"document-1","before":null,
                                    "payload":{"doc":"A"},"status":"pending","error":null}])"));
  // Taking hands a move out once: the list above still says "pending", but the move is now
  // "loading", so a second take finds nothing.
  EXPECT_EQ(call("document-1", "take_tab_transfers"), Json::array());
  EXPECT_EQ(call("main", "tab_transfer_state", {{"id", "1"}}), "loading");
  // Only the side whose turn it is may advance the move. The source cannot report ready, and the
  // refusal leaves the state as it was, since the target's own ready succeeds next.
  EXPECT_EQ(call("main", "tab_transfer_state", {{"id", "1"}, {"action", "ready"}}),
            failed("Invalid tab transfer transition"));
  EXPECT_EQ(call("document-1", "tab_transfer_state", {{"id", "1"}, {"action", "ready"}}), "ready");
  EXPECT_EQ(call("main", "tab_transfer_state", {{"id", "1"}, {"action", "commit"}, {"error", nullptr}}), "committed");

  // The receiving window may not close before it has finished the move; the giving one may.
  EXPECT_EQ(call("document-1", "confirm_quit"), failed("Wait for the document to finish moving"));
  EXPECT_EQ(call("document-1", "tab_transfer_state", {{"id", "1"}, {"action", "forget"}}), "finished");
  EXPECT_EQ(call("document-1", "confirm_quit"), nullptr);
  wait_for_record("window_destroyed", "document-1");
  EXPECT_EQ(call("main", "tab_transfer_state", {{"id", "1"}}), failed("Tab transfer no longer exists"));
}

TEST_F(Moves, ACloseRequestIsHeldUntilThePageConfirms) {
  ASSERT_TRUE(presentation_window::create_document_window(*app.handle, "document-4"));
  ASSERT_TRUE(app.wait_loaded("document-4"));
  // The backend's close request only sends the page an event. The window has to survive until the
  // page answers with confirm_quit.
  app.send({{"op", "close"}, {"window", "document-4"}});
  EXPECT_EQ(event("document-4", "desktop:close-requested"), nullptr);
  EXPECT_TRUE(app.handle->window_exists("document-4"));
  EXPECT_EQ(call("document-4", "confirm_quit"), nullptr);
  wait_for_record("window_destroyed", "document-4");
}

TEST_F(Moves, OnlyDocumentWindowsTakePart) {
  framework::WindowConfig tool;
  tool.label = "tool";
  ASSERT_TRUE(app.handle->create_window(tool));
  ASSERT_TRUE(app.wait_loaded("tool"));
  const Json zone = {{"tabs", Json::array()}, {"left", 0}, {"top", 0}, {"width", 1}, {"height", 1}};
  // The arguments are filled in so that the refusal concerns the window and not a missing value.
  // The two native tab commands word it differently from the rest.
  const std::vector<std::tuple<std::string, Json, std::string>> calls = {
      {"confirm_quit", Json::object(), "Not a document window"},
      {"stage_tab_transfer", {{"destination", {{"x", 0}, {"y", 0}}}, {"payload", 1}}, "Not a document window"},
      {"take_tab_transfers", Json::object(), "Not a document window"},
      {"tab_transfer_state", {{"id", "1"}}, "Not a document window"},
      {"set_tab_drop_zone", {{"zone", zone}}, "Not a document window"},
      {"desktop_tab_destination", Json::object(), "Not a document window"},
      {"native_tab_drop_zone", {{"zone", zone}}, "Live tabs are only available in document windows"},
      {"begin_native_tab_drag", {{"tab", "t"}, {"x", 0}, {"y", 0}}, "Live tabs are only available in document windows"},
  };
  for (const auto& [command, args, error] : calls) {
    if (command == "stage_tab_transfer") {
      EXPECT_EQ(finish(start("tool", command, args))["error"], error);
    } else {
      EXPECT_EQ(call("tool", command, args), failed(error)) << command;
    }
  }
  // confirm_quit was among the refused calls, so the window must still be there.
  EXPECT_TRUE(app.handle->window_exists("tool"));
}

TEST_F(Moves, AClosedTargetFreesTheSourceOfItsCommittedMove) {
  ASSERT_TRUE(presentation_window::create_document_window(*app.handle, "document-4"));
  ASSERT_TRUE(app.wait_loaded("document-4"));
  // The label names an open window, so the move goes there, and "before" reaches the taking page
  // unchanged.
  std::uint64_t id = start("main", "stage_tab_transfer",
                           {{"destination", {{"label", "document-4"}, {"before", "t"}, {"x", 0}, {"y", 0}}}, {"payload", 1}});
  EXPECT_EQ(finish(id)["value"], "1");
  EXPECT_EQ(call("document-4", "take_tab_transfers")[0]["before"], "t");
  EXPECT_EQ(call("document-4", "tab_transfer_state", {{"id", "1"}, {"action", "ready"}}), "ready");
  EXPECT_EQ(call("main", "tab_transfer_state", {{"id", "1"}, {"action", "commit"}}), "committed");
  auto windows = app.startup.states.document_windows;
  // This adapter reads the same shared state as the running host, so it can be asked directly
  // whether a window is busy with a move.
  host::FrameworkControlHost adapter(*app.handle, windows, app.startup.states.native_tabs);
  // A committed move still counts for its source, because the target has not yet sent forget.
  EXPECT_TRUE(adapter.window_moving_tab("main"));
  // The target goes away without forget. settle lets the host handle the destruction before the
  // state is read again.
  ASSERT_TRUE(app.handle->get_window("document-4")->destroy());
  app.settle();
  EXPECT_FALSE(adapter.window_moving_tab("main"));
  // The source can stage again, and the new id is "2": the number of the dropped move is not used
  // again.
  id = start("main", "stage_tab_transfer", {{"destination", {{"x", 0}, {"y", 0}}}, {"payload", 2}});
  EXPECT_EQ(finish(id)["value"], "2");
}

TEST_F(Moves, DropZonesAndTheDestinationThroughTheDispatcher) {
  auto main = *app.handle->get_window("main");
  // With the window at the origin, the cursor positions below can be read directly against the
  // zone.
  ASSERT_TRUE(main.set_position(framework::PhysicalPosition{0, 0}));
  Json zone = {{"tabs", {{{"id", "a"}, {"left", 0}, {"width", 100}}}}, {"left", 0}, {"top", 0}, {"width", 300}, {"height", 30}};
  EXPECT_EQ(call("main", "set_tab_drop_zone", {{"zone", zone}}), nullptr);
  // x 20 lies within tab "a" (0 to 100) and y 10 within the strip's height of 30, so the
  // destination is "main", before "a".
  app.send({{"op", "cursor"}, {"x", 20}, {"y", 10}});
  EXPECT_EQ(call("main", "desktop_tab_destination"), (Json{{"label", "main"}, {"before", "a"}, {"x", 20.0}, {"y", 10.0}}));
  // Far outside the zone, label and before are null but the position is kept, which is the form
  // stage_tab_transfer takes for a new window.
  app.send({{"op", "cursor"}, {"x", 5000}, {"y", 5000}});
  EXPECT_EQ(call("main", "desktop_tab_destination"), (Json{{"label", nullptr}, {"before", nullptr}, {"x", 5000.0}, {"y", 5000.0}}));
}

TEST_F(Moves, ANativeDragThroughTheDispatcher) {
  auto& system = native_drag::scripted_system();
  app.startup.states.native_tabs->drag_period = 1ms;
  // A tab opened from "main" is watched by the drag module from its creation on.
  std::uint64_t opening = start("main", "open_native_tab", {{"payload", {{"tabId", "B"}, {"stripItem", {{"label", "B"}}}}}});
  ASSERT_TRUE(app.wait_loaded("document-1000000001"));
  Json document = {{"tab", "B"}, {"name", "B"}};
  EXPECT_EQ(call("document-1000000001", "complete_native_tab_open", {{"document", document}}), nullptr);
  EXPECT_EQ(finish(opening)["value"], document);
  app.settle();
  EXPECT_EQ(system.watched(), std::vector<std::string>{"document-1000000001"});

  EXPECT_EQ(call("main", "native_tab_drop_zone", {{"zone", {{"tabs", {{{"id", "B"}}}}}}}), nullptr);
  {
    // The inner scope releases the model before the next command is sent.
    auto model = app.startup.states.native_tabs->model.lock();
    // The page sent only the tab id; the host added the label of the window that holds the tab.
    EXPECT_EQ((*model)->drop_zones["main"]["tabs"][0]["window"], "document-1000000001");
  }
  // A badly typed argument is refused while the arguments are read, so no drag starts.
  EXPECT_EQ(call("main", "begin_native_tab_drag", {{"tab", "B"}, {"x", 1}, {"y", "2"}}),
            failed("invalid args `y` for command `begin_native_tab_drag`: invalid type: string \"2\", expected f64"));

  // Both states are set up before the drag begins. The queued one moves the pointer from (500,
  // 400) to (600, 450) with Escape down, so the drag ends by being cancelled, not by a drop.
  system.set({true, false, {500, 400}, {}});
  system.queue({{true, true, {600, 450}, {}}});  // Escape: the tab goes back
  EXPECT_EQ(call("main", "begin_native_tab_drag", {{"tab", "B"}, {"x", 10}, {"y", 20}}), nullptr);
  // The events go to the window of the dragged tab, although "main" gave the command.
  EXPECT_EQ(event("document-1000000001", "desktop:activate-native-document"), "B");
  EXPECT_EQ(event("document-1000000001", "desktop:native-drag-end"), nullptr);
  auto model = app.startup.states.native_tabs->model.lock();
  // The cancelled drag leaves the group in its old order, and no drag remains in the model.
  EXPECT_EQ(tab_groups::tab_group_of((*model)->groups, "main"), (tab_groups::Labels{"main", "document-1000000001"}));
  EXPECT_FALSE((*model)->drag);
}

}  // namespace
