// The CUPS print device against a loopback print server of the test's.
#include "packages/ofd-host/native/src/print_device_cups.hpp"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/fake_print_device.hpp"
#include "tests/support/fake_print_server.hpp"

namespace ofd {
namespace {

using tests_support::FakePrintServer;
using namespace std::chrono_literals;

CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

auto operation_is(int operation) {
  return [operation](const FakePrintServer::Request& r) { return r.operation == operation; };
}

std::size_t count_of(const FakePrintServer& server, int operation) {
  const auto seen = server.requests();
  return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), operation_is(operation)));
}

// Runs `work` on a thread of its own whose libcups asks the server at `address`: a call that
// never ends does not hold up the test, which sees that it has not ended.
template <class Work>
auto on_server(const std::string& address, Work work) {
  return std::async(std::launch::async, [address, work = std::move(work)]() mutable {
    cupsSetServer(address.c_str());
    return work();
  });
}

// The server is this thread's print server (libcups keeps it per thread), with no default
// printer named by the environment or an lpoptions file.
class CupsDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.address().empty());
    cupsSetServer(server_.address().c_str());
  }
  void TearDown() override { cupsSetServer(nullptr); }

  // One page to print, and a job that prints it on the server at `address` from a thread of its
  // own: "submitted", or the failure's text.
  std::future<std::string> print_job(const std::string& address, CancelFlag cancel = new_flag()) {
    return on_server(address, [page = page_, cancel] {
      auto device = make_cups_print_device({.lookup_life = std::chrono::milliseconds(0)});
      auto printed = print_pages(*device, "t", {PrintPage{page}}, 1, cancel);
      return printed ? std::string("submitted") : printed.error().message;
    });
  }

  FakePrintServer server_;
  base::testing::TempDir client_;
  std::filesystem::path page_ = [this] {
    const auto path = client_ / "print-page.png";
    write_png(path, 4, 2);
    return path;
  }();
  base::testing::ScopedEnv root_{"CUPS_SERVERROOT", client_.path().string()};
  base::testing::ScopedEnv home_{"HOME", client_.path().string()};  // no user's lpoptions file
  base::testing::ScopedEnv lpdest_{"LPDEST", std::nullopt};
  base::testing::ScopedEnv printer_{"PRINTER", std::nullopt};
};

// The default printer changes between a job's lookup and its opening, as when another request
// looked it up meanwhile: the job opens, and creates its spooler job on, the printer that its
// own lookup found.
TEST_F(CupsDevice, AJobOpensThePrinterItsLookupFound) {
  auto device = make_cups_print_device({.lookup_life = std::chrono::milliseconds(0)});
  server_.set_default_queue("first");
  const auto mine = device->default_printer(CancelFlag());
  ASSERT_TRUE(mine && *mine);
  EXPECT_EQ((*mine)->name, "first");
  server_.set_default_queue("second");
  const auto theirs = device->default_printer(CancelFlag());
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ((*theirs)->name, "second");

  auto target = device->open(**mine, CancelFlag());
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->start_document("t"));
  target->abort_document();
  std::size_t asked = 0;
  for (const auto& request : server_.requests()) {
    if (request.operation == IPP_OP_GET_PRINTER_ATTRIBUTES || request.operation == IPP_OP_CREATE_JOB) {
      ++asked;
      EXPECT_TRUE(request.printer_uri.ends_with("/printers/first")) << request.printer_uri;
    }
  }
  EXPECT_EQ(asked, 2u);
}

// A server that keeps sending, a byte at a time, without ever finishing its answer: the lookup
// still gives up within its few seconds, as it does with a server that sends nothing.
TEST_F(CupsDevice, ALookupEndsInTimeWhileTheServerKeepsSending) {
  std::future<base::Result<std::optional<Printer>>> lookup;  // waited for once the server has ended
  FakePrintServer endless([](const auto&) { return FakePrintServer::endless(20ms); });
  ASSERT_FALSE(endless.address().empty());
  lookup = std::async(std::launch::async, [device = make_cups_print_device(), address = endless.address()] {
    cupsSetServer(address.c_str());
    return device->default_printer(CancelFlag());
  });
  ASSERT_EQ(lookup.wait_for(60s), std::future_status::ready) << "the lookup did not give up";
  const auto found = lookup.get();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "The print server did not answer");
  EXPECT_TRUE(endless.wait_for([](const auto& r) { return r.operation == IPP_OP_CUPS_GET_DEFAULT; }, 0ms));
}

// The printer describes its default media with margins: the job's printable area is the paper
// less them, at the device's 300 dpi. Paper of no sane size (under a centimetre or over five
// metres a side, however large the numbers), or margins that leave next to nothing to print on,
// are no description, and the job is laid out on A4 without margins.
TEST_F(CupsDevice, ThePrintableAreaIsTheDefaultMediaLessItsMargins) {
  constexpr int kHuge = std::numeric_limits<int>::max();
  struct Case {
    int width, length;
    int left, right, top, bottom;
    PrintableArea area;
  } cases[] = {
      {21000, 29700, 500, 500, 1000, 1000, {2362, 3271}},
      {21000, 29700, 10250, 10250, 0, 0, {59, 3507}},  // five millimetres across
      {21000, 29700, kHuge, kHuge - 1000, 0, 0, {2480, 3507}},
      {21000, 29700, 0, 0, kHuge, 1, {2480, 3507}},
      {21000, 29700, 21000, 0, 0, 0, {2480, 3507}},
      {21000, 29700, 10300, 10300, 0, 0, {2480, 3507}},  // four millimetres across
      {kHuge, kHuge, 0, 0, 0, 0, {2480, 3507}},
      {1, 1, 0, 0, 0, 0, {2480, 3507}},
      {600000, 29700, 0, 0, 0, 0, {2480, 3507}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.length << " " << c.left << " " << c.right << " " << c.top
                                      << " " << c.bottom);
    FakePrintServer server([&](const FakePrintServer::Request& r) {
      FakePrintServer::Answer answer;
      if (r.operation != IPP_OP_GET_PRINTER_ATTRIBUTES) return answer;
      answer.extend = [&](ipp_t* out) {
        ipp_t* size = ippNew();
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", c.width);
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", c.length);
        ipp_t* media = ippNew();
        ippAddCollection(media, IPP_TAG_ZERO, "media-size", size);
        ippAddInteger(media, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-left-margin", c.left);
        ippAddInteger(media, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-right-margin", c.right);
        ippAddInteger(media, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-top-margin", c.top);
        ippAddInteger(media, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-bottom-margin", c.bottom);
        ippAddCollection(out, IPP_TAG_PRINTER, "media-col-default", media);
        ippDelete(size);
        ippDelete(media);
      };
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    cupsSetServer(server.address().c_str());
    auto device = make_cups_print_device();
    const auto printer = device->default_printer(CancelFlag());
    ASSERT_TRUE(printer && *printer);
    auto target = device->open(**printer, CancelFlag());
    ASSERT_TRUE(target);
    const PrintableArea area = target->printable_area();
    EXPECT_EQ(area.width, c.area.width);
    EXPECT_EQ(area.height, c.area.height);
  }
}

// A redirect, any of 300 to 308 with a Location or without, answers nothing: the call that met
// it fails at once, having sent its request once, and nothing is followed or sent again,
// whichever of the job's requests it answered.
TEST_F(CupsDevice, ARedirectFailsTheCallAndIsNeverFollowed) {
  struct Case {
    int operation;
    int status;
    bool location;
    const char* outcome;
  } cases[] = {
      {IPP_OP_CUPS_GET_DEFAULT, 301, true, "无法读取默认打印机"},
      {IPP_OP_CUPS_GET_DEFAULT, 300, false, "无法读取默认打印机"},
      {IPP_OP_GET_PRINTER_ATTRIBUTES, 307, false, "无法打开打印机"},
      {IPP_OP_CREATE_JOB, 302, true, "打印机拒绝任务"},
      {IPP_OP_SEND_DOCUMENT, 308, true, "打印任务完成状态未知"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << ippOpString(static_cast<ipp_op_t>(c.operation)) << " " << c.status);
    std::future<std::string> job;  // waited for once the server has ended
    FakePrintServer server([&](const FakePrintServer::Request& r) {
      if (r.operation != c.operation) return FakePrintServer::normal();
      std::vector<std::string> headers;
      if (c.location) headers.push_back("Location: http://" + server_.address() + "/printers/elsewhere");
      return FakePrintServer::raw(FakePrintServer::http_answer(c.status, "Moved", headers, ""));
    });
    ASSERT_FALSE(server.address().empty());
    job = print_job(server.address());
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready) << "the job did not end";
    EXPECT_EQ(job.get(), c.outcome);
    EXPECT_EQ(count_of(server, c.operation), 1u);
    EXPECT_TRUE(server_.requests().empty()) << "the redirect was followed";
  }
}

// The server ends its connection after each answer, so every request goes on a connection of
// its own, and then answers a request of the job endlessly, a byte at a time: the job's cancel
// still ends the call, on whichever connection it waits (a call may otherwise wait a minute, and
// an endless answer never ends it), once the answer that names the job being created has not
// come within the cancel's second.
TEST_F(CupsDevice, ACancelEndsTheCallOnTheConnectionInUse) {
  struct Case {
    int stalls_at;
    const char* outcome;
  } cases[] = {
      {IPP_OP_CREATE_JOB, "打印任务完成状态未知"},  // the job may exist, with no page
      {IPP_OP_SEND_DOCUMENT, kCancelledDuringDetail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ippOpString(static_cast<ipp_op_t>(c.stalls_at)));
    std::future<std::string> job;  // waited for once the server has ended
    FakePrintServer server([&](const FakePrintServer::Request& r) {
      if (r.operation == c.stalls_at) return FakePrintServer::endless(20ms);
      FakePrintServer::Answer answer = FakePrintServer::normal();
      answer.close = true;
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    const CancelFlag cancel = new_flag();
    job = print_job(server.address(), cancel);
    ASSERT_TRUE(server.wait_for(operation_is(c.stalls_at), 60s));
    cancel->store(true);
    ASSERT_EQ(job.wait_for(30s), std::future_status::ready) << "the cancel did not end the call";
    EXPECT_EQ(job.get(), c.outcome);
  }
}

// With encryption required or always on, a server that takes the connection and never answers
// the TLS handshake costs the lookup its few seconds, as a plain silent one does.
TEST_F(CupsDevice, AnEncryptedConnectIsBounded) {
  for (const char* encryption : {"Required", "Always"}) {
    SCOPED_TRACE(encryption);
    std::future<std::string> lookup;  // waited for once the server has ended
    FakePrintServer silent([](const auto&) { return FakePrintServer::silent(); });
    ASSERT_FALSE(silent.address().empty());
    base::testing::ScopedEnv mode("CUPS_ENCRYPTION", encryption);
    lookup = on_server(silent.address(), [] {
      auto found = make_cups_print_device()->default_printer(CancelFlag());
      return found ? std::string("answered") : found.error().message;
    });
    ASSERT_EQ(lookup.wait_for(60s), std::future_status::ready) << "the lookup did not give up";
    EXPECT_EQ(lookup.get(), "The print server did not answer");
    EXPECT_TRUE(silent.wait_for_connections(1, 0ms));
  }
}

// Encryption as the system asks for it: TLS from the first byte when it is required or always
// on, and when it is merely allowed, a request answered "Upgrade Required" goes once more over
// TLS, on a new connection. A whole job goes through.
TEST_F(CupsDevice, EncryptedConnectionsCarryAWholeJob) {
  struct Case {
    std::optional<std::string> encryption;
    FakePrintServer::Tls tls;
    bool demands;  // plain requests are answered "Upgrade Required"
    std::size_t plain;  // requests that come in the clear
  } cases[] = {
      {"Required", FakePrintServer::Tls::Detect, false, 0},
      {"Always", FakePrintServer::Tls::Direct, false, 0},
      {std::nullopt, FakePrintServer::Tls::Detect, true, 2},  // the lookup's and the job's first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encryption.value_or("allowed"));
    std::future<std::string> job;  // waited for once the server has ended
    FakePrintServer server(
        [&](const FakePrintServer::Request& r) {
          if (c.demands && r.method == "POST" && !r.encrypted) {
            return FakePrintServer::raw(FakePrintServer::http_answer(
                426, "Upgrade Required", {"Connection: Upgrade", "Upgrade: TLS/1.2,HTTP/1.1"}, ""));
          }
          return FakePrintServer::normal();
        },
        c.tls);
    ASSERT_FALSE(server.address().empty());
    base::testing::ScopedEnv mode("CUPS_ENCRYPTION", c.encryption);
    job = print_job(server.address());
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(job.get(), "submitted");
    std::size_t plain = 0;
    for (const auto& r : server.requests()) {
      if (r.method == "POST" && !r.encrypted) ++plain;
    }
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(count_of(server, IPP_OP_SEND_DOCUMENT), 1u);
  }
}

// A printer reached at two addresses (IPP over TLS and plain IPP): the job names the one whose
// scheme its connection speaks, in its requests and as their path, never the two joined; a
// printer with no address that fits is named by its first.
TEST_F(CupsDevice, AJobNamesTheAddressThatFitsItsConnection) {
  struct Case {
    std::optional<std::string> encryption;
    FakePrintServer::Tls tls;
    std::vector<std::string> schemes;  // of the printer's addresses, in the order it lists them
    std::string expected;
  } cases[] = {
      {std::nullopt, FakePrintServer::Tls::None, {"ipps", "ipp"}, "ipp"},
      {"Always", FakePrintServer::Tls::Direct, {"ipp", "ipps"}, "ipps"},
      {std::nullopt, FakePrintServer::Tls::None, {"ipps"}, "ipps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + " over " + c.encryption.value_or("allowed"));
    std::future<std::string> job;  // waited for once the server has ended
    std::string address;
    FakePrintServer server(
        [&](const FakePrintServer::Request& r) {
          FakePrintServer::Answer answer = FakePrintServer::normal();
          if (r.operation == IPP_OP_CUPS_GET_DEFAULT) {
            answer.extend = [&](ipp_t* out) {
              ippDeleteAttribute(out, ippFindAttribute(out, "printer-uri-supported", IPP_TAG_URI));
              std::vector<std::string> uris;
              for (const auto& scheme : c.schemes) uris.push_back(scheme + "://" + address + "/printers/office");
              std::vector<const char*> values;
              for (const auto& uri : uris) values.push_back(uri.c_str());
              ippAddStrings(out, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", static_cast<int>(values.size()),
                            nullptr, values.data());
            };
          }
          return answer;
        },
        c.tls);
    ASSERT_FALSE(server.address().empty());
    address = server.address();
    base::testing::ScopedEnv mode("CUPS_ENCRYPTION", c.encryption);
    job = print_job(server.address());
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(job.get(), "submitted");
    std::size_t asked = 0;
    for (const auto& r : server.requests()) {
      if (r.operation == IPP_OP_GET_PRINTER_ATTRIBUTES || r.operation == IPP_OP_CREATE_JOB ||
          r.operation == IPP_OP_SEND_DOCUMENT) {
        ++asked;
        EXPECT_EQ(r.printer_uri, c.expected + "://" + address + "/printers/office");
        EXPECT_EQ(r.resource, "/printers/office");
      }
    }
    EXPECT_EQ(asked, 3u);
  }
}

// The start of an answer to the creation of job 1, as far as its "job-id" with `id_bytes` of its
// value, to the request of that request-id; its Content-Length counts the whole answer.
std::string creation_cut_short(int request_id, std::size_t id_bytes) {
  std::string ipp("\x02\x00\x00\x00", 4);
  for (int shift = 24; shift >= 0; shift -= 8) ipp += static_cast<char>((request_id >> shift) & 0xFF);
  ipp += std::string("\x01\x47\x00\x12", 4) + "attributes-charset" + std::string("\x00\x05", 2) + "utf-8";
  const std::string id("\x00\x00\x00\x01", 4);
  ipp += std::string("\x02\x21\x00\x06", 4) + "job-id" + std::string("\x00\x04", 2);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                           std::to_string(ipp.size() + id.size() + 1) + "\r\n\r\n";
  return head + ipp + id.substr(0, id_bytes);
}

// A cancel while the server has yet to answer the creation of the job: the job waits, within the
// cancel's second, for the answer that names the job, and cancels that job on the server; nothing
// was printed. So too when the answer has not come whole in that time but has named the job (all
// but its last byte came). An answer that has not named the job by then (none at all, one cut
// short before the job's number, or one to another request) leaves a job that may exist, with no
// page, and nothing to cancel.
TEST_F(CupsDevice, ACancelWhileTheJobIsCreatedWaitsForItsAnswer) {
  using Request = FakePrintServer::Request;
  struct Case {
    const char* what;
    std::function<FakePrintServer::Answer(const Request&)> creation;
    const char* outcome;
    bool cancelled_on_the_server;
  } cases[] = {
      {"held", [](const Request&) { return FakePrintServer::held(); }, kCancelledBeforeDetail, true},
      {"all but the last byte", [](const Request&) { return FakePrintServer::partial(); }, kCancelledBeforeDetail,
       true},
      {"up to the job's number",
       [](const Request& r) { return FakePrintServer::raw(creation_cut_short(r.request_id, 4)); },
       kCancelledBeforeDetail, true},
      {"three bytes of the job's number",
       [](const Request& r) { return FakePrintServer::raw(creation_cut_short(r.request_id, 3)); },
       "打印任务完成状态未知", false},
      {"another request's, up to its job's number",
       [](const Request& r) { return FakePrintServer::raw(creation_cut_short(r.request_id + 1, 4)); },
       "打印任务完成状态未知", false},
      {"silent", [](const Request&) { return FakePrintServer::silent(); }, "打印任务完成状态未知", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::future<std::string> job;  // waited for once the server has ended
    FakePrintServer server([&](const Request& r) {
      return r.operation == IPP_OP_CREATE_JOB ? c.creation(r) : FakePrintServer::normal();
    });
    ASSERT_FALSE(server.address().empty());
    const CancelFlag cancel = new_flag();
    job = print_job(server.address(), cancel);
    ASSERT_TRUE(server.wait_for(operation_is(IPP_OP_CREATE_JOB), 60s));
    cancel->store(true);
    // The answer comes a while after the cancel, which the job has seen by then.
    std::this_thread::sleep_for(300ms);
    server.release();
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(job.get(), c.outcome);
    std::vector<int> cancelled;
    for (const auto& r : server.requests()) {
      if (r.operation == IPP_OP_CANCEL_JOB) cancelled.push_back(r.job_id);
    }
    EXPECT_EQ(cancelled, c.cancelled_on_the_server ? std::vector<int>{1} : std::vector<int>{});
    EXPECT_EQ(count_of(server, IPP_OP_SEND_DOCUMENT), 0u);
  }
}

// A server that takes the cancel of a started job (which a failure after the start sends) and
// answers it two seconds late: the device has let it go by then, a second after it asked.
TEST_F(CupsDevice, CancellingAStartedJobWaitsASecondAtMost) {
  FakePrintServer server([](const FakePrintServer::Request& r) {
    return r.operation == IPP_OP_CANCEL_JOB ? FakePrintServer::late(2000ms) : FakePrintServer::normal();
  });
  ASSERT_FALSE(server.address().empty());
  cupsSetServer(server.address().c_str());
  auto device = make_cups_print_device();
  const auto printer = device->default_printer(CancelFlag());
  ASSERT_TRUE(printer && *printer);
  auto target = device->open(**printer, CancelFlag());
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->start_document("t"));
  target->abort_document();
  std::optional<std::size_t> cancel;
  for (const auto& r : server.requests()) {
    if (r.operation == IPP_OP_CANCEL_JOB) {
      cancel = r.index;
      EXPECT_EQ(r.job_id, 1) << "the cancel names another job than the server's first";
    }
  }
  ASSERT_TRUE(cancel) << "no cancel was sent";
  std::optional<bool> gone;
  for (int i = 0; i < 600 && !(gone = server.abandoned(*cancel)); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gone) << "the late answer never came due";
  EXPECT_TRUE(*gone) << "the device was still waiting for the answer";
}

// The default destination is the one the environment names (LPDEST, else PRINTER unless it is
// "lp"), else the default of the user's lpoptions file, else of the system's, else the server's;
// a named one is asked for by name. The paper an lpoptions file chooses for that destination is
// the job's, when the printer lists it.
TEST_F(CupsDevice, TheDefaultNamedHereIsAskedForByName) {
  base::testing::TempDir home;
  base::testing::ScopedEnv home_env("HOME", home.path().string());
  std::filesystem::create_directories(home / ".cups");
  struct Case {
    std::optional<std::string> lpdest, printer;
    std::string system_file, user_file;
    std::string name;  // the default printer's
    PrintableArea area;
  } cases[] = {
      {"office", "other", "", "", "office", {2480, 3507}},
      {std::nullopt, "other", "", "", "other", {2480, 3507}},
      {std::nullopt, "lp", "", "", "fake", {2480, 3507}},
      {std::nullopt, std::nullopt, "Default front\n", "", "front", {2480, 3507}},
      {std::nullopt, std::nullopt, "Default front\nDest back/duplex media=na_letter_8.5x11in\n",
       "Default back/duplex\n", "back/duplex", {2550, 3300}},
      // Queue names in any case, lines indented or ended as another editor writes them.
      {"Office", std::nullopt, "Dest office media=na_letter_8.5x11in\n", "", "Office", {2550, 3300}},
      {std::nullopt, std::nullopt, "\tDefault front\r\n  Dest FRONT media=na_letter_8.5x11in\r\n", "", "front",
       {2550, 3300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedEnv lpdest("LPDEST", c.lpdest), printer("PRINTER", c.printer);
    std::ofstream(client_ / "lpoptions", std::ios::trunc) << c.system_file;
    std::ofstream(home / ".cups" / "lpoptions", std::ios::trunc) << c.user_file;
    FakePrintServer server([](const FakePrintServer::Request& r) {
      FakePrintServer::Answer answer = FakePrintServer::normal();
      if (r.operation == IPP_OP_GET_PRINTER_ATTRIBUTES) {
        answer.extend = [](ipp_t* out) {
          const char* media[] = {"iso_a4_210x297mm", "na_letter_8.5x11in"};
          ippAddStrings(out, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-supported", 2, nullptr, media);
        };
      }
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    cupsSetServer(server.address().c_str());
    auto device = make_cups_print_device();
    const auto found = device->default_printer(CancelFlag());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, c.name);
    const std::string queue = c.name.substr(0, c.name.find('/'));
    EXPECT_EQ(count_of(server, IPP_OP_CUPS_GET_DEFAULT), c.name == "fake" ? 1u : 0u);
    auto target = device->open(**found, CancelFlag());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->printable_area().width, c.area.width);
    EXPECT_EQ(target->printable_area().height, c.area.height);
    for (const auto& r : server.requests()) {
      if (r.operation == IPP_OP_GET_PRINTER_ATTRIBUTES) {
        EXPECT_TRUE(r.printer_uri.ends_with("/printers/" + queue)) << r.printer_uri;
      }
    }
  }
}

}  // namespace
}  // namespace ofd
