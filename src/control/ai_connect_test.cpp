#include "src/control/ai_connect.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "src/control/ai_test_home.hpp"

namespace ai_connect {
namespace {

using testing::FixtureHome;
using testing::mode_of;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestData = AI_TESTDATA_DIR;

// A golden file with "@CLI@" replaced by the path as a JSON string's content.
std::string golden(const std::string& name, const fs::path& cli) {
  std::string text = read_text(kTestData / name);
  std::string quoted = config_json_string(cli.string());
  quoted = quoted.substr(1, quoted.size() - 2);
  const auto at = text.find("@CLI@");
  if (at != std::string::npos) text.replace(at, 5, quoted);
  return text;
}

// The TOML file as Python's reader sees it, as JSON.
base::Json toml_as_json(const fs::path& path) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import json, sys, tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))", path.string()};
  auto run = base::run_capture(o, std::nullopt, 60s);
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  auto parsed = base::json_read_strict(run ? run->out : "null");
  EXPECT_TRUE(parsed) << (run ? run->out : "");
  return parsed ? *parsed : base::Json();
}

std::string message_of(const base::Status& status) { return status ? std::string() : status.error().message; }

base::Json our_toml_entry(const fs::path& cli) {
  return base::Json{{"command", cli.string()}, {"args", {"mcp"}}, {"env", {{"KESTRINE_OFFICE_VERSION", "0.1.75"}}}};
}

TEST(AiConnect, ConnectWritesEachClientsEntryAndBacksUpTheOneBefore) {
  FixtureHome f;
  f.install_all();
  const auto locate = f.locator();
  for (std::string_view id : {"claude", "cursor", "vscode", "kimi", "kimi-code", "codex"}) {
    ASSERT_EQ(message_of(connect_ai_app(id, locate)), "") << id;
    const fs::path config = FixtureHome::config_of(id);
    EXPECT_FALSE(fs::exists(backup_path(config))) << id;
    if (id == "codex") {
      EXPECT_EQ(read_text(config), managed_block_text(f.cli().string()));
      EXPECT_EQ(toml_as_json(config), (base::Json{{"mcp_servers", {{"kestrine-office", our_toml_entry(f.cli())}}}}));
    } else {
      EXPECT_EQ(read_text(config), golden(id == "vscode" ? "servers.golden.json" : "mcp-servers.golden.json", f.cli())) << id;
    }
  }
  EXPECT_EQ(*list_ai_apps(locate),
            R"([{"id":"claude","name":"Claude Desktop","mark":"C","accent":"#D97757","state":"connected"},)"
            R"({"id":"cursor","name":"Cursor","mark":"Cu","accent":"#1B1B1F","state":"connected"},)"
            R"({"id":"vscode","name":"Visual Studio Code","mark":"VS","accent":"#3B82F6","state":"connected"},)"
            R"({"id":"kimi","name":"Kimi","mark":"K","accent":"#3578E5","state":"connected"},)"
            R"({"id":"kimi-code","name":"Kimi Code","mark":"Ki","accent":"#171A20","state":"connected"},)"
            R"({"id":"codex","name":"ChatGPT / Codex","mark":"AI","accent":"#10A37F","state":"connected"}])");
  // Connecting again always writes, so the backup is the file as it was.
  for (std::string_view id : {"cursor", "codex"}) {
    const fs::path config = FixtureHome::config_of(id);
    const std::string before = read_text(config);
    ASSERT_EQ(message_of(connect_ai_app(id, locate)), "") << id;
    EXPECT_EQ(read_text(backup_path(config)), before);
    EXPECT_EQ(read_text(config), before);
  }
  // Another place of the program: the entry follows it, and the listing names the state.
  ASSERT_EQ(message_of(connect_ai_app("cursor", FixtureHome::at("/elsewhere/tarnwell"))), "");
  EXPECT_NE(list_ai_apps(locate)->find(R"("id":"cursor","name":"Cursor","mark":"Cu","accent":"#1B1B1F","state":"needs-attention")"),
            std::string::npos);
}

TEST(AiConnect, TheTomlCommandReadsBackWhateverThePathHolds) {
  FixtureHome f;
  f.install("codex");
  const fs::path odd = f.dir() / "we\"ird\\ \x7f \xE2\x80\x94 name" / "tarnwell";
  ASSERT_EQ(message_of(connect_ai_app("codex", FixtureHome::at(odd))), "");
  EXPECT_EQ(toml_as_json(FixtureHome::config_of("codex")),
            (base::Json{{"mcp_servers", {{"kestrine-office", our_toml_entry(odd)}}}}));
  // A path that is not UTF-8 would be written as another path: refused, nothing written.
  const fs::path config = FixtureHome::config_of("codex");
  const std::string before = read_text(config);
  EXPECT_EQ(message_of(connect_ai_app("codex", FixtureHome::at("/opt/\xFF/tarnwell"))),
            "the path of tarnwell is not valid UTF-8: /opt/\xEF\xBF\xBD/tarnwell");
  EXPECT_EQ(read_text(config), before);
}

TEST(AiConnect, ForeignContentKeepsItsBytesNumbersAndMode) {
  FixtureHome f;
  f.install("cursor");
  f.install("codex");
  const auto locate = f.locator();

  // Whatever the file's form, numbers keep their text and members come out sorted.
  const fs::path json = FixtureHome::config_of("cursor");
  write_text(json, read_text(kTestData / "foreign.input.json"));
  ASSERT_EQ(message_of(connect_ai_app("cursor", locate)), "");
  const std::string connected = golden("foreign.golden.json", f.cli());
  EXPECT_EQ(read_text(json), connected);

  // A file in that form, holding a key and closed to others, keeps every byte and its mode
  // through a disconnect and a connect.
  ASSERT_EQ(message_of(disconnect_ai_app("cursor", locate)), "");
  const std::string foreign = read_text(json);
  EXPECT_EQ(foreign.find("kestrine-office"), std::string::npos);
  EXPECT_NE(foreign.find("\"API_KEY\": \"sk-live-0123456789abcdef\""), std::string::npos);
  ::chmod(json.c_str(), 0600);
  ASSERT_EQ(message_of(connect_ai_app("cursor", locate)), "");
  EXPECT_EQ(read_text(json), connected);
  EXPECT_EQ(mode_of(json), 0600u);
  EXPECT_EQ(mode_of(backup_path(json)), 0600u);
  ASSERT_EQ(message_of(disconnect_ai_app("cursor", locate)), "");
  EXPECT_EQ(read_text(json), foreign);
  EXPECT_EQ(mode_of(json), 0600u);

  const fs::path toml = FixtureHome::config_of("codex");
  const std::string settings = "model = \"o3\"\r\napi_key = \"sk-secret\" # mine\n\n[profiles.x]\nn = 1.10\nlast = 1";
  write_text(toml, settings);
  ::chmod(toml.c_str(), 0600);
  ASSERT_EQ(message_of(connect_ai_app("codex", locate)), "");
  EXPECT_EQ(read_text(toml), settings + "\n" + managed_block_text(f.cli().string()));
  EXPECT_EQ(mode_of(toml), 0600u);
  EXPECT_EQ(read_text(backup_path(toml)), settings);
  ASSERT_EQ(message_of(disconnect_ai_app("codex", locate)), "");
  EXPECT_EQ(read_text(toml), settings + "\n");
  EXPECT_EQ(mode_of(toml), 0600u);
}

// A configuration file kept in a dotfiles folder and linked into place is written through the
// link, in both formats: the file it leads to gets the entry and loses it again, with its mode
// and everything else it holds; the link stays a link, and the backup lies beside the link.
TEST(AiConnect, ALinkedConfigurationIsWrittenThroughItsLink) {
  FixtureHome f;
  f.install("cursor");
  f.install("codex");
  const auto locate = f.locator();
  const fs::path dotfiles = f.home() / "dotfiles";
  struct Case {
    std::string_view id;
    std::string stored;   // the file in the dotfiles folder
    std::string link_to;  // what the link says
  };
  const std::vector<Case> cases = {
      {"cursor", "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"/usr/bin/other\"\n    }\n  },\n"
                 "  \"token\": \"sk-live-0123\"\n}\n",
       "../dotfiles/cursor/mcp.json"},
      {"codex", "model = \"o3\"\r\napi_key = \"sk-secret\" # mine\n", (dotfiles / "codex.toml").string()},
  };
  for (const Case& c : cases) {
    const fs::path config = FixtureHome::config_of(c.id);
    const fs::path real = fs::path(c.link_to).is_absolute() ? fs::path(c.link_to) : config.parent_path() / c.link_to;
    write_text(real, c.stored);
    ::chmod(real.c_str(), 0600);
    fs::create_directories(config.parent_path());
    fs::create_symlink(c.link_to, config);

    ASSERT_EQ(message_of(connect_ai_app(c.id, locate)), "") << c.id;
    EXPECT_TRUE(fs::is_symlink(config)) << c.id;
    EXPECT_EQ(fs::read_symlink(config), c.link_to) << c.id;
    EXPECT_EQ(mode_of(real), 0600u) << c.id;
    EXPECT_EQ(ai_connection_state(*find_ai_app(c.id), f.cli().string()).value(), AiAppState::Connected) << c.id;
    const std::string connected = read_text(real);
    if (c.id == "codex") {
      EXPECT_EQ(connected, c.stored + managed_block_text(f.cli().string()));
    } else {
      const base::Json json = base::Json::parse(connected);
      EXPECT_EQ(json["token"], "sk-live-0123");
      EXPECT_EQ(json["mcpServers"]["other"]["command"], "/usr/bin/other");
      EXPECT_EQ(json["mcpServers"]["kestrine-office"]["command"], f.cli().string());
    }
    EXPECT_FALSE(fs::is_symlink(backup_path(config))) << c.id;
    EXPECT_EQ(read_text(backup_path(config)), c.stored) << c.id;
    EXPECT_EQ(mode_of(backup_path(config)), 0600u) << c.id;

    ASSERT_EQ(message_of(disconnect_ai_app(c.id, locate)), "") << c.id;
    EXPECT_TRUE(fs::is_symlink(config)) << c.id;
    EXPECT_EQ(fs::read_symlink(config), c.link_to) << c.id;
    EXPECT_EQ(read_text(real), c.stored) << c.id << ": the foreign bytes are back as they were";
    EXPECT_EQ(mode_of(real), 0600u) << c.id;
    EXPECT_EQ(read_text(backup_path(config)), connected) << c.id;
  }
  // Nothing else was left in either folder.
  std::vector<std::string> names;
  for (const fs::path& folder : {dotfiles, dotfiles / "cursor", FixtureHome::config_of("cursor").parent_path(),
                                 FixtureHome::config_of("codex").parent_path()}) {
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"codex.toml", "config.toml", "config.toml.kestrine-backup", "cursor",
                                             "mcp.json", "mcp.json", "mcp.json.kestrine-backup"}));
}

TEST(AiConnect, TomlBlocksMoveToTheEndAndForeignTablesStay) {
  FixtureHome f;
  f.install("codex");
  const auto locate = f.locator();
  const fs::path toml = FixtureHome::config_of("codex");
  const std::string block = managed_block_text(f.cli().string());
  const std::string old_block = managed_block_text("/old/place/tarnwell");

  // An old block is taken out wherever it stands and the new one goes to the end.
  write_text(toml, "a = 1\n" + old_block + "[other]\nk = 2\n");
  ASSERT_EQ(message_of(connect_ai_app("codex", locate)), "");
  EXPECT_EQ(read_text(toml), "a = 1\n[other]\nk = 2\n" + block);
  // A table that another program appended after the block, and one placed inside it, stay on
  // disconnect.
  const std::string inside = block.substr(0, block.find("# End")) + "[inside]\nv = 3\n" + std::string(MANAGED_BLOCK_END) + "\n";
  write_text(toml, "a = 1\n" + inside + "[after]\nw = 4\n");
  ASSERT_EQ(message_of(disconnect_ai_app("codex", locate)), "");
  EXPECT_EQ(read_text(toml), "a = 1\n[inside]\nv = 3\n[after]\nw = 4\n");
  auto tables = toml_as_json(toml);
  EXPECT_EQ(tables, (base::Json{{"a", 1}, {"inside", {{"v", 3}}}, {"after", {{"w", 4}}}}));
  // A disconnect with nothing to remove writes nothing.
  fs::remove(backup_path(toml));
  ASSERT_EQ(message_of(disconnect_ai_app("codex", locate)), "");
  EXPECT_FALSE(fs::exists(backup_path(toml)));

  // A table of our name that the user wrote: left alone, no backup.
  const std::string own_table = "[mcp_servers.kestrine-office]\ncommand = \"mine\"\n";
  write_text(toml, own_table);
  EXPECT_EQ(message_of(connect_ai_app("codex", locate)), "an existing Tarnwell connection needs attention");
  EXPECT_EQ(read_text(toml), own_table);
  EXPECT_FALSE(fs::exists(backup_path(toml)));
  // It is not ours to remove either; the application counts as disconnected.
  EXPECT_EQ(message_of(disconnect_ai_app("codex", locate)), "");
  EXPECT_EQ(read_text(toml), own_table);

  write_text(toml, std::string(MANAGED_BLOCK_BEGIN) + "\n");
  EXPECT_EQ(message_of(connect_ai_app("codex", locate)), "the Tarnwell connection block is incomplete");
  EXPECT_EQ(message_of(disconnect_ai_app("codex", locate)), "the Tarnwell connection block is incomplete");
  write_text(toml, "");
  ASSERT_EQ(message_of(connect_ai_app("codex", locate)), "");
  EXPECT_EQ(read_text(toml), block);
}

TEST(AiConnect, RefusalsLeaveTheFilesAlone) {
  FixtureHome f;
  const auto locate = f.locator();
  EXPECT_EQ(message_of(connect_ai_app("chatgpt", locate)), "unsupported AI app: chatgpt");
  EXPECT_EQ(message_of(disconnect_ai_app("Cursor", locate)), "unsupported AI app: Cursor");

  const fs::path cursor = FixtureHome::config_of("cursor");
  write_text(cursor, "{\"mcpServers\": {}}");
  EXPECT_EQ(message_of(connect_ai_app("cursor", locate)), "Cursor is not installed");
  EXPECT_EQ(read_text(cursor), "{\"mcpServers\": {}}");

  f.install("cursor");
  write_text(cursor, "{\"mcpServers\": [1]}");
  EXPECT_EQ(message_of(connect_ai_app("cursor", locate)), cursor.string() + " has an incompatible connection section");
  write_text(cursor, "[]");
  EXPECT_EQ(message_of(connect_ai_app("cursor", locate)), cursor.string() + " does not contain a JSON object");
  write_text(cursor, "{\"a\": 1} // note");
  EXPECT_EQ(message_of(connect_ai_app("cursor", locate)).rfind(cursor.string() + " is not valid JSON: ", 0), 0u);
  EXPECT_EQ(read_text(cursor), "{\"a\": 1} // note");
  EXPECT_FALSE(fs::exists(backup_path(cursor)));

  const auto lost = []() -> base::Result<fs::path> { return base::fail("tarnwell is not beside the app at /x. A packaged build ships it as a sidecar."); };
  fs::remove(cursor);
  EXPECT_EQ(message_of(connect_ai_app("cursor", lost)), "tarnwell is not beside the app at /x. A packaged build ships it as a sidecar.");
  EXPECT_FALSE(fs::exists(cursor));

  // Without its base folder an application has no place for the entry: no relative file.
  f.install("vscode");
  f.set("APPDATA", "");
  EXPECT_EQ(message_of(connect_ai_app("vscode", locate)), "Visual Studio Code has no configuration folder on this machine");
  EXPECT_FALSE(fs::exists("Code"));
  EXPECT_EQ(message_of(disconnect_ai_app("vscode", locate)), "");
}

TEST(AiConnect, DisconnectRemovesOnlyOurEntry) {
  FixtureHome f;
  const auto locate = f.locator();
  const fs::path vscode = FixtureHome::config_of("vscode");
  // Nothing there: nothing written, no file made.
  ASSERT_EQ(message_of(disconnect_ai_app("vscode", locate)), "");
  EXPECT_FALSE(fs::exists(vscode));
  f.install("vscode");
  ASSERT_EQ(message_of(connect_ai_app("vscode", locate)), "");
  ASSERT_EQ(message_of(disconnect_ai_app("vscode", locate)), "");
  EXPECT_EQ(read_text(vscode), "{\n  \"servers\": {}\n}\n");
  // An application that is no longer installed can still be disconnected.
  write_text(vscode, golden("servers.golden.json", f.cli()));
  fs::remove_all(f.home() / "Applications");
  ASSERT_EQ(message_of(disconnect_ai_app("vscode", locate)), "");
  EXPECT_EQ(read_text(vscode), "{\n  \"servers\": {}\n}\n");
  // The entry is removed before the program is looked for.
  write_text(vscode, golden("servers.golden.json", f.cli()));
  const auto lost = []() -> base::Result<fs::path> { return base::fail("lost"); };
  EXPECT_EQ(message_of(disconnect_ai_app("vscode", lost)), "lost");
  EXPECT_EQ(read_text(vscode), "{\n  \"servers\": {}\n}\n");
}

TEST(AiConnect, RefreshUpdatesEntriesOfEarlierInstallationsOnly) {
  FixtureHome f;
  const auto locate = f.locator();
  const std::string cli = config_json_string(f.cli().string());
  // Claude: an entry an earlier installation wrote, with a variable the user added.
  const fs::path claude = FixtureHome::config_of("claude");
  write_text(claude, R"({"mcpServers":{"kestrine-office":{"args":["mcp"],"command":"/mnt/d/Old/Tarnwell/tarnwell",)"
                     R"("env":{"EXTRA":"1","KESTRINE_OFFICE_VERSION":"0.1.70"}},"x":{"n":1.50}}})");
  // Cursor, Kimi and Visual Studio Code: entries customised by the user stay byte for byte.
  const std::string customised[] = {
      R"({"mcpServers":{"kestrine-office":{"args":["mcp","--verbose"],"command":"/mnt/d/Old/Tarnwell/tarnwell"}}})",
      R"({"mcpServers":{"kestrine-office":{"args":["mcp"],"command":"/mnt/d/Old/Mine/tarnwell"}}})",
      R"({"servers":{"kestrine-office":{"args":["mcp"],"command":"/mnt/d/Old/Tarnwell/tarnwell"}}})",
  };
  const fs::path cursor = FixtureHome::config_of("cursor"), kimi = FixtureHome::config_of("kimi"),
                 vscode = FixtureHome::config_of("vscode");
  write_text(cursor, customised[0]);
  write_text(kimi, customised[1]);
  write_text(vscode, customised[2]);
  // Codex: a four-line block of an earlier version, with a table appended inside it.
  const fs::path codex = FixtureHome::config_of("codex");
  const std::string begin(MANAGED_BLOCK_BEGIN), end(MANAGED_BLOCK_END);
  write_text(codex, "top = 1\n" + begin + "\n[mcp_servers.\"kestrine-office\"]\ncommand = \"/opt/Tarnwell.app/Contents/MacOS/tarnwell\"\n"
                    "args = [\"mcp\"]\n[later]\nk = 1\n" + end + "\n");

  EXPECT_EQ(refresh_ai_connection_lines(locate), std::vector<std::string>{});
  EXPECT_EQ(read_text(claude),
            "{\n  \"mcpServers\": {\n    \"kestrine-office\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
            "      \"command\": " + cli + ",\n      \"env\": {\n        \"EXTRA\": \"1\",\n"
            "        \"KESTRINE_OFFICE_VERSION\": \"0.1.75\"\n      }\n    },\n    \"x\": {\n      \"n\": 1.50\n    }\n  }\n}\n");
  EXPECT_EQ(read_text(cursor), customised[0]);
  EXPECT_EQ(read_text(kimi), customised[1]);
  EXPECT_EQ(read_text(vscode), customised[2]);
  EXPECT_FALSE(fs::exists(backup_path(cursor)));
  EXPECT_EQ(read_text(codex), "top = 1\n" + managed_block_text(f.cli().string()) + "[later]\nk = 1\n");

  // A second run has nothing to change: no file is written.
  fs::remove(backup_path(claude));
  fs::remove(backup_path(codex));
  EXPECT_EQ(refresh_ai_connection_lines(locate), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(backup_path(claude)));
  EXPECT_FALSE(fs::exists(backup_path(codex)));

  // Blocks this program did not write as they stand are left alone.
  const std::string with_comment = begin + "\n[mcp_servers.\"kestrine-office\"]\ncommand = \"/x/Tarnwell/tarnwell\"\n# mine\n"
                                   "args = [\"mcp\"]\nenv = { KESTRINE_OFFICE_VERSION = \"0.1.70\" }\n" + end + "\n";
  const std::string bad_version = begin + "\n[mcp_servers.\"kestrine-office\"]\ncommand = \"/x/Tarnwell/tarnwell\"\n"
                                  "args = [\"mcp\"]\nenv = { KESTRINE_OFFICE_VERSION = \"0 1\" }\n" + end + "\n";
  for (const std::string& text : {with_comment, bad_version}) {
    write_text(codex, text);
    EXPECT_EQ(refresh_ai_connection_lines(locate), std::vector<std::string>{});
    EXPECT_EQ(read_text(codex), text);
  }
  const std::string five_lines = begin + "\r\n[mcp_servers.\"kestrine-office\"]\r\ncommand =  \"/x/Tarnwell/tarnwell\" \r\n"
                                 "args = [\"mcp\"]\r\nenv = { KESTRINE_OFFICE_VERSION = \"0.1.70\" }\r\n" + end + "\r\n";
  write_text(codex, five_lines);
  EXPECT_EQ(refresh_ai_connection_lines(locate), std::vector<std::string>{});
  EXPECT_EQ(read_text(codex), managed_block_text(f.cli().string()));
}

TEST(AiConnect, RefreshReportsFailuresAfterAllApplications) {
  FixtureHome f;
  write_text(FixtureHome::config_of("claude"), "{broken");
  write_text(FixtureHome::config_of("codex"), std::string(MANAGED_BLOCK_BEGIN) + "\n");
  const fs::path cursor = FixtureHome::config_of("cursor");
  write_text(cursor, R"({"mcpServers":{"kestrine-office":{"args":["mcp"],"command":"/o/Tarnwell/tarnwell"}}})");
  const auto lines = refresh_ai_connection_lines(f.locator());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Claude Desktop: " + FixtureHome::config_of("claude").string() +
                          " is not valid JSON: expected a member name at line 1 column 2");
  EXPECT_EQ(lines[1], "ChatGPT / Codex: the Tarnwell connection block is incomplete");
  // The applications between them were still brought up to date.
  EXPECT_NE(read_text(cursor).find(config_json_string(f.cli().string())), std::string::npos);

  const auto lost = []() -> base::Result<fs::path> { return base::fail("tarnwell is not beside the app at /x."); };
  EXPECT_EQ(refresh_ai_connection_lines(lost), std::vector<std::string>{"tarnwell is not beside the app at /x."});
}

TEST(AiConnect, Listing) {
  FixtureHome f;
  const auto locate = f.locator();
  EXPECT_EQ(*list_ai_apps(locate), "[]");
  f.install("codex");
  f.install("claude");
  EXPECT_EQ(*list_ai_apps(locate),
            R"([{"id":"claude","name":"Claude Desktop","mark":"C","accent":"#D97757","state":"available"},)"
            R"({"id":"codex","name":"ChatGPT / Codex","mark":"AI","accent":"#10A37F","state":"available"}])");
  // One broken file fails the whole listing with its message.
  write_text(FixtureHome::config_of("claude"), "{\"mcpServers\": {},}");
  auto listing = list_ai_apps(locate);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message,
            FixtureHome::config_of("claude").string() + " is not valid JSON: expected a member name at line 1 column 19");
  // The broken file of an application that is not installed is never read.
  fs::remove_all(f.home() / "Applications/Claude.app");
  EXPECT_TRUE(list_ai_apps(locate));
  const auto lost = []() -> base::Result<fs::path> { return base::fail("no program"); };
  EXPECT_EQ(list_ai_apps(lost).error().message, "no program");
}

// The writer is killed at random moments while it connects over and over: the files are there
// at every moment, whole, with every foreign byte and their mode, and what the killed writers
// left behind is cleared by the next one. A kill tests what a process sees, not what a disk
// keeps after a power loss, so the home lies in memory where the folder allows it.
TEST(AiConnect, AKilledWriterNeverLeavesAFileMissingOrCorrupt) {
  std::optional<fs::path> in_memory;
  if (::access("/dev/shm", W_OK) == 0) in_memory = "/dev/shm";
  FixtureHome f(in_memory);
  f.install("cursor");
  f.install("codex");
  const auto locate = f.locator();
  const fs::path json = FixtureHome::config_of("cursor"), toml = FixtureHome::config_of("codex");
  write_text(json, read_text(kTestData / "foreign.input.json"));
  const std::string settings = "api_key = \"sk-secret\"\n[profiles.x]\nn = 1.10\n";
  write_text(toml, settings);
  ::chmod(json.c_str(), 0600);
  ::chmod(toml.c_str(), 0600);
  // How long a connect takes here: the kills land anywhere within one.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(message_of(connect_ai_app(i % 2 == 0 ? "cursor" : "codex", locate)), "");
  }
  const auto one = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 10;
  const std::string json_want = golden("foreign.golden.json", f.cli());
  const std::string toml_want = settings + managed_block_text(f.cli().string());

  std::mt19937 random(20240611);
  int connects = 0, kills = 0;
  while (connects < 500 || kills < 50) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (int i = 0;; ++i) {
        if (!connect_ai_app(i % 2 == 0 ? "cursor" : "codex", locate)) ::_exit(3);
        if (::write(progress[1], "c", 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Let it finish up to eight connects, then kill it somewhere in the next one.
    char buf[4096];
    for (unsigned wanted = random() % 9; wanted > 0; --wanted) {
      if (::read(progress[0], buf, 1) == 1) ++connects;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (one.count() * 3 / 2 + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
    for (ssize_t n; (n = ::read(progress[0], buf, sizeof buf)) > 0;) connects += static_cast<int>(n);
    ::close(progress[0]);
    ++kills;
    ASSERT_EQ(read_text(json), json_want) << "after " << connects << " connects";
    ASSERT_EQ(read_text(toml), toml_want) << "after " << connects << " connects";
    ASSERT_EQ(mode_of(json), 0600u);
    ASSERT_EQ(mode_of(toml), 0600u);
  }
  ASSERT_EQ(message_of(connect_ai_app("cursor", locate)), "");
  ASSERT_EQ(message_of(connect_ai_app("codex", locate)), "");
  for (const fs::path& folder : {json.parent_path(), toml.parent_path()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "mcp.json" || name == "config.toml" || name.ends_with(".kestrine-backup")) << name;
    }
  }
}

}  // namespace
}  // namespace ai_connect
