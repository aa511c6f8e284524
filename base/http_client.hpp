#pragma once
// The one HTTP client of the programs, over libcurl. Every request is checked the same way:
// only the schemes the caller allows (https alone unless it says more), the server's
// certificate and name always verified (against the system's CA store, or a CA file the
// caller names), a proxy only when the user's environment asks for one, redirects not followed
// or followed only to https addresses up to a limit, a hard limit on the response head and body
// enforced while they are read, and limits on the connect time, on the whole exchange and, when
// the caller sets one, on how slowly it may move. Failures come back as one small kind plus a
// message, mapped here once for every caller.
//
// Where a redirect leads is the server's word, not the caller's: a redirect that leaves the
// origin (scheme, host, port) of the address the caller gave connects only to public Internet
// addresses (base/ip_address.hpp), checked on every connection it opens, so a server cannot
// send the client to this machine or its network. Through a proxy of the environment the
// connection is the proxy's; the redirect's host is then checked by its name's addresses.
//
// A Client is used by one thread at a time; it may send several requests, one after another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

enum class ErrorKind {
  Setup,          // the client could not be built, or an option is unusable
  InvalidUrl,     // the address does not parse
  SchemeRefused,  // the address's scheme is not allowed
  Connect,        // name resolution, connection or the exchange before the response failed
  Tls,            // TLS handshake or certificate check failed
  Timeout,        // a time limit passed before the response's status arrived
  Redirect,       // a redirect to a refused address, or more redirects than allowed
  Status,         // the caller refused the response's status; its body was not read
  TooLarge,       // the body is declared or found longer than the limit
  Read,           // the exchange failed after the response's status arrived
  Malformed,      // the server's answer is not HTTP that can be read, or its head is too large
  Stalled,        // the exchange moved more slowly than the caller's least speed for too long
};

// "setup", "invalid-url", ... for diagnostics and tests.
std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Setup;
  std::string message;
  long status = 0;  // the response's status, when one arrived
};

template <class T>
using Result = std::expected<T, Error>;

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Redirects {
  None,       // a redirect response is the final response
  HttpsOnly,  // followed up to `max_redirects` times, only to https addresses, and away from the
              // first address's origin only to public ones
};

// The longest head (status line and header lines) of one response.
inline constexpr std::size_t kMaxHeadBytes = 256u * 1024u;
// The text of a Malformed failure.
inline constexpr const char* kMalformedText = "the server's answer was malformed or too large";
// The text of a redirect whose connection would lead to a non-public address.
inline constexpr const char* kNonPublicRedirectText = "a redirect to a non-public address was refused";
// The text of a server-named address (Request::trusted_origin) that leads to a non-public address.
inline constexpr const char* kNonPublicAddressText = "an address on this machine or its network was refused";

// The least speed an exchange must keep once connected: fewer than `bytes_per_second` bytes a
// second (sent and received together), on average over `period`, fails it with Stalled. The
// connection itself (its handshakes included) is bounded by `connect_timeout` instead. Off when
// either is zero.
struct LeastSpeed {
  std::size_t bytes_per_second = 0;
  std::chrono::seconds period{0};
};

struct Options {
  // Lower-case schemes a request may use: "https", and "http" when a caller allows it.
  std::vector<std::string> schemes = {"https"};
  // The only CA certificates trusted, instead of the system's store (tests use it). Empty: the
  // system's store.
  std::filesystem::path ca_file;
  // Whether a proxy named by the environment (https_proxy, http_proxy, all_proxy, no_proxy) is
  // used. Without it no proxy is used at all.
  bool environment_proxy = true;
  Redirects redirects = Redirects::None;
  int max_redirects = 5;
  // Longest response body accepted; one byte more fails with TooLarge.
  std::size_t max_response_bytes = 16u * 1024u * 1024u;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Limit of the whole exchange, redirects and the reading of the body included.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
  // Off by default; each request of a redirect chain keeps it on its own.
  LeastSpeed least_speed;
  // Empty: no User-Agent header.
  std::string user_agent;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Which final statuses are accepted; another status fails with Status before the body is
  // read. Empty: 200 to 299.
  std::function<bool(long status)> accept_status;
  // When set, the accepted response's body is handed to this function piece by piece as it
  // arrives instead of being kept in Response::body (the size limit still applies). `declared`
  // is the response's Content-Length when it has one. A false return stops the exchange with
  // a Read error.
  std::function<bool(std::string_view piece, std::optional<std::uint64_t> declared)> on_body;
  // The address whose origin the caller trusts as configured, when `url` is one that a server
  // named (an update's address in its feed, say): a `url` on another origin is then held to the
  // public-address rule from its first connection on, as a redirect is. Empty: `url` is the
  // caller's own and its origin is the trusted one.
  std::string trusted_origin;
};

struct Response {
  long status = 0;
  // Headers of the final response, names in lower case, in the order they came.
  Headers headers;
  std::string body;
  // The address that gave the final response (after redirects).
  std::string url;

  // The first header of that name (lower case), or null.
  const std::string* header(std::string_view name) const;
};

class Client {
 public:
  static Result<Client> create(Options options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Result<Response> send(const Request& request);

  const Options& options() const;

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace base::http
