#include "packages/ofd-host/native/src/print_device_cups.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace ofd {

namespace {

using Clock = std::chrono::steady_clock;

// A4 without margins, in hundredths of a millimetre: the media when the destination names none.
constexpr int kA4Width = 21000;
constexpr int kA4Length = 29700;
// How long opening a connection to the print server may take.
constexpr int kConnectLimitMs = 3000;
// How long the default-printer lookup may wait for the server in all, connection included, and
// how long its answer is used again before the server is asked anew.
constexpr Clock::duration kLookupLimit = std::chrono::seconds(3);
constexpr Clock::duration kLookupLife = std::chrono::seconds(5);
// How long one call of a print job may wait for the server without an answer (what libcups
// itself waits), and how often a waiting call looks at the job's cancel flag.
constexpr Clock::duration kJobCallLimit = std::chrono::seconds(60);
constexpr double kWaitSliceSeconds = 0.25;
// cairo takes no image with a side of more than 32,767 pixels.
constexpr std::uint32_t kImageSideLimit = 32767;

// The spooler took the request, possibly with some attributes ignored or substituted.
bool accepted(ipp_status_t status) { return status <= IPP_STATUS_OK_CONFLICTING; }

double points(int hundredths_mm) { return hundredths_mm * 72.0 / 2540.0; }
int device_pixels(int hundredths_mm) {
  return static_cast<int>(hundredths_mm * static_cast<long long>(kCupsDeviceDpi) / 2540);
}

struct DestDeleter {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestDeleter>;

DestPtr copy_dest(const cups_dest_t& dest) {
  cups_dest_t* copy = nullptr;
  if (cupsCopyDest(const_cast<cups_dest_t*>(&dest), 0, &copy) != 1) {
    cupsFreeDests(1, copy);
    return nullptr;
  }
  return DestPtr(copy);
}

// "queue" or "queue/instance".
std::string dest_name(const cups_dest_t& dest) {
  std::string name = dest.name;
  if (dest.instance != nullptr) name += "/" + std::string(dest.instance);
  return name;
}

// Bounds what the libcups calls on one connection wait for the server: a call gives up (fails)
// once it has waited `limit` since the wait was armed, or once the job's cancel flag is raised.
// Used by one thread at a time, the one that makes the calls.
class ServerWait {
 public:
  ServerWait(Clock::duration limit, CancelFlag cancel) : limit_(limit), cancel_(std::move(cancel)) {}
  ServerWait(const ServerWait&) = delete;
  ServerWait& operator=(const ServerWait&) = delete;

  void attach(http_t* http) { httpSetTimeout(http, kWaitSliceSeconds, &ServerWait::keep_waiting, this); }
  void arm() {
    armed_ = Clock::now();
    expired_ = false;
  }
  bool expired() const { return expired_; }
  bool cancelled() const { return is_cancelled(cancel_); }

 private:
  static int keep_waiting(http_t*, void* data) {
    auto* self = static_cast<ServerWait*>(data);
    if (self->cancelled()) return 0;
    if (Clock::now() - self->armed_ >= self->limit_) {
      self->expired_ = true;
      return 0;
    }
    return 1;
  }

  Clock::duration limit_;
  CancelFlag cancel_;
  Clock::time_point armed_ = Clock::now();
  bool expired_ = false;
};

// A connection to the print server that lists the destinations (CUPS_SERVER, client.conf, or
// the local scheduler), which holds their queues and jobs, with its waits bounded by `wait`.
http_t* connect_server(ServerWait& wait) {
  http_t* http =
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectLimitMs, nullptr);
  if (http != nullptr) wait.attach(http);
  return http;
}

// A copy of the image reduced to `width` × `height` pixels (no larger than the image), each
// pixel the mean of the pixels it covers; nullopt when there is no memory for it.
std::optional<PageImage> reduce_image(const PageImage& image, std::uint32_t width, std::uint32_t height) {
  PageImage out;
  out.width = width;
  out.height = height;
  out.identity = image.identity;
  out.pixels.reset(new (std::nothrow) std::uint8_t[std::size_t{width} * height * 4]);
  if (!out.pixels) return std::nullopt;
  // Each source column and row falls into exactly one of the new ones; none of those is empty.
  std::vector<std::uint32_t> column_of(image.width);
  std::vector<std::uint64_t> columns_in(width, 0);
  for (std::uint32_t x = 0; x < image.width; ++x) {
    column_of[x] = static_cast<std::uint32_t>(std::uint64_t{x} * width / image.width);
    ++columns_in[column_of[x]];
  }
  std::vector<std::uint64_t> sums(std::size_t{width} * 3);
  std::uint32_t y = 0;
  for (std::uint32_t row = 0; row < height; ++row) {
    const auto row_end = static_cast<std::uint32_t>(std::uint64_t{row + 1} * image.height / height);
    const std::uint64_t rows = row_end - y;
    std::fill(sums.begin(), sums.end(), 0);
    for (; y < row_end; ++y) {
      const std::uint8_t* p = image.pixels.get() + std::size_t{y} * image.width * 4;
      for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
        std::uint64_t* sum = &sums[std::size_t{column_of[x]} * 3];
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
      }
    }
    std::uint8_t* q = out.pixels.get() + std::size_t{row} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, q += 4) {
      const std::uint64_t count = columns_in[x] * rows;
      for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>((sums[std::size_t{x} * 3 + c] + count / 2) / count);
      q[3] = 0xFF;
    }
  }
  return out;
}

class CupsTarget final : public PrintTarget {
 public:
  CupsTarget(DestPtr dest, http_t* http, cups_dinfo_t* info, std::unique_ptr<ServerWait> wait)
      : dest_(std::move(dest)), http_(http), info_(info), wait_(std::move(wait)) {
    cups_size_t size {};
    wait_->arm();
    if (cupsGetDestMediaDefault(http_, dest_.get(), info_, CUPS_MEDIA_FLAGS_DEFAULT, &size) == 0 ||
        size.width <= 0 || size.length <= 0 || size.left + size.right >= size.width ||
        size.top + size.bottom >= size.length) {
      size = cups_size_t{};
      size.width = kA4Width;
      size.length = kA4Length;
    }
    media_ = size;
  }

  ~CupsTarget() override {
    release_surface();
    if (info_ != nullptr) cupsFreeDestInfo(info_);
    if (http_ != nullptr) httpClose(http_);
  }

  std::optional<std::uint32_t> start_document(const std::string& title) override {
    int job = 0;
    wait_->arm();
    if (!accepted(cupsCreateDestJob(http_, dest_.get(), info_, &job, title.c_str(), 0, nullptr)) || job <= 0) {
      return std::nullopt;
    }
    job_ = job;
    wait_->arm();
    if (cupsStartDestDocument(http_, dest_.get(), info_, job_, title.c_str(), CUPS_FORMAT_PDF, 0, nullptr, 1) !=
        HTTP_STATUS_CONTINUE) {
      abort_document();
      return std::nullopt;
    }
    surface_ = cairo_pdf_surface_create_for_stream(&CupsTarget::send, this, points(media_.width),
                                                   points(media_.length));
    cr_ = cairo_create(surface_);
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
      abort_document();
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(job_);
  }

  bool start_page() override { return healthy(); }

  PrintableArea printable_area() override {
    return PrintableArea{device_pixels(media_.width - media_.left - media_.right),
                         device_pixels(media_.length - media_.top - media_.bottom)};
  }

  bool draw_image(PageImage& page, const PageRect& rect) override {
    if (!healthy()) return false;
    // A page scaled to nothing shows nothing.
    if (rect.width <= 0 || rect.height <= 0) return true;
    // An image too large for cairo on one side is drawn from a copy reduced to the size it
    // takes on the paper (no larger than cairo takes, and never enlarged).
    std::optional<PageImage> reduced;
    if (page.width > kImageSideLimit || page.height > kImageSideLimit) {
      const auto side = [](int on_paper, std::uint32_t own) {
        return std::min({static_cast<std::uint32_t>(on_paper), kImageSideLimit, own});
      };
      reduced = reduce_image(page, side(rect.width, page.width), side(rect.height, page.height));
      if (!reduced) return false;
    }
    PageImage& image = reduced ? *reduced : page;
    const int stride = static_cast<int>(image.width) * 4;
    cairo_surface_t* source = cairo_image_surface_create_for_data(
        image.pixels.get(), CAIRO_FORMAT_RGB24, static_cast<int>(image.width), static_cast<int>(image.height), stride);
    if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(source);
      return false;
    }
    // The pixels now live as long as the surface, which the PDF may hold until its page ends.
    static cairo_user_data_key_t pixels_key;
    std::uint8_t* pixels = image.pixels.release();
    cairo_surface_set_user_data(source, &pixels_key, pixels, [](void* p) { delete[] static_cast<std::uint8_t*>(p); });
    // The same page in a later copy is the same image: the PDF holds it once.
    const std::string id = "page-" + image.identity;
    auto* mime = static_cast<unsigned char*>(std::malloc(id.size()));
    std::memcpy(mime, id.data(), id.size());
    cairo_surface_set_mime_data(source, CAIRO_MIME_TYPE_UNIQUE_ID, mime, id.size(), std::free, mime);

    const double k = 72.0 / kCupsDeviceDpi;
    cairo_save(cr_);
    cairo_translate(cr_, points(media_.left) + rect.x * k, points(media_.top) + rect.y * k);
    cairo_scale(cr_, rect.width * k / image.width, rect.height * k / image.height);
    cairo_set_source_surface(cr_, source, 0, 0);
    cairo_paint(cr_);
    cairo_restore(cr_);
    page_source_ = source;
    return healthy();
  }

  bool end_page() override {
    if (!healthy()) return false;
    cairo_show_page(cr_);
    if (page_source_ != nullptr) {
      cairo_surface_destroy(page_source_);
      page_source_ = nullptr;
    }
    return healthy();
  }

  bool end_document() override {
    if (!healthy()) return false;
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    const bool written = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (!written) return false;
    wait_->arm();
    return accepted(cupsFinishDestDocument(http_, dest_.get(), info_));
  }

  void abort_document() override {
    aborted_ = true;
    release_surface();
    // The document's request may be half sent: that connection goes, and the job is cancelled
    // over a new one, which waits no longer than a lookup (the job may be cancelled already).
    if (http_ != nullptr) {
      httpClose(http_);
      http_ = nullptr;
    }
    if (job_ > 0) {
      ServerWait wait(kLookupLimit, CancelFlag());
      wait.arm();
      if (http_t* fresh = connect_server(wait); fresh != nullptr) {
        cupsCancelDestJob(fresh, dest_.get(), job_);
        httpClose(fresh);
      }
    }
  }

 private:
  static cairo_status_t send(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<CupsTarget*>(closure);
    if (self->aborted_ || self->http_ == nullptr) return CAIRO_STATUS_WRITE_ERROR;
    self->wait_->arm();
    if (cupsWriteRequestData(self->http_, reinterpret_cast<const char*>(data), length) != HTTP_STATUS_CONTINUE) {
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  bool healthy() const {
    return !aborted_ && cr_ != nullptr && cairo_status(cr_) == CAIRO_STATUS_SUCCESS &&
           cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
  }

  void release_surface() {
    if (page_source_ != nullptr) cairo_surface_destroy(page_source_);
    page_source_ = nullptr;
    if (cr_ != nullptr) cairo_destroy(cr_);
    cr_ = nullptr;
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }

  DestPtr dest_;
  http_t* http_ = nullptr;
  cups_dinfo_t* info_ = nullptr;
  std::unique_ptr<ServerWait> wait_;  // bounds the waits on http_; outlives it
  cups_size_t media_ {};
  int job_ = 0;
  bool aborted_ = false;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  cairo_surface_t* page_source_ = nullptr;
};

// The default printer's lookup is bounded (kLookupLimit) and its answer kept for a short while
// (kLookupLife), so a print server that does not answer costs each request a few seconds at
// most, and only one request at a time: the others take its answer.
class CupsDevice final : public PrintDevice {
 public:
  std::string backend() const override { return "cups"; }

  base::Result<std::optional<std::string>> default_printer(const CancelFlag& cancel) override {
    std::lock_guard<std::mutex> hold(lookup_lock_);
    if (looked_up_at_ && Clock::now() - *looked_up_at_ < kLookupLife) return answer_;
    ServerWait wait(kLookupLimit, cancel);
    wait.arm();
    auto answer = look_up(wait);
    // A lookup that a job's cancel cut short says nothing about the printer: it is not kept.
    if (wait.cancelled()) return answer;
    answer_ = std::move(answer);
    looked_up_at_ = Clock::now();
    return answer_;
  }

  // The destination that the default-printer lookup found under that name: the server is not
  // asked for a name again.
  std::unique_ptr<PrintTarget> open(const std::string& printer, const CancelFlag& cancel) override {
    DestPtr dest;
    {
      std::lock_guard<std::mutex> hold(lookup_lock_);
      if (found_ && dest_name(*found_) == printer) dest = copy_dest(*found_);
    }
    if (!dest) return nullptr;
    auto wait = std::make_unique<ServerWait>(kJobCallLimit, cancel);
    wait->arm();
    http_t* http = connect_server(*wait);
    if (http == nullptr) return nullptr;
    cups_dinfo_t* info = cupsCopyDestInfo(http, dest.get());
    if (info == nullptr) {
      httpClose(http);
      return nullptr;
    }
    return std::make_unique<CupsTarget>(std::move(dest), http, info, std::move(wait));
  }

 private:
  // Asks the server for its default destination; the lookup lock is held.
  base::Result<std::optional<std::string>> look_up(ServerWait& wait) {
    http_t* http = connect_server(wait);
    // No print service to reach: no default printer.
    if (http == nullptr) return std::optional<std::string>();
    DestPtr dest(cupsGetNamedDest(http, nullptr, nullptr));
    const ipp_status_t status = cupsLastError();
    const std::string text = cupsLastErrorString() != nullptr ? cupsLastErrorString() : "CUPS error";
    httpClose(http);
    if (dest) {
      std::string name = dest_name(*dest);
      found_ = std::move(dest);
      return std::optional<std::string>(std::move(name));
    }
    if (wait.cancelled()) return base::fail("Printer lookup cancelled");
    if (wait.expired()) return base::fail("The print server did not answer");
    if (status == IPP_STATUS_ERROR_NOT_FOUND || status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
      return std::optional<std::string>();
    }
    return base::fail(text);
  }

  std::mutex lookup_lock_;  // held while the server is asked, so one request asks at a time
  std::optional<Clock::time_point> looked_up_at_;
  base::Result<std::optional<std::string>> answer_ = std::optional<std::string>();
  DestPtr found_;  // the destination the last lookup that found one found
};

}  // namespace

std::shared_ptr<PrintDevice> make_cups_print_device() { return std::make_shared<CupsDevice>(); }

}  // namespace ofd
