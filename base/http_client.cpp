/*
 * Sends HTTP requests through one reused libcurl handle and follows redirects itself, one curl
 * transfer per hop, so that each new address is checked before it is contacted. Client::create
 * validates the options and builds the State; send then loops, giving each hop a fresh Transfer
 * that the curl callbacks fill while curl_easy_perform runs. A callback stops a transfer by
 * recording a redirect or an error in that Transfer, and send reads those fields before curl's own
 * result code. Successive sends share the handle without a lock, so they must not overlap.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/ip_address.hpp"
#include "base/url.hpp"

namespace base::http {

namespace {

using Clock = std::chrono::steady_clock;

Error error(ErrorKind kind, std::string message, long status = 0) { return Error{kind, std::move(message), status}; }

// These deleters tie each C handle to a unique_ptr, so the early returns below need no cleanup
// code. Text from curl_url_get has to go back through curl_free, not free or delete.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* s) const { curl_free(s); }
};
struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Concurrent first calls wait for the one initialisation. A failure is remembered too: later calls
// to Client::create then fail with Setup rather than trying again.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// curl passes header lines with their line ending, so CR and LF are stripped at the back. A line
// of just CR LF becomes empty, which is how on_header recognises the end of a head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Accepts visible ASCII other than the listed separators: "X-Id" passes, while "X Id", "X:Id" and
// an empty string fail.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// CR and LF are refused because they would end the header line and turn the rest of the value into
// another header, and NUL because curl takes the line as a C string and would cut it there.
bool is_header_value(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one transfer (one request, no redirects) learn.
struct Transfer {
  std::size_t limit = 0;
  bool follow = false;
  bool head_only = false;
  const std::function<bool(long)>* accept = nullptr;
  const std::function<bool(std::string_view, std::optional<std::uint64_t>)>* sink = nullptr;

  long status = 0;
  Headers headers;
  std::optional<std::string> location;
  // True once a final head was accepted. It tells trailers from headers in on_header, and lets
  // send report a later failure as Read, with the status.
  bool head_done = false;
  std::optional<std::uint64_t> declared;  // the final response's Content-Length
  std::size_t head_bytes = 0;  // of the head being read
  std::string body;
  std::size_t received = 0;
  // Set when the callbacks stopped the transfer: the redirect to take, or the failure.
  std::optional<std::string> redirect_to;
  std::optional<Error> stopped;

  // A redirect away from the first origin: connections only to public addresses, or to those
  // of the environment's proxies.
  bool vet_connections = false;
  std::vector<IpAddress> proxies;
  bool refused_address = false;

  // The least speed: the window of the current average, and what had moved when it began.
  CURL* curl = nullptr;
  LeastSpeed least_speed;
  Clock::time_point window_start{};
  curl_off_t window_moved = 0;
};

bool status_accepted(const Transfer& t) {
  if (t.accept != nullptr && *t.accept) return (*t.accept)(t.status);
  return t.status >= 200 && t.status <= 299;
}

std::string too_large_text(std::size_t limit) {
  return "the response is larger than the limit of " + std::to_string(limit) + " bytes";
}

// One complete head has arrived: decide whether the body is read. False stops the transfer.
bool head_complete(Transfer& t) {
  if (t.status >= 100 && t.status <= 199) return true;  // an interim response; the real one follows
  // This test comes before the acceptance test, or a 302 would fail as a refused status. A
  // redirect status without a Location is treated as a final response, which the default range of
  // 200 to 299 then refuses.
  if (t.follow && is_redirect_status(t.status) && t.location) {
    t.redirect_to = *t.location;
    return false;
  }
  if (!status_accepted(t)) {
    t.stopped = error(ErrorKind::Status, "the server answered with status " + std::to_string(t.status), t.status);
    return false;
  }
  // The answer to a HEAD may declare the length of a body it does not send, so the limit is not
  // applied to it.
  if (!t.head_only) {
    for (const auto& [name, value] : t.headers) {
      if (name != "content-length") continue;
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
      // With a limit of 1000, a declared 1000 passes and 1001 fails before the body is read; a
      // number too big for 64 bits fails as well. A value that is not wholly a number is skipped,
      // because on_body counts the real bytes anyway.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == value.data() + value.size() && declared > t.limit)) {
        t.stopped = error(ErrorKind::TooLarge, too_large_text(t.limit), t.status);
        return false;
      }
      if (ec == std::errc() && end == value.data() + value.size()) t.declared = declared;
    }
  }
  t.head_done = true;
  return true;
}

// Returning anything but n makes curl abort the transfer. A 0 is returned only after redirect_to
// or stopped has been set, so that send can tell the reason.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim or redirect response's fields are forgotten.
    t.status = 0;
    t.headers.clear();
    t.location.reset();
    t.declared.reset();
    t.head_done = false;
    t.head_bytes = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" and "HTTP/2
      // 404" both give 404. If they do not start with a number, status stays 0, which the default
      // range refuses.
      std::string_view code = line.substr(space + 1, 3);
      long status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t.status = status;
    }
    return n;
  }
  if (t.head_done) return n;  // trailers
  if (trim(line).empty()) return head_complete(t) ? n : 0;
  // Header lines are kept until the head is complete: a head without end is stopped.
  t.head_bytes += n;
  if (t.head_bytes > kMaxHeadBytes) {
    t.stopped = error(ErrorKind::Malformed, kMalformedText, t.status);
    return 0;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  std::string value(trim(line.substr(colon + 1)));
  // Copied here because the next line moves the value into headers. If Location comes more than
  // once the last one counts, while Response::header returns the first match of a name.
  if (name == "location") t.location = value;
  t.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // received never exceeds limit, so the subtraction cannot wrap, whereas received + n could
  // overflow. With a limit of 10 and 8 bytes received, a piece of 2 fits exactly and a piece of 3
  // stops the transfer without being counted or handed on.
  if (n > t.limit - t.received) {
    t.stopped = error(ErrorKind::TooLarge, too_large_text(t.limit), t.status);
    return 0;
  }
  t.received += n;
  if (t.sink != nullptr && *t.sink) {
    if (!(*t.sink)(std::string_view(data, n), t.declared)) {
      t.stopped = error(ErrorKind::Read, "the body's receiver stopped the transfer", t.status);
      return 0;
    }
    return n;
  }
  t.body.append(data, n);
  return n;
}

// The client's sockets on a redirect away from the first origin: only to a public address, or to
// a proxy that the environment names.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.vet_connections) {
    // This is the address curl is about to dial, so the check holds for this very connection even
    // if the name resolves differently from one lookup to the next. An address that cannot be read
    // is refused. Proxies are matched by exact address, so one on the local network still works.
    auto ip = IpAddress::from_sockaddr(&address->addr);
    const bool allowed = purpose == CURLSOCKTYPE_IPCXN && ip &&
                         (is_public_address(*ip) || std::find(t.proxies.begin(), t.proxies.end(), *ip) != t.proxies.end());
    if (!allowed) {
      // curl reports this only as a failed connection; the flag lets send give the real reason.
      t.refused_address = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Fails the transfer once less than the least speed's quota moved in one of its periods. The
// periods start once the connection is made (its handshakes included): until then the connect
// limit is the one that holds.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  const curl_off_t moved = received + sent;
  // For 100 bytes a second over 10 seconds the quota is 1000 bytes. As soon as 1000 have moved a
  // new window begins, even after 2 seconds; a window that reaches 10 seconds with fewer fails the
  // transfer.
  const auto quota = static_cast<curl_off_t>(t.least_speed.bytes_per_second) * t.least_speed.period.count();
  curl_off_t connected_after = 0;
  if (curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &connected_after) != CURLE_OK || connected_after == 0 ||
      moved - t.window_moved >= quota) {
    t.window_start = now;
    t.window_moved = moved;
    return 0;
  }
  if (now - t.window_start < t.least_speed.period) return 0;
  t.stopped = error(ErrorKind::Stalled,
                    "the transfer stalled: fewer than " + std::to_string(t.least_speed.bytes_per_second) +
                        " bytes a second for " + std::to_string(t.least_speed.period.count()) + " seconds",
                    t.head_done ? t.status : 0);
  return 1;
}

// The addresses of the proxies the environment names for https, whether or not curl uses one
// for a given host (no_proxy decides that).
std::optional<std::vector<IpAddress>> environment_proxies() {
  std::vector<IpAddress> out;
  bool named = false;
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    // Set before the value is parsed: a proxy that is named but cannot be read or resolved gives
    // an empty list rather than nullopt, and send then still checks the target's host.
    named = true;
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      continue;
    }
    char* raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) continue;
    std::string host(std::unique_ptr<char, CurlTextDeleter>(raw).get());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) continue;
    std::unique_ptr<addrinfo, AddrinfoDeleter> owned(found);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (auto ip = IpAddress::from_sockaddr(a->ai_addr)) out.push_back(*ip);
    }
  }
  if (!named) return std::nullopt;
  return out;
}

// Whether every address of `host` (an origin's) is public: the check of a redirect that may go
// through a proxy, which connects on its own.
bool host_is_public(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto literal = IpAddress::parse(host)) return is_public_address(*literal);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, AddrinfoDeleter> owned(found);
  // One non-public or unreadable address is enough to refuse the host, since the proxy may connect
  // to whichever it picks. A failed lookup or an empty list gives false too, so a name that cannot
  // be judged does not count as public.
  bool any = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto ip = IpAddress::from_sockaddr(a->ai_addr);
    if (!ip || !is_public_address(*ip)) return false;
    any = true;
  }
  return any;
}

// The origin (scheme, host, zone and port) of an address as the library itself reads it when it
// connects, with its own parser and flags: another parser can read a host out of an address that
// the library takes for a user name ("https://a\@b/" is host b to it).
struct Origin {
  std::string scheme, host, zone, port;  // scheme and host in lower case; the port always given
  bool operator==(const Origin&) const = default;
};

// Nullopt when the library cannot read an origin from `url`.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(handle.get(), which, &raw, flags);
    // curl reports a missing zone as an error; here it is an ordinary case and becomes an empty
    // string, so it does not make the whole origin unreadable.
    if (which == CURLUPART_ZONEID && rc == CURLUE_NO_ZONEID) return std::string();
    if (rc != CURLUE_OK || raw == nullptr) return std::nullopt;
    return std::string(std::unique_ptr<char, CurlTextDeleter>(raw).get());
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto zone = part(CURLUPART_ZONEID, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's port when the address has none, so an https address
  // with :443 and one without it compare equal.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !zone || !port) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(), ascii_lower);
  std::transform(host->begin(), host->end(), host->begin(), ascii_lower);
  return Origin{std::move(*scheme), std::move(*host), std::move(*zone), std::move(*port)};
}

// send calls this only for failures before a final head was accepted. The Setup group holds causes
// on this side, such as a CA file that does not load; codes not listed count as Connect.
ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::SchemeRefused;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidUrl;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return ErrorKind::Setup;
    default:
      return ErrorKind::Connect;
  }
}

// `location` resolved against `base`, or nullopt when it does not make an address.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // Setting a second address on a handle that already holds one resolves it against the first: a
  // base path of /a/b and a location of ../c give /c, while a complete address replaces the base.
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(owned.get());
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Setup:
      return "setup";
    case ErrorKind::InvalidUrl:
      return "invalid-url";
    case ErrorKind::SchemeRefused:
      return "scheme-refused";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Redirect:
      return "redirect";
    case ErrorKind::Status:
      return "status";
    case ErrorKind::TooLarge:
      return "too-large";
    case ErrorKind::Read:
      return "read";
    case ErrorKind::Malformed:
      return "malformed";
    case ErrorKind::Stalled:
      return "stalled";
  }
  return "unknown";
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // An exact comparison is enough because on_header stores names in lower case; asking for
    // "Content-Type" gives null. The pointer leads into this Response and must not outlive it.
    if (key == name) return &value;
  }
  return nullptr;
}

struct Client::State {
  Options options;
  std::unique_ptr<CURL, EasyDeleter> curl;
  std::string protocols;

  bool scheme_allowed(std::string_view scheme) const {
    return std::find(options.schemes.begin(), options.schemes.end(), scheme) != options.schemes.end();
  }

  // The scheme check every address passes before it is contacted.
  std::optional<Error> check_address(const std::string& address, bool redirect) const {
    auto url = parse_url(address);
    if (!url) {
      if (redirect) return error(ErrorKind::Redirect, "the redirect address does not parse: " + url.error().message);
      return error(ErrorKind::InvalidUrl, url.error().message);
    }
    // Holds even when options.schemes allows http, and gives Redirect rather than SchemeRefused.
    // An https target must still pass the list below, so a client limited to http refuses it.
    if (redirect && url->scheme != "https") {
      return error(ErrorKind::Redirect, "a redirect to a non-https address was refused");
    }
    if (!scheme_allowed(url->scheme)) {
      return error(ErrorKind::SchemeRefused, "the scheme \"" + url->scheme + "\" is not allowed");
    }
    return std::nullopt;
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying the unique_ptr needs the full type.
// A moved-from Client holds no State and may only be assigned to or destroyed.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const Options& Client::options() const { return state_->options; }

Result<Client> Client::create(Options options) {
  if (!global_init()) return std::unexpected(error(ErrorKind::Setup, "the HTTP library could not be initialised"));
  if (options.schemes.empty()) return std::unexpected(error(ErrorKind::Setup, "no scheme is allowed"));
  std::string protocols;
  for (const std::string& scheme : options.schemes) {
    if (scheme != "https" && scheme != "http") {
      return std::unexpected(error(ErrorKind::Setup, "the scheme \"" + scheme + "\" is not supported"));
    }
    // Builds the list that curl itself enforces beside check_address: "https" and "http" become
    // "https,http".
    if (!protocols.empty()) protocols += ",";
    protocols += scheme;
  }
  // Zero redirects and a zero least-speed period are accepted, the latter meaning no speed check.
  // Both timeouts must be above zero, as send would otherwise find its deadline passed at once.
  if (options.max_redirects < 0 || options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0 ||
      options.least_speed.period.count() < 0) {
    return std::unexpected(error(ErrorKind::Setup, "the redirect and time limits must be positive"));
  }
  if (!options.ca_file.empty()) {
    struct stat st {};
    // Checked here so that a wrong path fails at creation, with its name in the message, and not
    // in the first TLS handshake.
    if (::stat(options.ca_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(options.ca_file.c_str(), R_OK) != 0) {
      return std::unexpected(error(ErrorKind::Setup, "the CA file " + options.ca_file.string() + " cannot be read"));
    }
  }
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(error(ErrorKind::Setup, "the HTTP session could not be created"));
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->curl = std::move(curl);
  state->protocols = std::move(protocols);
  return Client(std::move(state));
}

// url, method and send_body carry over from hop to hop, while the Transfer, the header list and
// the curl options are made anew. The Request is used by reference throughout, so accept_status
// and on_body must not alter it, nor call send on this Client, whose handle is in use.
Result<Response> Client::send(const Request& request) {
  const Options& o = state_->options;
  CURL* curl = state_->curl.get();
  if (!is_token(request.method)) return std::unexpected(error(ErrorKind::Setup, "invalid request method"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) {
      return std::unexpected(error(ErrorKind::Setup, "invalid request header \"" + name + "\""));
    }
  }
  if (auto refused = state_->check_address(request.url, false)) return std::unexpected(*refused);
  // The origin the caller chose: a redirect that stays on it goes where the first request went.
  const std::optional<Origin> first_origin = origin_of(request.trusted_origin.empty() ? request.url : request.trusted_origin);
  // A connection refused by the public-address rule: the redirect's fault, or the fault of the
  // server that named the first address.
  auto non_public = [&](long status) {
    return status != 0 || request.trusted_origin.empty() ? error(ErrorKind::Redirect, kNonPublicRedirectText, status)
                                                         : error(ErrorKind::Connect, kNonPublicAddressText);
  };

  // One deadline covers all hops. With 30 seconds in total and 12 spent on the first hop, the
  // second gets 18, and its connect limit is the smaller of 18 and connect_timeout.
  const auto deadline = Clock::now() + o.total_timeout;
  std::string url = request.url;
  std::string method = request.method;
  // A POST counts as having a body even when it is empty, because setting the POST fields is what
  // makes curl send a POST.
  bool send_body = !request.body.empty() || method == "POST";
  // Status of the redirect that led to url. It is 0 on the first hop, which non_public uses to
  // tell a refused redirect from a refused first address.
  long redirect_status = 0;

  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a zero from reaching CURLOPT_TIMEOUT_MS, where it would mean no limit; less than
    // one millisecond left is cut to 0 and counts as passed.
    if (remaining.count() <= 0) {
      return std::unexpected(error(ErrorKind::Timeout, "the time limit of " + std::to_string(o.total_timeout.count()) +
                                                           " ms passed"));
    }

    Transfer t;
    t.limit = o.max_response_bytes;
    t.follow = o.redirects == Redirects::HttpsOnly;
    t.head_only = method == "HEAD";
    t.accept = &request.accept_status;
    t.sink = &request.on_body;
    t.curl = curl;
    t.least_speed = o.least_speed;
    if (redirects > 0 || !request.trusted_origin.empty()) {
      const std::optional<Origin> target = origin_of(url);
      if (!target && redirects == 0) return std::unexpected(error(ErrorKind::InvalidUrl, "the address does not parse"));
      if (!target) return std::unexpected(error(ErrorKind::Redirect, "the redirect address does not parse", redirect_status));
      // Compared with the first origin, not the previous hop: a chain from A to B and back to A
      // vets the connection to B but not the one to A. If the first origin could not be read,
      // nothing matches it and the hop is vetted.
      t.vet_connections = !first_origin || *target != *first_origin;
      if (t.vet_connections && o.environment_proxy) {
        if (auto proxies = environment_proxies()) {
          // A proxy may carry this request and connect on its own: the host is judged by the
          // addresses its name has here.
          if (!host_is_public(target->host)) return std::unexpected(non_public(redirect_status));
          // Filled only after the host itself has passed, since open_socket accepts these
          // addresses even when they are not public.
          t.proxies = std::move(*proxies);
        }
      }
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto append = [&](const std::string& line) -> bool {
      // Returns the head of the list, which is the same pointer as before once the list has an
      // entry. The owner must therefore let go before reset, or reset would free the list it is to
      // hold. On failure the old list is intact and stays owned.
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) return false;
      (void)headers.release();
      headers.reset(next);
      return true;
    };
    // A name with a colon and no value removes a header that curl adds by itself, here "Expect:
    // 100-continue", which would make it wait for an interim answer before sending a larger body.
    bool built = append("Expect:");
    for (const auto& [name, value] : request.headers) {
      // To curl "Name:" means dropping that header, so an empty value is written as "Name;", which
      // sends the header without a value.
      built = built && append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!built) return std::unexpected(error(ErrorKind::Setup, "out of memory"));

    char error_buffer[CURL_ERROR_SIZE] = {};
    // Clears what the previous hop or request set, such as NOBODY or a custom method, but keeps
    // open connections for reuse. Options needed on each hop must therefore be set below, inside
    // the loop.
    curl_easy_reset(curl);
    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, state_->protocols.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    // CAPATH is cleared as well, or curl could go on consulting its default certificate directory
    // beside the named file.
    if (!o.ca_file.empty()) {
      set(curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file.c_str()));
      set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    }
    if (!o.environment_proxy) set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(o.connect_timeout, remaining).count())));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())));
    if (!o.user_agent.empty()) set(curl_easy_setopt(curl, CURLOPT_USERAGENT, o.user_agent.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t));
    if (t.vet_connections) {
      // A connection kept from an earlier request would be reused without being opened here.
      set(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L));
      set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket));
      set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t));
    }
    if (o.least_speed.bytes_per_second > 0 && o.least_speed.period.count() > 0) {
      t.window_start = Clock::now();
      set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
      set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress));
      set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t));
    }
    if (method == "GET") {
      set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    } else if (method == "HEAD") {
      set(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
    } else {
      // CUSTOMREQUEST changes only the method's name; the body comes from the POST options below.
      // Its size is given so that a body with NUL bytes is sent whole, and curl does not copy the
      // data, so request.body must stay in place during the transfer.
      if (method != "POST") set(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str()));
      if (send_body) {
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()));
      }
    }
    if (!ok) return std::unexpected(error(ErrorKind::Setup, "the request could not be prepared"));

    const CURLcode rc = curl_easy_perform(curl);

    // Read before rc, because a callback that stops the transfer makes curl return an error as
    // well.
    if (t.redirect_to) {
      // redirects counts those already followed: with a limit of 5 the sixth redirect fails, and
      // with 0 the first does.
      if (redirects >= o.max_redirects) {
        return std::unexpected(error(ErrorKind::Redirect, "more than " + std::to_string(o.max_redirects) + " redirects",
                                     t.status));
      }
      auto next = resolve(url, *t.redirect_to);
      if (!next) return std::unexpected(error(ErrorKind::Redirect, "the redirect address does not parse", t.status));
      if (auto refused = state_->check_address(*next, true)) {
        refused->status = t.status;
        return std::unexpected(*refused);
      }
      // As browsers do: 303 turns every method but HEAD into GET, 301 and 302 turn POST into
      // GET; 307 and 308 repeat the request as it was.
      if ((t.status == 303 && method != "HEAD") || ((t.status == 301 || t.status == 302) && method == "POST")) {
        method = "GET";
        send_body = false;
      }
      url = std::move(*next);
      redirect_status = t.status;
      continue;
    }
    if (t.stopped) return std::unexpected(*t.stopped);
    if (rc != CURLE_OK) {
      // Both tests are needed: curl may be refused one address of a name and still connect to
      // another, and a later failure then has a different cause.
      if (t.refused_address && rc == CURLE_COULDNT_CONNECT) return std::unexpected(non_public(redirect_status));
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
      char* peer = nullptr;
      const bool connected =
          curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr && *peer != '\0';
      // Once connected, these are the server's doing: a head line longer than the library takes
      // (reported as a failed allocation), an answer that is not HTTP/1 or later, or one it
      // cannot parse.
      if (connected && rc == CURLE_OUT_OF_MEMORY) {
        return std::unexpected(error(ErrorKind::Malformed, kMalformedText, t.head_done ? t.status : 0));
      }
      if (connected && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY)) {
        return std::unexpected(error(ErrorKind::Malformed, std::string(kMalformedText) + " (" + message + ")",
                                     t.head_done ? t.status : 0));
      }
      // Covers timeouts too: a time limit that passes while the body is read is reported as Read,
      // not Timeout.
      if (t.head_done) return std::unexpected(error(ErrorKind::Read, std::move(message), t.status));
      return std::unexpected(error(kind_of(rc), std::move(message)));
    }
    Response response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.url = std::move(url);
    return response;
  }
}

}  // namespace base::http
