// Printing end to end: tarnwell-ofd-service prints on the default queue of a private cupsd, whose
// backend captures each job's PDF; the jobs are read back with pdfinfo and pdfimages.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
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

// A print server that takes every connection on a loopback port and never answers: the
// connections stay open, unread, until it goes.
class SilentPrintServer {
 public:
  SilentPrintServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentPrintServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  SilentPrintServer(const SilentPrintServer&) = delete;
  SilentPrintServer& operator=(const SilentPrintServer&) = delete;

  // As CUPS_SERVER takes it.
  const std::string& address() const { return address_; }

  // True once `count` connections were taken; false when the limit passed first.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return taken_.wait_for(hold, limit, [&] { return held_.size() >= count; });
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(fd);
      taken_.notify_all();
    }
  }

  int listener_ = -1;
  std::string address_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable taken_;
  std::vector<int> held_;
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
// job waits on it ends that job.
TEST_F(PrintService, ASilentPrintServerHoldsUpNeitherRequestsNorACancel) {
  SilentPrintServer silent;
  ASSERT_FALSE(silent.address().empty());
  std::filesystem::create_directories(dir_ / "cups-client");
  base::testing::ScopedEnv server("CUPS_SERVER", silent.address());
  base::testing::ScopedEnv server_root("CUPS_SERVERROOT", (dir_ / "cups-client").string());
  base::testing::ScopedEnv lpdest("LPDEST", std::nullopt);
  base::testing::ScopedEnv printer("PRINTER", std::nullopt);
  auto service = start();
  const std::string doc = open(*service, "restricted")["id"];  // two copies in all

  // Cancelled while the service waits for the server's default printer: nothing was sent, the
  // job ends cancelled before submission and its copy comes back.
  const Json ids = {page(*service, doc, "wide.png")};
  const Json printing =
      service->send_call("print.submit", {{"documentId", doc}, {"jobId", "p"}, {"uploadIds", ids}, {"copies", 1}});
  ASSERT_TRUE(silent.wait_for_connections(1, 60s));
  EXPECT_EQ(service->call("job.cancel", {{"jobId", "p"}})["result"]["cancelled"], true);
  const Json cancelled = service->reply_for(printing);
  EXPECT_EQ(cancelled["result"]["status"], "failed") << cancelled.dump();
  EXPECT_EQ(cancelled["result"]["detail"], "已在提交前取消");

  // The capabilities answer while the server stays silent: no printer to use, and the rest as
  // always.
  const Json capabilities = service->call("capabilities");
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
