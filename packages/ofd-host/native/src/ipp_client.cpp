#include "packages/ofd-host/native/src/ipp_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace ofd {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at its deadline and cancel flag.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// The most an answer's status line and header lines may take, and how many interim answers
// ("100 Continue") may come before the real one.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr int kMaxInterimAnswers = 8;
// What one document chunk collects before it is sent.
constexpr std::size_t kChunkBytes = 64 * 1024;

IppError failure(IppFailure kind, std::string message, bool sent) { return IppError{kind, std::move(message), sent, 0}; }
std::unexpected<IppError> fail(IppFailure kind, std::string message, bool sent) {
  return std::unexpected(failure(kind, std::move(message), sent));
}

// Waits, in slices, until the deadline passes, the flag is raised or `ready` says so.
template <class Ready>
IppResult<void> wait_until(const IppBound& bound, bool sent, Ready&& ready) {
  for (;;) {
    if (is_cancelled(bound.cancel)) return fail(IppFailure::Cancelled, "The print request was cancelled", sent);
    const auto left = bound.deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(IppFailure::TimedOut, "The print server did not answer", sent);
    const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(left, kWaitSlice));
    if (ready(static_cast<int>(std::max<std::chrono::milliseconds::rep>(slice.count(), 1)))) return {};
  }
}

// Whether the call may go on: neither cancelled nor out of time. Looked at before every read and
// write, so that a server that always has a byte ready is no exception.
IppResult<void> still_allowed(const IppBound& bound, bool sent) {
  if (is_cancelled(bound.cancel)) return fail(IppFailure::Cancelled, "The print request was cancelled", sent);
  if (Clock::now() >= bound.deadline) return fail(IppFailure::TimedOut, "The print server did not answer", sent);
  return {};
}

// The address list of a host name, or of a numeric address at once. A name is resolved on a
// thread of its own, so that a resolver that does not answer holds up no more than the bound;
// the thread ends when the resolver does, and lets the answer go.
struct Resolution {
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  int status = 0;
  addrinfo* list = nullptr;
  ~Resolution() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

IppResult<std::shared_ptr<Resolution>> resolve(const std::string& host, int port, const IppBound& bound) {
  auto resolution = std::make_shared<Resolution>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &resolution->list) == 0) return resolution;
  resolution->list = nullptr;
  try {
    std::thread([resolution, host, service] {
      addrinfo wanted{};
      wanted.ai_family = AF_UNSPEC;
      wanted.ai_socktype = SOCK_STREAM;
      wanted.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      const int status = ::getaddrinfo(host.c_str(), service.c_str(), &wanted, &list);
      {
        std::lock_guard<std::mutex> hold(resolution->lock);
        resolution->status = status;
        resolution->list = status == 0 ? list : nullptr;
        resolution->done = true;
      }
      resolution->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return fail(IppFailure::Broken, "The print server's name cannot be looked up now", false);
  }
  auto waited = wait_until(bound, false, [&](int ms) {
    std::unique_lock<std::mutex> hold(resolution->lock);
    return resolution->done_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return resolution->done; });
  });
  if (!waited) return std::unexpected(waited.error());
  if (resolution->status != 0 || resolution->list == nullptr) {
    return fail(IppFailure::Unreachable, std::string("The print server's name is unknown: ") + ::gai_strerror(resolution->status),
                false);
  }
  return resolution;
}

// Whether the error of a connection attempt means that nothing listens there.
bool nothing_listens(int err) { return err == ECONNREFUSED || err == ENOENT || err == ENETUNREACH || err == EHOSTUNREACH || err == EADDRNOTAVAIL; }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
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
  return out.empty() ? "/" : out;
}

struct Head {
  int status = 0;
  bool close = false;
  bool chunked = false;
  std::optional<std::size_t> length;
  std::string encoding;
};

}  // namespace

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
  base::UniqueFd fd;
  SSL_CTX* tls_context = nullptr;
  SSL* tls = nullptr;
  BIO* tls_in = nullptr;   // what the server sent, for the TLS engine (owned by `tls`)
  BIO* tls_out = nullptr;  // what the TLS engine has for the server (owned by `tls`)
  bool tls_wanted = false;
  bool tls_ended = false;  // the socket under the TLS engine has ended
  std::string received;  // bytes read and not yet used
  bool reusable = false;  // another request may go on this connection
  bool streaming = false;
  std::string chunk;  // document bytes not yet sent
  std::optional<std::string> credentials;

  ~State() { drop(); }

  void drop() {
    if (tls != nullptr) SSL_free(tls);
    tls = nullptr;
    tls_in = tls_out = nullptr;
    tls_ended = false;
    if (tls_context != nullptr) SSL_CTX_free(tls_context);
    tls_context = nullptr;
    fd.reset();
    received.clear();
    reusable = false;
    streaming = false;
    chunk.clear();
  }

  // ---- The socket ---------------------------------------------------------------------------

  IppResult<void> wait_for(short events, const IppBound& bound, bool sent) {
    return wait_until(bound, sent, [&](int ms) {
      pollfd p{fd.get(), events, 0};
      const int n = ::poll(&p, 1, ms);
      return n > 0;
    });
  }

  IppResult<void> send_raw(std::string_view bytes, const IppBound& bound, bool sent) {
    while (!bytes.empty()) {
      if (auto allowed = still_allowed(bound, sent); !allowed) return allowed;
      const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto waited = wait_for(POLLOUT, bound, sent); !waited) return waited;
        continue;
      }
      return fail(IppFailure::Broken, "The connection to the print server failed: " + base::os_error_text(errno), sent);
    }
    return {};
  }

  // Some bytes from the socket; 0 at its end.
  IppResult<std::size_t> receive_raw(char* buffer, std::size_t size, const IppBound& bound, bool sent) {
    for (;;) {
      if (auto allowed = still_allowed(bound, sent); !allowed) return std::unexpected(allowed.error());
      const ssize_t n = ::recv(fd.get(), buffer, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto waited = wait_for(POLLIN, bound, sent); !waited) return std::unexpected(waited.error());
        continue;
      }
      return fail(IppFailure::Broken, "The connection to the print server failed: " + base::os_error_text(errno), sent);
    }
  }

  IppResult<void> connect_socket(const IppBound& bound) {
    if (server.host.starts_with("/")) {
      local = true;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (server.host.size() >= sizeof address.sun_path) {
        return fail(IppFailure::Unreachable, "The print server's socket path is too long", false);
      }
      std::memcpy(address.sun_path, server.host.c_str(), server.host.size() + 1);
      return connect_to(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_UNIX, bound);
    }
    std::string host = server.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto resolution = resolve(host, server.port, bound);
    if (!resolution) return std::unexpected(resolution.error());
    std::optional<IppError> last;
    for (const addrinfo* a = (*resolution)->list; a != nullptr; a = a->ai_next) {
      auto connected = connect_to(a->ai_addr, a->ai_addrlen, a->ai_family, bound);
      if (connected) return {};
      // Out of time or cancelled: no further address is tried.
      if (connected.error().kind != IppFailure::Unreachable && connected.error().kind != IppFailure::Broken) {
        return connected;
      }
      last = connected.error();
    }
    return std::unexpected(last.value_or(failure(IppFailure::Unreachable, "The print server has no address", false)));
  }

  IppResult<void> connect_to(const sockaddr* address, socklen_t length, int family, const IppBound& bound) {
    fd = base::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(IppFailure::Broken, "No socket for the print server: " + base::os_error_text(errno), false);
    if (family != AF_UNIX) {
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    int err = 0;
    if (::connect(fd.get(), address, length) != 0) {
      err = errno;
      // (A local socket whose queue is full answers EAGAIN: a failure, nothing is under way.)
      if (err == EINPROGRESS || err == EINTR) {
        if (auto waited = wait_for(POLLOUT, bound, false); !waited) {
          fd.reset();
          return waited;
        }
        socklen_t size = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      }
    }
    if (err != 0) {
      fd.reset();
      return fail(nothing_listens(err) ? IppFailure::Unreachable : IppFailure::Broken,
                  "The print server cannot be reached: " + base::os_error_text(err), false);
    }
    return {};
  }

  // ---- TLS ----------------------------------------------------------------------------------

  IppResult<void> flush_tls(const IppBound& bound, bool sent) {
    char buffer[16384];
    while (BIO_ctrl_pending(tls_out) > 0) {
      const int n = BIO_read(tls_out, buffer, sizeof buffer);
      if (n <= 0) break;
      if (auto written = send_raw(std::string_view(buffer, static_cast<std::size_t>(n)), bound, sent); !written) {
        return written;
      }
    }
    return {};
  }

  // Runs one TLS operation to its end, moving bytes between the engine and the socket: its
  // result (0 at the end of the connection).
  template <class Operation>
  IppResult<int> run_tls(Operation&& operation, const IppBound& bound, bool sent) {
    for (;;) {
      ERR_clear_error();
      const int result = operation();
      const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(tls, result);
      if (auto flushed = flush_tls(bound, sent); !flushed) return std::unexpected(flushed.error());
      if (result > 0) return result;
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_WRITE) continue;
      if (error != SSL_ERROR_WANT_READ) {
        return fail(IppFailure::Broken, "The encrypted connection to the print server failed", sent);
      }
      char buffer[16384];
      auto got = receive_raw(buffer, sizeof buffer, bound, sent);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        // The server went away: the engine reads the end of the connection, once.
        if (tls_ended) return fail(IppFailure::Broken, "The print server closed the encrypted connection", sent);
        tls_ended = true;
        BIO_set_mem_eof_return(tls_in, 0);
        continue;
      }
      BIO_write(tls_in, buffer, static_cast<int>(*got));
    }
  }

  IppResult<void> start_tls(const IppBound& bound) {
    tls_context = SSL_CTX_new(TLS_client_method());
    if (tls_context == nullptr) return fail(IppFailure::Broken, "TLS is not available", false);
    SSL_CTX_set_min_proto_version(tls_context, TLS1_2_VERSION);
    SSL_CTX_set_verify(tls_context, SSL_VERIFY_NONE, nullptr);
    // A server that ends the connection without a closing alert ends an answer framed by the
    // connection's end as it would in the clear.
    SSL_CTX_set_options(tls_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    tls = SSL_new(tls_context);
    tls_in = BIO_new(BIO_s_mem());
    tls_out = BIO_new(BIO_s_mem());
    if (tls == nullptr || tls_in == nullptr || tls_out == nullptr) {
      BIO_free(tls_in);
      BIO_free(tls_out);
      tls_in = tls_out = nullptr;
      return fail(IppFailure::Broken, "TLS is not available", false);
    }
    // An empty input asks for more, until the socket has ended.
    BIO_set_mem_eof_return(tls_in, -1);
    SSL_set_bio(tls, tls_in, tls_out);
    SSL_set_connect_state(tls);
    in6_addr numeric{};
    if (!local && ::inet_pton(AF_INET, server.host.c_str(), &numeric) != 1 &&
        ::inet_pton(AF_INET6, server.host.c_str(), &numeric) != 1 && !server.host.starts_with("[")) {
      SSL_set_tlsext_host_name(tls, server.host.c_str());
    }
    // Bytes that came with the server's consent to switch belong to the handshake.
    if (!received.empty()) {
      BIO_write(tls_in, received.data(), static_cast<int>(received.size()));
      received.clear();
    }
    auto done = run_tls([&] { return SSL_do_handshake(tls); }, bound, false);
    if (!done) return std::unexpected(done.error());
    if (*done == 0) return fail(IppFailure::Broken, "The print server closed the encrypted connection", false);
    return {};
  }

  // Asks the server to switch the connection to TLS, as a server on the IPP port expects.
  IppResult<void> upgrade(const IppBound& bound) {
    const std::string request = "OPTIONS * HTTP/1.1\r\nHost: " + host_field() +
                                "\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2,TLS/1.1,TLS/1.0\r\nContent-Length: 0\r\n\r\n";
    if (auto sent = send_raw(request, bound, false); !sent) return sent;
    auto head = read_head(bound, false, true);
    if (!head) return std::unexpected(head.error());
    if (head->status != 101) {
      return fail(IppFailure::Refused, "The print server does not switch to encryption (HTTP " +
                                           std::to_string(head->status) + ")", false);
    }
    return start_tls(bound);
  }

  // ---- Connections --------------------------------------------------------------------------

  IppResult<void> connect(const IppBound& bound) {
    drop();
    if (auto connected = connect_socket(bound); !connected) return connected;
    const bool always = server.encryption == HTTP_ENCRYPTION_ALWAYS || (!local && server.port == 443);
    if (always) {
      if (auto started = start_tls(bound); !started) return started;
    } else if (server.encryption == HTTP_ENCRYPTION_REQUIRED || tls_wanted) {
      if (auto upgraded = upgrade(bound); !upgraded) return upgraded;
    }
    reusable = true;
    return {};
  }

  // Whether the connection can take a request: open, and nothing came from the server since its
  // last answer (an end, or bytes no request asked for).
  bool ready() {
    if (!fd || !reusable || !received.empty()) return false;
    pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
    const bool arriving = ::poll(&p, 1, 0) != 0;
    if (tls == nullptr) return !arriving;
    // Over TLS, what came with the last answer may wait in the engine rather than on the socket.
    if (!arriving && !SSL_has_pending(tls) && BIO_ctrl_pending(tls_in) == 0) return true;
    if ((p.revents & ~POLLIN) != 0) return false;
    // Over TLS the server may send records of the protocol's own after an answer (new session
    // tickets): the engine takes them, and only data or an end makes the connection unusable.
    if (arriving) {
      char buffer[16384];
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return false;
      BIO_write(tls_in, buffer, static_cast<int>(n));
    }
    ERR_clear_error();
    char data;
    const int got = SSL_read(tls, &data, 1);
    if (got > 0) return false;
    return SSL_get_error(tls, got) == SSL_ERROR_WANT_READ && BIO_ctrl_pending(tls_out) == 0;
  }

  std::string host_field() const {
    if (local) return "localhost";
    const bool bare_v6 = server.host.find(':') != std::string::npos && !server.host.starts_with("[");
    return (bare_v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
  }

  // ---- Requests and answers -----------------------------------------------------------------

  IppResult<void> send(std::string_view bytes, const IppBound& bound) {
    if (tls == nullptr) return send_raw(bytes, bound, true);
    while (!bytes.empty()) {
      const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      auto written = run_tls([&] { return SSL_write(tls, bytes.data(), size); }, bound, true);
      if (!written) return std::unexpected(written.error());
      if (*written == 0) return fail(IppFailure::Broken, "The print server closed the connection", true);
      bytes.remove_prefix(static_cast<std::size_t>(*written));
    }
    return {};
  }

  // More bytes into `received`; false at the end of the connection.
  IppResult<bool> receive(const IppBound& bound, bool sent) {
    char buffer[16384];
    if (tls == nullptr) {
      auto got = receive_raw(buffer, sizeof buffer, bound, sent);
      if (!got) return std::unexpected(got.error());
      received.append(buffer, *got);
      return *got > 0;
    }
    auto got = run_tls([&] { return SSL_read(tls, buffer, sizeof buffer); }, bound, sent);
    if (!got) return std::unexpected(got.error());
    received.append(buffer, static_cast<std::size_t>(*got));
    return *got > 0;
  }

  std::string request_head(const std::string& resource, std::string_view framing) const {
    std::string head = "POST " + encoded_path(resource) + " HTTP/1.1\r\nHost: " + host_field() +
                       "\r\nContent-Type: application/ipp\r\n";
    head += framing;
    if (credentials) head += "Authorization: PeerCred " + *credentials + "\r\n";
    head += "\r\n";
    return head;
  }

  // The status line and header lines of an answer; interim answers are skipped, but for the
  // one that switches protocols when `switching` is set.
  IppResult<Head> read_head(const IppBound& bound, bool sent, bool switching = false) {
    for (int interim = 0;; ++interim) {
      std::size_t end;
      while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        if (received.size() > kMaxHeadBytes) return fail(IppFailure::Malformed, "The print server's answer has too long a head", sent);
        auto more = receive(bound, sent);
        if (!more) return std::unexpected(more.error());
        if (!*more) return fail(IppFailure::Broken, "The print server closed the connection without an answer", sent);
      }
      if (end > kMaxHeadBytes) return fail(IppFailure::Malformed, "The print server's answer has too long a head", sent);
      const std::string text = received.substr(0, end);
      received.erase(0, end + 4);
      Head head;
      const auto line_end = text.find("\r\n");
      const std::string status_line = text.substr(0, line_end);
      // "HTTP/1.1 200 OK"
      if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
          !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
          !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
          !std::isdigit(static_cast<unsigned char>(status_line[11]))) {
        return fail(IppFailure::Malformed, "The print server's answer is not HTTP", sent);
      }
      head.status = std::stoi(status_line.substr(9, 3));
      const bool http10 = status_line[7] == '0';
      bool keep_alive = false;
      std::size_t at = line_end == std::string::npos ? text.size() : line_end + 2;
      while (at < text.size()) {
        auto next = text.find("\r\n", at);
        if (next == std::string::npos) next = text.size();
        const std::string_view line(text.data() + at, next - at);
        at = next + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") {
          if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
            return fail(IppFailure::Malformed, "The print server's answer has a bad length", sent);
          }
          head.length = std::stoull(value);
        } else if (name == "transfer-encoding") {
          head.chunked = lower(value).find("chunked") != std::string::npos;
        } else if (name == "connection") {
          const std::string tokens = lower(value);
          if (tokens.find("close") != std::string::npos) head.close = true;
          if (tokens.find("keep-alive") != std::string::npos) keep_alive = true;
        } else if (name == "content-encoding") {
          head.encoding = lower(value);
        }
      }
      if (http10 && !keep_alive) head.close = true;
      if (head.status >= 100 && head.status < 200 && !(switching && head.status == 101)) {
        if (interim >= kMaxInterimAnswers) return fail(IppFailure::Malformed, "The print server sends no answer", sent);
        continue;
      }
      return head;
    }
  }

  IppResult<std::string> read_body(const Head& head, const IppBound& bound) {
    const auto too_large = [] { return fail(IppFailure::Malformed, "The print server's answer is too large", true); };
    const auto ended = [] { return fail(IppFailure::Broken, "The print server closed the connection mid-answer", true); };
    if (head.chunked) {
      std::string body;
      for (;;) {
        std::size_t end;
        while ((end = received.find("\r\n")) == std::string::npos) {
          if (received.size() > 1024) return fail(IppFailure::Malformed, "The print server's answer has a bad chunk", true);
          auto more = receive(bound, true);
          if (!more) return std::unexpected(more.error());
          if (!*more) return ended();
        }
        const std::string line = received.substr(0, end);
        received.erase(0, end + 2);
        const std::string size_text = trim(line.substr(0, line.find(';')));
        if (size_text.empty() || size_text.size() > 8 ||
            size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return fail(IppFailure::Malformed, "The print server's answer has a bad chunk", true);
        }
        const std::size_t size = std::stoul(size_text, nullptr, 16);
        if (size == 0) {
          // Trailer lines up to the empty one.
          for (;;) {
            while ((end = received.find("\r\n")) == std::string::npos) {
              if (received.size() > kMaxHeadBytes) return fail(IppFailure::Malformed, "The print server's answer has a bad end", true);
              auto more = receive(bound, true);
              if (!more) return std::unexpected(more.error());
              if (!*more) return ended();
            }
            received.erase(0, end + 2);
            if (end == 0) return body;
          }
        }
        if (body.size() + size > kMaxIppAnswerBytes) return too_large();
        while (received.size() < size + 2) {
          auto more = receive(bound, true);
          if (!more) return std::unexpected(more.error());
          if (!*more) return ended();
        }
        if (received.compare(size, 2, "\r\n") != 0) return fail(IppFailure::Malformed, "The print server's answer has a bad chunk", true);
        body.append(received, 0, size);
        received.erase(0, size + 2);
      }
    }
    if (head.length) {
      if (*head.length > kMaxIppAnswerBytes) return too_large();
      while (received.size() < *head.length) {
        auto more = receive(bound, true);
        if (!more) return std::unexpected(more.error());
        if (!*more) return ended();
      }
      std::string body = received.substr(0, *head.length);
      received.erase(0, *head.length);
      return body;
    }
    // Neither a length nor chunks: the answer ends with the connection.
    for (;;) {
      if (received.size() > kMaxIppAnswerBytes) return too_large();
      auto more = receive(bound, true);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    reusable = false;
    std::string body;
    body.swap(received);
    return body;
  }

  IppResult<IppPtr> read_answer(const IppBound& bound) {
    auto head = read_head(bound, true);
    if (!head) return std::unexpected(head.error());
    if (head->status != 200) {
      // Nothing of such an answer is used, and the connection is not used again.
      reusable = false;
      if (head->status >= 300 && head->status < 400) {
        IppError error = failure(IppFailure::Refused,
                                 "The print server answered with a redirect (HTTP " + std::to_string(head->status) +
                                     "), which is not followed",
                                 true);
        error.status = head->status;
        return std::unexpected(error);
      }
      IppError error = failure(IppFailure::Refused, "The print server answered HTTP " + std::to_string(head->status), true);
      if (head->status == 401) error.message = "The print server demands credentials";
      error.status = head->status;
      return std::unexpected(error);
    }
    if (!head->encoding.empty() && head->encoding != "identity") {
      reusable = false;
      return fail(IppFailure::Malformed, "The print server's answer is encoded", true);
    }
    auto body = read_body(*head, bound);
    if (!body) {
      reusable = false;
      return std::unexpected(body.error());
    }
    if (head->close) reusable = false;
    auto answer = decode_ipp_message(*body);
    if (!answer) return fail(IppFailure::Malformed, answer.error().message, true);
    return std::move(*answer);
  }

  // A connection ready for a request: this one, or a new one when it has ended.
  IppResult<void> prepare(const IppBound& bound) {
    if (streaming) return fail(IppFailure::Broken, "A document is being sent", false);
    if (ready()) return {};
    return connect(bound);
  }
};

IppConnection::IppConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
IppConnection::~IppConnection() = default;

IppResult<std::unique_ptr<IppConnection>> IppConnection::open(PrintServerAddress server, const IppBound& bound) {
  auto state = std::make_unique<State>();
  state->server = std::move(server);
  if (auto connected = state->connect(bound); !connected) return std::unexpected(connected.error());
  if (state->local) state->credentials = peer_user();
  return std::unique_ptr<IppConnection>(new IppConnection(std::move(state)));
}

bool IppConnection::encrypted() const { return state_->tls != nullptr; }

IppResult<IppPtr> IppConnection::call(ipp_t* request, const std::string& resource, const IppBound& bound) {
  State& s = *state_;
  const std::string body = encode_ipp_message(request);
  for (int attempt = 0;; ++attempt) {
    if (auto prepared = s.prepare(bound); !prepared) return std::unexpected(prepared.error());
    const std::string head = s.request_head(resource, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    if (auto sent = s.send(head + body, bound); !sent) {
      s.reusable = false;
      return std::unexpected(sent.error());
    }
    auto answer = s.read_answer(bound);
    // A server that wants encryption before it reads a request: the request once more, over
    // TLS, unless encryption is switched off or this connection is encrypted already.
    if (!answer && answer.error().kind == IppFailure::Refused && attempt == 0 && s.tls == nullptr &&
        s.server.encryption != HTTP_ENCRYPTION_NEVER && answer.error().status == 426) {
      s.tls_wanted = true;
      s.reusable = false;
      continue;
    }
    return answer;
  }
}

IppResult<void> IppConnection::begin(ipp_t* request, const std::string& resource, const IppBound& bound) {
  State& s = *state_;
  if (auto prepared = s.prepare(bound); !prepared) return prepared;
  const std::string body = encode_ipp_message(request);
  s.streaming = true;
  s.reusable = false;
  s.chunk.clear();
  const std::string head = s.request_head(resource, "Transfer-Encoding: chunked\r\n");
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return s.send(head + size + body + "\r\n", bound);
}

IppResult<void> IppConnection::write(const void* data, std::size_t size, const IppBound& bound) {
  State& s = *state_;
  if (!s.streaming) return fail(IppFailure::Broken, "No document is being sent", true);
  s.chunk.append(static_cast<const char*>(data), size);
  if (s.chunk.size() < kChunkBytes) return {};
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", s.chunk.size());
  std::string bytes = line + s.chunk + "\r\n";
  s.chunk.clear();
  return s.send(bytes, bound);
}

IppResult<IppPtr> IppConnection::finish(const IppBound& bound) {
  State& s = *state_;
  if (!s.streaming) return fail(IppFailure::Broken, "No document is being sent", true);
  std::string bytes;
  if (!s.chunk.empty()) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", s.chunk.size());
    bytes = line + s.chunk + "\r\n";
    s.chunk.clear();
  }
  bytes += "0\r\n\r\n";
  if (auto sent = s.send(bytes, bound); !sent) return std::unexpected(sent.error());
  s.streaming = false;
  s.reusable = true;
  auto answer = s.read_answer(bound);
  return answer;
}

}  // namespace ofd
