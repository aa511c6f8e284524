#include "packages/ofd-host/native/src/ipp_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/encoding.hpp"

namespace ofd {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at its deadline and cancel flag.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// How many interim answers ("100 Continue") may come before the real one.
constexpr int kMaxInterimAnswers = 8;
// What a document collects before libcurl is given it to send.
constexpr std::size_t kChunkBytes = 64 * 1024;

IppError failure(IppFailure kind, std::string message, bool sent, int status = 0) {
  return IppError{kind, std::move(message), sent, status};
}
std::unexpected<IppError> fail(IppFailure kind, std::string message, bool sent) {
  return std::unexpected(failure(kind, std::move(message), sent));
}

bool libcurl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A request id of its own for each request (1 to 2^31 - 1): an answer can carry it only when it
// answers that request.
int fresh_request_id() {
  std::array<std::uint8_t, 4> bytes{};
  std::uint32_t value = 0;
  if (base::fill_random(bytes)) {
    value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  }
  value &= 0x7FFFFFFFu;
  return value == 0 ? 1 : static_cast<int>(value);
}

// Requests that make or change a job on the server: each goes on a new connection of its own
// and is never sent again by libcurl.
bool changes_the_server(ipp_op_t operation) {
  switch (operation) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_PRINT_URI:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_SEND_URI:
      return true;
    default:
      return false;
  }
}

// The name the user prints as, when the local scheduler can confirm it from the socket: the
// account of that name is this process's user.
std::optional<std::string> peer_user() {
  const char* user = cupsUser();
  if (user == nullptr || *user == '\0') return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_uid != ::getuid()) return std::nullopt;
  return std::string(user);
}

// A path as the request line carries it: every byte but the unreserved ones and "/" encoded
// (the path given is decoded, as a URI's parts are once separated).
std::string encoded_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alphanumeric || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out.empty() || out.front() != '/' ? "/" + out : out;
}

// Whether the error of a connection attempt means that nothing listens there.
bool nothing_listens(long err) {
  return err == ECONNREFUSED || err == ENOENT || err == ENETUNREACH || err == EHOSTUNREACH || err == EADDRNOTAVAIL;
}

// ---- Host names -------------------------------------------------------------------------------

// One lookup of a name, shared by every call that waits for it.
struct NameLookup {
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  int status = 0;
  std::vector<std::string> addresses;  // numeric, IPv6 in brackets
};

// The lookups under way, by name and port. A lookup leaves the table when it ends.
struct NameLookups {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<NameLookup>> running;
};

NameLookups& name_lookups() {
  // Lookups may still run when the process ends: the table is never destroyed.
  static auto* table = new NameLookups();
  return *table;
}

void run_lookup(const std::string& key, const std::string& host, const std::string& service,
                const std::shared_ptr<NameLookup>& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  std::vector<std::string> addresses;
  for (const addrinfo* a = status == 0 ? list : nullptr; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (a->ai_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text)) {
      address = text;
    } else if (a->ai_family == AF_INET6 &&
               ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text)) {
      address = "[" + std::string(text) + "]";
    }
    if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  if (list != nullptr) ::freeaddrinfo(list);
  {
    NameLookups& table = name_lookups();
    std::lock_guard<std::mutex> hold(table.lock);
    if (auto it = table.running.find(key); it != table.running.end() && it->second == lookup) table.running.erase(it);
  }
  {
    std::lock_guard<std::mutex> hold(lookup->lock);
    lookup->status = status;
    lookup->addresses = std::move(addresses);
    lookup->done = true;
  }
  lookup->done_changed.notify_all();
}

// Whether the host is an address already (IPv6 with or without brackets).
bool numeric_host(const std::string& host) {
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || host.find(':') != std::string::npos;
}

// The addresses of a host name, from the lookup of that name under way or from a new one.
IppResult<std::vector<std::string>> addresses_of(const std::string& host, int port, const IppBound& bound) {
  const std::string service = std::to_string(port);
  const std::string key = lower(host) + ":" + service;
  std::shared_ptr<NameLookup> lookup;
  {
    NameLookups& table = name_lookups();
    std::lock_guard<std::mutex> hold(table.lock);
    if (auto it = table.running.find(key); it != table.running.end()) {
      lookup = it->second;
    } else {
      if (table.running.size() >= kMaxNameLookups) {
        return fail(IppFailure::Broken, "Too many print server names are being looked up", false);
      }
      lookup = std::make_shared<NameLookup>();
      table.running.emplace(key, lookup);
      try {
        std::thread([key, host, service, lookup] { run_lookup(key, host, service, lookup); }).detach();
      } catch (const std::system_error&) {
        table.running.erase(key);
        return fail(IppFailure::Broken, "The print server's name cannot be looked up now", false);
      }
    }
  }
  std::unique_lock<std::mutex> hold(lookup->lock);
  for (;;) {
    if (lookup->done) break;
    if (is_cancelled(bound.cancel)) return fail(IppFailure::Cancelled, "The print request was cancelled", false);
    const auto left = bound.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(IppFailure::TimedOut, "The print server did not answer", false);
    lookup->done_changed.wait_for(hold, std::min<Clock::duration>(left, kWaitSlice));
  }
  if (lookup->status != 0 || lookup->addresses.empty()) {
    return fail(IppFailure::Unreachable,
                std::string("The print server's name is unknown: ") +
                    (lookup->status != 0 ? ::gai_strerror(lookup->status) : "it has no address"),
                false);
  }
  return lookup->addresses;
}

// ---- One exchange -----------------------------------------------------------------------------

// One request and its answer, as libcurl's callbacks see them.
struct Exchange {
  CURL* curl = nullptr;
  // The bound of the call that drives the exchange now (libcurl may call back when the exchange
  // is dropped, after that call has returned).
  IppBound bound;
  int request_id = 0;
  // The request's bytes: all of them, or those of a streamed one given so far.
  std::string out;
  std::size_t out_at = 0;
  bool streaming = false;
  bool out_end = false;  // no more bytes will come
  bool paused = false;   // libcurl waits for more bytes
  bool sent = false;     // some of the request went to libcurl to send
  bool opened = false;   // a new connection was opened for it
  bool misdirected = false;  // the answer came whole but answers another request
  IppAnswerHead head;
  std::string answer;
  std::optional<IppError> stopped;  // why a callback stopped the exchange
  std::optional<Clock::time_point> cancel_deadline;
  bool done = false;
  CURLcode result = CURLE_OK;

  // Why the exchange must end now, if it must: the cancel (once the answer that a cancel waits
  // for has not come in its time) or the deadline.
  std::optional<IppError> must_stop() {
    const auto now = Clock::now();
    if (is_cancelled(bound.cancel)) {
      if (sent && bound.answer_after_cancel > Clock::duration::zero()) {
        if (!cancel_deadline) cancel_deadline = now + bound.answer_after_cancel;
        if (now < *cancel_deadline && now < bound.deadline) return std::nullopt;
      }
      return failure(IppFailure::Cancelled, "The print request was cancelled", sent);
    }
    if (now >= bound.deadline) return failure(IppFailure::TimedOut, "The print server did not answer", sent);
    return std::nullopt;
  }

  // How long the next wait may take.
  std::chrono::milliseconds next_wait() const {
    auto until = bound.deadline;
    if (cancel_deadline) until = std::min(until, *cancel_deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), kWaitSlice);
  }
};

std::size_t read_request(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t room = size * count;
  if (x.out_at < x.out.size()) {
    const std::size_t n = std::min(room, x.out.size() - x.out_at);
    std::memcpy(buffer, x.out.data() + x.out_at, n);
    x.out_at += n;
    x.sent = true;
    return n;
  }
  if (!x.streaming || x.out_end) return 0;
  x.paused = true;
  return CURL_READFUNC_PAUSE;
}

// A request held whole in memory starts again from its first byte, when libcurl sends it once
// more on a new connection.
int rewind_request(void* user, curl_off_t offset, int origin) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.streaming || origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  x.out_at = 0;
  return CURL_SEEKFUNC_OK;
}

IppError refusal(int status) {
  if (status >= 300 && status < 400) {
    return failure(IppFailure::Refused,
                   "The print server answered with a redirect (HTTP " + std::to_string(status) + "), which is not followed",
                   true, status);
  }
  if (status == 401) return failure(IppFailure::Refused, "The print server demands credentials", true, status);
  return failure(IppFailure::Refused, "The print server answered HTTP " + std::to_string(status), true, status);
}

std::size_t read_head(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const bool before = x.head.complete;
  if (auto wrong = read_answer_head_line(x.head, std::string_view(data, n))) {
    x.stopped = failure(IppFailure::Malformed, std::move(*wrong), true);
    return 0;
  }
  if (x.head.complete && !before) {
    // Nothing of an answer other than 200 is used.
    if (x.head.status != 200) {
      x.stopped = refusal(x.head.status);
      return 0;
    }
    if (x.head.length && *x.head.length > kMaxIppAnswerBytes) {
      x.stopped = failure(IppFailure::Malformed, "The print server's answer is too large", true);
      return 0;
    }
  }
  return n;
}

std::size_t read_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > kMaxIppAnswerBytes - x.answer.size()) {
    x.stopped = failure(IppFailure::Malformed, "The print server's answer is too large", true);
    return 0;
  }
  x.answer.append(data, n);
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (auto stop = x.must_stop()) {
    x.stopped = std::move(*stop);
    return 1;
  }
  return 0;
}

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& x = *static_cast<Exchange*>(user);
  x.opened = true;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

std::optional<std::string> read_answer_head_line(IppAnswerHead& head, std::string_view line) {
  using Part = IppAnswerHead::Part;
  if (head.part == Part::Done) return "The print server's answer goes on after its end";
  head.bytes += line.size();
  if (head.bytes > kMaxIppAnswerHeadBytes) return "The print server's answer has too long a head";
  if (!line.ends_with("\r\n")) return "The print server's answer has a line without its end";
  line.remove_suffix(2);
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "The print server's answer has a broken line";
  }
  if (head.part == Part::StatusLine) {
    // "HTTP/1.1 200 OK": version 1.0 or 1.1, three digits, then a reason after a space, if any.
    if (line.size() < 12 || !(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")) ||
        !all_digits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' ') || line[9] == '0') {
      return "The print server's answer is not HTTP";
    }
    if (++head.heads > kMaxInterimAnswers + 1) return "The print server sends no answer";
    head.status = std::stoi(std::string(line.substr(9, 3)));
    head.length.reset();
    head.chunked = false;
    head.part = Part::Fields;
    return std::nullopt;
  }
  if (line.empty()) {
    if (head.part == Part::Trailer) {
      head.part = Part::Done;
      return std::nullopt;
    }
    // The end of an interim answer's head, after which another head comes, or of the answer's.
    if (head.status >= 100 && head.status < 200 && head.status != 101) {
      head.part = Part::StatusLine;
      return std::nullopt;
    }
    if (head.chunked && head.length) return "The print server's answer has both a length and chunks";
    head.complete = true;
    head.part = head.chunked ? Part::Trailer : Part::Done;
    return std::nullopt;
  }
  if (line.front() == ' ' || line.front() == '\t') return "The print server's answer has a folded header line";
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return "The print server's answer has a broken header line";
  }
  if (head.part == Part::Trailer) return std::nullopt;
  const std::string name = lower(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    if (!all_digits(value) || value.size() > 18) return "The print server's answer has a bad length";
    const std::uint64_t length = std::stoull(std::string(value));
    if (head.length && *head.length != length) return "The print server's answer has two lengths";
    head.length = length;
  } else if (name == "transfer-encoding") {
    if (head.chunked || lower(value) != "chunked") {
      return "The print server's answer has a transfer coding other than chunked";
    }
    head.chunked = true;
  } else if (name == "content-encoding") {
    if (lower(value) != "identity") return "The print server's answer is encoded";
  }
  return std::nullopt;
}

PrintServerAddress system_print_server() {
  PrintServerAddress server;
  const char* host = cupsServer();
  server.host = host != nullptr ? host : "localhost";
  server.port = ippPort();
  server.encryption = cupsEncryption();
  return server;
}

struct IppConnection::State {
  PrintServerAddress server;
  bool local = false;
  bool tls = false;
  curl_slist* resolve = nullptr;  // the host name's addresses, for libcurl
  curl_slist* headers = nullptr;
  std::optional<std::string> credentials;
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  bool attached = false;  // an exchange is under way on `curl`
  bool renew = false;     // the next request goes on a new connection
  Exchange x;
  char error_text[CURL_ERROR_SIZE] = {};

  ~State() {
    detach();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
  }

  // Ends the exchange under way; a connection left in the middle of one is closed.
  void detach() {
    if (attached) curl_multi_remove_handle(multi, curl);
    attached = false;
  }

  std::string url(const std::string& resource) const {
    std::string origin = tls ? "https://" : "http://";
    if (local) {
      origin += "localhost";
    } else {
      const bool bare_v6 = server.host.find(':') != std::string::npos && !server.host.starts_with("[");
      origin += (bare_v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
    }
    return origin + encoded_path(resource);
  }

  // Starts an exchange: the request's bytes (the first of them when streaming), on a new
  // connection when `fresh`, and sent once more by libcurl when `replayable` and its kept
  // connection turns out closed.
  IppResult<void> start(std::string body, int request_id, const std::string& resource, bool streaming, bool fresh,
                        bool replayable, const IppBound& bound) {
    detach();
    x = Exchange{};
    x.curl = curl;
    x.bound = bound;
    x.request_id = request_id;
    x.out = std::move(body);
    x.streaming = streaming;
    if (auto stop = x.must_stop()) return std::unexpected(*stop);

    curl_slist_free_all(headers);
    headers = nullptr;
    bool built = true;
    auto header = [&](const std::string& line) {
      curl_slist* next = built ? curl_slist_append(headers, line.c_str()) : nullptr;
      if (next == nullptr) {
        built = false;
        return;
      }
      headers = next;
    };
    header("Content-Type: application/ipp");
    header("Accept:");
    header("Expect:");
    if (streaming) header("Transfer-Encoding: chunked");
    if (credentials) header("Authorization: PeerCred " + *credentials);
    if (!built) return fail(IppFailure::Broken, "Not enough memory for the print request", false);

    error_text[0] = '\0';
    curl_easy_reset(curl);
    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    const std::string address = url(resource);
    set(curl_easy_setopt(curl, CURLOPT_URL, address.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text));
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    if (local) set(curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, server.host.c_str()));
    if (resolve != nullptr) set(curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve));
    if (tls) {
      set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
      set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L));
      set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L));
    }
    set(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh || renew ? 1L : 0L));
    renew = false;
    set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket));
    set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &x));
    set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
    set(curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_request));
    set(curl_easy_setopt(curl, CURLOPT_READDATA, &x));
    if (!streaming) set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.out.size())));
    if (replayable) {
      set(curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewind_request));
      set(curl_easy_setopt(curl, CURLOPT_SEEKDATA, &x));
    }
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_head));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, read_body));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x));
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x));
    if (!ok) return fail(IppFailure::Broken, "The print request could not be prepared", false);
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
      return fail(IppFailure::Broken, "The print request could not be started", false);
    }
    attached = true;
    return {};
  }

  // Lets libcurl carry the exchange until `enough` says so or it has ended, within the bound.
  IppResult<void> drive(const IppBound& bound, const std::function<bool()>& enough) {
    x.bound = bound;
    for (;;) {
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
          x.done = true;
          x.result = message->data.result;
        }
      }
      if (x.done || enough()) return {};
      if (performed != CURLM_OK) {
        detach();
        return fail(IppFailure::Broken, std::string("The print request failed: ") + curl_multi_strerror(performed), x.sent);
      }
      if (auto stop = x.must_stop()) {
        detach();
        return std::unexpected(*stop);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(x.next_wait().count()), nullptr);
    }
  }

  // What an exchange that ended failed with.
  IppError transfer_failure() const {
    if (x.stopped) return *x.stopped;
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(x.result));
    switch (x.result) {
      case CURLE_COULDNT_CONNECT: {
        long err = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &err);
        if (nothing_listens(err)) return failure(IppFailure::Unreachable, "Nothing answers at the print server's address", false);
        return failure(IppFailure::Broken, "The connection to the print server failed: " + detail, false);
      }
      case CURLE_COULDNT_RESOLVE_HOST:
        return failure(IppFailure::Unreachable, "The print server's name is unknown: " + detail, false);
      case CURLE_OPERATION_TIMEDOUT:
        return failure(IppFailure::TimedOut, "The print server did not answer", x.sent);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_USE_SSL_FAILED:
        return failure(IppFailure::Broken, "The encrypted connection to the print server failed: " + detail, x.sent);
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_OUT_OF_MEMORY:
        return failure(IppFailure::Malformed, "The print server's answer is not HTTP that can be read: " + detail, true);
      case CURLE_PARTIAL_FILE:
        return failure(IppFailure::Broken, "The print server closed the connection mid-answer", true);
      case CURLE_GOT_NOTHING:
        return failure(IppFailure::Broken, "The print server closed the connection without an answer", x.sent);
      default:
        return failure(IppFailure::Broken, "The connection to the print server failed: " + detail, x.sent);
    }
  }

  // Whether the kept connection of the exchange that has ended has bytes that no request asked
  // for (or has ended): the next request goes on a new one.
  void look_for_stray_bytes() {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return;
    pollfd p{socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 0) renew = true;
  }

  // The answer of the exchange that has ended: its IPP message, which must answer its request.
  IppResult<IppPtr> answer() {
    if (attached && x.done && x.result == CURLE_OK) look_for_stray_bytes();
    detach();
    if (x.stopped || x.result != CURLE_OK) return std::unexpected(transfer_failure());
    if (!x.head.complete || x.head.status != 200) {
      return fail(IppFailure::Malformed, "The print server's answer has no end", true);
    }
    auto message = decode_ipp_message(x.answer);
    if (!message) return fail(IppFailure::Malformed, message.error().message, true);
    if (ippGetRequestId(message->get()) != x.request_id) {
      x.misdirected = true;
      return fail(IppFailure::Malformed, "The print server's answer answers another request", true);
    }
    return std::move(*message);
  }

  // The failure of the exchange, with what had come of its request's answer.
  IppError with_answer_so_far(IppError error) {
    if (!x.head.complete || x.head.status != 200 || x.answer.size() < 8) return error;
    // The request-id: the header's last four bytes.
    std::uint32_t id = 0;
    for (std::size_t i = 4; i < 8; ++i) id = (id << 8) | static_cast<unsigned char>(x.answer[i]);
    if (id == static_cast<std::uint32_t>(x.request_id)) error.answer_so_far = std::move(x.answer);
    return error;
  }

  // The ended exchange of a streamed request that did not wait for its end.
  IppResult<void> ended_early() {
    auto early = answer();
    if (!early) return std::unexpected(early.error());
    return fail(IppFailure::Refused, "The print server answered before the document was whole", true);
  }

  void resume() {
    x.paused = false;
    curl_easy_pause(curl, CURLPAUSE_CONT);
  }
};

IppConnection::IppConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

IppConnection::~IppConnection() = default;

IppResult<std::unique_ptr<IppConnection>> IppConnection::open(PrintServerAddress server, const IppBound& bound) {
  auto state = std::make_unique<State>();
  state->server = std::move(server);
  const std::string& host = state->server.host;
  state->local = host.starts_with("/");
  if (state->local && host.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail(IppFailure::Unreachable, "The print server's socket path is too long", false);
  }
  const http_encryption_t encryption = state->server.encryption;
  state->tls = encryption == HTTP_ENCRYPTION_ALWAYS || encryption == HTTP_ENCRYPTION_REQUIRED ||
               (!state->local && state->server.port == 443);
  if (!state->local && !numeric_host(host)) {
    auto addresses = addresses_of(host, state->server.port, bound);
    if (!addresses) return std::unexpected(addresses.error());
    std::string entry = host + ":" + std::to_string(state->server.port) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) entry += (i > 0 ? "," : "") + (*addresses)[i];
    state->resolve = curl_slist_append(nullptr, entry.c_str());
    if (state->resolve == nullptr) return fail(IppFailure::Broken, "Not enough memory for the print request", false);
  }
  if (!libcurl_ready()) return fail(IppFailure::Broken, "The HTTP library could not be initialised", false);
  state->multi = curl_multi_init();
  state->curl = curl_easy_init();
  if (state->multi == nullptr || state->curl == nullptr) {
    return fail(IppFailure::Broken, "The print server cannot be asked now", false);
  }
  // One connection at a time: a kept one that is replaced is closed.
  curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, 1L);
  if (state->local) state->credentials = peer_user();
  return std::unique_ptr<IppConnection>(new IppConnection(std::move(state)));
}

bool IppConnection::encrypted() const { return state_->tls; }

IppResult<IppPtr> IppConnection::call(ipp_t* request, const std::string& resource, const IppBound& bound) {
  State& s = *state_;
  const int id = fresh_request_id();
  ippSetRequestId(request, id);
  const std::string body = encode_ipp_message(request);
  const bool changes = changes_the_server(ippGetOperation(request));
  bool fresh = changes, upgraded = false, replaced = false;
  for (;;) {
    if (auto started = s.start(body, id, resource, false, fresh, !changes, bound); !started) {
      return std::unexpected(started.error());
    }
    if (auto driven = s.drive(bound, [] { return false; }); !driven) {
      return std::unexpected(s.with_answer_so_far(driven.error()));
    }
    auto answer = s.answer();
    if (answer) return answer;
    // A server that wants encryption before it reads a request: the request once more, over
    // TLS on a new connection, unless encryption is switched off.
    if (answer.error().status == 426 && !upgraded && !s.tls && s.server.encryption != HTTP_ENCRYPTION_NEVER) {
      upgraded = true;
      s.tls = true;
      continue;
    }
    // A kept connection that held bytes from before this request (an answer no request asked
    // for), or that the server had closed (nothing of an answer came): a request that changes
    // nothing goes once more, on a new connection.
    const bool closed = answer.error().kind == IppFailure::Broken && !s.x.stopped && s.x.head.heads == 0;
    if ((s.x.misdirected || closed) && !changes && !s.x.opened && !replaced) {
      replaced = true;
      fresh = true;
      continue;
    }
    return std::unexpected(s.with_answer_so_far(std::move(answer.error())));
  }
}

IppResult<void> IppConnection::begin(ipp_t* request, const std::string& resource, const IppBound& bound) {
  State& s = *state_;
  const int id = fresh_request_id();
  ippSetRequestId(request, id);
  if (auto started = s.start(encode_ipp_message(request), id, resource, true, true, false, bound); !started) {
    return started;
  }
  if (auto driven = s.drive(bound, [&s] { return s.x.paused; }); !driven) return driven;
  if (s.x.done) return s.ended_early();
  return {};
}

IppResult<void> IppConnection::write(const void* data, std::size_t size, const IppBound& bound) {
  State& s = *state_;
  if (!s.attached || !s.x.streaming || s.x.out_end) return fail(IppFailure::Broken, "No document is being sent", true);
  if (s.x.done) return s.ended_early();
  s.x.bound = bound;
  // libcurl has copied what it took.
  s.x.out.erase(0, s.x.out_at);
  s.x.out_at = 0;
  s.x.out.append(static_cast<const char*>(data), size);
  if (s.x.out.size() < kChunkBytes) return {};
  s.resume();
  if (auto driven = s.drive(bound, [&s] { return s.x.paused; }); !driven) return driven;
  if (s.x.done) return s.ended_early();
  return {};
}

IppResult<IppPtr> IppConnection::finish(const IppBound& bound) {
  State& s = *state_;
  if (!s.attached || !s.x.streaming || s.x.out_end) return fail(IppFailure::Broken, "No document is being sent", true);
  s.x.bound = bound;
  s.x.out_end = true;
  if (!s.x.done) {
    s.resume();
    if (auto driven = s.drive(bound, [] { return false; }); !driven) return std::unexpected(driven.error());
  }
  return s.answer();
}

}  // namespace ofd
