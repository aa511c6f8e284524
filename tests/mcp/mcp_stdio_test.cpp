// The MCP server as a process: JSON lines piped into its standard input, answers read from its
// standard output, diagnostics from its standard error, and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "tests/control/control_support.hpp"

namespace {

using namespace std::chrono_literals;

// Runs an MCP server as a child process, pipes a whole conversation into it at once and compares
// its output, diagnostics and exit status with fixed text. The parameterised tests put the same
// conversations to two servers, which must answer byte for byte alike. The other tests run a lone
// copy of the program with no app beside it. Both kinds share one way of starting a server, whose
// environment points at a scratch home, so a handshake is found there only if the test wrote it.
struct Server {
  std::string name;
  std::vector<std::string> argv;
};

// GoogleTest finds this overload by the argument's type and prints the short name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

std::vector<Server> servers() {
  // `tarnwell mcp` ignores every further argument, "--help" included.
  return {{"scripted", {MCP_SCRIPTED_SERVER}}, {"tarnwell", {TARNWELL_PATH, "mcp", "--help"}}};
}

// Does not derive from a GoogleTest class, so that one fixture can add TestWithParam and the other
// Test without ending up with two Test bases.
class McpStdioBase {
 protected:
  base::RunOutput run_server(std::vector<std::string> argv, const std::string& input) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.env = environment();
    // The time limit turns a server that does not stop at the end of its input into a failed test
    // rather than a hanging one.
    auto r = base::run_capture(o, input, 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_FALSE(r->timed_out);
    return r ? *r : base::RunOutput{};
  }

  // Our environment without the agent variables, with per-user folders inside a scratch
  // folder where no app has published a handshake.
  std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      static const char* dropped[] = {"APPDATA", "USERPROFILE", "HOME", "XDG_CONFIG_HOME",
                                      "DESKTOP_APP_CLIENT", "VESK_OFFICE_DESKTOP_CLIENT", "AI_AGENT",
                                      "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_HOME",
                                      "CODEX_SANDBOX", "CURSOR_TRACE_ID", "GITHUB_COPILOT_AGENT"};
      bool drop = false;
      // The whole key is compared, so dropping HOME does not also drop a variable whose name
      // merely starts with it.
      for (const char* d : dropped) drop = drop || key == d;
      if (!drop) env.push_back(kv);
    }
    // Added after the inherited values were dropped, so each name occurs once. Tests that write a
    // handshake must use this same "roaming" folder.
    env.push_back("APPDATA=" + (home_.path() / "roaming").string());
    env.push_back("HOME=" + home_.path().string());
    return env;
  }

  base::testing::TempDir home_;
};

class McpStdio : public McpStdioBase, public ::testing::TestWithParam<Server> {
 protected:
  base::RunOutput run(const std::string& input) { return run_server(GetParam().argv, input); }
};

TEST_P(McpStdio, PipedLinesGetExactlyTheirAnswers) {
  // Ten lines go in and five answers come out. The blank line, the whitespace, the array, the bare
  // string and the request without an id get none. An id that is present but null still counts as
  // an id, so the last ping is answered.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "\n"
      "   \t\r\n"
      "[1,2,3]\n"
      "\"just a string\"\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"u\",\"method\":\"resources/list\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"arguments\":{}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}";  // the last line has no line feed
  auto r = run(input);
  // One exact comparison pins the order of the answers, the alphabetical order of their keys and
  // the line feed after each.
  EXPECT_EQ(r.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found: resources/list\"},\"id\":\"u\",\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32602,\"message\":\"tools/call needs a tool name\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32602,\"message\":\"tools/call needs a tool name\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status.code, 0);
}

TEST_P(McpStdio, ToolsListIsTheCatalogue) {
  std::ifstream golden_file(MCP_TOOLS_LIST_ANSWER, std::ios::binary);
  std::stringstream golden;
  golden << golden_file.rdbuf();
  auto r = run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  // The golden file may be laid out freely because it is parsed and compacted first; the ordered
  // JSON type keeps its key order, so the server's key order is checked too.
  EXPECT_EQ(r.out, base::json_compact(base::OrderedJson::parse(golden.str())) + "\n");
  EXPECT_EQ(r.status.code, 0);
}

TEST_P(McpStdio, UnreadableLineIsDiagnosedAndTheServerGoesOn) {
  auto r = run("{\"id\":1,\"method\":\"ping\"} trailing\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.out, "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // parser's own words between the brackets are left open, while the next checks pin the ending
  // and a single line.
  EXPECT_EQ(r.err.rfind("mcp: unreadable message (", 0), 0u) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 2), ")\n");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.status.code, 0);
}

TEST_P(McpStdio, InputThatIsNotUtf8StopsTheServerWithStatus1) {
  // The byte 0xFF occurs nowhere in valid UTF-8. Unlike a line that is merely bad JSON, it ends
  // the session: request 1 is answered, request 2 after it is not.
  auto r = run("{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err,
            "{\"error\":{\"code\":\"BadRequest\",\"message\":\"mcp server stopped: stream did not "
            "contain valid UTF-8\"},\"ok\":false}\n");
  EXPECT_EQ(r.status.code, 1);
}

// With no app running and none beside the program, a tool call is a tool error with the
// not-running text, while "initialize" is answered at once and quietly.
class McpNoApp : public McpStdioBase, public ::testing::Test {
 protected:
  // A copy of the program in a folder of its own, so no app lies beside it.
  std::string lone_tarnwell() {
    const auto copy = alone_.path() / "tarnwell";
    // A test may ask for the path more than once, and copy_file fails when its target already
    // exists.
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(TARNWELL_PATH, copy);
    return copy.string();
  }

  base::testing::TempDir alone_;
};

TEST_F(McpNoApp, ToolCallIsAToolErrorWithTheNotRunningText) {
  auto r = run_server({lone_tarnwell(), "mcp"},
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
                      "\"clientInfo\":{\"name\":\"probe\"}}}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"office_status\"}}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"office_open\",\"arguments\":{}}}\n");
  auto lf = r.out.find('\n');
  ASSERT_NE(lf, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"protocolVersion\":\"2025-06-18\""), std::string::npos);
  // The first answer is checked only for its protocol version; everything after its line feed must
  // match exactly. Request 3 shows that a missing path is reported even though no app is running.
  EXPECT_EQ(r.out.substr(lf + 1),
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Tarnwell is not running, and the app "
            "is not beside this binary to start.\",\"type\":\"text\"}],\"isError\":true}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"office_open needs a path.\",\"type\":\"text\"}],"
            "\"isError\":true}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status.code, 0);
}

// A handshake file left behind by an app that has gone, or one of another protocol version: the
// announcement is diagnosed on standard error, and the tool call fails as a tool error.
TEST_F(McpNoApp, UnusableHandshakesAreDiagnosedAndToolCallsFail) {
  const auto appdata = home_.path() / "roaming";
  const std::string init = "{\"id\":1,\"method\":\"initialize\"}\n";
  const std::string call = "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"office_undo\"}}\n";
  auto tool_error = [](const std::string& text) {
    return "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"" + text +
           "\",\"type\":\"text\"}],\"isError\":true}}\n";
  };

  // Nothing is expected to listen on this port, so the handshake names an address that cannot be
  // reached.
  const std::string socket = "127.0.0.1:" + std::to_string(control_test::free_port());
  control_test::write_handshake(appdata, socket);
  auto stale = run_server({lone_tarnwell(), "mcp"}, init + call);
  const std::string unreachable = "mcp: could not announce this client to the app (could not reach the app on " + socket + ": ";
  // The announcement is tried for "initialize" and again for the tool call, so the same diagnostic
  // appears twice; the second is found by the line feed before it.
  ASSERT_EQ(std::count(stale.err.begin(), stale.err.end(), '\n'), 2) << stale.err;
  EXPECT_EQ(stale.err.rfind(unreachable, 0), 0u) << stale.err;
  EXPECT_NE(stale.err.find("\n" + unreachable), std::string::npos) << stale.err;
  EXPECT_NE(stale.out.find(tool_error("Tarnwell is not running, and the app is not beside this binary to start.")),
            std::string::npos) << stale.out;
  EXPECT_EQ(stale.status.code, 0);

  control_test::write_handshake(appdata, socket, 2);
  // Only the tool call is sent this time, so there is one diagnostic and the whole of standard
  // output is the tool error.
  auto old = run_server({lone_tarnwell(), "mcp"}, call);
  const std::string version_text = "the app speaks control protocol 2 but this build speaks 3";
  EXPECT_EQ(old.err, "mcp: could not announce this client to the app (" + version_text + ")\n");
  EXPECT_EQ(old.out, tool_error(version_text));
}

// The server's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Servers, McpStdio, ::testing::ValuesIn(servers()),
                         [](const ::testing::TestParamInfo<Server>& p) { return p.param.name; });

}  // namespace
