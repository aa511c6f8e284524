#pragma once
// The print device's own IPP client: IPP requests to the print server that the system names
// (CUPS_SERVER, client.conf, or the local scheduler), carried over HTTP by libcurl.
//
// libcups's HTTP layer reconnects, resends, follows redirects and negotiates TLS inside its
// calls, where no bound or cancel of ours reaches. Here libcurl's multi interface carries each
// request, and the call drives it in slices of at most 50 ms, looking at its deadline and its
// cancel flag between them (libcurl's progress callback looks at them too): connecting, the TLS
// handshake, sending and reading all end with the call. A call that gives up drops its
// connection.
//
// Each answer must be "200 OK" with an IPP answer to that very request: a redirect, a demand for
// credentials, "Expectation Failed" or any other status fails the call at once, and nothing is
// followed. The one exception is "Upgrade Required" (426) to a request sent in the clear while
// encryption is allowed ("IfRequested"): that request goes once more, over TLS, on a new
// connection, and so do the connection's later requests. The answer's head is held to HTTP/1.1's
// framing (one length, no folded lines, no transfer coding but chunked, a bounded head and
// trailer; read_answer_head_line), its body is read into memory, at most kMaxIppAnswerBytes, and
// it is decoded only once its structure has been scanned (ipp_message.hpp). Every request carries
// a request-id of its own, drawn at random: an answer with another one answers some other request
// (or none: bytes sent before the request was) and is malformed.
//
// Connections: a request that creates or feeds a job (Create-Job, Send-Document, ...) goes on a
// new connection and is sent once. Other requests may go on the connection of an earlier request
// while the server keeps it; one on which bytes came that no request asked for is not used again.
// When the server turns out to have closed a kept connection before any of the answer came, or
// the first answer on it answers another request, such a request goes once more on a new one.
//
// A print server named by a host name: its name is looked up here (libcurl is handed the
// addresses), one lookup at a time per name however many calls wait for it and at most
// kMaxNameLookups names at once. A call that gives up leaves the lookup running to its end for
// the next call of that name, so a resolver that never answers holds one thread, not one per
// call (libcurl's own resolver would wait for its thread when a call gives up, or leave it
// behind).
//
// No one is asked for a password. Over the local scheduler's socket every request carries the
// peer-credentials scheme with the user's name, which the scheduler checks against the
// socket's own credentials; over the network no credentials are sent, and a server that demands
// them has refused.
//
// TLS follows the system's setting (cupsEncryption): "Required" and "Always" (and port 443)
// speak TLS from the first byte, which the scheduler takes on its port and on its socket alike;
// "IfRequested" speaks in the clear until a server answers 426; "Never" never speaks TLS. The
// server's certificate is not checked against an authority, as libcups does by default.
//
// An IppConnection is used by one thread at a time.

#include <cups/cups.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/ofd-host/native/src/ipp_message.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"

namespace ofd {

inline constexpr std::size_t kMaxIppAnswerBytes = std::size_t{4} << 20;
// The most an answer's status line, header lines and trailer lines may take together.
inline constexpr std::size_t kMaxIppAnswerHeadBytes = 64 * 1024;
// How many host names may be looked up at once.
inline constexpr std::size_t kMaxNameLookups = 4;

// How long a call may wait, and the cancel flag that ends it sooner (none: only the deadline).
struct IppBound {
  std::chrono::steady_clock::time_point deadline;
  CancelFlag cancel;
  // Once the request may have reached the server, how much longer after a cancel the call still
  // waits for its answer (never beyond the deadline); zero ends the call at the cancel.
  std::chrono::steady_clock::duration answer_after_cancel{};

  static IppBound within(std::chrono::steady_clock::duration limit, CancelFlag cancel = {}) {
    return IppBound{std::chrono::steady_clock::now() + limit, std::move(cancel), {}};
  }
};

enum class IppFailure {
  Unreachable,  // nothing listens where the server should be, or its name is unknown
  TimedOut,     // the deadline passed
  Cancelled,    // the cancel flag was raised
  Refused,      // the server answered, but not with an IPP answer (HTTP status, redirect, ...)
  Malformed,    // the answer is not one that can be read safely, or answers another request
  Broken,       // the connection failed
};

struct IppError {
  IppFailure kind = IppFailure::Broken;
  std::string message;
  // Whether any of the request may have reached the server.
  bool sent = false;
  // The HTTP status of an answer that was refused, else 0.
  int status = 0;
  // Of a call that ended before its answer was whole (or readable): the IPP bytes that had come
  // of an answer to that very request (HTTP status 200, the request's request-id), else none.
  std::string answer_so_far;
};

template <class T>
using IppResult = std::expected<T, IppError>;

// The print server the system names, as seen from the calling thread (libcups keeps it per
// thread): a host name or address with its port, or the path of a local socket.
struct PrintServerAddress {
  std::string host;
  int port = 631;
  http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;
};
PrintServerAddress system_print_server();

class IppConnection {
 public:
  // Ready to send requests to the server; a host name is looked up first, within the bound.
  // Nothing is connected yet.
  static IppResult<std::unique_ptr<IppConnection>> open(PrintServerAddress server, const IppBound& bound);
  ~IppConnection();
  IppConnection(const IppConnection&) = delete;
  IppConnection& operator=(const IppConnection&) = delete;

  // Whether the requests go over TLS.
  bool encrypted() const;

  // Sends the request and reads its whole answer. The request gets a request-id of its own.
  IppResult<IppPtr> call(ipp_t* request, const std::string& resource, const IppBound& bound);

  // A request followed by a document of unknown length: the request, then the document's bytes
  // as they come, then the answer.
  IppResult<void> begin(ipp_t* request, const std::string& resource, const IppBound& bound);
  IppResult<void> write(const void* data, std::size_t size, const IppBound& bound);
  IppResult<IppPtr> finish(const IppBound& bound);

 private:
  struct State;
  explicit IppConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The answer's head as its lines come (status lines of interim answers, header lines, the empty
// line that ends a head, then the trailer lines of a chunked body and their empty line), each
// with its CR LF, held to HTTP/1.1's framing.
struct IppAnswerHead {
  enum class Part { StatusLine, Fields, Trailer, Done };
  Part part = Part::StatusLine;
  int status = 0;      // of the head being read, then of the final answer
  bool complete = false;  // the final answer's head has ended
  std::optional<std::uint64_t> length;  // its Content-Length
  bool chunked = false;
  std::size_t bytes = 0;  // of every line so far
  int heads = 0;
};
// Takes the next line; the text of what is wrong with it, or nullopt.
std::optional<std::string> read_answer_head_line(IppAnswerHead& head, std::string_view line);

}  // namespace ofd
