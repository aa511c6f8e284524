/*
 * Drives the server with literal input lines and compares its answers, diagnostics and control
 * requests with expected values, often byte for byte. Most tests go through Harness, which wires a
 * server to a FakeChannel and to callbacks that record what they are given; a line goes in by
 * handle_line, and the test then looks at the answer, at the channel's record and at the
 * diagnostics. The loop tests instead run serve_mcp over pipes, so splitting, flushing and the end
 * of input are real. Scripted answers must be queued before the line that uses them, and an
 * announcement takes one from the same queue as a tool call.
 */
#include "src/cli/mcp_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"

namespace mcp {
namespace {

using base::Json;

// One control request as the channel received it. The op is copied into a string because the
// channel is handed only a view, and the tests read it after the call has returned.
struct SentRequest {
  std::string op;
  Json params;
  ClientIdentity client;
  bool if_running;  // sent on the announcement road
};

// Stands in for the desktop app. `running` decides what the announcement road finds; the
// scripted answers are handed out in order, then `fallback`.
class FakeChannel : public AppChannel {
 public:
  bool running = false;
  // Both roads draw from this queue, so with the app running and the announcement still due, the
  // first entry answers "hello" and the second answers the tool call.
  std::deque<base::Result<Response>> answers;
  // An accepted answer with an empty object as its data. A test that scripts nothing therefore
  // sees each tool call succeed and a "hello" accepted at once.
  base::Result<Response> fallback = Response{true, Json::object(), std::nullopt};
  // In the order of arrival, over both roads. An announcement made while `running` is false leaves
  // no entry, because it returns before recording.
  std::vector<SentRequest> sent;

  // Does not look at `running`: a tool call is recorded and answered even when the announcement
  // road finds no app. Tests use this to see a tool's request alone, without a "hello" before it.
  base::Result<Response> request(std::string_view op, const Json& params,
                                    const ClientIdentity& client) override {
    sent.push_back({std::string(op), params, client, false});
    return next();
  }

  base::Result<std::optional<Response>> request_if_running(std::string_view op, const Json& params,
                                                              const ClientIdentity& client) override {
    if (!running) {
      return std::nullopt;
    }
    sent.push_back({std::string(op), params, client, true});
    auto answer = next();
    // next() yields a Result<Response>, while this road returns a Result of an optional, so the
    // error has to be wrapped again. Three outcomes stay distinct: no app (nullopt), a transport
    // failure (error) and an answer, which may itself be a refusal.
    if (!answer) {
      return std::unexpected(answer.error());
    }
    return std::optional<Response>(*answer);
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.op);
    return out;
  }

 private:
  // Takes the front entry and removes it; once the queue is empty the fallback is copied out and
  // never used up. An entry may be an error, which is how a transport failure is scripted.
  base::Result<Response> next() {
    if (answers.empty()) return fallback;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

Response ok_answer(Json data) { return Response{true, std::move(data), std::nullopt}; }

// A server with everything it touches. The order of the members matters: the server comes last, so
// the channel and the vectors exist before it is built and outlive it. Its context holds the
// channel's address and callbacks that capture `this`, so a Harness must stay where it was made
// and not be copied or moved.
struct Harness {
  FakeChannel channel;
  std::vector<std::string> diagnostics;
  std::vector<std::string> normalized;
  McpServer server;

  explicit Harness(std::optional<ClientIdentity> detected = std::nullopt)
      : server(McpContext{&channel, std::move(detected),
                          [this](std::string_view name) {
                            // The record shows whether and with what text the normalizer was
                            // called; the "norm:" prefix shows that the id in use came out of it
                            // and not straight from the client.
                            normalized.emplace_back(name);
                            return "norm:" + std::string(name);
                          },
                          [this](std::string_view line) { diagnostics.emplace_back(line); }}) {}

  std::optional<std::string> line(std::string_view text) { return server.handle_line(text); }
  // For lines that must be answered. A missing answer marks the test as failed but does not stop
  // it; the caller then gets a null Json in place of a dereferenced empty optional.
  Json answer(std::string_view text) {
    auto a = server.handle_line(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a ? *base::json_read_strict(*a) : Json();
  }
  // Builds a "tools/call" request with the fixed id 9. The arguments are raw JSON text, so a test
  // can pass an array, a string or null as easily as an object; nullopt leaves the member out
  // altogether. call("office_undo") sends params {"name":"office_undo"}, and the final "}}" closes
  // params and then the message. The name is not escaped, so it must hold no quotes or
  // backslashes.
  Json call(const std::string& name, const std::optional<std::string>& arguments = std::nullopt) {
    std::string msg = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + name + "\"";
    if (arguments) msg += ",\"arguments\":" + *arguments;
    return answer(msg + "}}");
  }
};

// Binary mode keeps the bytes as they are, which a byte for byte comparison needs. A file that
// cannot be opened gives an empty string, not an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected line is made with the server's own builder, so a comparison with it pins the id and
// the message; the literal shape of a tool error is written out in the ResultShapes test.
std::string tool_error_line(int id, const std::string& message) {
  return base::json_compact(tool_error_result(id, message));
}

// ---------------------------------------------------------------------------------------------
// The catalogue.

TEST(McpCatalogue, ToolsListAnswerMatchesTheGoldenFileByteForByte) {
  // The golden file is written by hand in catalogue order with every object's members in key
  // order; reading it with an order-keeping reader and writing it compact gives the exact line.
  std::string golden = base::json_compact(base::OrderedJson::parse(read_text(MCP_TOOLS_LIST_ANSWER)));
  Harness h;
  auto first = h.line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, golden);
  // Built anew for every request and the same every time, app or no app.
  h.channel.running = true;
  // Neither "jsonrpc" nor "params" is present here, yet the bytes must be the same: the id is 1 in
  // both requests and the cursor of the first one changes nothing.
  EXPECT_EQ(h.line(R"({"id":1,"method":"tools/list"})"), golden);
  EXPECT_TRUE(h.channel.sent.empty());
}

TEST(McpCatalogue, EighteenToolsInTheirOrderWithHintsOnlyWhereGiven) {
  const std::vector<std::string> names = {
      "office_new_from_template", "office_templates", "office_status",    "office_manifest",
      "office_open",              "office_execute",   "office_register_media", "office_operation",
      "office_undo",              "office_redo",      "office_new",       "office_clone",
      "office_save_as",           "office_export",    "office_close",     "office_select_tab",
      "office_submit_feedback",   "office_save"};
  // Runs parallel to `names`: entry i says whether tool i has an "annotations" member. A tool
  // added or moved in the catalogue needs the same change in both lists.
  const std::vector<bool> hinted = {true, true, true, true, false, true, true, true, true,
                                    true, false, false, false, false, false, false, true, false};
  auto tools = tool_definitions();
  // Stops the test on a mismatch, because the loop below uses the catalogue's index in both lists
  // and would read past their ends.
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i].contains("annotations"), hinted[i]) << names[i];
    // The schema tells clients to send no other members, but the server itself does not refuse
    // them: EachToolSendsItsOpAndParams passes an extra "x" to office_new_from_template and sees
    // it sent on.
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
    // A tool without mandatory arguments leaves "required" out; an empty list is not accepted in
    // its place.
    if (tools[i]["inputSchema"].contains("required")) {
      EXPECT_FALSE(tools[i]["inputSchema"]["required"].empty()) << names[i];
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The read loop's classification of lines.

TEST(McpLines, RequestsAreAnsweredAndEverythingElseIsDropped) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A request is an object with a string "method" and an "id" member, and a null id counts as
  // present. "jsonrpc" is not checked: it may be missing or "1.0". Method names match exactly, so
  // "PING" is unknown, and a notification's name sent with an id is answered as an unknown method.
  // Answers have their keys sorted, inside the id too: {"b":1,"a":[true]} comes back as
  // {"a":[true],"b":1}.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping","params":[1]})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[true]},"method":"ping"})", R"({"id":{"a":[true],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},  // a notification
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"office_status"}})", std::nullopt},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},  // a batch
      {"42", std::nullopt},
      {R"({"id":1,"result":{}})", std::nullopt},      // an answer from the client
      {R"({"id":1,"method":7})", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"\xe3\x80\x80\xc2\xa0", std::nullopt},         // U+3000 and U+00A0 only
      {R"({"id":2,"method":"PING"})", R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"Initialize"})", R"({"error":{"code":-32601,"message":"Method not found: Initialize"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/initialized"})", R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"résumé"})", R"({"error":{"code":-32601,"message":"Method not found: résumé"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call"})", R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"tools/call","params":{"name":3}})", R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/call","params":"office_status"})", R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":1,"id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},  // the last member wins
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.line(c.in), c.out) << c.in;
    // Dropped lines are dropped in silence, blank ones included; a diagnostic is kept for lines
    // that cannot be read as JSON.
    EXPECT_TRUE(h.diagnostics.empty()) << c.in;
    // The fake records tool calls even with no app running, so this also proves that a
    // "tools/call" without an id is not carried out.
    EXPECT_TRUE(h.channel.sent.empty()) << c.in;
  }
}

TEST(McpLines, UnreadableLinesGiveOneDiagnosticAndNoAnswer) {
  // One level beyond the deepest nesting that is read; the 127 levels at the end of this test are
  // the other side of the limit.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // In turn: two values on one line, text after a complete value, a value cut short, a byte order
  // mark before the object, and nesting that is too deep. The first one shows that a valid request
  // at the start of a line is not answered when more follows it.
  for (const std::string& in : {std::string(R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})"),
                                std::string(R"({"id":1,"method":"ping"} x)"), std::string("{\"id\":1,"),
                                std::string("\xef\xbb\xbf{}"), deep}) {
    Harness h;
    EXPECT_EQ(h.line(in), std::nullopt);
    ASSERT_EQ(h.diagnostics.size(), 1u) << in;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The reason between the parentheses is left open, since its wording is not part of the
    // contract here.
    EXPECT_EQ(h.diagnostics[0].rfind("mcp: unreadable message (", 0), 0u) << h.diagnostics[0];
    EXPECT_EQ(h.diagnostics[0].back(), ')');
  }
  Harness h;  // 127 levels are read (and dropped as not a request)
  EXPECT_EQ(h.line(std::string(127, '[') + std::string(127, ']')), std::nullopt);
  EXPECT_TRUE(h.diagnostics.empty());
}

// JSON lets a client write half a UTF-16 surrogate pair alone (as some write a byte of a name that
// is not UTF-8): that is no character. Such a request is answered that nothing was done, never
// left without an answer, and never carried out under another name; a pair, or an escaped
// backslash before "u", is text as usual.
TEST(McpLines, AHalfSurrogatePairIsAnsweredAndNothingIsDone) {
  const std::string why =
      "the request holds an escape of half a UTF-16 surrogate pair without its other half (such as \\udce9): that "
      "is no character, so the text cannot be read, and nothing was done; a file whose name is not UTF-8 text "
      "cannot be named";
  // The form of the answer depends on the method: a "tools/call" gets this tool error as its
  // result, while another method, such as the ping below, gets a JSON-RPC error with the code
  // -32700.
  const Json tool_error = {{"content", Json::array({{{"text", why}, {"type", "text"}}})}, {"isError", true}};
  const std::pair<std::string, Json> cases[] = {
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"office_open","arguments":{"path":"/docs/caf\udce9.txt"}}})",
       {{"id", 4}, {"jsonrpc", "2.0"}, {"result", tool_error}}},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"office_open","arguments":{"path":"\uD83D\uDE00\uDCE9"}}})",
       {{"id", "a"}, {"jsonrpc", "2.0"}, {"result", tool_error}}},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"x":"\ud800\\udc00"}})",
       {{"error", {{"code", -32700}, {"message", why}}}, {"id", 5}, {"jsonrpc", "2.0"}}},
  };
  for (const auto& [in, out] : cases) {
    Harness h;
    EXPECT_EQ(h.answer(in), out) << in;
    // Being answered does not replace the diagnostic: the line still counts as unreadable.
    ASSERT_EQ(h.diagnostics.size(), 1u) << in;
    EXPECT_EQ(h.diagnostics[0].rfind("mcp: unreadable message (", 0), 0u) << h.diagnostics[0];
    EXPECT_TRUE(h.channel.sent.empty()) << in;
  }
  // A notification has no answer; a line that is unreadable for another reason too has none.
  for (const std::string& in : {std::string(R"({"jsonrpc":"2.0","method":"notifications/x","params":{"p":"\udce9"}})"),
                                std::string(R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"p":"\udce9"}} x)")}) {
    Harness h;
    EXPECT_EQ(h.line(in), std::nullopt) << in;
    EXPECT_EQ(h.diagnostics.size(), 1u) << in;
  }
  // A pair, and an escaped backslash before "udce9", are text.
  Harness h;
  EXPECT_EQ(h.line(R"({"id":7,"method":"ping","params":{"p":"\ud83d\ude00 \\udce9"}})"),
            R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(h.diagnostics.empty());
}

// ---------------------------------------------------------------------------------------------
// "initialize", the client identity and the announcement.

TEST(McpInitialize, ResultAndProtocolVersion) {
  Harness h;
  auto a = h.line(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(a);
  // This checks the start of the answer and the next one its end, so the middle of the
  // instructions can be reworded without touching the test.
  EXPECT_EQ(a->rfind(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Use Tarnwell to open, read, edit, create and export local documents, including Word/DOCX, )", 0), 0u) << *a;
  // The version is written out here and not taken from kServerVersion, so a new value of that
  // constant needs a change in this line too.
  EXPECT_NE(a->find(R"(Preview-only formats may open without supporting edits.","protocolVersion":"2025-06-18","serverInfo":{"name":"Tarnwell","version":"0.1.75"}}})"), std::string::npos) << *a;

  // The client's version comes back only on an exact match with one the server knows. An older
  // version, a leading space, a number, a missing member and params that are no object at all are
  // answered with "2025-11-25", not with an error.
  const std::pair<std::string, std::string> versions[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2025-11-25"},
      {R"({"protocolVersion":" 2025-06-18"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {R"("2025-06-18")", "2025-11-25"},
  };
  for (const auto& [params, expected] : versions) {
    Json r = h.answer(R"({"id":2,"method":"initialize","params":)" + params + "}");
    EXPECT_EQ(r["result"]["protocolVersion"], expected) << params;
  }
  EXPECT_EQ(h.answer(R"({"id":3,"method":"initialize"})")["result"]["protocolVersion"], "2025-11-25");
}

TEST(McpInitialize, ClientIdentityFromClientInfo) {
  {
    Harness h;  // nothing in the environment: "cli"
    EXPECT_EQ(h.server.state().client.id, "cli");
    EXPECT_FALSE(h.server.state().client.version);
    EXPECT_FALSE(h.server.state().client.label);
  }
  Harness h(ClientIdentity{"codex", std::nullopt, std::nullopt});
  EXPECT_EQ(h.server.state().client.id, "codex");

  // Spaces only, a number, no clientInfo: the identity stays.
  for (const char* params : {R"({"clientInfo":{"name":"   "}})", R"({"clientInfo":{"name":5}})",
                             R"({"clientInfo":"x"})", R"({})"}) {
    h.answer(std::string(R"({"id":1,"method":"initialize","params":)") + params + "}");
    EXPECT_EQ(h.server.state().client.id, "codex") << params;
  }
  // The normalizer is not even called when there is no usable name, so it never has to deal with
  // an empty one.
  EXPECT_TRUE(h.normalized.empty());

  // The name is trimmed before it is normalized, and the version is trimmed too. With no "title",
  // the label is the trimmed name itself, not the normalized id.
  h.answer(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"  Claude Code  ","version":" 1.2 "}}})");
  ASSERT_EQ(h.normalized, std::vector<std::string>{"Claude Code"});
  EXPECT_EQ(h.server.state().client.id, "norm:Claude Code");
  EXPECT_EQ(h.server.state().client.version, "1.2");
  EXPECT_EQ(h.server.state().client.label, "Claude Code");

  // A second initialize replaces the whole identity: the blank version clears the "1.2" set
  // before, and a title takes precedence over the name as the label.
  h.answer(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"x","version":"  ","title":" Claude "}}})");
  EXPECT_EQ(h.server.state().client.id, "norm:x");
  EXPECT_FALSE(h.server.state().client.version);
  EXPECT_EQ(h.server.state().client.label, "Claude");

  // Every later request carries the identity.
  h.channel.running = true;
  h.call("office_undo");
  // The initializes above found no app, so the announcement was still due; the tool call sends
  // "hello" first and then "undo", and both carry the latest identity.
  ASSERT_EQ(h.channel.sent.size(), 2u);
  for (const auto& s : h.channel.sent) {
    EXPECT_EQ(s.client.id, "norm:x");
    EXPECT_EQ(s.client.label, "Claude");
  }
}

TEST(McpAnnouncement, SentOnceWhenTheAppRunsAndRetriedUntilAccepted) {
  Harness h;
  const std::string init = R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"agent"}}})";

  // No app: answered at once, nothing sent, nothing on standard error.
  h.answer(init);
  EXPECT_TRUE(h.channel.sent.empty());
  EXPECT_TRUE(h.diagnostics.empty());

  // The app refuses: silent, and the next initialize tries again.
  h.channel.running = true;
  // A refusal is an answer with ok false, not an error of the channel. That is why it stays
  // silent, while the transport failure further down is reported.
  h.channel.answers.push_back(Response{false, std::nullopt, ResponseError{"Unauthorized", "no", std::nullopt}});
  h.answer(init);
  ASSERT_EQ(h.channel.sent.size(), 1u);
  EXPECT_EQ(h.channel.sent[0].op, "hello");
  EXPECT_TRUE(h.channel.sent[0].if_running);
  EXPECT_EQ(base::json_compact(h.channel.sent[0].params), "{}");
  EXPECT_TRUE(h.diagnostics.empty());
  // The flag is set by an accepted "hello" only; setting it after a mere attempt would stop the
  // retry on the next initialize.
  EXPECT_FALSE(h.server.state().announced);

  // A transport failure: one diagnostic, the request is still answered.
  h.channel.answers.push_back(std::unexpected(base::Error("could not reach the app on 127.0.0.1:9: refused")));
  Json r = h.answer(init);
  EXPECT_EQ(r["result"]["serverInfo"]["name"], "Tarnwell");
  ASSERT_EQ(h.diagnostics.size(), 1u);
  EXPECT_EQ(h.diagnostics[0], "mcp: could not announce this client to the app (could not reach the app on 127.0.0.1:9: refused)");

  // Accepted: never sent again, whatever identity a later initialize brings.
  h.answer(init);
  EXPECT_TRUE(h.server.state().announced);
  h.answer(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"other"}}})");
  h.call("office_status");
  // The three hellos are the refused, the failed and the accepted one. The initialize made before
  // the app ran left none, and neither the client "other" nor the status call caused a fourth.
  EXPECT_EQ(h.channel.ops(), (std::vector<std::string>{"hello", "hello", "hello", "status"}));
}

TEST(McpAnnouncement, ToolCallsAnnounceFirstButFailedChecksSendNothing) {
  Harness h;
  h.channel.running = true;
  h.call("office_open", R"({"access":"read"})");  // fails its check
  h.call("no_such_tool");
  // Checks come before the announcement, so a call that fails them does not even send "hello",
  // although the app runs and the announcement is due.
  EXPECT_TRUE(h.channel.sent.empty());
  h.call("office_status");
  ASSERT_EQ(h.channel.ops(), (std::vector<std::string>{"hello", "status"}));
  EXPECT_TRUE(h.channel.sent[0].if_running);
  EXPECT_FALSE(h.channel.sent[1].if_running);
}

// ---------------------------------------------------------------------------------------------
// Tool calls: the op, the params and the checks.

TEST(McpToolCalls, EachToolSendsItsOpAndParams) {
  struct Case {
    std::string name;
    std::optional<std::string> arguments;
    std::string op;
    std::string params;
  };
  // Some tools pass their arguments on whole, unknown members included, even when they are not an
  // object, as "[1]" for office_templates. Others build new params from what they know:
  // office_open drops "target", office_new keeps only "format", and office_status sends {}.
  // Optional members of the wrong type are dropped, as the number 7 for a target, and a "force"
  // that is not a boolean becomes false. A mandatory "commands" or "source" need only be present,
  // so null passes. The largest baseRevision, 18446744073709551615, is the top of an unsigned
  // 64-bit integer and must survive without rounding.
  const Case cases[] = {
      {"office_new_from_template", R"({"format":"docx","templateId":"t","x":1})", "templates.create", R"({"format":"docx","templateId":"t","x":1})"},
      {"office_templates", R"({"limit":500})", "templates.list", R"({"limit":500})"},
      {"office_templates", std::nullopt, "templates.list", "{}"},
      {"office_templates", "[1]", "templates.list", "[1]"},
      {"office_status", R"({"target":"tab-2"})", "status", "{}"},
      {"office_manifest", R"({"types":["a"],"target":"t"})", "manifest", R"({"target":"t","types":["a"]})"},
      {"office_open", R"({"path":"rel/a.docx","target":"t"})", "open", R"({"path":"rel/a.docx"})"},
      {"office_open", R"({"path":"","access":"read"})", "open", R"({"access":"read","path":""})"},
      {"office_open", R"({"path":"/a","access":"readWrite"})", "open", R"({"access":"readWrite","path":"/a"})"},
      {"office_execute", R"({"commands":null,"target":"t","other":2})", "execute", R"({"commands":null,"other":2,"target":"t"})"},
      {"office_register_media", R"({"source":null})", "mediaRegister", R"({"source":null})"},
      {"office_register_media", R"({"source":{"path":"/i.png"},"target":"t"})", "mediaRegister", R"({"source":{"path":"/i.png"},"target":"t"})"},
      {"office_operation", R"({"operationId":"op1","target":"t"})", "operation", R"({"operationId":"op1","target":"t"})"},
      {"office_undo", std::nullopt, "undo", "{}"},
      {"office_undo", R"({"target":"tab-2"})", "undo", R"({"target":"tab-2"})"},
      {"office_undo", R"({"target":7})", "undo", "{}"},
      {"office_redo", R"({"target":"t"})", "redo", R"({"target":"t"})"},
      {"office_new", R"({"format":"docx","target":"t","x":1})", "new", R"({"format":"docx"})"},
      {"office_clone", R"({"path":"p","baseRevision":0,"operationId":"o","target":"t"})", "document.clone", R"({"baseRevision":0,"operationId":"o","path":"p","target":"t"})"},
      {"office_clone", R"({"path":"p","baseRevision":18446744073709551615,"operationId":"o","target":"t"})", "document.clone", R"({"baseRevision":18446744073709551615,"operationId":"o","path":"p","target":"t"})"},
      {"office_save_as", R"({"path":"p","target":"t"})", "saveAs", R"({"path":"p","target":"t"})"},
      {"office_export", R"({"path":"p","format":"pdf"})", "export", R"({"format":"pdf","path":"p"})"},
      {"office_close", R"({"force":"yes"})", "close", R"({"force":false})"},
      {"office_close", R"({"force":true,"target":"t"})", "close", R"({"force":true,"target":"t"})"},
      {"office_close", std::nullopt, "close", R"({"force":false})"},
      {"office_select_tab", R"({"target":"t"})", "selectTab", R"({"target":"t"})"},
      {"office_submit_feedback", R"({"title":"t","description":"d","type":5,"contact":"c","target":"x"})", "feedback", R"({"contact":"c","description":"d","title":"t"})"},
      {"office_submit_feedback", R"({"title":"","description":"","type":"idea"})", "feedback", R"({"description":"","title":"","type":"idea"})"},
      {"office_save", R"({"target":"t"})", "save", R"({"target":"t"})"},
  };
  for (const auto& c : cases) {
    Harness h;
    Json r = h.call(c.name, c.arguments);
    // Exactly one, because the fake's app is not running and so no "hello" is recorded. The
    // assertion also guards the access to sent[0] below.
    ASSERT_EQ(h.channel.sent.size(), 1u) << c.name << " " << r.dump();
    EXPECT_EQ(h.channel.sent[0].op, c.op) << c.name;
    EXPECT_EQ(base::json_compact(h.channel.sent[0].params), c.params) << c.name;
    EXPECT_EQ(r["result"]["isError"], false) << c.name;
  }
}

TEST(McpToolCalls, FailedChecksAreToolErrors) {
  struct Case {
    std::string name;
    std::optional<std::string> arguments;
    std::string message;
  };
  // The order of the checks shows in the messages: office_open without a path complains of the
  // path even when the access is bad too, and office_clone asks for its target only once the other
  // three are right. A baseRevision must be written as a whole number, so 3.0 fails like 2.5 does.
  // A null access is a wrong value, not an absent one. Tool names are case-sensitive.
  const Case cases[] = {
      {"office_statuses", std::nullopt, "Unknown tool: office_statuses"},
      {"Office_Status", std::nullopt, "Unknown tool: Office_Status"},
      {"office_open", std::nullopt, "office_open needs a path."},
      {"office_open", R"({"access":"bad"})", "office_open needs a path."},
      {"office_open", R"({"path":"/a","access":"readonly"})", "office_open access must be read or readWrite."},
      {"office_open", R"({"path":"/a","access":null})", "office_open access must be read or readWrite."},
      {"office_open", R"("just text")", "office_open needs a path."},
      {"office_execute", R"({"target":"t"})", "office_execute needs \"commands\"."},
      {"office_register_media", R"({})", "office_register_media needs a \"source\"."},
      {"office_operation", R"({"operationId":3})", "office_operation needs an \"operationId\"."},
      {"office_new", R"({"format":null})", "office_new needs a \"format\"."},
      {"office_clone", R"({"path":"p","baseRevision":0,"operationId":"o"})", "office_clone needs target."},
      {"office_clone", R"({"path":"p","baseRevision":-1,"operationId":"o","target":"t"})", "office_clone needs path, baseRevision and operationId."},
      {"office_clone", R"({"path":"p","baseRevision":2.5,"operationId":"o","target":"t"})", "office_clone needs path, baseRevision and operationId."},
      {"office_clone", R"({"path":"p","baseRevision":3.0,"operationId":"o","target":"t"})", "office_clone needs path, baseRevision and operationId."},
      {"office_clone", R"({"path":"p","baseRevision":"3","operationId":"o","target":"t"})", "office_clone needs path, baseRevision and operationId."},
      {"office_clone", R"({"baseRevision":1,"operationId":"o"})", "office_clone needs path, baseRevision and operationId."},
      {"office_save_as", R"({"path":1})", "office_save_as needs a \"path\"."},
      {"office_export", R"({"path":"p"})", "office_export needs \"path\" and \"format\"."},
      {"office_select_tab", R"({"target":7})", "office_select_tab needs a \"target\"."},
      {"office_submit_feedback", R"({"title":"t"})", "office_submit_feedback needs a \"title\" and a \"description\"."},
  };
  for (const auto& c : cases) {
    Harness h;
    // With the app running, an announcement sent too early would be recorded and would fail the
    // check for an empty record below.
    h.channel.running = true;
    Json r = h.call(c.name, c.arguments);
    EXPECT_EQ(base::json_compact(r), tool_error_line(9, c.message)) << c.name;
    EXPECT_TRUE(h.channel.sent.empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Tool results built from the app's answer.

TEST(McpToolCalls, ResultShapes) {
  struct Case {
    base::Result<Response> answer;
    std::string result;
  };
  // The text is the data printed with an indent of two spaces; "structuredContent" is added only
  // when the data is an object, so arrays, strings and missing data go without. A refusal becomes
  // an object of "error" and "ok", and its data is ignored. A channel failure is shown as bare
  // text. For the byte 0xff, which is not UTF-8, the text is replaced by a fixed sentence and the
  // structured copy carries U+FFFD, while isError stays false because the app did succeed.
  const Case cases[] = {
      {ok_answer(Json{{"tabs", Json::array()}, {"busy", false}}),
       R"({"content":[{"text":"{\n  \"busy\": false,\n  \"tabs\": []\n}","type":"text"}],"isError":false,"structuredContent":{"busy":false,"tabs":[]}})"},
      {Response{true, std::nullopt, std::nullopt},
       R"({"content":[{"text":"null","type":"text"}],"isError":false})"},
      {ok_answer(Json::array({1, 2})),
       R"({"content":[{"text":"[\n  1,\n  2\n]","type":"text"}],"isError":false})"},
      {ok_answer("é"), R"({"content":[{"text":"\"é\"","type":"text"}],"isError":false})"},
      {Response{false, Json{{"ignored", true}}, ResponseError{"NotSupported", "No.", Json{{"k", 1}}}},
       R"({"content":[{"text":"{\n  \"error\": {\n    \"code\": \"NotSupported\",\n    \"details\": {\n      \"k\": 1\n    },\n    \"message\": \"No.\"\n  },\n  \"ok\": false\n}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"NotSupported","details":{"k":1},"message":"No."},"ok":false}})"},
      {Response{false, std::nullopt, std::nullopt},
       R"({"content":[{"text":"{\n  \"error\": null,\n  \"ok\": false\n}","type":"text"}],"isError":true,"structuredContent":{"error":null,"ok":false}})"},
      {std::unexpected(base::Error("Tarnwell is not running, and the app is not beside this binary to start.")),
       R"({"content":[{"text":"Tarnwell is not running, and the app is not beside this binary to start.","type":"text"}],"isError":true})"},
      {ok_answer(Json{{"bad", "\xff"}}),
       std::string(R"({"content":[{"text":"the app returned something unprintable","type":"text"}],"isError":false,"structuredContent":{"bad":")") +
           "\xef\xbf\xbd\"}}"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The app is not marked as running, so no "hello" takes this entry before the status call
    // does.
    h.channel.answers.push_back(c.answer);
    Json r = h.call("office_status");
    EXPECT_EQ(base::json_compact(r["result"]), c.result);
    EXPECT_EQ(r["id"], 9);
  }
  {
    // The whole answer line of a successful call.
    Harness h;
    h.channel.answers.push_back(ok_answer(Json{{"a", 1}}));
    // The id is a string here and comes back as one; the data appears twice, as indented text and
    // as an object.
    EXPECT_EQ(h.line(R"({"id":"c","method":"tools/call","params":{"name":"office_save"}})"),
              R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"a\": 1\n}","type":"text"}],"isError":false,"structuredContent":{"a":1}}})");
  }
}

// ---------------------------------------------------------------------------------------------
// The loop over real descriptors.

struct LoopRun {
  base::Status status;
  // Filled by the reader thread, so it is complete, and may be looked at, only after that thread
  // has been joined.
  std::string out;
  std::vector<std::string> diagnostics;
};

// Runs serve_mcp on the calling thread with one thread feeding its input and another draining its
// output. Both are needed because a pipe holds a limited amount: with a message of several
// megabytes, writing all the input first, or reading the output only afterwards, would block for
// good.
LoopRun run_loop(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // Small inputs go in pieces of a few bytes, so lines arrive split across reads.
      const std::size_t piece = input.size() > 4096 ? 65536 : 7;
      // A write may take fewer bytes than offered, so the view moves on by what was really
      // written. With pieces of 7 bytes, the first one of {"id":1,"method":"ping"} ends right
      // after the 1 and its comma has yet to come. Closing the write end after the loop is what
      // the server sees as the end of input.
      ssize_t n = ::write(in[1], rest.data(), std::min(rest.size(), piece));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  LoopRun run;
  // Reads until the pipe reports its end, which comes only when the write end is closed after
  // serve_mcp has returned.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  });
  FakeChannel channel;
  McpServer server(McpContext{&channel, std::nullopt, [](std::string_view n) { return std::string(n); },
                              [&](std::string_view line) { run.diagnostics.emplace_back(line); }});
  run.status = serve_mcp(server, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  // The joins must follow the closing of out[1]: it is the only write end of that pipe, and with
  // it still open the reader would wait forever.
  feeder.join();
  reader.join();
  ::close(out[0]);
  return run;
}

TEST(McpLoop, LinesEndingsAndTheEndOfInput) {
  // Mixes the line forms a client may send: an empty line, blanks before a carriage return, a
  // request ended by CR LF, a lone tab, one ended by LF, a line that is not JSON, and a last
  // request with no line feed at all, which must still be answered.
  auto run = run_loop("\n  \r\n{\"id\":1,\"method\":\"ping\"}\r\n\t\n{\"id\":2,\"method\":\"ping\"}\n"
                      "not json\n{\"id\":3,\"method\":\"ping\"}");
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Only "not json" is reported; the blank lines are not, and the loop goes on after the
  // unreadable one.
  ASSERT_EQ(run.diagnostics.size(), 1u);

  auto empty = run_loop("");
  EXPECT_TRUE(empty.status);
  EXPECT_EQ(empty.out, "");
}

TEST(McpLoop, LongLinesHaveNoLimit) {
  // Three mebibytes, so the line reaches the server in many reads. As the id is echoed, the answer
  // is just as long and tests the writing side as well.
  std::string big(3 * 1024 * 1024, 'a');
  auto run = run_loop("{\"id\":\"" + big + "\",\"method\":\"ping\"}\n");
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.out, "{\"id\":\"" + big + "\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpLoop, ALineThatIsNotUtf8EndsTheServer) {
  // The byte 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. Unlike a line
  // that is merely bad JSON, this ends the loop with an error, so the third request is never
  // handled, while the answer already made for the first still goes out.
  auto run = run_loop("{\"id\":1,\"method\":\"ping\"}\n{\"id\":\"\xc3\x28\",\"method\":\"ping\"}\n"
                      "{\"id\":3,\"method\":\"ping\"}\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");  // nothing after the bad line
}

// Answers may go out together, but never wait behind a call to the app: what was answered
// before a tool call is on the client's side while the call runs.
TEST(McpLoop, AnswersAreOutBeforeTheAppIsAsked) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  // Non-blocking, so that the read made during the call returns at once when nothing has been
  // written; if the server held its answer back, the test would fail and not hang.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string input =
      "{\"id\":1,\"method\":\"ping\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"office_status\",\"arguments\":{}}}\n";
  // The input is small enough to fit in the pipe in one go, so no feeder thread is needed, and
  // both lines are waiting before the server starts. That is the case where answers are gathered,
  // and so where the first could be held back.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  struct Watching : FakeChannel {
    int out_fd = -1;
    std::string seen_at_call;
    // Looks at the client's side of the output at the very moment the server asks the app, then
    // lets the base class record and answer the call. If nothing is there, seen_at_call stays
    // empty.
    base::Result<Response> request(std::string_view op, const Json& params, const ClientIdentity& client) override {
      char buf[4096];
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n > 0) seen_at_call.assign(buf, static_cast<std::size_t>(n));
      return FakeChannel::request(op, params, client);
    }
  } channel;
  channel.out_fd = out[0];
  McpServer server(McpContext{&channel, std::nullopt, [](std::string_view n) { return std::string(n); },
                              [](std::string_view) {}});
  ASSERT_TRUE(serve_mcp(server, in[0], out[1]));
  // Just the answer to the ping: the one to the tool call cannot exist yet, because it is built
  // from what this request returns.
  EXPECT_EQ(channel.seen_at_call, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(channel.ops(), (std::vector<std::string>{"status"}));
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(McpLoop, AnAnswerThatCannotBeWrittenEndsTheServer) {
  // By default, writing to a pipe that nobody reads raises SIGPIPE, which would end the whole test
  // program. With the signal ignored, the write fails with EPIPE and the server can report it.
  base::ignore_sigpipe();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // the client has gone
  const std::string input = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  FakeChannel channel;
  McpServer server(McpContext{&channel, std::nullopt, [](std::string_view n) { return std::string(n); },
                              [](std::string_view) {}});
  auto status = serve_mcp(server, in[0], out[1]);
  ASSERT_FALSE(status);
  // The cause is checked by its error number, so the test does not depend on the wording of the
  // message.
  EXPECT_EQ(status.error().os_error, EPIPE);
  ::close(in[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace mcp
