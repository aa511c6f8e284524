#pragma once
// The MCP server of `tarnwell mcp`: JSON-RPC 2.0 over standard input and output, one message a
// line, with tools as its only capability. Each tool call whose arguments pass their checks
// becomes one control request to the desktop app, sent through an AppChannel.
//
// Nothing but protocol messages goes to the output; diagnostics go to the diagnostic stream as
// single lines with the prefix "mcp: ".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace mcp {

// The version of `tarnwell` that the server reports in its "initialize" answer.
inline constexpr std::string_view kServerVersion = "0.1.75";

// The agent that drives this server, sent with every control request, and the app's answer to
// one control request: the control protocol's records.
using cli_protocol::ClientIdentity;
using cli_protocol::Response;
using cli_protocol::ResponseError;

// How the server reaches the desktop app. Every call is one exchange on a fresh connection with
// the token of the handshake file, read again for every call. Failures are complete texts that
// the server shows as they are.
class AppChannel {
 public:
  virtual ~AppChannel() = default;

  // The road of a tool call: find the handshake (starting the app from beside this program and
  // waiting for its handshake when there is no handshake file), connect (starting the app when
  // nobody listens at the handshake's address), send {token, op, params, client} and read the
  // answer. The answer deadline is 301 s for the op "export" and 16 s for every other op; an
  // expired deadline is the answer {ok: false, error: {code "Timeout", ...}}, not a failure.
  // Failure texts: "no home directory", the handshake texts worded for MCP clients, the app
  // start and connection texts, and the exchange texts ("could not send the request: ", ...).
  virtual base::Result<Response> request(std::string_view op, const base::Json& params,
                                            const ClientIdentity& client) = 0;

  // The road of the "hello" announcement: never starts the app. nullopt when there is no
  // handshake path or nothing exists at it (the app is not running). Otherwise the handshake
  // is loaded, the connection opened with read and write timeouts of 16 s ("could not reach
  // the app on <socket>: <error>" when that fails) and one exchange made as for request().
  virtual base::Result<std::optional<Response>> request_if_running(
      std::string_view op, const base::Json& params, const ClientIdentity& client) = 0;
};

// The state of one server process.
struct McpState {
  ClientIdentity client;
  bool announced = false;
};

// What the server needs from the rest of the program.
struct McpContext {
  AppChannel* channel = nullptr;
  // The identity found in the environment at start; nullopt makes it {id "cli"}.
  std::optional<ClientIdentity> detected_client;
  // Turns the name an MCP client reports about itself into a short canonical id.
  std::function<std::string(std::string_view name)> normalize_client_id;
  // Receives each diagnostic line (without its line feed); by default it goes to standard
  // error.
  std::function<void(std::string_view line)> diagnostic;
};

// The three builders of JSON-RPC answers.
base::Json jsonrpc_result(base::Json id, base::Json result);
base::Json jsonrpc_error(base::Json id, long long code, std::string_view message);
base::Json tool_error_result(base::Json id, std::string_view message);

// The fixed catalogue of 18 tools, in order, built anew for every call (the server keeps the
// text of its answer, made once).
std::vector<base::Json> tool_definitions();

// One server: handles messages one at a time, keeping McpState between them.
class McpServer {
 public:
  explicit McpServer(McpContext context);

  // Handles one input line (valid UTF-8, without its line feed). Returns the compact answer
  // line (without its line feed) when the line was a request, nullopt when it gets no answer.
  std::optional<std::string> handle_line(std::string_view line);

  // The whole answer to a "tools/call" request; params is null when the request had none.
  base::Json call_tool(const base::Json& id, const base::Json* params);

  // Sends the "hello" announcement while it is still due. Never fails its caller.
  void announce_client();

  const McpState& state() const { return state_; }

  // Called before each request to the app (serve_mcp writes out the answers it holds).
  void set_before_app_call(std::function<void()> hook) { before_app_call_ = std::move(hook); }

 private:
  base::Json initialize(const base::Json& id, const base::Json* params);
  void diagnose(std::string_view line);
  void before_app_call();

  McpContext context_;
  McpState state_;
  std::function<void()> before_app_call_;
};

// The read loop: reads lines from in_fd until its end (success) or an input error, answers on
// out_fd. Answers to the lines already read are written together, and always before the loop
// waits for more input, before any request to the app, and at the end, so no answer is held
// back while the server waits. An input error (a line that is not UTF-8 among them) or an
// output error ends it with that error.
base::Status serve_mcp(McpServer& server, int in_fd = 0, int out_fd = 1);

}  // namespace mcp
