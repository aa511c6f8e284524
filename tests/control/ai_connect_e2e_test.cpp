// AI connections against the real tarnwell-app on the headless backend, in a fixture home: the
// page connects an AI client, and the entry it wrote starts the real `tarnwell mcp`; the
// start-up refresh and the temporary resource folder at start and exit.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "control_support.hpp"
#include "tests/host/host_process.hpp"

namespace control_test {
namespace {

using host_test::AppHome;
using host_test::AppProcess;
namespace fs = std::filesystem;

const char* const kBegin = "# Kestrine Office connection \xE2\x80\x94 managed automatically";
const char* const kEnd = "# End Kestrine Office connection";

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

TEST(AiConnectWithApp, AConnectedClientStartsTheMcpServerAsItsEntrySays) {
  AppHome home;
  fs::create_directories(home.dir / "home" / "Applications" / "Cursor.app");
  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());

  auto cursor = [](const char* state) {
    return Json::array({{{"id", "cursor"}, {"name", "Cursor"}, {"mark", "Cu"}, {"accent", "#1B1B1F"}, {"state", state}}});
  };
  Json listed = app.invoke("main", "list_ai_apps");
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(listed["value"], cursor("available"));
  Json connected = app.invoke("main", "connect_ai_app", {{"appId", "cursor"}});
  ASSERT_EQ(connected["ok"], true) << connected;
  EXPECT_EQ(connected["value"], nullptr);
  EXPECT_EQ(app.invoke("main", "list_ai_apps")["value"], cursor("connected"));

  // The command line shown to the user names the program beside the app.
  const std::string command_line = app.invoke("main", "ai_connect_command")["value"];
  ASSERT_TRUE(command_line.ends_with(" mcp"));
  EXPECT_TRUE(same_file(command_line.substr(0, command_line.size() - 4), kTarnwell));

  // Start the server exactly as the entry says, with its environment added to the client's.
  const Json config = Json::parse(read_text(home.dir / "home" / ".cursor" / "mcp.json"));
  const Json& entry = config["mcpServers"]["kestrine-office"];
  base::SpawnOptions o;
  o.argv = {entry["command"].get<std::string>()};
  for (const Json& arg : entry["args"]) o.argv.push_back(arg.get<std::string>());
  EXPECT_EQ(o.argv.size(), 2u);
  o.env = clean_env(home.appdata(), {"HOME=" + (home.dir / "home").string()});
  for (const auto& [key, value] : entry["env"].items()) o.env->push_back(key + "=" + value.get<std::string>());
  EXPECT_EQ(o.env->back(), "KESTRINE_OFFICE_VERSION=0.1.75");
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"cursor","version":"1.0"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  auto run = base::run_capture(o, input, 120s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->status.describe() << run->err;
  std::vector<Json> answers;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 2u) << run->out;
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "Tarnwell");
  EXPECT_EQ(answers[1]["id"], 2);
  ASSERT_EQ(answers[1]["result"]["tools"].size(), 18u);
  std::set<std::string> tools;
  for (const Json& tool : answers[1]["result"]["tools"]) tools.insert(tool["name"].get<std::string>());
  EXPECT_TRUE(tools.contains("office_status"));
  EXPECT_EQ(tools.size(), 18u);

  EXPECT_EQ(app.invoke("main", "disconnect_ai_app", {{"appId", "cursor"}})["value"], nullptr);
  EXPECT_EQ(read_text(home.dir / "home" / ".cursor" / "mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
}

// A program file placed in a folder of ours: a hard link when the build is on the same file
// system, else a copy.
void place_program(const fs::path& program, const fs::path& at) {
  std::error_code ec;
  fs::create_hard_link(program, at, ec);
  if (ec) {
    ASSERT_TRUE(fs::copy_file(program, at, ec)) << ec.message();
  }
}

TEST(AiConnectWithApp, AfterAnInPlaceUpdateEntriesNameTheInstallFolder) {
  AppHome home;
  fs::create_directories(home.dir / "home" / "Applications" / "Cursor.app");
  // An installed program folder, and the new folder that an update puts in its place.
  const fs::path place = home.dir / "place";
  const fs::path install = place / "Tarnwell";
  const fs::path incoming = place / "new";
  for (const fs::path& folder : {install, incoming}) {
    fs::create_directories(folder);
    place_program(host_test::kApp, folder / "tarnwell-app");
    place_program(kTarnwell, folder / "tarnwell");
  }
  AppProcess app(home, {}, {}, std::nullopt, install / "tarnwell-app");
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_EQ(app.invoke("main", "list_ai_apps")["ok"], true);

  // The install's exchange: the new folder takes the install folder's name while the app runs,
  // and the running program's folder is kept beside it as ".Tarnwell.old".
  ASSERT_EQ(::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
  fs::rename(incoming, place / ".Tarnwell.old");
  std::error_code ec;
  const std::string running = fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe", ec).string();
  ASSERT_EQ(running.rfind((place / ".Tarnwell.old").string() + "/", 0), 0u) << running;

  Json connected = app.invoke("main", "connect_ai_app", {{"appId", "cursor"}});
  ASSERT_EQ(connected["ok"], true) << connected;
  const Json config = Json::parse(read_text(home.dir / "home" / ".cursor" / "mcp.json"));
  EXPECT_EQ(config["mcpServers"]["kestrine-office"]["command"], (install / "tarnwell").string())
      << "the entry names the program in the install folder, which stays";
  EXPECT_EQ(app.invoke("main", "ai_connect_command")["value"], (install / "tarnwell").string() + " mcp");
}

TEST(AiConnectWithApp, StartUpRefreshAndTheResourceFolder) {
  AppHome home;
  // An entry an earlier installation wrote (a block without its environment line), and one the
  // user customised.
  const fs::path codex = home.dir / "home" / ".codex" / "config.toml";
  fs::create_directories(codex.parent_path());
  std::ofstream(codex) << "model = \"o3\"\n"
                       << kBegin << "\n[mcp_servers.\"kestrine-office\"]\ncommand = \"/old/place/Tarnwell/tarnwell\"\n"
                       << "args = [\"mcp\"]\n" << kEnd << "\n";
  const fs::path cursor = home.dir / "home" / ".cursor" / "mcp.json";
  fs::create_directories(cursor.parent_path());
  const std::string customised =
      R"({"mcpServers":{"kestrine-office":{"args":["mcp","--verbose"],"command":"/old/place/Tarnwell/tarnwell"}}})";
  std::ofstream(cursor) << customised;
  // What an earlier run left in the temporary resource folder.
  const fs::path resources = home.runtime() / "kestrine-office-resources";
  fs::create_directories(resources);
  std::ofstream(resources / "leftover.txt") << "x";

  AppProcess app(home, {});
  ASSERT_TRUE(app.wait_ready());
  EXPECT_FALSE(fs::exists(resources / "leftover.txt"));
  // The refresh runs on a thread of its own: wait for the block to name this program.
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = read_text(codex);
    if (text.find("0.1.75") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string quoted = cli_protocol::json_string(fs::canonical(kTarnwell).string());
  EXPECT_EQ(text, "model = \"o3\"\n" + std::string(kBegin) + "\n[mcp_servers.\"kestrine-office\"]\ncommand = " + quoted +
                      "\nargs = [\"mcp\"]\nenv = { KESTRINE_OFFICE_VERSION = \"0.1.75\" }\n" + kEnd + "\n");
  EXPECT_EQ(read_text(cursor), customised);

  Json made = app.invoke("main", "materialize_ai_resource", {{"bytes", {1, 2}}, {"extension", "bin"}});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_TRUE(fs::exists(made["value"]["path"].get<std::string>()));
  EXPECT_TRUE(app.finish().success());
  EXPECT_FALSE(fs::exists(resources));
  EXPECT_EQ(app.stderr_text().find("AI connection refresh"), std::string::npos) << app.stderr_text();
}

}  // namespace
}  // namespace control_test
