#include "packages/ofd-host/native/src/printing.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "packages/ofd-host/native/src/permissions.hpp"

namespace ofd {

namespace {

constexpr const char* kPixelLimitText = "打印页像素超限";
constexpr const char* kUnknownStateText = "打印任务完成状态未知";

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) ::fclose(f);
  }
};

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool too_many_pixels(std::uint64_t width, std::uint64_t height) {
  return width == 0 || height == 0 || width * height > kMaxPagePixels;
}

int clamp_to_int(double v) {
  if (!(v > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(v);  // truncates toward zero
}

// Whether the page's image is larger than a page may be, from its header alone (nothing is
// decoded); a file that cannot be read or is no PNG is for the printing to find.
bool beyond_pixel_limit(const std::filesystem::path& path) {
  std::unique_ptr<FILE, FileCloser> file(::fopen(path.c_str(), "rbe"));
  if (!file) return false;
  unsigned char head[24];
  if (::fread(head, 1, sizeof head, file.get()) == sizeof head &&
      std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0 &&
      too_many_pixels(big_endian(head + 16), big_endian(head + 20))) {
    return true;
  }
  if (::fseek(file.get(), 0, SEEK_SET) != 0) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_stdio(&image, file.get()) == 0) {
    png_image_free(&image);
    return false;
  }
  const bool beyond = too_many_pixels(image.width, image.height);
  png_image_free(&image);
  return beyond;
}

PrintFailure certain(std::string message) { return PrintFailure{std::move(message), false}; }
PrintFailure uncertain(std::string message) { return PrintFailure{std::move(message), true}; }

}  // namespace

base::Json printing_capabilities(PrintDevice& device) {
  auto printer = device.default_printer(CancelFlag());
  base::Json out = base::Json::object();
  out["available"] = printer.has_value() && printer->has_value();
  out["backend"] = device.backend();
  out["format"] = "png";
  return out;
}

base::Result<PageImage> read_page_image(const std::filesystem::path& path) {
  std::unique_ptr<FILE, FileCloser> file(::fopen(path.c_str(), "rbe"));
  if (!file) return base::fail(base::os_error_text(errno), errno);

  // The size the header declares, before the decoder sees anything: a small file may declare
  // billions of pixels.
  unsigned char head[24];
  if (::fread(head, 1, sizeof head, file.get()) == sizeof head &&
      std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(head + 12, "IHDR", 4) == 0 &&
      too_many_pixels(big_endian(head + 16), big_endian(head + 20))) {
    return base::fail(kPixelLimitText);
  }
  if (::fseek(file.get(), 0, SEEK_SET) != 0) return base::fail(base::os_error_text(errno), errno);

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  auto decoder_error = [&image]() {
    std::string message = image.message[0] != '\0' ? image.message : "PNG decoding failed";
    png_image_free(&image);
    return base::fail(message);
  };
  if (png_image_begin_read_from_stdio(&image, file.get()) == 0) return decoder_error();
  if (too_many_pixels(image.width, image.height)) {
    png_image_free(&image);
    return base::fail(kPixelLimitText);
  }
  image.format = PNG_FORMAT_RGBA;
  const std::size_t count = std::size_t{image.width} * image.height;
  PageImage page;
  page.width = image.width;
  page.height = image.height;
  page.pixels.reset(new (std::nothrow) std::uint8_t[count * 4]);
  if (!page.pixels) {
    png_image_free(&image);
    return base::fail("Not enough memory for the page image");
  }
  if (png_image_finish_read(&image, nullptr, page.pixels.get(), 0, nullptr) == 0) return decoder_error();
  png_image_free(&image);

  // RGBA to blue, green, red order, laid over white paper: an opaque pixel keeps its colour, a
  // transparent one shows the paper instead of the colour it happens to store.
  std::uint8_t* p = page.pixels.get();
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    const unsigned a = p[3];
    auto over_white = [a](unsigned c) {
      return static_cast<std::uint8_t>((c * a + 255u * (255u - a) + 127u) / 255u);
    };
    const std::uint8_t r = over_white(p[0]), g = over_white(p[1]), b = over_white(p[2]);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0xFF;
  }
  return page;
}

PageRect fit_page(std::uint32_t width, std::uint32_t height, PrintableArea area) {
  const double scale = std::min(static_cast<double>(area.width) / width, static_cast<double>(area.height) / height);
  PageRect rect;
  rect.width = clamp_to_int(width * scale);
  rect.height = clamp_to_int(height * scale);
  rect.x = (area.width - rect.width) / 2;
  rect.y = (area.height - rect.height) / 2;
  return rect;
}

std::expected<std::uint32_t, PrintFailure> print_pages(PrintDevice& device, const std::string& title,
                                                       const std::vector<PrintPage>& pages,
                                                       std::uint32_t copies, const CancelFlag& cancel) {
  // Before the spooler job exists, a cancel (which may have cut a waiting call short) is what
  // ends the job, whatever the call answered.
  auto refuse = [&](const char* message) {
    return std::unexpected(certain(is_cancelled(cancel) ? kCancelledBeforeDetail : message));
  };
  // Every page's size is known before anything is asked of the spooler: a page too large to
  // print fails the job before it exists.
  for (const auto& page : pages) {
    if (beyond_pixel_limit(page.path)) return refuse(kPixelLimitText);
  }
  auto printer = device.default_printer(cancel);
  if (is_cancelled(cancel)) return refuse(kCancelledBeforeDetail);
  if (!printer) return refuse("无法读取默认打印机");
  if (!printer->has_value()) return refuse("系统没有默认打印机");
  std::unique_ptr<PrintTarget> target = device.open(**printer, cancel);
  if (!target) return refuse("无法打开打印机");
  // Opening may have waited on the spooler for a while: a cancel meanwhile ends the job before
  // there is one.
  if (is_cancelled(cancel)) return refuse(kCancelledBeforeDetail);
  const auto job = target->start_document(title);
  // A spooler job whose creation was answered by nothing (in time) may exist; no page went to it.
  if (!job && job.error() == StartFailure::Unknown) return std::unexpected(uncertain(kUnknownStateText));
  if (!job || *job == 0) return refuse("打印机拒绝任务");
  // A cancel that came while the spooler job was created: it is cancelled on the spooler before
  // any page reaches it.
  if (is_cancelled(cancel)) {
    target->abort_document();
    return refuse(kCancelledBeforeDetail);
  }

  // From here on a failure cancels the started job; after a cancel, the cancel is the reason. A
  // cancel before the first page has gone to the spooler ends a job that printed nothing.
  bool page_sent = false;
  auto abort = [&](std::string message) {
    target->abort_document();
    if (is_cancelled(cancel) && !page_sent) return std::unexpected(certain(kCancelledBeforeDetail));
    return std::unexpected(uncertain(is_cancelled(cancel) ? kCancelledDuringDetail : std::move(message)));
  };
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    for (std::size_t index = 0; index < pages.size(); ++index) {
      if (is_cancelled(cancel)) return abort(kCancelledDuringDetail);
      auto image = read_page_image(pages[index].path);
      if (!image) return abort(image.error().message);
      image->identity = std::to_string(index);
      if (!target->start_page()) return abort("无法开始打印页");
      const PageRect rect = fit_page(image->width, image->height, target->printable_area());
      if (!target->draw_image(*image, rect) || !target->end_page()) return abort("打印页提交失败");
      page_sent = true;
      // The page's pixels go before the next page is read.
    }
  }
  if (!target->end_document()) return abort(kUnknownStateText);
  return *job;
}

base::Result<PrintJob> submit_print(PrintLedger& ledger, PrintDevice& device,
                                    std::string_view document_hash, std::uint64_t document_index,
                                    const DocumentEntry& document, std::uint32_t copies,
                                    const std::string& title, const std::vector<PrintPage>& pages,
                                    const CancelFlag& cancel) {
  if (pages.empty()) return base::fail("No printable pages");
  for (const auto& page : pages) {
    if (!(std::isfinite(page.width_mm) && page.width_mm > 0 && std::isfinite(page.height_mm) &&
          page.height_mm > 0)) {
      return base::fail("Invalid print dimensions");
    }
    struct stat st {};
    if (::stat(page.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::fail("Print data is missing");
  }
  if (auto allowed = check_document_operation(document.policy, "print", now_seconds()); !allowed) {
    return std::unexpected(allowed.error());
  }
  if (copies < 1 || copies > 99) return base::fail("打印份数必须在 1 到 99 之间");

  auto reserved = reserve_print_job(ledger, document_hash, document_index, copies, document.policy.copies,
                                    now_seconds());
  if (!reserved) return std::unexpected(reserved.error());
  if (is_cancelled(cancel)) {
    return finalize_print_job(ledger, reserved->id, "failed", std::nullopt, kCancelledBeforeDetail);
  }
  auto printed = print_pages(device, title, pages, copies, cancel);
  if (printed) {
    return finalize_print_job(ledger, reserved->id, "submitted", std::to_string(*printed), kSubmittedDetail);
  }
  return finalize_print_job(ledger, reserved->id, printed.error().uncertain ? "unknown" : "failed", std::nullopt,
                            printed.error().message);
}

}  // namespace ofd
