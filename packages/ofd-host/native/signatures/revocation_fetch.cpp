/*
 * Downloads one status response with libcurl after the destination has been settled.
 * fetch_status_response checks the URL, resolves the host, and sets up a new handle whose
 * callbacks share one Transfer on its stack. The socket callback compares each connection with the
 * vetted addresses, the header callback follows the response heads and can stop before the body,
 * and the body callback counts bytes. A callback stops the transfer through its return value and
 * leaves the reason in the Transfer, which is why those reasons are read before libcurl's own
 * result code.
 */
#include "packages/ofd-host/native/signatures/revocation_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/url.hpp"

namespace ofd {

namespace {

// These deleters tie C resources to unique_ptr, so every early return below releases them.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Initialises libcurl once per process, with concurrent first callers waiting for the result. A
// failure is remembered: later calls return false without another try.
bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

bool has_non_ascii(std::string_view text) {
  // char may be signed, in which case bytes from 0x80 up are negative; without the cast the
  // comparison would never be true.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The ASCII form of an internationalised host (UTS #46 processing, non-transitional).
base::Result<std::string> host_to_ascii(const std::string& host) {
  // The library allocates the result, so it is copied into a string and then released with the
  // library's own function.
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return base::fail(idn2_strerror(rc));
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// What the callbacks of one fetch share.
struct Transfer {
  // Borrowed from fetch_status_response, and set before the transfer starts.
  const std::vector<SocketAddress>* vetted = nullptr;
  long status = 0;
  // The next header line is the first of a response head: its status line.
  bool at_status_line = true;
  // Set once the final response's head has been accepted. Header lines that arrive later are
  // trailers and are ignored.
  bool head_done = false;
  // The raw text of the last Content-Length line in the current head; it is parsed only when the
  // head is complete.
  std::optional<std::string> content_length;
  Bytes body;
  // Set when a callback stopped the transfer.
  std::optional<std::string> stopped;
  // The client asked for a connection to an address that was not vetted.
  bool refused_address = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are removed only at the back. That is enough to reduce the blank line "\r\n" to
  // nothing, which is how on_header recognises the end of a head.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

std::string status_error_text(long status) {
  return "The requested URL returned error: " + std::to_string(status);
}

// The head of the final response is complete: false stops the transfer before the body.
bool head_complete(Transfer& t) {
  if (t.status >= 100 && t.status <= 199) {  // an interim response; the real one follows
    t.at_status_line = true;
    return true;
  }
  // Checked before the declared size, so an error response is reported by its status however large
  // its body claims to be.
  if (is_error_status(t.status)) {
    t.stopped = status_error_text(t.status);
    return false;
  }
  // 4194304 is still accepted and 4194305 stops the transfer, as does a number too large for 64
  // bits. A value that is not purely digits, such as "12abc", is ignored here, and on_body's count
  // decides instead.
  if (t.content_length) {
    std::uint64_t declared = 0;
    const std::string& value = *t.content_length;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == value.data() + value.size() && declared > kStatusResponseLimit)) {
      t.stopped = kStatusResponseTooLargeText;
      return false;
    }
  }
  t.head_done = true;
  return true;
}

// libcurl delivers one complete header line per call. Returning anything but its length aborts the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (t.at_status_line) {
    // Only the first line of a head is a status line; a later line that looks like one is a
    // header like any other.
    t.at_status_line = false;
    // Clears what an interim response left behind, so its values cannot be taken for those of the
    // final one.
    t.status = 0;
    t.content_length.reset();
    if (line.starts_with("HTTP/")) {
      // In "HTTP/1.1 404 Not Found" the first space is at index 8, and the three characters from
      // index 9 give 404. Without a readable number the status stays 0.
      if (std::size_t space = line.find(' '); space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.status);
      }
    }
    return n;
  }
  if (t.head_done) return n;  // trailers
  if (trim(line).empty()) return head_complete(t) ? n : 0;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim(line.substr(0, colon)));
  // Lowers ASCII letters only, so the comparison does not depend on the locale.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (name == "content-length") t.content_length = std::string(trim(line.substr(colon + 1)));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // body.size() never exceeds the limit, so the subtraction cannot wrap, whereas adding n to the
  // size could. With 4 bytes of room left, a chunk of 4 is stored and one of 5 stops the transfer.
  if (n > kStatusResponseLimit - t.body.size()) {
    t.stopped = kStatusResponseTooLargeText;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + n);
  return n;
}

// Converts to the form in which vetted addresses are compared, with the port in host byte order.
// The else branch relies on from_sockaddr having returned nothing for families other than IPv4 and
// IPv6.
std::optional<SocketAddress> socket_address(const sockaddr* address) {
  auto ip = IpAddress::from_sockaddr(address);
  if (!ip) return std::nullopt;
  std::uint16_t port = 0;
  if (address->sa_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  } else {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return SocketAddress{*ip, port};
}

// The client opens sockets only here: a connection, and only to a vetted address.
curl_socket_t open_client_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  std::optional<int> fd;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    fd = open_vetted_socket(&address->addr, address->socktype, address->protocol, *t.vetted);
  }
  // An empty fd is a refusal. A failed socket() call arrives as the value -1 instead and is passed
  // on without setting the flag, so libcurl's own error is reported for it.
  if (!fd) {
    t.refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

// Colons separate the fields of a CURLOPT_RESOLVE entry, so an IPv6 address is put in brackets.
std::string bracketed(const IpAddress& address) {
  return address.v6 ? "[" + address.text() + "]" : address.text();
}

}  // namespace

// An empty list gives false, which is why resolve_status_host tests for emptiness separately.
bool has_non_public_address(const std::vector<SocketAddress>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const SocketAddress& a) { return !is_public_address(a.address); });
}

std::optional<int> open_vetted_socket(const sockaddr* address, int socktype, int protocol,
                                      const std::vector<SocketAddress>& vetted) {
  auto target = socket_address(address);
  // Address and port must both match. The result of socket() is returned as it is, so a caller has
  // to tell nullopt from -1.
  if (!target || std::find(vetted.begin(), vetted.end(), *target) == vetted.end()) return std::nullopt;
  return ::socket(address->sa_family, socktype | SOCK_CLOEXEC, protocol);
}

base::Result<StatusTarget> check_status_url(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return std::unexpected(url.error());
  if ((url->scheme != "http" && url->scheme != "https") || !url->user.empty() || !url->password.empty()) {
    return base::fail(kUnsupportedStatusUrlText);
  }
  if (url->host.empty()) return base::fail(kMissingStatusHostText);

  StatusTarget target;
  if (url->port.empty()) {
    target.port = url->scheme == "https" ? 443 : 80;
  } else {
    // Compared at full width before narrowing: 65616 would turn into 80 in 16 bits. The end check
    // refuses text such as "80a".
    unsigned port = 0;
    auto [end, ec] = std::from_chars(url->port.data(), url->port.data() + url->port.size(), port);
    if (ec != std::errc() || end != url->port.data() + url->port.size()) return base::fail(kMissingStatusPortText);
    if (port != 80 && port != 443) return base::fail(kStatusPortText);
    target.port = static_cast<std::uint16_t>(port);
  }

  std::string host = url->host;
  // The brackets go only from the resolver's copy; url->host keeps them, since the written-out URL
  // needs them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    target.literal = true;
  } else {
    if (has_non_ascii(host)) {
      auto ascii = host_to_ascii(host);
      if (!ascii) return std::unexpected(ascii.error());
      host = std::move(*ascii);
      // Written back so that the URL and the pinned entry name the same host. libcurl finds the
      // entry by that name, and a different spelling would miss it.
      url->host = host;
    }
    target.literal = IpAddress::parse(host).has_value();
  }
  target.host = host;
  url->fragment.reset();
  target.url = url->href();
  return target;
}

base::Result<std::vector<SocketAddress>> resolve_status_host(const StatusTarget& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // For a literal, AI_NUMERICHOST rules out any name lookup. The port is always passed as digits.
  hints.ai_flags = AI_NUMERICSERV | (target.literal ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // Only EAI_SYSTEM means that errno holds the cause; the other codes have texts of their own.
    if (rc == EAI_SYSTEM) return base::fail(base::os_error_text(errno), errno);
    return base::fail(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrinfoDeleter> owned(found);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto address = socket_address(a->ai_addr);
    // An address of another family cannot be vetted: it refuses the host like a private one.
    if (!address) return base::fail(kNonPublicStatusHostText);
    // Drops duplicates but keeps the resolver's order of preference.
    if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) addresses.push_back(*address);
  }
  // A single non-public address refuses the whole host, even when the others are public.
  if (addresses.empty() || has_non_public_address(addresses)) return base::fail(kNonPublicStatusHostText);
  return addresses;
}

base::Result<Bytes> fetch_status_response(std::string_view url, std::optional<ByteView> ocsp_request,
                                          const std::atomic<bool>& cancel, const StatusFetchLimits& limits) {
  auto target = check_status_url(url);
  if (!target) return std::unexpected(target.error());
  auto addresses = resolve_status_host(*target);
  if (!addresses) return std::unexpected(addresses.error());

  if (!curl_ready()) return base::fail("the HTTP library could not be initialised");
  std::unique_ptr<CURL, EasyDeleter> owned(curl_easy_init());
  if (!owned) return base::fail("the HTTP session could not be created");
  CURL* curl = owned.get();

  // The host name is bound to the vetted addresses; a literal needs no binding.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  // libcurl keeps pointers to these lists without copying them, so they must live until the
  // transfer has ended.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Appending to a non-empty list returns the same head pointer. It is released first because
  // reset() would otherwise free the list it has just been given. On failure the old list stays
  // owned and intact.
  auto append = [](std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool built = true;
  if (!target->literal) {
    // The entry has the form host:port:address,address, so for port 443 the addresses follow
    // "host:443:".
    std::string entry = target->host + ":" + std::to_string(target->port) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      if (i > 0) entry += ",";
      entry += bracketed((*addresses)[i].address);
    }
    built = append(resolve, entry);
  }
  // A header name without a value removes that header, so a POST does not wait for an interim "100
  // Continue" answer.
  built = built && append(headers, "Expect:");
  if (ocsp_request) built = built && append(headers, "Content-Type: application/ocsp-request");
  if (!built) return base::fail("out of memory");

  // The callbacks and libcurl write into this object and into the error buffer, so both have to
  // outlive curl_easy_perform.
  Transfer t;
  t.vetted = &*addresses;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool ok = true;
  // Options are still set after one fails, but ok stays false, so one test at the end covers them
  // all.
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_URL, target->url.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L));
  set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request_timeout.count())));
  if (resolve) set(curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get()));
  set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_client_socket));
  set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t));
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t));
  // The size is given explicitly because a DER request may contain zero bytes. CURLOPT_POSTFIELDS
  // does not copy the data, so the caller's view has to stay valid throughout the transfer.
  if (ocsp_request) {
    set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ocsp_request->size())));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ocsp_request->data()));
  } else {
    set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  }
  if (!ok) return base::fail("the HTTP request could not be prepared");

  const CURLcode rc = curl_easy_perform(curl);
  // The TLS library shares this thread's OpenSSL error queue: what it left there belongs to no
  // later check.
  ERR_clear_error();
  // An aborting callback makes libcurl report a general write or connection error. Our own reasons
  // come first because they say what really happened.
  if (t.stopped) return base::fail(*t.stopped);
  if (t.refused_address) return base::fail(kNonPublicStatusHostText);
  // Once connected, these are the server's doing: a header line longer than the library takes
  // (reported as a failed allocation), an answer that is not HTTP/1 or later, or one it cannot
  // parse.
  if (rc == CURLE_OUT_OF_MEMORY || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY) {
    char* peer = nullptr;
    // A known peer address shows that a connection was made. Without one, the same codes describe
    // a local problem and fall through to libcurl's message.
    if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr && *peer != '\0') {
      return base::fail(kMalformedStatusResponseText);
    }
  }
  if (rc != CURLE_OK) {
    // The buffer usually has the more specific text; it stays empty when libcurl wrote nothing,
    // and the general text for the code is used then.
    return base::fail(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
  }
  if (!t.head_done) {
    // No head reached the callback (nothing the client accepts does this); judge what it saw.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (is_error_status(status)) return base::fail(status_error_text(status));
  }
  if (cancel.load(std::memory_order_acquire)) return base::fail(kStatusResponseCancelledText);
  // A member of a local object is not moved implicitly on return, so without std::move the body
  // would be copied.
  return std::move(t.body);
}

}  // namespace ofd
