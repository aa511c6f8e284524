/*
 * Checks the command table directly, then drives commands through a started host application and
 * compares the JSON replies. A reply is read in two ways: `ok` and `value` for a success, or the
 * error text taken out by `HostApp::error_of`. Most error texts are compared in full, so a change
 * of wording in a wrapper or a command body shows up here. The table test needs no application;
 * the others share a fixture that starts one before the test body runs.
 */
#include "src/host/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "src/host/host_test_app.hpp"

namespace commands {
namespace {

using base::Json;
using host::testing::HostApp;

// Walks the table once, collecting names and tallying modes, then probes the lookup with near
// misses. Adding, removing or changing the mode of a command means updating the tallies here along
// with `kCommandCount`.
TEST(CommandTable, FiftyFourExactNames) {
  std::set<std::string_view> names;
  int sync = 0, async = 0;
  for (const CommandEntry& e : command_table()) {
    // `insert` reports false in `second` when the name is already in the set, so a duplicate fails
    // here with its name printed.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    // The bounds are tight: `confirm_quit` has 12 characters and `complete_native_tab_activation`
    // has 30. A shorter or longer new name needs them moved.
    EXPECT_GE(e.name.size(), 12u) << e.name;
    EXPECT_LE(e.name.size(), 30u) << e.name;
    (e.mode == Mode::Sync ? sync : async)++;
    // Compares addresses, not contents: the lookup must return the table's own entry, so both
    // functions have to work on the same array.
    EXPECT_EQ(find_command(e.name), &e);
  }
  // The two tallies add up to the table size, 35 + 19 = 54.
  EXPECT_EQ(sync, 35);
  EXPECT_EQ(async, 19);
  // Each probe differs from a real name by case, a space, a prefix, a cut or a trailing newline. A
  // lookup that trims, folds case or matches prefixes would find one of them.
  for (const char* near : {"Confirm_quit", "confirm_quiT", "confirm_quit ", " confirm_quit", "confirm", "confirm_qui",
                           "plugin:confirm_quit", "confirm_quit\n", ""}) {
    EXPECT_EQ(find_command(near), nullptr) << near;
  }
  // Shows that the nulls above come from the exact match and not from `confirm_quit` being absent.
  EXPECT_NE(find_command(std::string_view("confirm_quit")), nullptr);
}

// GoogleTest builds a new fixture object for each test, so every test gets its own `HostApp` and
// state left by one does not reach the next.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { app.start(); }
  HostApp app;
};

TEST_F(Commands, BridgeErrorTexts) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::string p = "invalid args ";
  // The numeric cases sit just past the limits: u32 ends at 4294967295, so 4294967296 is refused,
  // and u8 ends at 255, so 256 is refused although the 1 before it fits. 3.5 is reported as a
  // wrong type, not a wrong value. A fault inside a nested object is still reported under the
  // outer argument, as with `left` under `zone`.
  const std::vector<Case> cases = {
      // Unknown names, named exactly as called.
      {"Confirm_quit", Json::object(), "Command Confirm_quit not found"},
      {"confirm_quit ", Json::object(), "Command confirm_quit  not found"},
      {"confirm", Json::object(), "Command confirm not found"},
      {"plugin:confirm_quit", Json::object(), "Command plugin:confirm_quit not allowed by ACL"},
      // A missing key, a wrong type, integers out of range or with a fraction.
      {"find_native_tab", Json::object(),
       p + "`path` for command `find_native_tab`: command find_native_tab missing required key path"},
      {"begin_native_tab_drag", {{"tab", "t"}, {"x", "10"}},
       p + "`x` for command `begin_native_tab_drag`: invalid type: string \"10\", expected f64"},
      {"read_system_font", {{"id", -1}}, p + "`id` for command `read_system_font`: invalid value: integer `-1`, expected u32"},
      {"read_system_font", {{"id", 4294967296ull}},
       p + "`id` for command `read_system_font`: invalid value: integer `4294967296`, expected u32"},
      {"read_system_font", {{"id", 3.5}},
       p + "`id` for command `read_system_font`: invalid type: floating point `3.5`, expected u32"},
      {"write_artifact_atomic", {{"path", "/a"}, {"bytes", {1, 256}}},
       p + "`bytes` for command `write_artifact_atomic`: invalid value: integer `256`, expected u8"},
      {"set_tab_drop_zone", {{"zone", nullptr}},
       p + "`zone` for command `set_tab_drop_zone`: invalid type: null, expected struct DropZone"},
      {"set_tab_drop_zone", {{"zone", {{"tabs", Json::array()}}}},
       p + "`zone` for command `set_tab_drop_zone`: missing field `left`"},
      {"stage_tab_transfer", {{"destination", {{"label", nullptr}, {"x", 1}}}, {"payload", 1}},
       p + "`destination` for command `stage_tab_transfer`: missing field `y`"},
      {"stage_tab_transfer", {{"destination", {{"before", 3}, {"x", 1}, {"y", 2}}}, {"payload", 1}},
       p + "`destination` for command `stage_tab_transfer`: invalid type: integer `3`, expected a string"},
      {"native_tab_action", {{"tab", "t"}, {"action", "a"}, {"after", "yes"}},
       p + "`after` for command `native_tab_action`: invalid type: string \"yes\", expected a boolean"},
      {"allow_dropped_document", {{"path", nullptr}},
       p + "`path` for command `allow_dropped_document`: invalid type: null, expected a string"},
      {"cli_control_respond", {{"id", "req-1"}, {"response", {{"ok", "yes"}}}},
       p + "`response` for command `cli_control_respond`: invalid type for field `ok`: string \"yes\", expected a boolean"},
      // Arguments that are not an object have no members.
      {"allow_recent_document", Json::array({"/a"}),
       p + "`path` for command `allow_recent_document`: command allow_recent_document missing required key path"},
      // Asynchronous commands answer from their task, with the same texts.
      {"finish_native_group_close", {{"confirmed", true}},
       p + "`ticket` for command `finish_native_group_close`: command finish_native_group_close missing required key ticket"},
      {"complete_native_tab_activation", {{"ticket", -5}},
       p + "`ticket` for command `complete_native_tab_activation`: invalid value: integer `-5`, expected u64"},
      {"watch_artifact_files", {{"paths", {"a", 1}}},
       p + "`paths` for command `watch_artifact_files`: invalid type: integer `1`, expected a string"},
      {"submit_feedback", {{"input", "text"}},
       p + "`input` for command `submit_feedback`: invalid type: string \"text\", expected struct FeedbackInput"},
      {"recent_files_state", {{"seed", Json::array({2})}},
       p + "`seed` for command `recent_files_state`: invalid type: integer `2`, expected struct RecentEntry"},
      {"print_document", Json::object(), "Expected binary PDF data."},
      {"profile_service_upload", Json::object(), "Binary document upload required"},
  };
  // All cases run in turn against one application, so a case added here must not depend on a fresh
  // state.
  for (const Case& c : cases) {
    Json reply = app.invoke("main", c.command, c.args);
    EXPECT_EQ(reply["ok"], false) << c.command;
    EXPECT_EQ(HostApp::error_of(reply), c.error) << c.command;
  }
  // A bytes payload where JSON is expected names the first named argument.
  EXPECT_EQ(HostApp::error_of(app.invoke_bytes("main", "write_artifact_atomic", "raw")),
            p + "`path` for command `write_artifact_atomic`: command write_artifact_atomic expected a value for key "
                "path but the IPC call used a bytes payload");
  EXPECT_EQ(HostApp::error_of(app.invoke_bytes("main", "native_tab_metadata", "raw")),
            p + "`document` for command `native_tab_metadata`: command native_tab_metadata expected a value for key "
                "document but the IPC call used a bytes payload");
  // The host's commands serve only the application's own content.
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "take_pending_documents", Json::object(),
                                         {{"origin", "https://elsewhere.example"}})),
            "Command take_pending_documents not allowed by ACL");
}

TEST_F(Commands, ControlCommandsReadTheRegisteredState) {
  Json status = app.invoke("main", "cli_control_status");
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["value"]["listening"], true);
  EXPECT_EQ(status["value"]["version"], 3);
  // Only the loopback address and colon are compared, which leaves the port free to differ between
  // runs.
  EXPECT_TRUE(status["value"]["socket"].get<std::string>().starts_with("127.0.0.1:"));
  // The first page load of "main" made a new renderer generation.
  EXPECT_EQ(status["value"]["rendererGeneration"], 2);
  // The response is well formed, with a boolean `ok`, so it gets past argument decoding and the
  // refusal concerns the request id. The same command with `ok` as "yes" fails earlier, while
  // decoding.
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "cli_control_respond", {{"id", "req-9"}, {"response", {{"ok", true}}}})),
            "request req-9 does not belong to this document window");
}

TEST_F(Commands, AiConnectionsAndTemporaryResources) {
  // This test program has no `tarnwell` beside it: nothing can be listed or shown.
  for (const char* command : {"list_ai_apps", "ai_connect_command", "office_skill_text"}) {
    // A search replaces the exact comparison because the text goes on with a location that depends
    // on where the test program runs.
    EXPECT_NE(HostApp::error_of(app.invoke("main", command)).find("tarnwell is not beside the app at "), std::string::npos)
        << command;
  }
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "connect_ai_app", {{"appId", "chatgpt"}})), "unsupported AI app: chatgpt");
  // Unlike the id before it, this one is recognised and reaches the installation check, so the
  // expected text holds only where the host finds no such installation.
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "connect_ai_app", {{"appId", "cursor"}})), "Cursor is not installed");

  // Follows one temporary file through its life: created from bytes, read back, released, then
  // gone. Bytes 104 and 105 are the ASCII codes of "h" and "i", which gives the "hi" expected
  // below.
  Json made = app.invoke("main", "materialize_ai_resource", {{"bytes", {104, 105}}, {"extension", "txt"}});
  ASSERT_EQ(made["ok"], true) << made;
  ASSERT_EQ(made["value"].size(), 1u);
  const std::string path = made["value"]["path"];
  // The file must lie directly in the resource directory, not in a subdirectory of it.
  EXPECT_EQ(std::filesystem::path(path).parent_path(), app.runtime_dir() / "kestrine-office-resources");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
  EXPECT_EQ(app.invoke("main", "release_ai_resource", {{"path", path}})["value"], nullptr);
  // The null reply says nothing about the disk, so the deletion is checked separately.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The byte list is empty as well, but the error expected is the one about the extension, which
  // may not contain a dot here.
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "materialize_ai_resource", {{"bytes", Json::array()}, {"extension", "a.b"}})),
            "invalid resource extension");
  // The path comes from the caller, so release must refuse anything outside the resource directory
  // before it deletes.
  EXPECT_EQ(HostApp::error_of(app.invoke("main", "release_ai_resource", {{"path", "/etc/passwd"}})),
            "temporary resource path is outside the controlled directory");
}

// The values depend on the machine and account running the test, so only their types and the shape
// of the reply are checked.
TEST_F(Commands, AccountAndMemory) {
  Json actor = app.invoke("main", "current_os_actor");
  ASSERT_EQ(actor["ok"], true);
  EXPECT_TRUE(actor["value"]["id"].is_string() && actor["value"]["name"].is_string());
  // Exactly `id` and `name`: a third field would fail here.
  EXPECT_EQ(actor["value"].size(), 2u);
  Json memory = app.invoke("main", "system_memory_bytes");
  ASSERT_EQ(memory["ok"], true);
  // A negative or fractional number, or a number sent as text, would fail this check.
  EXPECT_TRUE(memory["value"].is_number_unsigned());
}

}  // namespace
}  // namespace commands
