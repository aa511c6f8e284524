// Printing across a network: the test process moves into a private network namespace with no
// route out, where 10.251.0.1 (an address that is not loopback, named "printers.test") sits on
// loopback, and where the name server is a socket that reads queries and never answers. There
// the private cupsd takes clients that are not on its loopback, whom it can make encrypt, and a
// print server named by a host name that no one knows keeps its lookups waiting. Where
// namespaces are not permitted the tests say so and skip.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/encoding.hpp"
#include "base/private_network_testing.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/fake_print_device.hpp"
#include "packages/ofd-host/native/src/ipp_client.hpp"
#include "packages/ofd-host/native/src/print_device_cups.hpp"
#include "tests/ofd-service/service_client.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"
#include "tests/support/private_cupsd.hpp"

namespace ofd::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr const char* kAddress = "10.251.0.1";
constexpr const char* kHosts = "127.0.0.1 localhost\n10.251.0.1 printers.test\n";

// The threads of this process.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class PrintNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto entered = base::testing::enter_private_network(kHosts, {std::string(kAddress) + "/32"});
    if (!entered) {
      setup_error_ = new std::string(entered.error().message);
      return;
    }
    if (*entered) {
      skip_reason_ = new std::string(**entered);
      return;
    }
    // The name server: queries to it arrive and wait unread, and no answer comes; a lookup gives
    // up after a few seconds.
    name_server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (name_server_ < 0 || ::bind(name_server_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      setup_error_ = new std::string("no name server socket: " + base::os_error_text(errno));
      return;
    }
    char resolv[] = "/tmp/tarnwell-resolv-XXXXXX";
    const int fd = ::mkstemp(resolv);
    const std::string text = "nameserver 127.0.0.1\noptions timeout:8 attempts:1\n";
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
      ::fchmod(fd, 0644);
      ::close(fd);
    }
    const bool bound = written && ::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const int err = errno;
    ::unlink(resolv);
    if (!bound) setup_error_ = new std::string("cannot bind /etc/resolv.conf: " + base::os_error_text(err));
  }

  void SetUp() override {
    if (setup_error_ != nullptr) FAIL() << *setup_error_;
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    std::filesystem::create_directories(input_);
    ASSERT_TRUE(write_png(dir_ / "page.png", 200, 100));
  }

  std::unique_ptr<ServiceProcess> start() {
    return std::make_unique<ServiceProcess>(std::vector<std::string>{"--state-dir", state_.string(), "--input-dir",
                                                                     input_.string(), "--resource-dir",
                                                                     (dir_ / "resources").string()});
  }

  std::string put(const std::string& bytes) {
    const std::string id = base::hex_lower(*base::random_bytes(24));
    write_file(input_ / id, bytes);
    return id;
  }

  // Opens the fixture whose document may be printed twice in all.
  std::string open(ServiceProcess& service) {
    const Json reply = service.call("upload.accept", {{"inputId", put(slurp(fixture("restricted")))},
                                                      {"meta", {{"kind", "document"}, {"name", "报告.ofd"}}}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"]["id"];
  }

  Json print(ServiceProcess& service, const std::string& doc) {
    const Json page = service.call("upload.accept", {{"inputId", put(slurp(dir_ / "page.png"))},
                                                     {"meta", {{"kind", "print-page"}, {"documentId", doc}}}});
    EXPECT_TRUE(page.contains("result")) << page.dump();
    const Json ids = {page["result"]["uploadId"]};
    return service.call("print.submit", {{"documentId", doc}, {"jobId", "p"}, {"uploadIds", ids}, {"copies", 1}});
  }

  static inline std::string* setup_error_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  static inline int name_server_ = -1;

  base::testing::TempDir dir_;
  std::filesystem::path state_ = dir_ / "state";
  std::filesystem::path input_ = dir_ / "input";
  base::testing::ScopedEnv home_{"HOME", dir_.path().string()};
};

// The private scheduler, with a certificate of its own, demands encryption of a client that is
// not on its loopback: it answers a request that comes in the clear "426 Upgrade Required". Its
// clients name it by its host name. With encryption never used, printing is impossible: the
// default printer cannot be read, and the copy is given back. Allowed, the request answered 426
// goes once more over TLS on a new connection, and the job prints; required or always on, every
// connection speaks TLS from its first byte, and the job prints.
TEST_F(PrintNetwork, TheSchedulerThatDemandsEncryptionInEveryMode) {
  if (auto why = tests_support::PrivateCupsd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto cupsd = tests_support::PrivateCupsd::start(
      {.listen_host = kAddress, .encryption_required = true, .log_level = "debug", .server_name = "printers.test"});
  ASSERT_TRUE(cupsd) << cupsd.error().message;
  const std::string port = (*cupsd)->tcp_address().substr((*cupsd)->tcp_address().rfind(':') + 1);
  base::testing::ScopedEnv server("CUPS_SERVER", "printers.test:" + port);
  struct Case {
    const char* encryption;
    const char* status;
    const char* detail;
    int remaining;
    bool upgrades;  // the scheduler answered 426
  } cases[] = {
      {"Never", "failed", "无法读取默认打印机", 2, true},
      {"IfRequested", "submitted", "已提交系统打印队列", 1, true},
      {"Required", "submitted", "已提交系统打印队列", 1, false},
      {"Always", "submitted", "已提交系统打印队列", 1, false},
  };
  std::size_t printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encryption);
    base::testing::ScopedEnv mode("CUPS_ENCRYPTION", c.encryption);
    std::filesystem::remove_all(state_);
    const std::size_t encrypted_before = (*cupsd)->encrypted_connections();
    const std::size_t upgrades_before = (*cupsd)->upgrades_demanded();
    auto service = start();
    const std::string doc = open(*service);
    const Json job = print(*service, doc);
    EXPECT_EQ(job["result"]["status"], c.status) << job.dump();
    EXPECT_EQ(job["result"]["detail"], c.detail);
    EXPECT_EQ(service->call("print.status", {{"documentId", doc}})["result"]["remaining"], c.remaining);
    if (std::string_view(c.status) == "submitted") {
      ++printed;
      const auto jobs = (*cupsd)->wait_for_jobs(printed, 60s);
      ASSERT_EQ(jobs.size(), printed);
      EXPECT_EQ(job["result"]["printerJob"], std::to_string(std::stoi(jobs.back().filename().string().substr(4))));
      const std::string info = tool({"/usr/bin/pdfinfo", jobs.back().string()});
      EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +1\n"))) << info;
      EXPECT_GT((*cupsd)->encrypted_connections(), encrypted_before);
    } else {
      EXPECT_EQ((*cupsd)->encrypted_connections(), encrypted_before);
    }
    EXPECT_EQ((*cupsd)->upgrades_demanded() > upgrades_before, c.upgrades);
    EXPECT_EQ(service->finish().code, 0);
  }
  EXPECT_EQ((*cupsd)->jobs().size(), printed);
}

// A print server named by a host name whose lookup never ends: every lookup of the default
// printer that is cancelled, or that runs out of time, waits on one lookup of that name, and
// leaves no thread of its own behind; lookups of other names wait on one lookup each, and no
// more than a few names are looked up at once.
TEST_F(PrintNetwork, AResolverThatNeverAnswersHoldsOneThreadPerName) {
  const std::size_t before = thread_count();
  cupsSetServer("never.test:631");
  auto device = make_cups_print_device({.lookup_life = std::chrono::milliseconds(0)});
  for (int i = 0; i < 20; ++i) {
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    const auto found = device->default_printer(cancel);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "Printer lookup cancelled");
  }
  for (int i = 0; i < 5; ++i) {
    auto connection = IppConnection::open(PrintServerAddress{"never.test", 631, HTTP_ENCRYPTION_IF_REQUESTED},
                                          IppBound::within(100ms));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, IppFailure::TimedOut);
  }
  EXPECT_LE(thread_count(), before + 1);

  // Other names: one lookup each, up to the limit; beyond it a call fails at once.
  std::size_t refused = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "printer-" + std::to_string(i) + ".never.test";
    auto connection =
        IppConnection::open(PrintServerAddress{name, 631, HTTP_ENCRYPTION_IF_REQUESTED}, IppBound::within(100ms));
    ASSERT_FALSE(connection);
    if (connection.error().kind == IppFailure::Broken) ++refused;
  }
  EXPECT_EQ(refused, 6 - (kMaxNameLookups - 1));
  EXPECT_LE(thread_count(), before + kMaxNameLookups);
  cupsSetServer(nullptr);

  // The lookups end with the resolver's own time limit, and their threads with them.
  for (int i = 0; i < 1200 && thread_count() > before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace ofd::testing
