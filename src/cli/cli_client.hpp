#pragma once
// One control round trip of `tarnwell` and the printing of its outcome: the answer's data on
// standard output, a failed answer or a local failure as one JSON line on standard error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "src/cli_protocol/cli_protocol.hpp"

namespace cli {

using cli_protocol::ClientIdentity;
using cli_protocol::Handshake;
using cli_protocol::Response;
using cli_protocol::Socket;

inline constexpr const char* kClientTimeoutText =
    "The app did not answer within the operation deadline. The request may still complete; "
    "inspect the destination file before retrying an export, or status before retrying a write.";

// How long the client waits for the answer to an op: 301 s for "export", 16 s otherwise.
std::chrono::seconds answer_deadline(std::string_view op);

// Sends one request on the stream and reads the answer; the stream is closed in every case.
// No answer within the deadline (answer_deadline(op) unless given) is a "Timeout" answer, not
// an error.
std::expected<Response, std::string> send_request(const Handshake& handshake, Socket stream, std::string op,
                                                  base::Json params, std::optional<ClientIdentity> client,
                                                  std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// The data (null when absent) on standard output for an ok answer; the whole answer, or an
// "ActionFailed" error when it has none, on standard error otherwise.
void print_answer(const Response& response);
// A local failure on standard error.
void print_error(std::string code, std::string message);
// One compact JSON line on standard output.
void print_json_line(const base::Json& value);

}  // namespace cli
