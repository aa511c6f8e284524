#pragma once
// A print server on a loopback port that speaks as much IPP over HTTP as libcups's client calls
// need (default printer, printer attributes, job creation, documents, cancel), and that each
// test makes misbehave in its own way: a rule picks how every request is answered.
//
// The server's queues are whatever names the requests use; the default one is `default_queue`,
// which a test may change while the server runs. Every request is recorded before it is
// answered, so a test can wait until the server has seen a request and then act.
//
// Use:
//   tests_support::FakePrintServer server([](const auto& request) {
//     return request.operation == IPP_OP_CREATE_JOB ? FakePrintServer::silent() : FakePrintServer::normal();
//   });
//   ScopedEnv cups("CUPS_SERVER", server.address());
//   ... print ...
//   ASSERT_TRUE(server.wait_for([](const auto& r) { return r.operation == IPP_OP_CREATE_JOB; }, 60s));
// The destructor ends every connection (a silent, trickling or endless answer included) and joins
// the server's threads.
//
// The server may speak TLS (a certificate of its own, made when it starts): at once on every
// connection, or on a connection that starts with a TLS handshake (as the scheduler does on its
// port and its socket).

#include <cups/ipp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tests_support {

class FakePrintServer {
 public:
  // One request as the server read it.
  struct Request {
    std::size_t index = 0;    // in the order the server read them, from 0
    std::string method;       // "POST", or "OPTIONS" (which carries no IPP)
    int operation = 0;        // the IPP operation (ipp_op_t); 0 for an OPTIONS request
    std::string resource;     // the HTTP path it was posted to
    std::string printer_uri;  // its "printer-uri", or ""
    int job_id = 0;           // its "job-id", or 0
    int request_id = 0;       // its IPP request-id
    std::string document;     // what followed its IPP message (a document's bytes)
    bool authorized = false;  // it carried an Authorization header
    bool expects_continue = false;  // it asked for "100 Continue" before its body
    bool encrypted = false;   // it came over TLS
  };

  // How a request is answered.
  struct Answer {
    enum class Kind {
      Normal,        // the operation's answer (see the .cpp), status `status`
      Unauthorized,  // HTTP 401 with a Basic challenge
      Silent,        // read, never answered: the connection stays open until the server ends
      Trickle,       // the normal answer, one byte every `gap`
      Endless,       // a status line and then header lines, one byte every `gap`, until the server ends
      Late,          // the normal answer once `gap` has passed, if the client is still there
      Raw,           // `raw`, byte for byte, whatever the request
      Held,          // the normal answer once the test calls release(), if the client is still there
      Partial,       // the normal answer but its last byte; the connection stays open until the server ends
    };
    Kind kind = Kind::Normal;
    int status = 0;  // the IPP status code of a normal or trickled answer (ipp_status_t)
    std::chrono::milliseconds gap{0};
    std::function<void(ipp_t*)> extend;  // adds to a normal or trickled answer that is not an error
    std::string raw;
    // Bytes written on their own right after a raw answer (over TLS, a record of their own),
    // leaving the server in one segment with it: what a client reads with the answer, though it
    // answers nothing asked.
    std::string raw_after;
    // The connection ends after the answer ("Connection: close" in a normal one); `gap` after a
    // normal answer, with whatever the client sent meanwhile unread (the client then reads that
    // its connection was reset).
    bool close = false;
    bool unannounced = false;  // with `close`: a normal answer says nothing of it
  };
  static Answer normal() { return {}; }
  static Answer busy();  // a normal answer with status server-error-busy
  static Answer unauthorized() { return {Answer::Kind::Unauthorized}; }
  static Answer silent() { return {Answer::Kind::Silent}; }
  static Answer trickle(std::chrono::milliseconds gap) { return {Answer::Kind::Trickle, 0, gap}; }
  static Answer endless(std::chrono::milliseconds gap) { return {Answer::Kind::Endless, 0, gap}; }
  static Answer late(std::chrono::milliseconds gap) { return {Answer::Kind::Late, 0, gap}; }
  static Answer held() { return {Answer::Kind::Held}; }
  static Answer partial() { return {Answer::Kind::Partial}; }
  static Answer raw(std::string bytes) {
    Answer answer{Answer::Kind::Raw};
    answer.raw = std::move(bytes);
    return answer;
  }
  // A whole HTTP answer: the status line, the header lines given and a Content-Length, the body.
  static std::string http_answer(int status, const std::string& reason, const std::vector<std::string>& headers,
                                 const std::string& body);

  using Rule = std::function<Answer(const Request&)>;

  enum class Tls {
    None,     // plain HTTP
    Direct,   // TLS from the first byte of every connection
    Detect,   // TLS on a connection whose first byte starts a TLS handshake, else plain HTTP
  };

  explicit FakePrintServer(Rule rule = [](const Request&) { return normal(); }, Tls tls = Tls::None);
  ~FakePrintServer();
  FakePrintServer(const FakePrintServer&) = delete;
  FakePrintServer& operator=(const FakePrintServer&) = delete;

  // "127.0.0.1:port", as CUPS_SERVER takes it; empty when the server could not listen.
  const std::string& address() const { return address_; }

  // The queue CUPS-Get-Default names; "" answers that there is no default.
  void set_default_queue(std::string name);
  // Bytes the server writes on every later connection before it reads anything (after the TLS
  // handshake, when it speaks TLS at once): an answer that comes before its request.
  void set_greeting(std::string bytes);
  // Lets every held answer go, those held from now on included.
  void release();

  // Every request read so far, in order.
  std::vector<Request> requests() const;
  // True once a request that `match` accepts was read; false when the limit passed first.
  bool wait_for(const std::function<bool(const Request&)>& match, std::chrono::milliseconds limit) const;
  // True once `count` connections were accepted; false when the limit passed first.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;
  // Whether the client of the request had closed its connection when its late answer was due;
  // nullopt until it is due.
  std::optional<bool> abandoned(std::size_t index) const;

 private:
  void accept_connections();
  void serve(int fd);
  std::string answer_bytes(const Request& request, const std::string& ipp_request, const Answer& answer);
  struct TlsContext;
  bool pause(std::chrono::milliseconds gap);  // false once the server is ending

  Rule rule_;
  Tls tls_;
  std::shared_ptr<TlsContext> tls_context_;
  int listener_ = -1;
  std::string address_;
  std::thread acceptor_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool ending_ = false;
  std::string default_queue_ = "fake";
  std::string greeting_;
  bool released_ = false;
  int next_job_ = 1;
  std::vector<Request> requests_;
  std::vector<std::pair<std::size_t, bool>> late_;  // request, and whether its client had gone
  std::size_t accepted_ = 0;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace tests_support
