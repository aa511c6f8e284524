/*
 * Carries one request over a stream that is already connected and turns the outcome into output.
 * send_request sets the read limit, writes the frame through a duplicate of the socket and reads
 * the answer from the original. Silence past the limit comes back as an ordinary failed Response,
 * while other transport failures become the error text of the expected. print_answer then picks
 * the output stream by the ok flag.
 */
#include "src/cli/cli_client.hpp"

#include <cstdio>

namespace cli {

namespace {

void write_line(std::FILE* stream, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::chrono::seconds answer_deadline(std::string_view op) { return std::chrono::seconds(op == "export" ? 301 : 16); }

std::expected<Response, std::string> send_request(const Handshake& handshake, Socket stream, std::string op,
                                                  base::Json params, std::optional<ClientIdentity> client,
                                                  std::optional<std::chrono::milliseconds> deadline) {
  // op is still intact here; it is moved into the request further down, so the deadline has to be
  // worked out first.
  if (auto set = stream.set_read_timeout(deadline.value_or(answer_deadline(op))); !set) {
    return std::unexpected("could not configure response timeout: " + set.error().text);
  }
  cli_protocol::Request request;
  request.token = handshake.token;
  request.op = std::move(op);
  request.params = std::move(params);
  request.client = std::move(client);
  // The write consumes the socket it is given, so it gets a duplicate and the original stays open
  // for reading the answer.
  auto writer = stream.duplicate();
  if (!writer) return std::unexpected("could not write to the app: " + writer.error().text);
  if (auto sent = cli_protocol::write_frame(std::move(*writer), request); !sent) {
    return std::unexpected("could not send the request: " + sent.error().text);
  }
  auto answer = cli_protocol::read_response_frame(std::move(stream));
  if (!answer) {
    const auto kind = answer.error().kind;
    // On Linux a socket read that runs out of time fails with EAGAIN, hence WouldBlock beside
    // TimedOut.
    if (kind == cli_protocol::IoErrorKind::WouldBlock || kind == cli_protocol::IoErrorKind::TimedOut) {
      return cli_protocol::error_response(cli_protocol::codes::kTimeout, kClientTimeoutText);
    }
    return std::unexpected("could not read the answer: " + answer.error().text);
  }
  return std::move(*answer);
}

void print_json_line(const base::Json& value) {
  std::string text;
  try {
    text = base::json_compact(value);
  } catch (const std::exception& ex) {
    // Rendering finishes before anything is written, so a throw leaves standard output without a
    // partial line.
    write_line(stderr, std::string("error: could not render the answer: ") + ex.what());
    return;
  }
  write_line(stdout, text);
}

void print_error(std::string code, std::string message) {
  write_line(stderr, base::json_compact(cli_protocol::response_to_json(
                         cli_protocol::error_response(std::move(code), std::move(message)))));
}

void print_answer(const Response& response) {
  if (response.ok) {
    print_json_line(response.data.value_or(base::Json(nullptr)));
  } else if (!response.error) {
    print_error(cli_protocol::codes::kActionFailed, "The app reported a failure without a reason");
  } else {
    write_line(stderr, base::json_compact(cli_protocol::response_to_json(response)));
  }
}

}  // namespace cli
