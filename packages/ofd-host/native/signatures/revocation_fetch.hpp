#pragma once
// The network side of the revocation check: one OCSP response or CRL, downloaded from a URL that
// a certificate names.
//
// The URL comes from a document the user opened, so it is hostile input. A fetch goes only to
// http or https on port 80 or 443, without user information, and only when every address the
// host resolves to is a public Internet address. The HTTP client is then bound to exactly those
// addresses: it gets our own serialised URL, the host pinned to the vetted addresses, and a
// socket-opening hook that refuses any other address, so a second name lookup cannot lead the
// connection elsewhere. No proxy is used whatever the environment says, redirects are not
// followed (a redirect's own body is the answer), and time and size are bounded. A new client is
// made for every fetch; nothing is pooled.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip_address.hpp"
#include "packages/ofd-host/native/signatures/crypto.hpp"

namespace ofd {

// Longest status response accepted, in bytes.
inline constexpr std::size_t kStatusResponseLimit = 4'194'304;

inline constexpr const char* kUnsupportedStatusUrlText = "Unsupported certificate status URL";
inline constexpr const char* kMissingStatusHostText = "Missing status host";
inline constexpr const char* kMissingStatusPortText = "Missing status port";
inline constexpr const char* kStatusPortText = "Certificate status URLs must use port 80 or 443";
inline constexpr const char* kNonPublicStatusHostText = "Certificate status host resolves to a non-public address";
inline constexpr const char* kStatusResponseTooLargeText = "Certificate status response is too large";
inline constexpr const char* kStatusResponseCancelledText = "Status response cancelled";
inline constexpr const char* kMalformedStatusResponseText = "Certificate status response is malformed or too large";

// The addresses and the public-address rule are base's, shared with the HTTP client's redirects.
using base::IpAddress;
using base::is_public_address;

struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// True as soon as one address is not public.
bool has_non_public_address(const std::vector<SocketAddress>& addresses);

// The socket of one connection that the HTTP client of a fetch asks for (the address's family,
// the client's socket type and protocol), opened only when the address and port are one of
// `vetted`. Any other address is refused: nullopt, and nothing is opened. Otherwise the socket,
// or -1 when the system gives none.
std::optional<int> open_vetted_socket(const sockaddr* address, int socktype, int protocol,
                                      const std::vector<SocketAddress>& vetted);

// Where a status URL leads, once its syntax passed the rules.
struct StatusTarget {
  // The URL as the HTTP client gets it: parsed and written out again, the host in its ASCII
  // form, without fragment.
  std::string url;
  // The host as the resolver and the client's pinning see it (an IPv6 literal without brackets).
  std::string host;
  std::uint16_t port = 0;
  // The host is an IP address written in the URL.
  bool literal = false;
};

// The URL rules: a URL that parses, scheme http or https, no user name or password, a host, and
// port 80 or 443 (explicit or the scheme's default).
base::Result<StatusTarget> check_status_url(std::string_view url);

// The host's addresses by the system resolver (an IP literal as it stands), refused unless there
// is at least one and every one is public.
base::Result<std::vector<SocketAddress>> resolve_status_host(const StatusTarget& target);

struct StatusFetchLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(3);
  // The whole exchange, the body included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(6);
};

// Downloads one status response: a POST of `ocsp_request` with Content-Type
// "application/ocsp-request" when it is given, else a GET. The body of any answer but 400 to 599
// is returned (a redirect's included). A body over the limit, declared or read, gives
// kStatusResponseTooLargeText; an answer the client cannot read as HTTP (a header line of more
// than 100 KB included) kMalformedStatusResponseText. `cancel` is read once the body has been
// read: a fetch in progress is not interrupted, but its result is then refused
// (kStatusResponseCancelledText).
base::Result<Bytes> fetch_status_response(std::string_view url, std::optional<ByteView> ocsp_request,
                                          const std::atomic<bool>& cancel, const StatusFetchLimits& limits = {});

}  // namespace ofd
