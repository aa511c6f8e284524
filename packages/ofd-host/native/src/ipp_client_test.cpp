// The print device's IPP client against a loopback print server of the test's.
#include "packages/ofd-host/native/src/ipp_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/fake_print_server.hpp"

namespace ofd {
namespace {

using tests_support::FakePrintServer;
using namespace std::chrono_literals;

PrintServerAddress address_of(const FakePrintServer& server) {
  const std::string& address = server.address();
  const auto colon = address.rfind(':');
  return PrintServerAddress{address.substr(0, colon), std::stoi(address.substr(colon + 1)),
                            HTTP_ENCRYPTION_IF_REQUESTED};
}

// The bytes of a successful answer naming the printer.
std::string ipp_answer(const char* printer = "office") {
  IppPtr answer(ippNew());
  ippSetVersion(answer.get(), 2, 0);
  ippSetStatusCode(answer.get(), IPP_STATUS_OK);
  ippSetRequestId(answer.get(), 1);
  ippAddString(answer.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(answer.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, printer);
  return encode_ipp_message(answer.get());
}

std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// What a call made of the answer: the printer's name, or the failure's kind and text.
std::string outcome(const IppResult<IppPtr>& answer) {
  if (answer) {
    ipp_attribute_t* name = ippFindAttribute(answer->get(), "printer-name", IPP_TAG_NAME);
    return name != nullptr ? ippGetString(name, 0, nullptr) : "no printer";
  }
  const char* kinds[] = {"unreachable", "timed out", "cancelled", "refused", "malformed", "broken"};
  return std::string(kinds[static_cast<int>(answer.error().kind)]) + ": " + answer.error().message;
}

// Every framing HTTP allows for an answer is read whole; an answer the client cannot trust fails
// its call at once, with what was wrong.
TEST(IppClient, ReadsEveryFramingAndRefusesWhatItCannotTrust) {
  const std::string body = ipp_answer();
  const std::string ipp = "Content-Type: application/ipp";
  struct Case {
    const char* what;
    std::string raw;
    bool close;
    std::string expected;
  } cases[] = {
      {"a length", FakePrintServer::http_answer(200, "OK", {ipp}, body), false, "office"},
      {"chunks", "HTTP/1.1 200 OK\r\n" + ipp + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, 5)) +
                     chunk(body.substr(5)) + "0\r\nX-Trailer: yes\r\n\r\n",
       false, "office"},
      {"the end of the connection", "HTTP/1.0 200 OK\r\n" + ipp + "\r\n\r\n" + body, true, "office"},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + FakePrintServer::http_answer(200, "OK", {ipp}, body),
       false, "office"},
      {"a length beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n", false,
       "malformed: The print server's answer is too large"},
      {"chunks beyond the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", false,
       "malformed: The print server's answer is too large"},
      {"a compressed body", FakePrintServer::http_answer(200, "OK", {ipp, "Content-Encoding: gzip"}, body), false,
       "malformed: The print server's answer is encoded"},
      {"no HTTP", "ICY 200 OK\r\n\r\n", false, "malformed: The print server's answer is not HTTP"},
      {"an error status", FakePrintServer::http_answer(503, "Service Unavailable", {}, ""), false,
       "refused: The print server answered HTTP 503"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true,
       "broken: The print server closed the connection mid-answer"},
      {"a redirect", FakePrintServer::http_answer(301, "Moved", {"Location: http://127.0.0.1:9/"}, ""), false,
       "refused: The print server answered with a redirect (HTTP 301), which is not followed"},
      {"a head beyond 64 KiB", "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(70000, 'x') + "\r\n\r\n", false,
       "malformed: The print server's answer has too long a head"},
      {"interim answers without end", [] {
         std::string raw;
         for (int i = 0; i < 9; ++i) raw += "HTTP/1.1 100 Continue\r\n\r\n";
         return raw;
       }(),
       false, "malformed: The print server sends no answer"},
      {"a chunk line without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2000, '1'),
       false, "malformed: The print server's answer has a bad chunk"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       "malformed: The print server's answer has a bad length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrintServer server([&](const FakePrintServer::Request&) {
      FakePrintServer::Answer answer = FakePrintServer::raw(c.raw);
      answer.close = c.close;
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(address_of(server), bound);
    ASSERT_TRUE(connection) << connection.error().message;
    IppPtr request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
    EXPECT_EQ(outcome((*connection)->call(request.get(), "/", bound)), c.expected);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Requests one after another go on one connection while the server keeps it; one that the
// server ends after its answer is replaced for the next request, which is sent once all the same.
TEST(IppClient, ANewConnectionReplacesOneTheServerEnded) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed after each answer" : "kept");
    FakePrintServer server([&](const FakePrintServer::Request&) {
      FakePrintServer::Answer answer = FakePrintServer::normal();
      answer.close = close;
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(address_of(server), bound);
    ASSERT_TRUE(connection) << connection.error().message;
    for (int i = 0; i < 3; ++i) {
      IppPtr request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
      EXPECT_EQ(outcome((*connection)->call(request.get(), "/", bound)), "fake");
    }
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(server.wait_for_connections(close ? 3 : 1, 0ms));
    EXPECT_FALSE(server.wait_for_connections(close ? 4 : 2, 0ms));
  }
}

// A server that sends, with its first answer, bytes that answer nothing asked (a second answer of
// its own): the next request goes on a new connection and gets the server's answer to it, not
// those bytes, in the clear as over TLS, where they may wait in the TLS engine rather than on
// the socket.
TEST(IppClient, BytesThatCameWithAnAnswerAnswerNoLaterRequest) {
  for (const auto tls : {FakePrintServer::Tls::None, FakePrintServer::Tls::Direct}) {
    SCOPED_TRACE(tls == FakePrintServer::Tls::None ? "in the clear" : "over TLS");
    const std::string ipp = "Content-Type: application/ipp";
    FakePrintServer server(
        [&](const FakePrintServer::Request& r) {
          if (r.index != 0) return FakePrintServer::normal();
          FakePrintServer::Answer answer = FakePrintServer::raw(FakePrintServer::http_answer(200, "OK", {ipp}, ipp_answer()));
          answer.raw_after = FakePrintServer::http_answer(200, "OK", {ipp}, ipp_answer("stale"));
          return answer;
        },
        tls);
    ASSERT_FALSE(server.address().empty());
    PrintServerAddress address = address_of(server);
    if (tls == FakePrintServer::Tls::Direct) address.encryption = HTTP_ENCRYPTION_ALWAYS;
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(address, bound);
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_EQ((*connection)->encrypted(), tls == FakePrintServer::Tls::Direct);
    IppPtr first(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
    EXPECT_EQ(outcome((*connection)->call(first.get(), "/", bound)), "office");
    IppPtr second(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
    EXPECT_EQ(outcome((*connection)->call(second.get(), "/", bound)), "fake");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.wait_for_connections(2, 0ms)) << "the second request went on the first connection";
  }
}

// The path of a request is sent encoded, whatever bytes the queue's name holds.
TEST(IppClient, ThePathIsSentEncoded) {
  FakePrintServer server;
  ASSERT_FALSE(server.address().empty());
  const IppBound bound = IppBound::within(60s);
  auto connection = IppConnection::open(address_of(server), bound);
  ASSERT_TRUE(connection) << connection.error().message;
  IppPtr request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
  EXPECT_EQ(outcome((*connection)->call(request.get(), "/printers/B\xC3\xBCro 2%", bound)), "fake");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].resource, "/printers/B%C3%BCro%202%25");
}

// Nothing listens where the server should be: the call says so at once, which the lookup takes
// as a system without a print service.
TEST(IppClient, NothingListening) {
  auto connection = IppConnection::open(PrintServerAddress{"/nonexistent/cups.sock", 0, HTTP_ENCRYPTION_IF_REQUESTED},
                                        IppBound::within(60s));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, IppFailure::Unreachable);
  EXPECT_FALSE(connection.error().sent);
}

}  // namespace
}  // namespace ofd
