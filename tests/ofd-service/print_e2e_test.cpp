// Printing end to end: tarnwell-ofd-service prints on the default queue of a private cupsd, whose
// backend captures each job's PDF; the jobs are read back with pdfinfo and pdfimages.
#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/fake_print_device.hpp"
#include "tests/ofd-service/service_client.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"
#include "tests/support/fake_print_server.hpp"
#include "tests/support/private_cupsd.hpp"

namespace ofd::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// An opaque mid-grey page.
bool write_grey_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 0x80);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xFF;
  return write_png(path, width, height, rgba);
}

// The grey value of one pixel of a PGM file that pdftoppm wrote.
int grey_at(const std::filesystem::path& pgm_file, int x, int y) {
  std::istringstream pgm(slurp(pgm_file));
  std::string magic;
  int width = 0, height = 0, top = 0;
  pgm >> magic >> width >> height >> top;
  pgm.get();
  pgm.seekg(static_cast<std::streamoff>(y) * width + x, std::ios::cur);
  return pgm.get();
}

using tests_support::FakePrintServer;

// From here on the CUPS client of every process the test starts asks the server at `address`
// and has no default printer of its own (no lpoptions file, no LPDEST or PRINTER).
struct CupsClientEnv {
  CupsClientEnv(const std::string& address, const std::filesystem::path& client_folder)
      : server("CUPS_SERVER", address),
        root("CUPS_SERVERROOT", (std::filesystem::create_directories(client_folder), client_folder.string())),
        lpdest("LPDEST", std::nullopt),
        printer("PRINTER", std::nullopt) {}
  base::testing::ScopedEnv server, root, lpdest, printer;
};

// The requests the server read with that operation.
std::size_t count_of(const FakePrintServer& server, int operation) {
  const auto seen = server.requests();
  return static_cast<std::size_t>(
      std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.operation == operation; }));
}

auto operation_is(int operation) {
  return [operation](const FakePrintServer::Request& r) { return r.operation == operation; };
}

// The IPP header of an answer: version 2.0, the status, the request-id.
std::string ipp_header(int status, int request_id) {
  std::string bytes("\x02\x00", 2);
  bytes += static_cast<char>((status >> 8) & 0xFF);
  bytes += static_cast<char>(status & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((request_id >> shift) & 0xFF);
  return bytes;
}

// The IPP bytes of an answer to the default printer's lookup, written as a server might: the
// printer "fake", and a collection whose one member holds another, `depth` levels deep.
std::string nested_default_answer(int depth, int request_id) {
  std::string bytes = ipp_header(0, request_id);
  auto length = [&](std::size_t n) {
    bytes += static_cast<char>(n >> 8);
    bytes += static_cast<char>(n & 0xFF);
  };
  auto attribute = [&](char tag, std::string_view name, std::string_view value) {
    bytes += tag;
    length(name.size());
    bytes += name;
    length(value.size());
    bytes += value;
  };
  bytes += '\x01';
  attribute('\x47', "attributes-charset", "utf-8");
  attribute('\x48', "attributes-natural-language", "en");
  bytes += '\x04';
  attribute('\x42', "printer-name", "fake");
  attribute('\x34', "printer-nested", "");
  for (int i = 1; i < depth; ++i) {
    attribute('\x4a', "", "inner");
    attribute('\x34', "", "");
  }
  for (int i = 0; i < depth; ++i) attribute('\x37', "", "");
  bytes += '\x03';
  return bytes;
}

// The service as a program started from a shell has it: the leader of a session whose
// controlling terminal is a pseudo-terminal of the test's, which reads what the service writes
// on it. Requests go in on a pipe and replies come out on another; standard error is discarded.
class ServiceOnATerminal {
 public:
  explicit ServiceOnATerminal(const std::vector<std::string>& args) {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0 ||
        ::ptsname_r(terminal_, name, sizeof name) != 0 || ::pipe2(in, O_CLOEXEC) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no terminal or pipes: " << std::strerror(errno);
      return;
    }
    std::vector<std::string> argv_text{OFD_SERVICE_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until the exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setsid();
      // The first terminal a session leader opens becomes its controlling terminal.
      const int tty = ::open(name, O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~ServiceOnATerminal() {
    if (input_ >= 0) ::close(input_);  // the service ends with its input
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    for (int fd : {output_, terminal_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ServiceOnATerminal(const ServiceOnATerminal&) = delete;
  ServiceOnATerminal& operator=(const ServiceOnATerminal&) = delete;

  // The reply to one request; nullopt when none came within the limit.
  std::optional<Json> call(const std::string& method, std::chrono::milliseconds limit) {
    const std::string line = Json{{"id", 1}, {"method", method}, {"params", Json::object()}}.dump() + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    std::string& text = received_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return Json::parse(text.substr(0, text.find('\n')));
  }

  // What the service has written on its standard output so far.
  const std::string& received() const { return received_; }

  // What the service has written on its terminal so far.
  std::string terminal_output() {
    std::string text;
    for (pollfd p{terminal_, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;) {
      char chunk[4096];
      const ssize_t n = ::read(terminal_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int terminal_ = -1, input_ = -1, output_ = -1;
  std::string received_;
};

class PrintService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(input_);
    ASSERT_TRUE(write_grey_png(dir_ / "wide.png", 200, 100));
    ASSERT_TRUE(write_grey_png(dir_ / "tall.png", 100, 200));
  }

  // The private print server, with or without a default queue; the test is skipped where no
  // cupsd is installed.
  bool start_cupsd(bool default_queue = true) {
    auto started = tests_support::PrivateCupsd::start({.default_queue = default_queue});
    if (!started) {
      if (!tests_support::PrivateCupsd::unavailable().empty()) return false;
      ADD_FAILURE() << started.error().message;
      return false;
    }
    cupsd_ = std::move(*started);
    return true;
  }

  std::unique_ptr<ServiceProcess> start() {
    return std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--state-dir", state_.string(), "--input-dir", input_.string(), "--resource-dir",
                                 (dir_ / "resources").string()});
  }

  std::string put(const std::string& bytes) {
    const std::string id = base::hex_lower(*base::random_bytes(24));
    write_file(input_ / id, bytes);
    return id;
  }

  Json open(ServiceProcess& service, const char* fixture_name) {
    Json reply = service.call("upload.accept", {{"inputId", put(slurp(fixture(fixture_name)))},
                                                {"meta", {{"kind", "document"}, {"name", "报告.ofd"}}}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"];
  }

  std::string page(ServiceProcess& service, const std::string& doc, const char* image) {
    Json reply = service.call("upload.accept", {{"inputId", put(slurp(dir_ / image))},
                                                {"meta", {{"kind", "print-page"}, {"documentId", doc}}}});
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"]["uploadId"];
  }

  Json print(ServiceProcess& service, const std::string& doc, std::vector<std::string> images, int copies,
             const char* job = "p") {
    Json ids = Json::array();
    for (const auto& image : images) ids.push_back(page(service, doc, image.c_str()));
    return service.call("print.submit", {{"documentId", doc}, {"jobId", job}, {"uploadIds", ids}, {"copies", copies}});
  }

  Json status(ServiceProcess& service, const std::string& doc) {
    return service.call("print.status", {{"documentId", doc}})["result"];
  }

  base::testing::TempDir dir_;
  std::filesystem::path state_ = dir_ / "state";
  std::filesystem::path input_ = dir_ / "input";
  // The service's and the test's home, with no lpoptions file naming a default printer.
  base::testing::ScopedEnv home_{"HOME", dir_.path().string()};
  std::unique_ptr<tests_support::PrivateCupsd> cupsd_;
};

struct ListedImage {
  int page, object;
  int width, height, x_ppi, y_ppi;
};

// The rows of `pdfimages -list`.
std::vector<ListedImage> list_images(const std::filesystem::path& pdf) {
  std::vector<ListedImage> images;
  std::istringstream lines(tool({"/usr/bin/pdfimages", "-list", pdf.string()}));
  std::string line;
  const std::regex row(R"(^\s*(\d+)\s+\d+\s+image\s+(\d+)\s+(\d+)\s+\S+\s+\d+\s+\d+\s+\S+\s+\S+\s+(\d+)\s+\d+\s+(\d+)\s+(\d+))");
  for (std::smatch m; std::getline(lines, line);) {
    if (std::regex_search(line, m, row)) {
      images.push_back({std::stoi(m[1]), std::stoi(m[4]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[5]),
                        std::stoi(m[6])});
    }
  }
  return images;
}

TEST_F(PrintService, CopiesArriveAsOneJobThatHoldsEachImageOnce) {
  if (!start_cupsd()) GTEST_SKIP() << tests_support::PrivateCupsd::unavailable();
  auto service = start();
  EXPECT_EQ(service->call("capabilities")["result"]["printing"],
            Json::parse(R"({"available":true,"backend":"cups","format":"png"})"));
  const std::string doc = open(*service, "basic")["id"];
  Json job = print(*service, doc, {"wide.png", "tall.png"}, 2);
  ASSERT_EQ(job["result"]["status"], "submitted") << job.dump();
  EXPECT_EQ(job["result"]["detail"], "已提交系统打印队列");

  const auto jobs = cupsd_->wait_for_jobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(job["result"]["printerJob"], std::to_string(std::stoi(jobs[0].filename().string().substr(4))));
  const std::string info = tool({"/usr/bin/pdfinfo", jobs[0].string()});
  EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +4\n"))) << info;

  // A, B, A, B: the copies show the images of the first copy again.
  const auto images = list_images(jobs[0]);
  ASSERT_EQ(images.size(), 4u) << tool({"/usr/bin/pdfimages", "-list", jobs[0].string()});
  EXPECT_EQ(images[0].object, images[2].object);
  EXPECT_EQ(images[1].object, images[3].object);
  EXPECT_NE(images[0].object, images[1].object);
  // The raw queue names no media: A4 at 300 dpi, 2480 × 3508 device pixels. Each image is
  // scaled to fit with its aspect ratio kept: the wide one to the paper's width (200 pixels on
  // 8.27 inches), the tall one to its height (200 pixels on 11.69 inches).
  EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +595.276 x 841.89 pts \\(A4\\)"))) << info;
  EXPECT_EQ(images[0].width, 200);
  EXPECT_EQ(images[0].x_ppi, 24);
  EXPECT_EQ(images[0].y_ppi, 24);
  EXPECT_EQ(images[1].height, 200);
  EXPECT_EQ(images[1].x_ppi, 17);
  EXPECT_EQ(images[1].y_ppi, 17);

  // And centred: rendered at 30 dpi, the wide page is paper above and below its
  // image (rows 113 to 237), the tall one left and right of it (columns 36 to 211).
  tool({"/usr/bin/pdftoppm", "-gray", "-r", "30", "-f", "1", "-l", "2", jobs[0].string(), (dir_ / "page").string()});
  auto pixel = [&](int page, int x, int y) {
    return grey_at(dir_ / ("page-" + std::to_string(page) + ".pgm"), x, y);
  };
  EXPECT_EQ(pixel(1, 124, 100), 255);
  EXPECT_NEAR(pixel(1, 124, 175), 128, 8);
  EXPECT_EQ(pixel(1, 124, 250), 255);
  EXPECT_EQ(pixel(2, 25, 175), 255);
  EXPECT_NEAR(pixel(2, 124, 175), 128, 8);
  EXPECT_EQ(pixel(2, 222, 175), 255);
  EXPECT_EQ(service->finish().code, 0);
}

// Pages wider or taller than cairo takes an image (32,767 pixels) print like any other: reduced
// to their size on the paper, centred, and the job is submitted.
TEST_F(PrintService, PagesBeyondTheLargestImageArePrintedReduced) {
  if (!start_cupsd()) GTEST_SKIP() << tests_support::PrivateCupsd::unavailable();
  ASSERT_TRUE(write_grey_png(dir_ / "long-wide.png", 40000, 100));
  ASSERT_TRUE(write_grey_png(dir_ / "long-tall.png", 100, 40000));
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];
  Json job = print(*service, doc, {"long-wide.png", "long-tall.png"}, 1);
  ASSERT_EQ(job["result"]["status"], "submitted") << job.dump();
  EXPECT_EQ(status(*service, doc)["remaining"], 1);

  const auto jobs = cupsd_->wait_for_jobs(1, 60s);
  ASSERT_EQ(jobs.size(), 1u);
  // On A4 at 300 dpi (2480 × 3508 device pixels) the wide page takes the paper's width and 6
  // pixels of height, the tall one its height (give or take the last pixel of the scaling) and 8
  // pixels of width: that is what the job holds.
  const auto images = list_images(jobs[0]);
  ASSERT_EQ(images.size(), 2u) << tool({"/usr/bin/pdfimages", "-list", jobs[0].string()});
  EXPECT_EQ(std::tie(images[0].width, images[0].height), std::make_tuple(2480, 6));
  EXPECT_EQ(images[1].width, 8);
  EXPECT_NEAR(images[1].height, 3508, 1);
  // Rendered at 300 dpi, 200 × 200 pixels around the paper's centre (1240, 1754): grey in the
  // middle, paper beside the thin image.
  tool({"/usr/bin/pdftoppm", "-gray", "-r", "300", "-x", "1140", "-y", "1654", "-W", "200", "-H", "200",
        jobs[0].string(), (dir_ / "centre").string()});
  EXPECT_NEAR(grey_at(dir_ / "centre-1.pgm", 100, 100), 128, 8);
  EXPECT_EQ(grey_at(dir_ / "centre-1.pgm", 100, 40), 255);
  EXPECT_NEAR(grey_at(dir_ / "centre-2.pgm", 100, 100), 128, 8);
  EXPECT_EQ(grey_at(dir_ / "centre-2.pgm", 40, 100), 255);
  EXPECT_EQ(service->finish().code, 0);
}

// A print server that takes connections and never answers: the service asks it for the default
// printer with a bounded wait, so every request answers, and a cancel that comes while a print
// job waits on it ends that job. So too when encryption is required or always on (the TLS
// handshake never completes).
TEST_F(PrintService, ASilentPrintServerHoldsUpNeitherRequestsNorACancel) {
  for (const std::optional<std::string>& encryption : {std::optional<std::string>(), std::optional<std::string>("Required"),
                                                      std::optional<std::string>("Always")}) {
    SCOPED_TRACE(encryption.value_or("allowed"));
    FakePrintServer silent([](const auto&) { return FakePrintServer::silent(); });
    ASSERT_FALSE(silent.address().empty());
    CupsClientEnv env(silent.address(), dir_ / "cups-client");
    base::testing::ScopedEnv mode("CUPS_ENCRYPTION", encryption);
    std::filesystem::remove_all(state_);
    auto service = start();
    const std::string doc = open(*service, "restricted")["id"];  // two copies in all

    // Cancelled while the service waits for the server's default printer: nothing was sent, the
    // job ends cancelled before submission and its copy comes back.
    const Json ids = {page(*service, doc, "wide.png")};
    const Json printing =
        service->send_call("print.submit", {{"documentId", doc}, {"jobId", "p"}, {"uploadIds", ids}, {"copies", 1}});
    ASSERT_TRUE(silent.wait_for_connections(1, 60s));
    EXPECT_EQ(service->call("job.cancel", {{"jobId", "p"}})["result"]["cancelled"], true);
    const Json cancelled = service->reply_for(printing, 60s);
    EXPECT_EQ(cancelled["result"]["status"], "failed") << cancelled.dump();
    EXPECT_EQ(cancelled["result"]["detail"], "已在提交前取消");

    // The capabilities answer while the server stays silent: no printer to use, and the rest as
    // always.
    const Json capabilities = service->reply_for(service->send_call("capabilities"), 60s);
    EXPECT_EQ(capabilities["result"]["printing"], Json::parse(R"({"available":false,"backend":"cups","format":"png"})"))
        << capabilities.dump();
    EXPECT_TRUE(capabilities["result"]["media"].contains("available"));
    EXPECT_EQ(capabilities["result"]["signatures"]["sm2"], true);

    // Without a cancel the job fails: the default printer cannot be read. Its copy comes back.
    const Json failed = print(*service, doc, {"wide.png"}, 1, "p2");
    EXPECT_EQ(failed["result"]["status"], "failed") << failed.dump();
    EXPECT_EQ(failed["result"]["detail"], "无法读取默认打印机");
    const Json st = status(*service, doc);
    EXPECT_EQ(st["remaining"], 2);
    EXPECT_EQ(st["capability"]["available"], false);
    EXPECT_EQ(service->finish().code, 0);
  }
}

// A print server that answers the default printer's lookup with a redirect: the service
// follows none and does not ask again, so the capabilities answer at once (no printer to use)
// and a job fails at once, its copy given back.
TEST_F(PrintService, ARedirectIsNeverFollowed) {
  FakePrintServer server([](const FakePrintServer::Request& r) {
    if (r.operation != IPP_OP_CUPS_GET_DEFAULT) return FakePrintServer::normal();
    return FakePrintServer::raw(
        FakePrintServer::http_answer(302, "Found", {"Location: http://127.0.0.1:9/printers/elsewhere"}, ""));
  });
  ASSERT_FALSE(server.address().empty());
  CupsClientEnv env(server.address(), dir_ / "cups-client");
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];  // two copies in all
  const Json capabilities = service->reply_for(service->send_call("capabilities"), 60s);
  EXPECT_EQ(capabilities["result"]["printing"]["available"], false) << capabilities.dump();
  const Json failed = print(*service, doc, {"wide.png"}, 1);
  EXPECT_EQ(failed["result"]["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["result"]["detail"], "无法读取默认打印机");
  EXPECT_EQ(status(*service, doc)["remaining"], 2);
  EXPECT_EQ(service->finish().code, 0);
  // One lookup for the capabilities, one for the job, unless the job took the first's answer.
  EXPECT_LE(count_of(server, IPP_OP_CUPS_GET_DEFAULT), 2u);
}

// A print server whose answer to the default printer's lookup nests a collection 8,000 levels
// deep (about 128 KB), as no printer does: the service does not read it (the default printer
// cannot be read) and stays up, with every open session.
TEST_F(PrintService, AnAnswerNestedThousandsOfLevelsDeepIsRefused) {
  FakePrintServer server([](const FakePrintServer::Request& r) {
    if (r.operation != IPP_OP_CUPS_GET_DEFAULT) return FakePrintServer::normal();
    return FakePrintServer::raw(FakePrintServer::http_answer(200, "OK", {"Content-Type: application/ipp"},
                                                             nested_default_answer(8000, r.request_id)));
  });
  ASSERT_FALSE(server.address().empty());
  CupsClientEnv env(server.address(), dir_ / "cups-client");
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];  // two copies in all
  const Json capabilities = service->call("capabilities");
  EXPECT_EQ(capabilities["result"]["printing"]["available"], false) << capabilities.dump();
  const Json failed = print(*service, doc, {"wide.png"}, 1);
  EXPECT_EQ(failed["result"]["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["result"]["detail"], "无法读取默认打印机");
  EXPECT_EQ(status(*service, doc)["remaining"], 2);
  EXPECT_EQ(count_of(server, IPP_OP_CREATE_JOB), 0u);
  EXPECT_EQ(service->finish().code, 0);
}

// A print server that demands a password of every request, met by a service whose controlling
// terminal is a terminal (as when the app is started from a shell): the service asks nobody (no
// prompt on the terminal, nor on its output among the replies, no reading of the terminal) and
// answers at once that there is no printer to use.
TEST_F(PrintService, AServerThatDemandsAPasswordIsARefusalNotAPrompt) {
  FakePrintServer server([](const auto&) { return FakePrintServer::unauthorized(); });
  ASSERT_FALSE(server.address().empty());
  CupsClientEnv env(server.address(), dir_ / "cups-client");
  ServiceOnATerminal service({"--state-dir", state_.string(), "--input-dir", input_.string(), "--resource-dir",
                              (dir_ / "resources").string()});
  // Answered within the lookup's few seconds; waiting for a password, it would never be.
  const auto capabilities = service.call("capabilities", 60s);
  ASSERT_TRUE(capabilities) << "no answer; the service wrote \"" << service.received() << "\" on its output and \""
                            << service.terminal_output() << "\" on its terminal";
  EXPECT_EQ((*capabilities)["result"]["printing"],
            Json::parse(R"({"available":false,"backend":"cups","format":"png"})"))
      << capabilities->dump();
  EXPECT_EQ(service.received().rfind('{', 0), 0u) << service.received();
  EXPECT_EQ(service.terminal_output(), "");
  EXPECT_GE(count_of(server, IPP_OP_CUPS_GET_DEFAULT), 1u);
}

// The printer's attributes come a byte at a time while a job opens the printer, and the job is
// cancelled meanwhile: it ends cancelled before submission, its copy comes back, and the server
// is never asked to create the job.
TEST_F(PrintService, ACancelWhileThePrinterIsOpenedHolds) {
  FakePrintServer server([](const FakePrintServer::Request& r) {
    return r.operation == IPP_OP_GET_PRINTER_ATTRIBUTES ? FakePrintServer::trickle(30ms) : FakePrintServer::normal();
  });
  ASSERT_FALSE(server.address().empty());
  CupsClientEnv env(server.address(), dir_ / "cups-client");
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];  // two copies in all
  const Json ids = {page(*service, doc, "wide.png")};
  const Json printing =
      service->send_call("print.submit", {{"documentId", doc}, {"jobId", "p"}, {"uploadIds", ids}, {"copies", 1}});
  ASSERT_TRUE(server.wait_for(operation_is(IPP_OP_GET_PRINTER_ATTRIBUTES), 60s));
  EXPECT_EQ(service->call("job.cancel", {{"jobId", "p"}})["result"]["cancelled"], true);
  const Json cancelled = service->reply_for(printing);
  EXPECT_EQ(cancelled["result"]["status"], "failed") << cancelled.dump();
  EXPECT_EQ(cancelled["result"]["detail"], "已在提交前取消");
  EXPECT_EQ(status(*service, doc)["remaining"], 2);
  EXPECT_EQ(count_of(server, IPP_OP_CREATE_JOB), 0u);
  EXPECT_EQ(service->finish().code, 0);
}

// A server that is busy whenever a job asks for the printer's attributes. Each job asks once and
// fails at once, giving its copy back: four of them at a time hold no request slot for long.
TEST_F(PrintService, ABusyPrintServerFailsTheJobAtOnce) {
  FakePrintServer server([](const FakePrintServer::Request& r) {
    return r.operation == IPP_OP_GET_PRINTER_ATTRIBUTES ? FakePrintServer::busy() : FakePrintServer::normal();
  });
  ASSERT_FALSE(server.address().empty());
  CupsClientEnv env(server.address(), dir_ / "cups-client");
  auto service = start();
  const std::string doc = open(*service, "basic")["id"];
  // The pages come first: an upload while jobs run would take one of their slots.
  std::vector<std::string> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(page(*service, doc, "wide.png"));
  std::vector<Json> jobs;
  for (const char* job : {"p1", "p2", "p3", "p4"}) {
    const Json ids = {pages[jobs.size()]};
    jobs.push_back(
        service->send_call("print.submit", {{"documentId", doc}, {"jobId", job}, {"uploadIds", ids}, {"copies", 1}}));
  }
  for (const Json& job : jobs) {
    // Trying again for as long as the library would have taken half a minute.
    const Json failed = service->reply_for(job, 20s);
    EXPECT_EQ(failed["result"]["status"], "failed") << failed.dump();
    EXPECT_EQ(failed["result"]["detail"], "无法打开打印机");
  }
  EXPECT_EQ(count_of(server, IPP_OP_GET_PRINTER_ATTRIBUTES), 4u);
  EXPECT_EQ(count_of(server, IPP_OP_CREATE_JOB), 0u);
  EXPECT_EQ(service->finish().code, 0);
}

// A server that answers until a job reaches one of its requests and from there on is silent, or
// keeps sending without ever finishing its answer: a cancel ends the job at once (rather than
// after the minute a silent server is waited for, or never), as the job stood when the cancel
// came. A job whose creation was under way may exist on the server: it ends "unknown", its copy
// counted.
TEST_F(PrintService, ACancelEndsAJobWhoseServerStalls) {
  struct Case {
    int stalls_at;
    FakePrintServer::Answer stall;
    const char* status;
    const char* detail;
    int remaining;
    bool closing = false;  // the server ends its connection after every answer before the stall
  };
  std::vector<Case> cases;
  for (const auto& stall : {FakePrintServer::silent(), FakePrintServer::endless(20ms)}) {
    cases.push_back({IPP_OP_GET_PRINTER_ATTRIBUTES, stall, "failed", "已在提交前取消", 2});
    cases.push_back({IPP_OP_CREATE_JOB, stall, "unknown", "打印任务完成状态未知", 1});
    cases.push_back({IPP_OP_SEND_DOCUMENT, stall, "unknown", "打印已取消，部分页面可能已经输出", 1});
  }
  // Each request then goes on a connection of its own: the cancel ends the one in use.
  cases.push_back({IPP_OP_CREATE_JOB, FakePrintServer::endless(20ms), "unknown", "打印任务完成状态未知", 1, true});
  cases.push_back({IPP_OP_SEND_DOCUMENT, FakePrintServer::endless(20ms), "unknown", "打印已取消，部分页面可能已经输出", 1, true});
  // The job's creation is answered a while after the cancel: the job it names is cancelled on the
  // server, and nothing was printed.
  cases.push_back({IPP_OP_CREATE_JOB, FakePrintServer::held(), "failed", "已在提交前取消", 2});
  // So too when all of that answer but its last byte has come, the job's number among it.
  cases.push_back({IPP_OP_CREATE_JOB, FakePrintServer::partial(), "failed", "已在提交前取消", 2});
  for (const auto& c : cases) {
    using Kind = FakePrintServer::Answer::Kind;
    SCOPED_TRACE(std::string(ippOpString(static_cast<ipp_op_t>(c.stalls_at))) +
                 (c.stall.kind == Kind::Silent    ? ", silent"
                  : c.stall.kind == Kind::Endless ? ", endless"
                  : c.stall.kind == Kind::Held    ? ", held"
                                                  : ", all but its last byte") +
                 (c.closing ? ", connections closed" : ""));
    FakePrintServer server([&](const FakePrintServer::Request& r) {
      if (r.operation == c.stalls_at) return c.stall;
      FakePrintServer::Answer answer = FakePrintServer::normal();
      answer.close = c.closing;
      return answer;
    });
    ASSERT_FALSE(server.address().empty());
    CupsClientEnv env(server.address(), dir_ / "cups-client");
    std::filesystem::remove_all(state_);
    auto service = start();
    const std::string doc = open(*service, "restricted")["id"];  // two copies in all
    const Json ids = {page(*service, doc, "wide.png")};
    const Json printing =
        service->send_call("print.submit", {{"documentId", doc}, {"jobId", "p"}, {"uploadIds", ids}, {"copies", 1}});
    ASSERT_TRUE(server.wait_for(operation_is(c.stalls_at), 60s));
    EXPECT_EQ(service->call("job.cancel", {{"jobId", "p"}})["result"]["cancelled"], true);
    if (c.stall.kind == Kind::Held) {
      std::this_thread::sleep_for(300ms);
      server.release();
    }
    const Json ended = service->reply_for(printing, 30s);
    EXPECT_EQ(ended["result"]["status"], c.status) << ended.dump();
    EXPECT_EQ(ended["result"]["detail"], c.detail);
    EXPECT_EQ(status(*service, doc)["remaining"], c.remaining);
    // A job that the server named, and only such a job, is cancelled on the server.
    const bool named =
        c.stalls_at == IPP_OP_SEND_DOCUMENT || c.stall.kind == Kind::Held || c.stall.kind == Kind::Partial;
    EXPECT_EQ(count_of(server, IPP_OP_CANCEL_JOB), named ? 1u : 0u);
    EXPECT_EQ(service->finish().code, 0);
  }
}

// A print server that, once a job has opened the printer, sends on every new connection an
// answer before any request comes: one that refuses a job. The job's creation, on a connection of
// its own, reads it first and does not take it for its answer; since the server may then hold a
// job, the job ends "unknown" with its copy counted, not refused with its copy given back.
TEST_F(PrintService, AnAnswerBeforeTheRequestIsNotTheJobsAnswer) {
  std::string refusal = ipp_header(IPP_STATUS_ERROR_NOT_POSSIBLE, 1);
  refusal += "\x01\x47";
  refusal += std::string("\x00\x12", 2) + "attributes-charset" + std::string("\x00\x05", 2) + "utf-8";
  refusal += "\x03";
  const std::string greeting = FakePrintServer::http_answer(200, "OK", {"Content-Type: application/ipp"}, refusal);
  FakePrintServer* self = nullptr;
  FakePrintServer server([&](const FakePrintServer::Request& r) {
    if (r.operation == IPP_OP_GET_PRINTER_ATTRIBUTES) self->set_greeting(greeting);
    FakePrintServer::Answer answer = FakePrintServer::normal();
    answer.close = true;  // so that the job's creation goes on a new connection, whichever client asks
    return answer;
  });
  self = &server;
  ASSERT_FALSE(server.address().empty());
  CupsClientEnv env(server.address(), dir_ / "cups-client");
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];  // two copies in all
  const Json job = print(*service, doc, {"wide.png"}, 1);
  EXPECT_EQ(job["result"]["status"], "unknown") << job.dump();
  EXPECT_EQ(job["result"]["detail"], "打印任务完成状态未知");
  EXPECT_EQ(status(*service, doc)["remaining"], 1);
  EXPECT_EQ(count_of(server, IPP_OP_CREATE_JOB), 1u);
  EXPECT_EQ(count_of(server, IPP_OP_SEND_DOCUMENT), 0u);
  EXPECT_EQ(service->finish().code, 0);
}

// The private scheduler, with a certificate of its own, reached on its socket and on its
// loopback port, in each encryption mode the system may ask for (CUPS_ENCRYPTION): every job
// prints, over TLS from the first byte when encryption is required or always on (which the
// scheduler takes on its socket as on its port), in the clear otherwise.
TEST_F(PrintService, EveryEncryptionModePrintsThroughTheScheduler) {
  if (!tests_support::PrivateCupsd::unavailable().empty()) GTEST_SKIP() << tests_support::PrivateCupsd::unavailable();
  auto started = tests_support::PrivateCupsd::start({.listen_host = "127.0.0.1", .log_level = "debug"});
  ASSERT_TRUE(started) << started.error().message;
  cupsd_ = std::move(*started);
  struct Case {
    const char* encryption;
    bool encrypted;
  } cases[] = {{"Never", false}, {"IfRequested", false}, {"Required", true}, {"Always", true}};
  std::size_t printed = 0;
  for (const std::string& address : {cupsd_->server(), cupsd_->tcp_address()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.encryption) + " at " + address);
      base::testing::ScopedEnv server("CUPS_SERVER", address), mode("CUPS_ENCRYPTION", c.encryption);
      const std::size_t encrypted_before = cupsd_->encrypted_connections();
      std::filesystem::remove_all(state_);
      auto service = start();
      const std::string doc = open(*service, "restricted")["id"];
      const Json job = print(*service, doc, {"wide.png"}, 1);
      EXPECT_EQ(job["result"]["status"], "submitted") << job.dump();
      EXPECT_EQ(status(*service, doc)["remaining"], 1);
      ++printed;
      const auto jobs = cupsd_->wait_for_jobs(printed, 60s);
      ASSERT_EQ(jobs.size(), printed);
      EXPECT_EQ(job["result"]["printerJob"], std::to_string(std::stoi(jobs.back().filename().string().substr(4))));
      const std::string info = tool({"/usr/bin/pdfinfo", jobs.back().string()});
      EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +1\n"))) << info;
      EXPECT_EQ(cupsd_->encrypted_connections() > encrypted_before, c.encrypted);
      EXPECT_EQ(service->finish().code, 0);
    }
  }
}

// The private scheduler prints only for a user it has authenticated. Over its socket the service
// names its user in every request, which the scheduler confirms from the socket's own
// credentials, in the clear as over TLS: the job prints. Over its port no credentials go, and the
// scheduler's demand for a password refuses the job, whose copy comes back.
TEST_F(PrintService, OnlyTheSchedulersSocketKnowsWhoPrints) {
  if (!tests_support::PrivateCupsd::unavailable().empty()) GTEST_SKIP() << tests_support::PrivateCupsd::unavailable();
  auto started = tests_support::PrivateCupsd::start({.listen_host = "127.0.0.1", .users_named = true});
  ASSERT_TRUE(started) << started.error().message;
  cupsd_ = std::move(*started);
  struct Case {
    std::string address;
    const char* encryption;
    const char* status;
    const char* detail;
    int remaining;
  } cases[] = {
      {cupsd_->server(), "IfRequested", "submitted", "已提交系统打印队列", 1},
      {cupsd_->server(), "Required", "submitted", "已提交系统打印队列", 1},
      {cupsd_->tcp_address(), "IfRequested", "failed", "打印机拒绝任务", 2},
  };
  std::size_t printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encryption) + " at " + c.address);
    base::testing::ScopedEnv server("CUPS_SERVER", c.address), mode("CUPS_ENCRYPTION", c.encryption);
    std::filesystem::remove_all(state_);
    auto service = start();
    const std::string doc = open(*service, "restricted")["id"];  // two copies in all
    const Json job = print(*service, doc, {"wide.png"}, 1);
    EXPECT_EQ(job["result"]["status"], c.status) << job.dump();
    EXPECT_EQ(job["result"]["detail"], c.detail);
    EXPECT_EQ(status(*service, doc)["remaining"], c.remaining);
    if (std::string_view(c.status) == "submitted") {
      ++printed;
      EXPECT_EQ(cupsd_->wait_for_jobs(printed, 60s).size(), printed);
    }
    EXPECT_EQ(service->finish().code, 0);
  }
  EXPECT_EQ(cupsd_->jobs().size(), 2u);
}

// A page larger than a page may be (more than 40,000,000 pixels), after one that prints: the
// job fails before the print server is asked to create it, and its copy comes back.
TEST_F(PrintService, APageBeyondThePixelLimitFailsTheJobBeforeItStarts) {
  FakePrintServer server;
  ASSERT_FALSE(server.address().empty());
  CupsClientEnv env(server.address(), dir_ / "cups-client");
  // A header that declares 8001 × 5000 pixels is all the upload and the limit look at.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x1f\x41\0\0\x13\x88\x08\x06\0\0\0\0\0\0\0", 33);
  write_file(dir_ / "huge.png", huge);
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];  // two copies in all
  const Json job = print(*service, doc, {"wide.png", "huge.png"}, 1);
  EXPECT_EQ(job["result"]["status"], "failed") << job.dump();
  EXPECT_EQ(job["result"]["detail"], "打印页像素超限");
  EXPECT_EQ(status(*service, doc)["remaining"], 2);
  EXPECT_EQ(count_of(server, IPP_OP_CREATE_JOB), 0u);
  EXPECT_EQ(service->finish().code, 0);
}

// A page that turns out undecodable while the job is being sent: the started job is cancelled
// on the server, nothing reaches the printer, and the copies stay counted.
TEST_F(PrintService, AFailureAfterTheJobStartedCancelsIt) {
  if (!start_cupsd()) GTEST_SKIP() << tests_support::PrivateCupsd::unavailable();
  write_file(dir_ / "broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not an image");
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];
  Json job = print(*service, doc, {"wide.png", "broken.png"}, 1);
  EXPECT_EQ(job["result"]["status"], "unknown") << job.dump();
  EXPECT_EQ(job["result"]["printerJob"], nullptr);
  EXPECT_EQ(status(*service, doc)["remaining"], 1);

  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, cupsd_->queue().c_str(), 0, CUPS_WHICHJOBS_ALL);
  ASSERT_EQ(count, 1) << cupsLastErrorString();
  EXPECT_EQ(jobs[0].state, IPP_JSTATE_CANCELED);
  cupsFreeJobs(count, jobs);
  EXPECT_TRUE(cupsd_->jobs().empty());
  EXPECT_EQ(service->finish().code, 0);
}

// A lookup of the default printer that fails (a demand for a password, "busy", an answer that
// cannot be read, an HTTP error) is a default printer that cannot be read, not a system without
// one, which only a server that answers that it has none is.
TEST_F(PrintService, ALookupThatFailsIsNotASystemWithoutPrinter) {
  const std::string garbage =
      FakePrintServer::http_answer(200, "OK", {"Content-Type: application/ipp"}, std::string("\x02\x00\x00", 3));
  struct Case {
    const char* what;
    FakePrintServer::Answer answer;
    const char* detail;
  } cases[] = {
      {"password", FakePrintServer::unauthorized(), "无法读取默认打印机"},
      {"busy", FakePrintServer::busy(), "无法读取默认打印机"},
      {"unreadable", FakePrintServer::raw(garbage), "无法读取默认打印机"},
      {"HTTP error", FakePrintServer::raw(FakePrintServer::http_answer(500, "Internal Server Error", {}, "")),
       "无法读取默认打印机"},
      {"none", FakePrintServer::Answer{FakePrintServer::Answer::Kind::Normal, IPP_STATUS_ERROR_NOT_FOUND},
       "系统没有默认打印机"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrintServer server([&](const FakePrintServer::Request& r) {
      return r.operation == IPP_OP_CUPS_GET_DEFAULT ? c.answer : FakePrintServer::normal();
    });
    ASSERT_FALSE(server.address().empty());
    CupsClientEnv env(server.address(), dir_ / "cups-client");
    std::filesystem::remove_all(state_);
    auto service = start();
    const std::string doc = open(*service, "restricted")["id"];  // two copies in all
    const Json job = print(*service, doc, {"wide.png"}, 1);
    EXPECT_EQ(job["result"]["status"], "failed") << job.dump();
    EXPECT_EQ(job["result"]["detail"], c.detail);
    EXPECT_EQ(status(*service, doc)["remaining"], 2);
    EXPECT_EQ(service->finish().code, 0);
  }
}

TEST_F(PrintService, NoDefaultPrinterFailsTheJobAndGivesTheCopiesBack) {
  if (!start_cupsd(false)) GTEST_SKIP() << tests_support::PrivateCupsd::unavailable();
  auto service = start();
  EXPECT_EQ(service->call("capabilities")["result"]["printing"]["available"], false);
  const std::string doc = open(*service, "restricted")["id"];
  Json job = print(*service, doc, {"wide.png"}, 1);
  EXPECT_EQ(job["result"]["status"], "failed") << job.dump();
  EXPECT_EQ(job["result"]["detail"], "系统没有默认打印机");
  EXPECT_EQ(job["result"]["printerJob"], nullptr);
  EXPECT_EQ(status(*service, doc)["remaining"], 2);
  EXPECT_TRUE(cupsd_->jobs().empty());
  EXPECT_EQ(service->finish().code, 0);
}

TEST_F(PrintService, TheQuotaHoldsAcrossSubmissionsAndRestarts) {
  if (!start_cupsd()) GTEST_SKIP() << tests_support::PrivateCupsd::unavailable();
  std::string hash;
  {
    auto service = start();
    const Json info = open(*service, "restricted");  // two copies in all
    hash = info["hash"];
    EXPECT_EQ(print(*service, info["id"], {"wide.png"}, 1)["result"]["status"], "submitted");
    EXPECT_EQ(print(*service, info["id"], {"wide.png"}, 2)["error"], "打印份数超过文档剩余额度");
    EXPECT_EQ(status(*service, info["id"])["remaining"], 1);
    EXPECT_EQ(service->finish().code, 0);
  }
  // The same document opened again by the next service meets the same count.
  auto service = start();
  const Json info = open(*service, "restricted");
  EXPECT_EQ(status(*service, info["id"])["remaining"], 1);
  EXPECT_EQ(print(*service, info["id"], {"tall.png"}, 1)["result"]["status"], "submitted");
  EXPECT_EQ(print(*service, info["id"], {"tall.png"}, 1)["error"], "打印份数超过文档剩余额度");
  const Json jobs = status(*service, info["id"])["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["documentHash"], hash);
  EXPECT_EQ(cupsd_->wait_for_jobs(2, 60s).size(), 2u);
  EXPECT_EQ(service->finish().code, 0);
}

TEST_F(PrintService, ALedgerFromAnInterruptedRun) {
  const std::string hash = base::sha256_hex(slurp(fixture("restricted")));
  std::filesystem::create_directories(state_);
  const std::string reserved = R"({"used":{")" + hash + R"(:0":2},"jobs":[{"id":"6f1c3a52-0d6e-4b8e-9a57-2f1d8c4e7b10",)"
                               R"("documentHash":")" + hash + R"(","documentIndex":0,"copies":2,"status":"reserved",)"
                               R"("printerJob":null,"detail":null,"createdAt":1700000000}]})";
  write_file(state_ / "print-ledger.json", reserved);
  auto service = start();
  const Json info = open(*service, "restricted");
  const Json st = status(*service, info["id"]);
  EXPECT_EQ(st["remaining"], 0);
  ASSERT_EQ(st["jobs"].size(), 1u);
  EXPECT_EQ(st["jobs"][0]["status"], "unknown");
  EXPECT_EQ(st["jobs"][0]["detail"], "上次打印未完成状态确认，份数仍保留");
  EXPECT_EQ(service->finish().code, 0);

  // A ledger that cannot be read stops the start and is left exactly as it was.
  const std::string corrupt = reserved.substr(0, reserved.size() - 3);
  write_file(state_ / "print-ledger.json", corrupt);
  auto refused = run_service({"--state-dir", state_.string(), "--input-dir", input_.string()}, "");
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err.rfind("tarnwell-ofd-service: ", 0), 0u) << refused.err;
  EXPECT_EQ(base::sha256_hex(slurp(state_ / "print-ledger.json")), base::sha256_hex(corrupt));
}

}  // namespace
}  // namespace ofd::testing
