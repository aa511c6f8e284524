/*
 * Plays a print server on the loopback interface: it speaks HTTP with IPP bodies, in the clear or
 * over TLS, and answers as a test's rule decides. One thread accepts connections and each
 * connection gets a thread of its own, which reads a request, records it, asks the rule for an
 * answer and then sends it whole, late, in pieces or not at all. The test's thread and the
 * server's threads meet in state guarded by lock_, and changed_ wakes whoever waits on it.
 * Destruction sets ending_, which breaks off the waits, and then joins the threads.
 */
#include "tests/support/fake_print_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cups/cups.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace tests_support {

namespace {

// Lets a unique_ptr own an IPP message; an empty pointer does not call the deleter.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// One connection, plain or over TLS once `tls` is set.
struct Stream {
  // Borrowed: serve() closes it, not this struct.
  int fd = -1;
  SSL* tls = nullptr;

  // Covers a session still set when the stream goes; serve() frees its own earlier and clears the
  // pointer, so nothing is freed twice.
  ~Stream() {
    if (tls != nullptr) SSL_free(tls);
  }
  // Returns what the socket or TLS session gives, so zero or less means the end or an error. An
  // interrupted plain read is tried again.
  ssize_t read(char* buffer, std::size_t size) {
    if (tls != nullptr) return SSL_read(tls, buffer, static_cast<int>(size));
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  // Sends all the bytes, however many calls that takes; false once the connection fails. An empty
  // view succeeds without a write.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n;
      if (tls != nullptr) {
        n = SSL_write(tls, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        // MSG_NOSIGNAL covers only this plain path; SSL_write has no such flag and relies on the
        // signal mask set in serve().
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The bytes of one connection as the server reads them.
class Reader {
 public:
  explicit Reader(Stream& stream) : stream_(stream) {}

  // The next line without its CR LF; nullopt at the end of the connection.
  std::optional<std::string> line() {
    for (;;) {
      // Looks in the buffer before reading more: one read may bring several lines, or a CR LF may
      // be split between two reads. What follows the line stays for the next call, be it body
      // bytes or another request.
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return text;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Exactly `count` bytes; nullopt when the connection ends first.
  std::optional<std::string> bytes(std::size_t count) {
    // A count of 0 gives an empty string without touching the connection.
    while (buffer_.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string text = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return text;
  }

 private:
  // Takes whatever one read brings, up to 16 KB. The end of the connection and an error look the
  // same to the callers.
  bool fill() {
    char chunk[16384];
    const ssize_t n = stream_.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // A reference, so that reads turn to TLS once serve() sets the session on the stream, though the
  // reader was made before.
  Stream& stream_;
  std::string buffer_;
};

// One HTTP request: its method and path, whether it carried credentials or waited for "100
// Continue", and its body.
struct HttpRequest {
  std::string method;
  std::string resource;
  bool authorized = false;
  bool expects_continue = false;
  std::string body;
};

// Reads the next request, answering "100 Continue" where the client waits for it; nullopt at
// the end of the connection or on a request this server does not understand.
std::optional<HttpRequest> read_http_request(Reader& in, Stream& out) {
  auto start = in.line();
  if (!start) return std::nullopt;
  HttpRequest request;
  // For "POST /printers/a HTTP/1.1" the spaces are at 4 and 16, so the resource is the 11
  // characters from 5. Without any space `first` is npos, the second search starts at 0 and finds
  // nothing either, and the check below refuses the line.
  const auto first = start->find(' '), second = start->find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  request.method = start->substr(0, first);
  request.resource = start->substr(first + 1, second - first - 1);
  std::optional<std::size_t> length;
  bool chunked = false, expect_continue = false;
  for (;;) {
    auto header = in.line();
    if (!header) return std::nullopt;
    if (header->empty()) break;
    const auto colon = header->find(':');
    // A line without a colon is skipped rather than refused.
    if (colon == std::string::npos) continue;
    const std::string name = header->substr(0, colon);
    std::string value = header->substr(colon + 1);
    // A value of spaces only finds no other character, and erasing up to npos empties it; an
    // "Authorization" header like that counts as no credentials.
    value.erase(0, value.find_first_not_of(' '));
    if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) chunked = strcasecmp(value.c_str(), "chunked") == 0;
    if (strcasecmp(name.c_str(), "Expect") == 0) expect_continue = strncasecmp(value.c_str(), "100", 3) == 0;
    if (strcasecmp(name.c_str(), "Authorization") == 0) request.authorized = !value.empty();
  }
  request.expects_continue = expect_continue;
  // Has to go out before the body is read: a client that waits for it holds its body back, and
  // both sides would wait for each other.
  if (expect_continue && !out.write("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  // Chunked framing wins over a Content-Length when both are given. With neither, the body stays
  // empty.
  if (chunked) {
    for (;;) {
      auto size_line = in.line();
      if (!size_line) return std::nullopt;
      // Chunk sizes are hexadecimal: "1f4" is 500 bytes. The conversion stops at the first other
      // character, so an extension after ";" is ignored.
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        // Trailers up to the empty line.
        for (auto trailer = in.line(); trailer && !trailer->empty(); trailer = in.line()) {
        }
        break;
      }
      auto data = in.bytes(size);
      // The extra line() takes the CR LF that ends each chunk; left in the buffer, it would be
      // read as an empty size line.
      if (!data || !in.line()) return std::nullopt;
      request.body += *data;
    }
  } else if (length) {
    auto data = in.bytes(*length);
    if (!data) return std::nullopt;
    request.body = std::move(*data);
  }
  return request;
}

// A read position in a string it does not own; the string must outlive it.
struct MemoryReader {
  const std::string& data;
  std::size_t at = 0;
};

// The read callback for ippReadIO. It hands out at most what is left and returns 0 at the end, so
// that a message cut short ends in an error state instead of reading past the string.
ssize_t read_memory(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* reader = static_cast<MemoryReader*>(context);
  const std::size_t n = std::min(bytes, reader->data.size() - reader->at);
  std::memcpy(buffer, reader->data.data() + reader->at, n);
  reader->at += n;
  return static_cast<ssize_t>(n);
}

// The write callback for ippWriteIO: it appends to the std::string passed as context and reports
// every byte as taken.
ssize_t write_memory(void* context, ipp_uchar_t* buffer, size_t bytes) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
  return static_cast<ssize_t>(bytes);
}

// The IPP message at the start of the body; `length` takes how many bytes it has.
IppPtr parse_ipp(const std::string& body, std::size_t* length = nullptr) {
  IppPtr ipp(ippNew());
  MemoryReader reader{body};
  for (;;) {
    // Called until the attributes are complete (IPP_STATE_DATA). By then reader.at has moved just
    // past them, which is where the document starts: with 200 bytes of attributes in a body of
    // 1200, the document is the last 1000.
    const ipp_state_t state = ippReadIO(&reader, &read_memory, 1, nullptr, ipp.get());
    if (state == IPP_STATE_DATA) {
      if (length != nullptr) *length = reader.at;
      return ipp;
    }
    if (state == IPP_STATE_ERROR) return nullptr;
  }
}

std::string ipp_bytes(ipp_t* ipp) {
  std::string out;
  // Writing resumes from the message's state, so it is set back to idle to have the header written
  // first.
  ippSetState(ipp, IPP_STATE_IDLE);
  for (;;) {
    const ipp_state_t state = ippWriteIO(&out, &write_memory, 1, nullptr, ipp);
    if (state == IPP_STATE_DATA || state == IPP_STATE_ERROR) return out;
  }
}

// The attribute's first value; "" when it is missing or does not hold a string.
std::string string_attribute(ipp_t* ipp, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  const char* value = attribute != nullptr ? ippGetString(attribute, 0, nullptr) : nullptr;
  return value != nullptr ? value : "";
}

// The queue a printer URI names: what follows its last "/".
std::string queue_of(const std::string& uri) {
  const auto slash = uri.rfind('/');
  return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

}  // namespace

// The refusal travels as the IPP status; the HTTP answer around it is still a 200.
FakePrintServer::Answer FakePrintServer::busy() { return {Answer::Kind::Normal, IPP_STATUS_ERROR_BUSY}; }

// Headers are given without their line ends. Content-Length is counted from the body, so callers
// must not pass one of their own.
std::string FakePrintServer::http_answer(int status, const std::string& reason, const std::vector<std::string>& headers,
                                         const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// The server's TLS settings: a key and a self-signed certificate for "localhost" of its own.
struct FakePrintServer::TlsContext {
  // Null when the setup failed; the server's constructor checks for that before it listens.
  SSL_CTX* context = nullptr;
  TlsContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    context = SSL_CTX_new(TLS_server_method());
    if (key == nullptr || certificate == nullptr || context == nullptr) {
      // Some of the three may be null here; their free functions accept that.
      clear(key, certificate);
      return;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until a day ahead, so that a small clock difference does not make it
    // look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which makes it self-signed; it has to be set before
    // the signature, which covers it.
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, key, EVP_sha256()) <= 0 || SSL_CTX_use_certificate(context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, key) != 1) {
      clear(key, certificate);
      return;
    }
    // The context holds references of its own to both, so these can be given up.
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
  // Sets the context to null after freeing it, so that the destructor does not free it again.
  void clear(EVP_PKEY* key, X509* certificate) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    SSL_CTX_free(context);
    context = nullptr;
  }
  ~TlsContext() { SSL_CTX_free(context); }
};

// A failed step returns early, with address_ not filled in and no acceptor running; the destructor
// copes with that half-built state.
FakePrintServer::FakePrintServer(Rule rule, Tls tls) : rule_(std::move(rule)), tls_(tls) {
  if (tls_ != Tls::None) {
    tls_context_ = std::make_shared<TlsContext>();
    if (tls_context_->context == nullptr) return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one at bind, and getsockname reads it back
  // into `address`.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Started last: the connection threads read address_ without the lock, so it must be complete
  // before any of them exists.
  acceptor_ = std::thread([this] { accept_connections(); });
}

FakePrintServer::~FakePrintServer() {
  {
    // ending_ and the shutdowns share one hold of the lock. A connection is either in connections_
    // by now and gets shut down, or the acceptor sees ending_ and closes it itself.
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
    // Ends the reads of every connection; its thread closes it.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the threads that sit in a held, silent, partial or paused answer; without it the joins
  // below would wait for them.
  changed_.notify_all();
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // ends the accept
  if (acceptor_.joinable()) acceptor_.join();
  // No thread is added once the acceptor has ended.
  for (auto& server : servers_) server.join();
  // Closed only after the acceptor has ended, so that the descriptor's number cannot be reused
  // while accept may still use it.
  if (listener_ >= 0) ::close(listener_);
}

// An empty name makes the server answer that there is no default queue.
void FakePrintServer::set_default_queue(std::string name) {
  std::lock_guard<std::mutex> hold(lock_);
  default_queue_ = std::move(name);
}

// Each connection copies the greeting once, before its first request, so a change reaches only
// connections that have not got that far.
void FakePrintServer::set_greeting(std::string bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  greeting_ = std::move(bytes);
}

// Lets every Held answer go on. Nothing here clears released_, so later Held requests do not wait
// either.
void FakePrintServer::release() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
  }
  changed_.notify_all();
}

// Returns a copy, since connection threads may add to the list as soon as the lock is dropped.
std::vector<FakePrintServer::Request> FakePrintServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

// Requests recorded before the call count too. `match` runs with lock_ held, so it must not call
// the methods that take that lock, such as requests(). False when the limit passes first.
bool FakePrintServer::wait_for(const std::function<bool(const Request&)>& match,
                               std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, limit, [&] { return std::any_of(requests_.begin(), requests_.end(), match); });
}

// Counts every connection accepted so far, those already closed included.
bool FakePrintServer::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, limit, [&] { return accepted_ >= count; });
}

// Whether the client had gone when the Late answer to request `index` fell due; nullopt while that
// answer is still waiting, and for requests answered in another way.
std::optional<bool> FakePrintServer::abandoned(std::size_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [request, gone] : late_) {
    if (request == index) return gone;
  }
  return std::nullopt;
}

// True when the whole gap has passed, false when the server is ending. Other notifications, such
// as a new request, do not shorten it, as the condition looks at ending_ alone.
bool FakePrintServer::pause(std::chrono::milliseconds gap) {
  std::unique_lock<std::mutex> hold(lock_);
  return !changed_.wait_for(hold, gap, [&] { return ending_; });
}

void FakePrintServer::accept_connections() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor's shutdown of the listener makes accept fail, which ends the loop; an
    // interrupted call or a client that left early does not.
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      // The check of ending_, the entry in connections_ and the new thread belong to one hold of
      // the lock, or the destructor could miss a connection and then wait for its thread.
      std::lock_guard<std::mutex> hold(lock_);
      if (ending_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      connections_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
    changed_.notify_all();
  }
}

// Serves one connection from the handshake to its close. Every way out of the request loop is a
// break, so that the cleanup at the end runs.
void FakePrintServer::serve(int fd) {
  // A write to a client that has gone fails here rather than raising SIGPIPE (TLS writes
  // included), and the signal stays with this thread until it ends.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Stream stream{fd};
  auto start_tls = [&] {
    // The session stays on the stream even when the handshake fails; the cleanup at the end frees
    // it.
    stream.tls = SSL_new(tls_context_->context);
    return stream.tls != nullptr && SSL_set_fd(stream.tls, fd) == 1 && SSL_accept(stream.tls) == 1;
  };
  std::optional<Reader> in;
  in.emplace(stream);
  // A TLS handshake starts with a handshake record (type 22).
  auto starts_tls = [&] {
    unsigned char first = 0;
    for (;;) {
      // Only peeks, so the byte is still there for the handshake or the HTTP reader. It also
      // blocks until the client sends something, so with Tls::Detect a greeting cannot go out
      // before that.
      const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK);
      if (n < 0 && errno == EINTR) continue;
      return n == 1 && first == 0x16;
    }
  };
  const bool direct = tls_ == Tls::Direct || (tls_ == Tls::Detect && starts_tls());
  bool open = !direct || start_tls();
  std::string greeting;
  {
    std::lock_guard<std::mutex> hold(lock_);
    greeting = greeting_;
  }
  if (open && !greeting.empty()) open = stream.write(greeting);
  while (open) {
    auto http = read_http_request(*in, stream);
    if (!http) break;
    Request request;
    request.method = http->method;
    request.resource = http->resource;
    request.authorized = http->authorized;
    request.expects_continue = http->expects_continue;
    request.encrypted = stream.tls != nullptr;
    IppPtr ipp;
    // OPTIONS carries no IPP message; its request is recorded with the IPP fields left as they
    // were.
    if (http->method != "OPTIONS") {
      std::size_t length = 0;
      ipp = parse_ipp(http->body, &length);
      if (ipp) request.document = http->body.substr(length);
      // A body that is not IPP is refused before it is recorded, so neither requests() nor the
      // rule sees it.
      if (!ipp) {
        stream.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        break;
      }
      request.operation = ippGetOperation(ipp.get());
      request.request_id = ippGetRequestId(ipp.get());
      request.printer_uri = string_attribute(ipp.get(), "printer-uri");
      if (ipp_attribute_t* id = ippFindAttribute(ipp.get(), "job-id", IPP_TAG_INTEGER)) {
        request.job_id = ippGetInteger(id, 0);
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The index is taken under the same lock as the insertion, so it is the request's position
      // in requests().
      request.index = requests_.size();
      requests_.push_back(request);
    }
    // Announced before the rule is asked, so that a test can wait for a request whose answer is
    // held back.
    changed_.notify_all();

    // Runs without the lock, so the rule may call methods such as requests(). Several connections
    // may call it at once, so any state it shares needs its own guard.
    const Answer answer = rule_(request);
    if (answer.kind == Answer::Kind::Unauthorized) {
      if (!stream.write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\"\r\n"
                        "Content-Length: 0\r\n\r\n")) {
        break;
      }
      // Keeps the connection open, so that the client can repeat the request with credentials on
      // it.
      continue;
    }
    if (answer.kind == Answer::Kind::Silent) {
      std::unique_lock<std::mutex> hold(lock_);
      // Says nothing and keeps the connection open until the server ends.
      changed_.wait(hold, [&] { return ending_; });
      break;
    }
    if (answer.kind == Answer::Kind::Raw) {
      // Held back until both parts are written, so that they leave together.
      const int cork = answer.raw_after.empty() ? 0 : 1, uncork = 0;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
      // Over TLS the two writes become separate records, even though they are sent off together.
      const bool written = stream.write(answer.raw) && (answer.raw_after.empty() || stream.write(answer.raw_after));
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
      if (!written || answer.close) break;
      continue;
    }
    if (answer.kind == Answer::Kind::Endless) {
      // Never a whole answer, though the bytes keep coming: header lines the client skips.
      const std::string line = "X-Still-Sending: yes\r\n";
      bool sent = stream.write("HTTP/1.1 200 OK\r\n");
      // One character per gap, starting over at the end of the line: it has 22 characters, so step
      // 22 sends the "X" again. It stops when the client is gone or the server ends.
      for (std::size_t i = 0; sent; ++i) sent = pause(answer.gap) && stream.write(line.substr(i % line.size(), 1));
      break;
    }
    // Checked after the kinds above, so a rule can apply those to OPTIONS as well; the kinds below
    // need an IPP request to answer.
    if (http->method == "OPTIONS") {
      // Nothing is offered: no upgrade to TLS on a connection that started in the clear.
      if (!stream.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
      continue;
    }
    if (answer.kind == Answer::Kind::Held) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return released_ || ending_; });
        if (ending_) break;
      }
      // The client has gone when its end of the connection reads as ended.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      char byte;
      // The poll does not wait. Readable may also mean that more bytes came, so the peek tells
      // them apart: 0 is the end, and a byte stays in place for the reader.
      if (::poll(&p, 1, 0) == 1 &&
          ((p.revents & POLLRDHUP) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
        break;
      }
    }
    if (answer.kind == Answer::Kind::Late) {
      // If the server ends during the gap, no outcome is recorded and abandoned() has nothing for
      // this request.
      if (!pause(answer.gap)) break;
      // The client has gone when its end of the connection reads as ended.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      char byte;
      const bool gone = ::poll(&p, 1, 0) == 1 &&
                        ((p.revents & POLLRDHUP) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded before the answer is written, so abandoned() tells of the client at the moment
        // the gap ended.
        late_.emplace_back(request.index, gone);
      }
      changed_.notify_all();
      if (gone) break;
    }
    // Built after the waits above, so a default queue set while the request was held is the one
    // reported.
    const std::string bytes = answer_bytes(request, http->body, answer);
    if (answer.kind == Answer::Kind::Partial) {
      // Everything but the last byte: Content-Length announces one byte more than comes, and the
      // connection stays open, so the client keeps waiting for it.
      if (!stream.write(std::string_view(bytes).substr(0, bytes.size() - 1))) break;
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return ending_; });
      break;
    }
    if (answer.kind == Answer::Kind::Trickle) {
      bool sent = true;
      // One byte per gap: an answer of 300 bytes with a gap of 10 ms takes about 3 seconds.
      for (std::size_t i = 0; sent && i < bytes.size(); ++i) {
        sent = pause(answer.gap) && stream.write(std::string_view(bytes).substr(i, 1));
      }
      if (!sent) break;
    } else if (!stream.write(bytes)) {
      break;
    }
    if (answer.close) {
      // A normal answer's connection may end a while after it, what came meanwhile unread.
      if (answer.kind == Answer::Kind::Normal && answer.gap > std::chrono::milliseconds(0)) (void)pause(answer.gap);
      break;
    }
  }
  // The reader refers to the stream and goes first. The session is freed while its descriptor is
  // still open, and the pointer is cleared for the stream's destructor.
  in.reset();
  if (stream.tls != nullptr) {
    SSL_free(stream.tls);
    stream.tls = nullptr;
  }
  // Taken off the list and closed under one hold of the lock; otherwise the destructor could shut
  // down a descriptor whose number already belongs to something else.
  std::lock_guard<std::mutex> hold(lock_);
  std::erase(connections_, fd);
  ::close(fd);
}

// The whole HTTP answer to a request: its operation's answer with what the test adds, or only the
// status when that is an error.
std::string FakePrintServer::answer_bytes(const Request& request, const std::string& ipp_request,
                                          const Answer& answer) {
  const int status = answer.status;
  // serve() has parsed this same body before, so it yields a message here; the response takes its
  // request id from it.
  IppPtr in = parse_ipp(ipp_request);
  IppPtr out(ippNewResponse(in.get()));
  std::string queue;
  int job = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue = request.operation == IPP_OP_CUPS_GET_DEFAULT ? default_queue_ : queue_of(request.printer_uri);
    // A number is used up even when the rule refuses the job: if 7 is refused, the next job gets
    // 8.
    if (request.operation == IPP_OP_CREATE_JOB) job = next_job_++;
  }
  // Describes whatever queue was asked for, so every queue name seems to exist unless the rule
  // answers with an error.
  auto add_printer = [&] {
    const std::string uri = "ipp://" + address_ + "/printers/" + queue;
    ippAddString(out.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, queue.c_str());
    ippAddString(out.get(), IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr, uri.c_str());
    ippAddString(out.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-authentication-supported", nullptr, "none");
    ippAddString(out.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-security-supported", nullptr, "none");
    ippAddInteger(out.get(), IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippAddString(out.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
    ippAddBoolean(out.get(), IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddString(out.get(), IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", nullptr,
                 "application/pdf");
    ippAddString(out.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr,
                 ("Loopback test printer " + queue).c_str());
  };
  auto add_job = [&](int id, ipp_jstate_t state) {
    ippAddInteger(out.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", id);
    const std::string uri = "ipp://" + address_ + "/jobs/" + std::to_string(id);
    ippAddString(out.get(), IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddInteger(out.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", state);
  };

  // A status of 0 counts as no wish of the rule's, and the operation gets its usual answer. An
  // error goes out without attributes, and `extend` is not called.
  if (status != 0 && status != IPP_STATUS_OK) {
    ippSetStatusCode(out.get(), static_cast<ipp_status_t>(status));
  } else {
    switch (request.operation) {
      case IPP_OP_CUPS_GET_DEFAULT:
        if (queue.empty()) {
          ippSetStatusCode(out.get(), IPP_STATUS_ERROR_NOT_FOUND);
        } else {
          add_printer();
        }
        break;
      case IPP_OP_GET_PRINTER_ATTRIBUTES:
        add_printer();
        break;
      case IPP_OP_CREATE_JOB:
        add_job(job, IPP_JSTATE_PENDING);
        break;
      case IPP_OP_SEND_DOCUMENT: {
        // Repeats the job id the client sent, or 0 without one; no jobs are kept, so it is not
        // checked against those created.
        ipp_attribute_t* id = ippFindAttribute(in.get(), "job-id", IPP_TAG_INTEGER);
        add_job(id != nullptr ? ippGetInteger(id, 0) : 0, IPP_JSTATE_PROCESSING);
        break;
      }
      // Success without attributes: the new response's status is already OK.
      case IPP_OP_CANCEL_JOB:
        break;
      default:
        ippSetStatusCode(out.get(), IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED);
        break;
    }
    // Called last, so that it finds the finished answer and can add to it or change it, also where
    // the operation was not supported.
    if (answer.extend) answer.extend(out.get());
  }
  const std::string body = ipp_bytes(out.get());
  std::vector<std::string> headers = {"Content-Type: application/ipp"};
  // The header is left out only for a close that is not announced: the client then learns of it
  // when the connection ends.
  if (!answer.close || !answer.unannounced) headers.push_back(answer.close ? "Connection: close" : "Connection: keep-alive");
  return http_answer(200, "OK", headers, body);
}

}  // namespace tests_support
