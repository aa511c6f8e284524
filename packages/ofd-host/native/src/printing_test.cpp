// Page printing against a fake print device, page images, placement and print submission.
#include "packages/ofd-host/native/src/printing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/fake_print_device.hpp"

namespace ofd {
namespace {

// A PNG file that is only its signature and a header declaring the size (the checksum is not
// even right): enough for the size check, never decodable.
void write_png_header(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  }
  bytes += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  std::ofstream(path, std::ios::binary) << bytes;
}

class Printing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_png(a_, 4, 2));
    ASSERT_TRUE(write_png(b_, 3, 3));
  }
  std::string outcome(const std::vector<PrintPage>& pages, std::uint32_t copies = 1) {
    auto printed = print_pages(device_, "报告.ofd", pages, copies, cancel_);
    if (printed) return "job " + std::to_string(*printed);
    return (printed.error().uncertain ? "uncertain: " : "certain: ") + printed.error().message;
  }

  base::testing::TempDir dir_;
  std::filesystem::path a_ = dir_ / "print-a.png";
  std::filesystem::path b_ = dir_ / "print-b.png";
  FakeDevice device_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Printing, CopiesAreCollatedAndEachPageFitsTheArea) {
  EXPECT_EQ(outcome({{a_}, {b_}}, 2), "job 77");
  EXPECT_EQ(device_.calls, (std::vector<std::string>{
                               "open Office", "start_document 报告.ofd",
                               "start_page", "draw 0 4x2 at 0,1134 2480x1240", "end_page",
                               "start_page", "draw 1 3x3 at 0,514 2480x2480", "end_page",
                               "start_page", "draw 0 4x2 at 0,1134 2480x1240", "end_page",
                               "start_page", "draw 1 3x3 at 0,514 2480x2480", "end_page",
                               "end_document", "close"}));
}

TEST(PagePlacement, ScaledToFitAndCentred) {
  struct Case {
    std::uint32_t w, h;
    PrintableArea area;
    PageRect expected;
  } cases[] = {
      {1, 1, {2480, 3508}, {0, 514, 2480, 2480}},       // enlarged to the largest square
      {8000, 5000, {2480, 3508}, {0, 979, 2480, 1550}},  // reduced
      {100, 1000, {2480, 3508}, {1065, 0, 350, 3508}},
      {3, 7, {100, 100}, {29, 0, 42, 100}},  // 42.857… truncated toward zero
  };
  for (const auto& c : cases) {
    const PageRect r = fit_page(c.w, c.h, c.area);
    EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height),
              std::tie(c.expected.x, c.expected.y, c.expected.width, c.expected.height))
        << c.w << "x" << c.h;
  }
}

TEST_F(Printing, TransparentPixelsPrintAsPaper) {
  // Opaque red, fully transparent "black", half-transparent blue.
  ASSERT_TRUE(write_png(a_, 3, 1, {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 128}));
  auto image = read_page_image(a_);
  ASSERT_TRUE(image) << image.error().message;
  const std::vector<std::uint8_t> pixels(image->pixels.get(), image->pixels.get() + 12);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 255, 255, 255, 127, 127, 255}));
}

TEST_F(Printing, FailureTable) {
  const auto missing = dir_ / "print-gone.png";
  const auto not_png = dir_ / "print-text.png";
  std::ofstream(not_png) << "\x89PNG\r\n\x1a\n but nothing more";
  const auto huge = dir_ / "print-huge.png";
  write_png_header(huge, 8001, 5000);
  const auto empty = dir_ / "print-empty.png";
  write_png_header(empty, 0, 5);

  struct Case {
    std::string fail;
    std::vector<PrintPage> pages;
    std::string expected;
    bool aborted;
  } cases[] = {
      {"default", {{a_}}, "certain: 无法读取默认打印机", false},
      {"none", {{a_}}, "certain: 系统没有默认打印机", false},
      {"open", {{a_}}, "certain: 无法打开打印机", false},
      {"start_document", {{a_}}, "certain: 打印机拒绝任务", false},
      {"start_document_lost", {{a_}}, "uncertain: 打印任务完成状态未知", false},
      {"start_page", {{a_}}, "uncertain: 无法开始打印页", true},
      {"draw", {{a_}}, "uncertain: 打印页提交失败", true},
      {"end_page", {{a_}}, "uncertain: 打印页提交失败", true},
      {"end_document", {{a_}}, "uncertain: 打印任务完成状态未知", true},
      {"", {{a_}, {missing}}, "uncertain: No such file or directory (os error 2)", true},
      {"", {{huge}}, "certain: 打印页像素超限", false},
      {"", {{empty}}, "certain: 打印页像素超限", false},
      {"", {{a_}, {b_}, {huge}}, "certain: 打印页像素超限", false},
  };
  for (const auto& c : cases) {
    device_ = FakeDevice{};
    device_.fail = c.fail;
    EXPECT_EQ(outcome(c.pages), c.expected) << c.fail;
    const bool aborted = std::find(device_.calls.begin(), device_.calls.end(), "abort") != device_.calls.end();
    EXPECT_EQ(aborted, c.aborted) << c.fail;
    // A page too large to print is found before the printer is asked for anything.
    if (c.expected == "certain: 打印页像素超限") {
      EXPECT_TRUE(device_.calls.empty()) << c.fail;
    }
    // A printer that was opened is always let go.
    if (device_.calls.size() > 1) {
      EXPECT_EQ(device_.calls.back(), "close") << c.fail;
    }
  }

  // A page that is not a PNG after its signature: the decoder's text.
  device_ = FakeDevice{};
  const std::string text = outcome({{not_png}});
  EXPECT_EQ(text.rfind("uncertain: ", 0), 0u);
  EXPECT_NE(text, "uncertain: 打印页像素超限");
}

TEST_F(Printing, PixelLimitIsReadFromTheHeaderBeforeDecoding) {
  // 8000 × 5000 is exactly the limit: it passes the size check, and only the decoder refuses
  // this header-only file. One pixel column more is refused before any decoding.
  const auto at_limit = dir_ / "limit.png";
  write_png_header(at_limit, 8000, 5000);
  auto decoded = read_page_image(at_limit);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message, "打印页像素超限");
  write_png_header(at_limit, 8001, 5000);
  EXPECT_EQ(read_page_image(at_limit).error().message, "打印页像素超限");
  write_png_header(at_limit, 0x80000000u, 0x80000000u);
  EXPECT_EQ(read_page_image(at_limit).error().message, "打印页像素超限");
}

TEST_F(Printing, CancelStopsBeforeTheNextPage) {
  device_.after_page = [&] { cancel_->store(true); };
  EXPECT_EQ(outcome({{a_}, {b_}}), "uncertain: 打印已取消，部分页面可能已经输出");
  EXPECT_EQ(std::count(device_.calls.begin(), device_.calls.end(), "start_page"), 1);
  EXPECT_EQ(device_.calls.back(), "close");
}

// A cancel that comes while the spooler is being asked (a call that may wait on it), for the
// default printer or while the printer is opened, ends the job before any spooler job exists,
// whatever the spooler then answered. One that comes while the spooler job is created ends it
// before its first page: a job whose identifier came back is cancelled on the spooler; one
// whose answer was lost may exist, though no page went to it.
TEST_F(Printing, ACancelWhileTheSpoolerIsAskedEndsTheJobBeforeItStarts) {
  const std::vector<std::string> none, opened = {"open Office", "close"}, refused = {"open Office"},
                                 created = {"open Office", "start_document 报告.ofd", "abort", "close"},
                                 not_created = {"open Office", "start_document 报告.ofd", "close"};
  const std::string before = "certain: 已在提交前取消", lost = "uncertain: 打印任务完成状态未知";
  struct Case {
    const char* step;  // where the cancel comes
    const char* fail;
    const std::vector<std::string>& calls;
    const std::string& outcome;
  } cases[] = {
      {"lookup", "", none, before},          {"lookup", "default", none, before},
      {"lookup", "none", none, before},      {"open", "", opened, before},
      {"open", "open", refused, before},     {"start", "", created, before},
      {"start", "start_document", not_created, before},
      {"start", "start_document_lost", not_created, lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.fail);
    device_ = FakeDevice{};
    device_.fail = c.fail;
    cancel_->store(false);
    const auto raise = [&] { cancel_->store(true); };
    if (std::string_view(c.step) == "lookup") device_.looking_up = raise;
    if (std::string_view(c.step) == "open") device_.opening = raise;
    if (std::string_view(c.step) == "start") device_.starting = raise;
    EXPECT_EQ(outcome({{a_}}), c.outcome);
    EXPECT_EQ(device_.calls, c.calls);
  }
}

// A cancel that fails the first page on its way to the spooler (a write cut short): no page went,
// so the job, cancelled on the spooler, printed nothing. Once a page went, it may have printed.
TEST_F(Printing, OnlyAPageThatWentMayHavePrinted) {
  struct Case {
    std::string fail;
    std::vector<PrintPage> pages;
    std::string outcome;
  } cases[] = {
      {"end_page", {{a_}, {b_}}, "certain: 已在提交前取消"},
      {"draw", {{a_}, {b_}}, "certain: 已在提交前取消"},
      {"", {{a_}, {b_}}, "uncertain: 打印已取消，部分页面可能已经输出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    device_ = FakeDevice{};
    device_.fail = c.fail;
    cancel_->store(false);
    device_.drawing = [&] { cancel_->store(true); };
    device_.after_page = [&] { cancel_->store(true); };
    EXPECT_EQ(outcome(c.pages), c.outcome);
    EXPECT_EQ(std::count(device_.calls.begin(), device_.calls.end(), "abort"), 1);
  }
}

TEST_F(Printing, Capability) {
  EXPECT_EQ(printing_capabilities(device_), base::Json::parse(R"({"available":true,"backend":"fake","format":"png"})"));
  device_.fail = "none";
  EXPECT_EQ(printing_capabilities(device_)["available"], false);
  device_.fail = "default";
  EXPECT_EQ(printing_capabilities(device_)["available"], false);
}

class Submission : public Printing {
 protected:
  void SetUp() override {
    Printing::SetUp();
    auto loaded = load_print_ledger(dir_ / "state");
    ASSERT_TRUE(loaded);
    ledger_ = *loaded;
    document_.policy.copies = 5;
  }
  std::string submit(std::vector<PrintPage> pages, std::uint32_t copies) {
    auto job = submit_print(*ledger_, device_, hash_, 0, document_, copies, "t", pages, cancel_);
    if (!job) return job.error().message;
    return job->status + " " + job->printer_job.value_or("-") + " " + job->detail.value_or("-");
  }
  std::optional<std::uint64_t> remaining() { return remaining_copies(*ledger_, hash_, 0, document_.policy); }

  std::shared_ptr<PrintLedger> ledger_;
  DocumentEntry document_;
  std::string hash_ = std::string(64, 'c');
};

TEST_F(Submission, RefusalsBeforeTheReservation) {
  const double nan = std::nan("");
  EXPECT_EQ(submit({}, 1), "No printable pages");
  for (double bad : {0.0, -1.0, nan, double(INFINITY)}) {
    EXPECT_EQ(submit({{a_, 210, bad}}, 1), "Invalid print dimensions");
  }
  EXPECT_EQ(submit({{a_}, {dir_ / "gone.png"}}, 1), "Print data is missing");
  EXPECT_EQ(submit({{dir_.path()}}, 1), "Print data is missing");  // not a regular file
  EXPECT_EQ(submit({{a_}}, 0), "打印份数必须在 1 到 99 之间");
  EXPECT_EQ(submit({{a_}}, 100), "打印份数必须在 1 到 99 之间");
  // The permission comes before the number of copies.
  document_.policy.print = false;
  EXPECT_EQ(submit({{a_}}, 0).rfind("文档权限不允许此操作", 0), 0u);
  document_.policy.print = true;
  EXPECT_TRUE(document_print_jobs(*ledger_, hash_).empty());
  EXPECT_TRUE(device_.calls.empty());
}

TEST_F(Submission, OutcomesAndTheQuota) {
  EXPECT_EQ(submit({{a_}}, 3), "submitted 77 已提交系统打印队列");
  EXPECT_EQ(remaining(), 2u);
  EXPECT_EQ(submit({{a_}}, 3), "打印份数超过文档剩余额度");
  EXPECT_EQ(remaining(), 2u);

  device_.fail = "none";  // refused before the spooler job: the copies come back
  EXPECT_EQ(submit({{a_}}, 2), "failed - 系统没有默认打印机");
  EXPECT_EQ(remaining(), 2u);

  cancel_->store(true);  // cancelled after the reservation, before printing
  device_.calls.clear();
  EXPECT_EQ(submit({{a_}}, 2), "failed - 已在提交前取消");
  EXPECT_TRUE(device_.calls.empty());
  EXPECT_EQ(remaining(), 2u);
  cancel_->store(false);

  const auto huge = dir_ / "print-huge.png";  // found before anything is printed: the copies come back
  write_png_header(huge, 8001, 5000);
  EXPECT_EQ(submit({{a_}, {huge}}, 2), "failed - 打印页像素超限");
  EXPECT_EQ(remaining(), 2u);

  device_.fail = "end_page";  // pages may have printed: the copies stay counted
  EXPECT_EQ(submit({{a_}}, 2), "unknown - 打印页提交失败");
  EXPECT_EQ(remaining(), 0u);
  EXPECT_EQ(document_print_jobs(*ledger_, hash_).size(), 5u);
}

}  // namespace
}  // namespace ofd
