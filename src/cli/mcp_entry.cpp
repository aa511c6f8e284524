// `tarnwell mcp`: the MCP server, reaching the desktop app through the command line's control
// client (handshake discovery, app start, the round trip) with the MCP server's wording of the
// handshake failures.

#include "src/cli/mcp_entry.hpp"

#include <filesystem>
#include <system_error>

#include "src/cli/cli_client.hpp"
#include "src/cli/cli_connect.hpp"
#include "src/cli/client_identity.hpp"
#include "src/cli/mcp_server.hpp"

namespace cli {

namespace {

// The handshake read and checked, with the failure texts worded for MCP clients.
std::expected<Handshake, std::string> load_mcp_handshake() {
  auto handshake = cli_protocol::load_handshake_file(cli_protocol::HandshakeWording::Mcp);
  if (!handshake) return std::unexpected(handshake.error().message);
  return *handshake;
}

// Carries the client's plain error text over into the base error type that AppChannel returns.
base::Result<Response> as_result(std::expected<Response, std::string> answer) {
  if (!answer) return base::fail(std::move(answer.error()));
  return std::move(*answer);
}

// Offers two ways to reach the app: request may start it, while request_if_running leaves a
// stopped app alone, so announcing a client does not launch it.
class ControlAppChannel : public mcp::AppChannel {
 public:
  base::Result<Response> request(std::string_view op, const base::Json& params,
                                 const ClientIdentity& client) override {
    // The loader is passed on as a function, so that handshakes read inside these helpers also
    // fail with the MCP wording.
    auto handshake = ensure_handshake(&load_mcp_handshake);
    if (!handshake) return base::fail(std::move(handshake.error()));
    auto connected = connect_or_start_app(std::move(*handshake), &load_mcp_handshake);
    if (!connected) return base::fail(std::move(connected.error()));
    // Uses the handshake that came back with the connection, since the earlier one has been moved
    // from.
    return as_result(send_request(connected->handshake, std::move(connected->stream), std::string(op),
                                  params, client));
  }

  base::Result<std::optional<Response>> request_if_running(std::string_view op, const base::Json& params,
                                                           const ClientIdentity& client) override {
    auto path = handshake_path();
    std::error_code ec;
    // An empty result means the app is not running and is no failure: announce_client then reports
    // nothing and leaves the client unannounced. Once the file exists, an unreadable handshake or
    // a refused connection is an error.
    if (!path || !std::filesystem::exists(*path, ec) || ec) return std::nullopt;
    auto handshake = load_mcp_handshake();
    if (!handshake) return base::fail(std::move(handshake.error()));
    auto stream = connect_with_timeouts(handshake->socket);
    if (!stream) {
      return base::fail("could not reach the app on " + handshake->socket + ": " + stream.error().text);
    }
    auto answer = as_result(send_request(*handshake, std::move(*stream), std::string(op), params, client));
    if (!answer) return std::unexpected(answer.error());
    return std::optional<Response>(std::move(*answer));
  }
};

}  // namespace

base::Status serve_mcp() {
  // Declared before the server, which keeps a plain pointer to it, so it is destroyed after the
  // server.
  ControlAppChannel channel;
  // The identity found in the environment holds until a client names itself in initialize. The
  // empty last member makes the server write diagnostics to standard error, which keeps standard
  // output for protocol messages.
  mcp::McpServer server(mcp::McpContext{&channel, detect_client(std::nullopt), &normalize_client_id, {}});
  return mcp::serve_mcp(server);
}

}  // namespace cli
