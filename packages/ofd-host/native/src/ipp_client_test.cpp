// The print device's IPP client against a loopback print server of the test's.
#include "packages/ofd-host/native/src/ipp_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include "tests/support/fake_print_server.hpp"

namespace ofd {
namespace {

using tests_support::FakePrintServer;
using namespace std::chrono_literals;

PrintServerAddress address_of(const FakePrintServer& server,
                              http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED) {
  const std::string& address = server.address();
  const auto colon = address.rfind(':');
  return PrintServerAddress{address.substr(0, colon), std::stoi(address.substr(colon + 1)), encryption};
}

// The IPP bytes of a successful answer naming the printer, to the request of that id.
std::string ipp_answer(int request_id, const char* printer = "office") {
  IppPtr answer(ippNew());
  ippSetVersion(answer.get(), 2, 0);
  ippSetStatusCode(answer.get(), IPP_STATUS_OK);
  ippSetRequestId(answer.get(), request_id);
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

// Every framing HTTP/1.1 allows for an answer is read whole; an answer the client cannot trust
// (framing that two readers could read two ways, an answer too large, one that is not HTTP/1.x, an
// HTTP status but 200) fails its call at once, with what was wrong, and nothing is sent again.
TEST(IppClient, ReadsEveryFramingAndRefusesWhatItCannotTrust) {
  const std::string ipp = "Content-Type: application/ipp";
  const std::string not_http = "malformed: The print server's answer is not HTTP";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& body)> raw;  // of the IPP answer's bytes
    bool close;
    std::string expected;  // the outcome, or the start of it
  } cases[] = {
      {"a length", [&](auto& body) { return FakePrintServer::http_answer(200, "OK", {ipp}, body); }, false, "office"},
      {"the same length twice",
       [&](auto& body) {
         return FakePrintServer::http_answer(200, "OK", {ipp, "Content-Length: " + std::to_string(body.size())}, body);
       },
       false, "office"},
      {"chunks",
       [&](auto& body) {
         return "HTTP/1.1 200 OK\r\n" + ipp + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, 5)) +
                chunk(body.substr(5)) + "0\r\nX-Trailer: yes\r\n\r\n";
       },
       false, "office"},
      {"the end of the connection", [&](auto& body) { return "HTTP/1.0 200 OK\r\n" + ipp + "\r\n\r\n" + body; }, true,
       "office"},
      {"an interim answer first",
       [&](auto& body) { return "HTTP/1.1 100 Continue\r\n\r\n" + FakePrintServer::http_answer(200, "OK", {ipp}, body); },
       false, "office"},
      {"a length beyond the limit", [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n"); },
       false, "malformed: The print server's answer is too large"},
      {"chunks beyond the limit",
       [](auto&) {
         return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(std::string(2 << 20, 'x')) +
                chunk(std::string(2 << 20, 'x')) + chunk("x") + "0\r\n\r\n";
       },
       false, "malformed: The print server's answer is too large"},
      {"a compressed body",
       [&](auto& body) { return FakePrintServer::http_answer(200, "OK", {ipp, "Content-Encoding: gzip"}, body); }, false,
       "malformed: The print server's answer is encoded"},
      {"no HTTP", [](auto&) { return std::string("ICY 200 OK\r\n\r\n"); }, false, "malformed: "},
      {"a status of four digits", [&](auto& body) { return FakePrintServer::http_answer(2000, "OK", {ipp}, body); }, false,
       "malformed: "},
      {"HTTP/1.9",
       [&](auto& body) { return "HTTP/1.9 200 OK\r\n" + ipp + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body; },
       false, "malformed: "},
      {"HTTP/2 on an HTTP/1.1 connection",
       [&](auto& body) { return "HTTP/2 200\r\n" + ipp + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body; },
       false, not_http},
      {"an error status", [](auto&) { return FakePrintServer::http_answer(503, "Service Unavailable", {}, ""); }, false,
       "refused: The print server answered HTTP 503"},
      {"a body cut short", [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); }, true,
       "broken: The print server closed the connection mid-answer"},
      {"a redirect",
       [](auto&) { return FakePrintServer::http_answer(301, "Moved", {"Location: http://127.0.0.1:9/"}, ""); }, false,
       "refused: The print server answered with a redirect (HTTP 301), which is not followed"},
      {"a head beyond 64 KiB",
       [](auto&) { return "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(70000, 'x') + "\r\n\r\n"; }, false,
       "malformed: The print server's answer has too long a head"},
      {"trailer lines without end",
       [&](auto& body) {
         std::string raw = "HTTP/1.1 200 OK\r\n" + ipp + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body) + "0\r\n";
         for (int i = 0; i < 20000; ++i) raw += "X-Trailer: " + std::string(40, 't') + "\r\n";
         return raw + "\r\n";
       },
       false, "malformed: The print server's answer has too long a head"},
      {"interim answers without end",
       [](auto&) {
         std::string raw;
         for (int i = 0; i < 10; ++i) raw += "HTTP/1.1 100 Continue\r\n\r\n";
         return raw;
       },
       false, "malformed: The print server sends no answer"},
      {"a length that is no number", [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"); },
       false, "malformed: "},
      {"a chunk size without end",
       [](auto&) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2000, '1'); }, false,
       "broken: "},
      {"two lengths",
       [&](auto& body) { return FakePrintServer::http_answer(200, "OK", {ipp, "Content-Length: 1"}, body); }, false,
       "malformed: The print server's answer has two lengths"},
      {"a length and chunks",
       [&](auto& body) {
         return "HTTP/1.1 200 OK\r\n" + ipp + "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body) +
                "0\r\n\r\n";
       },
       false, "malformed: The print server's answer has both a length and chunks"},
      {"a folded header line",
       [&](auto& body) { return FakePrintServer::http_answer(200, "OK", {ipp, "X-Folded: a", " b"}, body); }, false,
       "malformed: The print server's answer has a folded header line"},
      {"a transfer coding that merely holds \"chunked\"",
       [&](auto& body) {
         return "HTTP/1.1 200 OK\r\n" + ipp + "\r\nTransfer-Encoding: xchunked\r\n\r\n" + chunk(body) + "0\r\n\r\n";
       },
       false, "malformed: "},
      {"chunked twice",
       [&](auto& body) {
         return "HTTP/1.1 200 OK\r\n" + ipp + "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunk(chunk(body) + "0\r\n\r\n") + "0\r\n\r\n";
       },
       false, "malformed: The print server's answer has a transfer coding other than chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrintServer server([&](const FakePrintServer::Request& r) {
      FakePrintServer::Answer answer = FakePrintServer::raw(c.raw(ipp_answer(r.request_id)));
      answer.close = c.close;
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(address_of(server), bound);
    ASSERT_TRUE(connection) << connection.error().message;
    IppPtr request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
    const std::string got = outcome((*connection)->call(request.get(), "/", bound));
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;

    } else {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// An answer is matched to its request by the request-id, which each request draws anew: an
// answer that carries another (an answer of the server's to some other request) is malformed,
// whatever else it holds, and its call fails having sent its request once.
TEST(IppClient, AnAnswerToAnotherRequestIsMalformed) {
  std::set<int> ids;
  for (const int offset : {1, -1}) {
    FakePrintServer server([&](const FakePrintServer::Request& r) {
      ids.insert(r.request_id);
      return FakePrintServer::raw(
          FakePrintServer::http_answer(200, "OK", {"Content-Type: application/ipp"}, ipp_answer(r.request_id + offset)));
    });
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(address_of(server), bound);
    ASSERT_TRUE(connection) << connection.error().message;
    IppPtr request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
    const auto answer = (*connection)->call(request.get(), "/", bound);
    EXPECT_EQ(outcome(answer), "malformed: The print server's answer answers another request");
    EXPECT_TRUE(answer.error().sent);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // The ids are drawn, not counted: two requests of this process seldom share one.
  EXPECT_EQ(ids.size(), 2u);
}

// An answer that the server sends as soon as the connection is made, before any request, is no
// request's answer: the request that reads it fails, though the bytes would be a fine answer
// in every other respect.
TEST(IppClient, AnAnswerBeforeTheRequestAnswersNothing) {
  FakePrintServer server;
  ASSERT_FALSE(server.address().empty());
  server.set_greeting(FakePrintServer::http_answer(200, "OK", {"Content-Type: application/ipp"}, ipp_answer(1)));
  const IppBound bound = IppBound::within(60s);
  auto connection = IppConnection::open(address_of(server), bound);
  ASSERT_TRUE(connection) << connection.error().message;
  IppPtr request(ippNewRequest(IPP_OP_CREATE_JOB));
  EXPECT_EQ(outcome((*connection)->call(request.get(), "/printers/office", bound)),
            "malformed: The print server's answer answers another request");
}

// Requests one after another go on one connection while the server keeps it. One that the server
// ends after its answer, saying so or not, is replaced for the next request, which the server
// reads once all the same; so again and again (a connection ended this way once failed the next
// request now and then). So too when the server ends it only once the next request has come,
// unread, which the client learns from the reset of the connection while it waits for the answer.
TEST(IppClient, ANewConnectionReplacesOneTheServerEnded) {
  struct Case {
    const char* what;
    bool close, unannounced;
    int calls;
    std::chrono::milliseconds gap{0};  // from the answer to the end of the connection
  } cases[] = {{"kept", false, false, 3},
               {"closed, saying so", true, false, 3},
               {"closed unannounced", true, true, 40},
               {"closed unannounced, the next request unread", true, true, 5, 100ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrintServer server([&](const FakePrintServer::Request&) {
      FakePrintServer::Answer answer = FakePrintServer::normal();
      answer.close = c.close;
      answer.unannounced = c.unannounced;
      answer.gap = c.gap;
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(address_of(server), bound);
    ASSERT_TRUE(connection) << connection.error().message;
    for (int i = 0; i < c.calls; ++i) {
      IppPtr request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
      EXPECT_EQ(outcome((*connection)->call(request.get(), "/", bound)), "fake") << "call " << i;
    }
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.calls));
    const std::size_t connections = c.close ? c.calls : 1;
    EXPECT_TRUE(server.wait_for_connections(connections, 0ms));
    EXPECT_FALSE(server.wait_for_connections(connections + 1, 0ms));
  }
}

// A request that creates or feeds a job goes on a connection of its own, even while the server
// keeps an earlier one: it is never sent again on a new connection by the HTTP library.
TEST(IppClient, ARequestThatMakesAJobGoesOnANewConnection) {
  FakePrintServer server;
  ASSERT_FALSE(server.address().empty());
  const IppBound bound = IppBound::within(60s);
  auto connection = IppConnection::open(address_of(server), bound);
  ASSERT_TRUE(connection) << connection.error().message;
  IppPtr attributes(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  ippAddString(attributes.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/p");
  ASSERT_EQ(outcome((*connection)->call(attributes.get(), "/printers/p", bound)), "p");
  IppPtr create(ippNewRequest(IPP_OP_CREATE_JOB));
  ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/p");
  ASSERT_TRUE((*connection)->call(create.get(), "/printers/p", bound));
  EXPECT_TRUE(server.wait_for_connections(2, 0ms));
  EXPECT_EQ(server.requests().size(), 2u);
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
          FakePrintServer::Answer answer =
              FakePrintServer::raw(FakePrintServer::http_answer(200, "OK", {ipp}, ipp_answer(r.request_id)));
          answer.raw_after = FakePrintServer::http_answer(200, "OK", {ipp}, ipp_answer(r.request_id + 1, "stale"));
          return answer;
        },
        tls);
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(
        address_of(server, tls == FakePrintServer::Tls::Direct ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED),
        bound);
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

// Encryption as the system asks for it: "Required" and "Always" speak TLS from the first byte;
// "IfRequested" speaks in the clear until the server answers "Upgrade Required", and then sends
// that request once more over TLS on a new connection, as it does every later request; "Never"
// takes that answer as a refusal.
TEST(IppClient, EncryptionAsTheSystemAsksForIt) {
  struct Case {
    http_encryption_t encryption;
    std::string outcome;
    std::vector<bool> encrypted;  // of the requests the server read, in order
  } cases[] = {
      {HTTP_ENCRYPTION_REQUIRED, "fake", {true, true}},
      {HTTP_ENCRYPTION_ALWAYS, "fake", {true, true}},
      {HTTP_ENCRYPTION_IF_REQUESTED, "fake", {false, true, true}},
      {HTTP_ENCRYPTION_NEVER, "refused: The print server answered HTTP 426", {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encryption);
    FakePrintServer server(
        [](const FakePrintServer::Request& r) {
          if (r.encrypted) return FakePrintServer::normal();
          return FakePrintServer::raw(FakePrintServer::http_answer(
              426, "Upgrade Required", {"Connection: Upgrade", "Upgrade: TLS/1.2,HTTP/1.1"}, ""));
        },
        FakePrintServer::Tls::Detect);
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(address_of(server, c.encryption), bound);
    ASSERT_TRUE(connection) << connection.error().message;
    IppPtr first(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
    EXPECT_EQ(outcome((*connection)->call(first.get(), "/", bound)), c.outcome);
    if (c.encryption != HTTP_ENCRYPTION_NEVER) {
      IppPtr second(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
      EXPECT_EQ(outcome((*connection)->call(second.get(), "/", bound)), "fake");
    }
    std::vector<bool> encrypted;
    for (const auto& r : server.requests()) encrypted.push_back(r.encrypted);
    EXPECT_EQ(encrypted, c.encrypted);
  }
}

// A document of unknown length goes as it comes, chunk by chunk, and the answer comes after it;
// the server reads the request and the whole document. The request does not wait for a "100
// Continue" (which a server may never send) before its body, and over the network it carries no
// credentials.
TEST(IppClient, ADocumentIsStreamedAfterItsRequest) {
  for (const auto tls : {FakePrintServer::Tls::None, FakePrintServer::Tls::Direct}) {
    SCOPED_TRACE(tls == FakePrintServer::Tls::None ? "in the clear" : "over TLS");
    std::string received;
    FakePrintServer server(
        [&](const FakePrintServer::Request& r) {
          if (r.operation == IPP_OP_SEND_DOCUMENT) received = r.document;
          return FakePrintServer::normal();
        },
        tls);
    ASSERT_FALSE(server.address().empty());
    const IppBound bound = IppBound::within(60s);
    auto connection = IppConnection::open(
        address_of(server, tls == FakePrintServer::Tls::Direct ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED),
        bound);
    ASSERT_TRUE(connection) << connection.error().message;
    IppPtr send(ippNewRequest(IPP_OP_SEND_DOCUMENT));
    ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/p");
    ippAddInteger(send.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 1);
    ASSERT_TRUE((*connection)->begin(send.get(), "/printers/p", bound));
    std::string document;
    for (int i = 0; i < 300; ++i) {
      const std::string piece(1000 + i, static_cast<char>('a' + i % 26));
      document += piece;
      ASSERT_TRUE((*connection)->write(piece.data(), piece.size(), bound)) << i;
    }
    const auto answer = (*connection)->finish(bound);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(ippGetStatusCode(answer->get()), IPP_STATUS_OK);
    EXPECT_EQ(received, document);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].expects_continue);
    EXPECT_FALSE(server.requests()[0].authorized);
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

// Nothing listens where the server should be: the call says so at once, having sent nothing,
// which the lookup takes as a system without a print service.
TEST(IppClient, NothingListening) {
  const IppBound bound = IppBound::within(60s);
  auto connection = IppConnection::open(PrintServerAddress{"/nonexistent/cups.sock", 0, HTTP_ENCRYPTION_IF_REQUESTED}, bound);
  ASSERT_TRUE(connection) << connection.error().message;
  IppPtr request(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
  const auto answer = (*connection)->call(request.get(), "/", bound);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, IppFailure::Unreachable);
  EXPECT_FALSE(answer.error().sent);
}

// Answer heads line by line, as the HTTP library hands them over.
TEST(IppClient, AnswerHeadLines) {
  IppAnswerHead head;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n",
                           "content-length: 12\r\n", "X-Empty:\r\n", "\r\n"}) {
    EXPECT_EQ(read_answer_head_line(head, line), std::nullopt) << line;
  }
  EXPECT_TRUE(head.complete);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.length, 12u);
  EXPECT_EQ(read_answer_head_line(head, "X-After: end\r\n"), "The print server's answer goes on after its end");

  struct Case {
    std::vector<std::string> lines;
    std::string wrong;
  } cases[] = {
      {{"HTTP/1.1 200 OK\n"}, "The print server's answer has a line without its end"},
      {{"HTTP/1.1 2000 OK\r\n"}, "The print server's answer is not HTTP"},
      {{"HTTP/1.1 099 OK\r\n"}, "The print server's answer is not HTTP"},
      {{"HTTP/1.12 200 OK\r\n"}, "The print server's answer is not HTTP"},
      {{"HTTP/1.1 200 OK\r\n", "Bad Name: x\r\n"}, "The print server's answer has a broken header line"},
      {{"HTTP/1.1 200 OK\r\n", "X-Bare\r\n"}, "The print server's answer has a broken header line"},
      {{"HTTP/1.1 200 OK\r\n", "X-Cr: a\rb\r\n"}, "The print server's answer has a broken line"},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1e3\r\n"}, "The print server's answer has a bad length"},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1234567890123456789\r\n"},
       "The print server's answer has a bad length"},
      {{"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip, chunked\r\n"},
       "The print server's answer has a transfer coding other than chunked"},
      {{"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", " folded: trailer\r\n"},
       "The print server's answer has a folded header line"},
  };
  for (const auto& c : cases) {
    IppAnswerHead h;
    std::optional<std::string> wrong;
    for (const auto& line : c.lines) {
      if ((wrong = read_answer_head_line(h, line))) break;
    }
    EXPECT_EQ(wrong, c.wrong) << c.lines.back();
  }
}

}  // namespace
}  // namespace ofd
