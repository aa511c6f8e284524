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

#include <cups/ipp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tests_support {

class FakePrintServer {
 public:
  // One request as the server read it.
  struct Request {
    std::size_t index = 0;    // in the order the server read them, from 0
    int operation = 0;        // the IPP operation (ipp_op_t)
    std::string resource;     // the HTTP path it was posted to
    std::string printer_uri;  // its "printer-uri", or ""
    bool authorized = false;  // it carried an Authorization header
  };

  // How a request is answered.
  struct Answer {
    enum class Kind {
      Normal,        // the operation's answer (see the .cpp), status `status`
      Unauthorized,  // HTTP 401 with a Basic challenge
      Silent,        // read, never answered: the connection stays open until the server ends
      Trickle,       // the normal answer, one byte every `gap`
      Endless,       // a status line and then header lines, one byte every `gap`, until the server ends
    };
    Kind kind = Kind::Normal;
    int status = 0;  // the IPP status code of a normal or trickled answer (ipp_status_t)
    std::chrono::milliseconds gap{0};
    std::function<void(ipp_t*)> extend;  // adds to a normal or trickled answer that is not an error
  };
  static Answer normal() { return {}; }
  static Answer busy();  // a normal answer with status server-error-busy
  static Answer unauthorized() { return {Answer::Kind::Unauthorized}; }
  static Answer silent() { return {Answer::Kind::Silent}; }
  static Answer trickle(std::chrono::milliseconds gap) { return {Answer::Kind::Trickle, 0, gap}; }
  static Answer endless(std::chrono::milliseconds gap) { return {Answer::Kind::Endless, 0, gap}; }

  using Rule = std::function<Answer(const Request&)>;

  explicit FakePrintServer(Rule rule = [](const Request&) { return normal(); });
  ~FakePrintServer();
  FakePrintServer(const FakePrintServer&) = delete;
  FakePrintServer& operator=(const FakePrintServer&) = delete;

  // "127.0.0.1:port", as CUPS_SERVER takes it; empty when the server could not listen.
  const std::string& address() const { return address_; }

  // The queue CUPS-Get-Default names; "" answers that there is no default.
  void set_default_queue(std::string name);

  // Every request read so far, in order.
  std::vector<Request> requests() const;
  // True once a request that `match` accepts was read; false when the limit passed first.
  bool wait_for(const std::function<bool(const Request&)>& match, std::chrono::milliseconds limit) const;

 private:
  void accept_connections();
  void serve(int fd);
  std::string answer_bytes(const Request& request, const std::string& ipp_request, const Answer& answer);
  bool pause(std::chrono::milliseconds gap);  // false once the server is ending

  Rule rule_;
  int listener_ = -1;
  std::string address_;
  std::thread acceptor_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool ending_ = false;
  std::string default_queue_ = "fake";
  int next_job_ = 1;
  std::vector<Request> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace tests_support
