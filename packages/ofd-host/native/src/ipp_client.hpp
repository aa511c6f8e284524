#pragma once
// The print device's own IPP client: HTTP on a socket that it opens and watches itself, to the
// print server that the system names (CUPS_SERVER, client.conf, or the local scheduler).
//
// libcups's HTTP layer reconnects, resends, follows redirects and negotiates TLS inside its
// calls, where no bound or cancel of ours reaches. Here every wait is a poll on the connection in
// use, with the call's deadline and its cancel flag looked at at least every 50 ms; name lookup,
// connecting and the TLS handshake included. Each request is sent once: an answer other than
// 200 (a redirect, a demand for credentials, "Expectation Failed", ...) fails the call at once,
// and nothing is followed. The one exception is a server that answers "Upgrade Required" to a
// request on a plain connection while encryption is allowed: the request is sent once more,
// over TLS, on a new connection. An answer is read whole into memory, at most
// kMaxIppAnswerBytes, and is decoded only once its structure has been scanned (ipp_message.hpp).
//
// A request on a connection that the server closed after its last answer (or that has gone
// meanwhile) opens a new one first; nothing of that request had been sent.
//
// No one is asked for a password. Over the local scheduler's socket every request carries the
// peer-credentials scheme with the user's name, which the scheduler checks against the
// socket's own credentials; over the network no credentials are sent, and a server that demands
// them has refused.
//
// TLS follows the system's setting (cupsEncryption): "Always" starts TLS at once, "Required"
// upgrades the connection first (OPTIONS with "Upgrade: TLS/1.2"); the server's certificate is
// not checked against an authority, as libcups does by default.
//
// An IppConnection is used by one thread at a time.

#include <cups/cups.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "packages/ofd-host/native/src/ipp_message.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"

namespace ofd {

inline constexpr std::size_t kMaxIppAnswerBytes = std::size_t{4} << 20;

// How long a call may wait, and the cancel flag that ends it sooner (none: only the deadline).
struct IppBound {
  std::chrono::steady_clock::time_point deadline;
  CancelFlag cancel;

  static IppBound within(std::chrono::steady_clock::duration limit, CancelFlag cancel = {}) {
    return IppBound{std::chrono::steady_clock::now() + limit, std::move(cancel)};
  }
};

enum class IppFailure {
  Unreachable,  // nothing listens where the server should be
  TimedOut,     // the deadline passed
  Cancelled,    // the cancel flag was raised
  Refused,      // the server answered, but not with an IPP answer (HTTP status, redirect, ...)
  Malformed,    // the answer is not one that can be read safely
  Broken,       // the connection failed
};

struct IppError {
  IppFailure kind = IppFailure::Broken;
  std::string message;
  // Whether any of the request may have reached the server.
  bool sent = false;
  // The HTTP status of an answer that was refused, else 0.
  int status = 0;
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
  static IppResult<std::unique_ptr<IppConnection>> open(PrintServerAddress server, const IppBound& bound);
  ~IppConnection();
  IppConnection(const IppConnection&) = delete;
  IppConnection& operator=(const IppConnection&) = delete;

  // Whether the connection is encrypted.
  bool encrypted() const;

  // Sends the request once and reads its whole answer.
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

}  // namespace ofd
