#include "packages/ofd-host/native/src/print_device_cups.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ofd {

namespace {

using Clock = std::chrono::steady_clock;

// A4 without margins, in hundredths of a millimetre: the media when the destination names none.
constexpr int kA4Width = 21000;
constexpr int kA4Length = 29700;
// How long opening a connection to the print server may take.
constexpr int kConnectLimitMs = 3000;
// How long the default-printer lookup may wait for the server in all, connection included.
constexpr Clock::duration kLookupLimit = std::chrono::seconds(3);
// How long one call of a print job may wait for the server without an answer (what libcups
// itself waits), and how often a waiting call looks at the job's cancel flag.
constexpr Clock::duration kJobCallLimit = std::chrono::seconds(60);
constexpr double kWaitSliceSeconds = 0.25;
// How often the watch of a wait looks at its bound and the cancel flag.
constexpr Clock::duration kWatchSlice = std::chrono::milliseconds(100);
// cairo takes no image with a side of more than 32,767 pixels.
constexpr std::uint32_t kImageSideLimit = 32767;

// The spooler took the request, possibly with some attributes ignored or substituted.
bool accepted(ipp_status_t status) { return status <= IPP_STATUS_OK_CONFLICTING; }

// libcups asks for a password through a callback that each thread sets for itself; without one
// it prints a prompt on standard output (the service's reply stream) and waits for a person to
// answer on the controlling terminal. Declining makes a server that demands credentials one that
// refused, at once.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }
void decline_passwords() { cupsSetPasswordCB2(&no_password, nullptr); }

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

double points(int hundredths_mm) { return hundredths_mm * 72.0 / 2540.0; }
int device_pixels(int hundredths_mm) {
  return static_cast<int>(hundredths_mm * static_cast<long long>(kCupsDeviceDpi) / 2540);
}

struct DestDeleter {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestDeleter>;

// "queue" or "queue/instance".
std::string dest_name(const cups_dest_t& dest) {
  std::string name = dest.name;
  if (dest.instance != nullptr) name += "/" + std::string(dest.instance);
  return name;
}

// A destination as a lookup found it.
struct CupsDestination final : PrintDestination {
  explicit CupsDestination(DestPtr found) : dest(std::move(found)) {}
  DestPtr dest;
};

// Where the requests of a queue go on the print server: the URI that names the queue in them,
// and the path they are posted to.
struct QueueAddress {
  std::string uri;
  std::string resource;
};

std::optional<QueueAddress> queue_address(const cups_dest_t& dest) {
  std::string uri;
  if (const char* supported = cupsGetOption("printer-uri-supported", dest.num_options, dest.options)) {
    uri = supported;
  } else {
    char assembled[1024];
    if (httpAssembleURIf(HTTP_URI_CODING_ALL, assembled, sizeof assembled, "ipp", nullptr, "localhost", ippPort(),
                         "/printers/%s", dest.name) < HTTP_URI_STATUS_OK) {
      return std::nullopt;
    }
    uri = assembled;
  }
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  return QueueAddress{std::move(uri), resource};
}

// A request about the queue, with what every request about it names.
IppPtr queue_request(ipp_op_t operation, const QueueAddress& queue) {
  IppPtr request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, queue.uri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// Sends the request once and reads its answer; nullptr unless the server took it.
IppPtr exchange(http_t* http, IppPtr request, const QueueAddress& queue) {
  IppPtr answer(cupsDoRequest(http, request.release(), queue.resource.c_str()));
  if (!answer || !accepted(cupsLastError())) return nullptr;
  return answer;
}

int integer_member(ipp_t* collection, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
  return attribute != nullptr ? ippGetInteger(attribute, 0) : 0;
}

// The widest of the margins the printer lists for one side: what every mode it prints in keeps
// free.
int widest_margin(ipp_t* attributes, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(attributes, name, IPP_TAG_INTEGER);
  int widest = 0;
  for (int i = 0; attribute != nullptr && i < ippGetCount(attribute); ++i) {
    widest = std::max(widest, ippGetInteger(attribute, i));
  }
  return widest;
}

// What the job asks of the printer: its default media.
constexpr const char* kMediaAttributes[] = {
    "media-col-default",           "media-default",
    "media-supported",             "media-bottom-margin-supported",
    "media-left-margin-supported", "media-right-margin-supported",
    "media-top-margin-supported",
};

// The paper a job is laid out on, in hundredths of a millimetre: the printer's description of
// its default media; else the size of the default media's name (the destination's "media" or the
// printer's "media-default", one the printer lists) with the widest margins the printer lists;
// else A4 without margins.
cups_size_t default_media(const cups_dest_t& dest, ipp_t* attributes) {
  cups_size_t size {};
  if (ipp_attribute_t* col = ippFindAttribute(attributes, "media-col-default", IPP_TAG_BEGIN_COLLECTION)) {
    ipp_t* media = ippGetCollection(col, 0);
    ipp_attribute_t* dimensions = ippFindAttribute(media, "media-size", IPP_TAG_BEGIN_COLLECTION);
    if (dimensions != nullptr) {
      ipp_t* sides = ippGetCollection(dimensions, 0);
      size.width = integer_member(sides, "x-dimension");
      size.length = integer_member(sides, "y-dimension");
      size.bottom = integer_member(media, "media-bottom-margin");
      size.left = integer_member(media, "media-left-margin");
      size.right = integer_member(media, "media-right-margin");
      size.top = integer_member(media, "media-top-margin");
    }
  }
  if (size.width <= 0 || size.length <= 0) {
    size = cups_size_t {};
    const char* name = cupsGetOption("media", dest.num_options, dest.options);
    if (name == nullptr) {
      ipp_attribute_t* named = ippFindAttribute(attributes, "media-default", IPP_TAG_ZERO);
      name = named != nullptr ? ippGetString(named, 0, nullptr) : nullptr;
    }
    ipp_attribute_t* supported = ippFindAttribute(attributes, "media-supported", IPP_TAG_ZERO);
    pwg_media_t* pwg = nullptr;
    if (name != nullptr && supported != nullptr && ippContainsString(supported, name)) {
      pwg = pwgMediaForPWG(name);
      if (pwg == nullptr) pwg = pwgMediaForLegacy(name);
    }
    if (pwg != nullptr) {
      size.width = pwg->width;
      size.length = pwg->length;
      size.bottom = widest_margin(attributes, "media-bottom-margin-supported");
      size.left = widest_margin(attributes, "media-left-margin-supported");
      size.right = widest_margin(attributes, "media-right-margin-supported");
      size.top = widest_margin(attributes, "media-top-margin-supported");
    }
  }
  // The printer's numbers may be as large as an int holds: two margins are added without
  // overflowing.
  const auto sum = [](int a, int b) { return static_cast<long long>(a) + b; };
  if (size.width <= 0 || size.length <= 0 || size.left < 0 || size.right < 0 || size.top < 0 || size.bottom < 0 ||
      sum(size.left, size.right) >= size.width || sum(size.top, size.bottom) >= size.length) {
    size = cups_size_t {};
    size.width = kA4Width;
    size.length = kA4Length;
  }
  return size;
}

// Bounds what the libcups calls on one connection wait for the server: a call gives up (fails)
// once it has waited `limit` since the wait was armed, or once the job's cancel flag is raised.
// libcups looks at neither while bytes keep coming, however slowly, and a server may never finish
// its answer: a watch of the wait's own then shuts the connection down, which ends the call. The
// watch holds a duplicate of the connection's socket, so it never touches a descriptor that
// libcups has closed and the system has handed out again; `detach` lets the socket go before the
// connection is closed. Armed and detached by one thread at a time, the one that makes the calls.
class ServerWait {
 public:
  ServerWait(Clock::duration limit, CancelFlag cancel) : limit_(limit), cancel_(std::move(cancel)) {}
  ServerWait(const ServerWait&) = delete;
  ServerWait& operator=(const ServerWait&) = delete;
  ~ServerWait() { detach(); }

  void attach(http_t* http) {
    httpSetTimeout(http, kWaitSliceSeconds, &ServerWait::keep_waiting, this);
    detach();
    watched_ = ::fcntl(httpGetFd(http), F_DUPFD_CLOEXEC, 0);
    if (watched_ < 0) return;  // the slices alone bound the waits then
    ending_ = false;
    try {
      watch_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      ::close(watched_);
      watched_ = -1;
    }
  }
  // Ends the watch and lets its duplicate of the socket go: closing the connection then closes it.
  void detach() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
    }
    changed_.notify_all();
    if (watch_.joinable()) watch_.join();
    if (watched_ >= 0) ::close(watched_);
    watched_ = -1;
  }
  void arm() {
    armed_ = Clock::now().time_since_epoch().count();
    expired_ = false;
  }
  bool expired() const { return expired_; }
  bool cancelled() const { return is_cancelled(cancel_); }

 private:
  // True once the wait has run out, which it marks.
  bool runs_out() {
    if (Clock::now() - Clock::time_point(Clock::duration(armed_.load())) < limit_) return false;
    expired_ = true;
    return true;
  }

  static int keep_waiting(http_t*, void* data) {
    auto* self = static_cast<ServerWait*>(data);
    return self->cancelled() || self->runs_out() ? 0 : 1;
  }

  void watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!changed_.wait_for(hold, kWatchSlice, [this] { return ending_; })) {
      if (cancelled() || runs_out()) {
        ::shutdown(watched_, SHUT_RDWR);
        return;
      }
    }
  }

  Clock::duration limit_;
  CancelFlag cancel_;
  std::atomic<Clock::rep> armed_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> expired_{false};
  int watched_ = -1;  // the watch's duplicate of the connection's socket
  std::mutex lock_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::thread watch_;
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
  CupsTarget(http_t* http, QueueAddress queue, cups_size_t media, std::unique_ptr<ServerWait> wait)
      : http_(http), queue_(std::move(queue)), wait_(std::move(wait)), media_(media) {}

  ~CupsTarget() override {
    release_surface();
    wait_->detach();
    if (http_ != nullptr) httpClose(http_);
  }

  std::optional<std::uint32_t> start_document(const std::string& title) override {
    IppPtr create = queue_request(IPP_OP_CREATE_JOB, queue_);
    ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    wait_->arm();
    IppPtr created = exchange(http_, std::move(create), queue_);
    ipp_attribute_t* id = created ? ippFindAttribute(created.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
    if (id == nullptr || ippGetInteger(id, 0) <= 0) return std::nullopt;
    job_ = ippGetInteger(id, 0);

    // The job's one document, a PDF of unknown length sent as it is drawn.
    IppPtr send = queue_request(IPP_OP_SEND_DOCUMENT, queue_);
    ippAddInteger(send.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_);
    ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, title.c_str());
    ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_PDF);
    ippAddBoolean(send.get(), IPP_TAG_OPERATION, "last-document", 1);
    wait_->arm();
    if (cupsSendRequest(http_, send.get(), queue_.resource.c_str(), CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE) {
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
    IppPtr answer(cupsGetResponse(http_, queue_.resource.c_str()));
    return answer && accepted(cupsLastError());
  }

  void abort_document() override {
    aborted_ = true;
    release_surface();
    // The document's request may be half sent: that connection goes, and the job is cancelled
    // over a new one, which waits no longer than a lookup (the job may be cancelled already).
    if (http_ != nullptr) {
      wait_->detach();
      httpClose(http_);
      http_ = nullptr;
    }
    if (job_ > 0) {
      ServerWait wait(kLookupLimit, CancelFlag());
      wait.arm();
      if (http_t* fresh = connect_server(wait); fresh != nullptr) {
        IppPtr cancel = queue_request(IPP_OP_CANCEL_JOB, queue_);
        ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_);
        exchange(fresh, std::move(cancel), queue_);
        wait.detach();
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

  http_t* http_ = nullptr;
  QueueAddress queue_;
  std::unique_ptr<ServerWait> wait_;  // bounds the waits on http_; outlives it
  cups_size_t media_ {};
  int job_ = 0;
  bool aborted_ = false;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  cairo_surface_t* page_source_ = nullptr;
};

// The default printer's lookup is bounded (kLookupLimit) and its answer kept for a short while,
// so a print server that does not answer costs each request a few seconds at most, and only one
// request at a time: the others take its answer.
class CupsDevice final : public PrintDevice {
 public:
  explicit CupsDevice(CupsDeviceOptions options) : lookup_life_(options.lookup_life) { decline_passwords(); }

  std::string backend() const override { return "cups"; }

  base::Result<std::optional<Printer>> default_printer(const CancelFlag& cancel) override {
    decline_passwords();
    std::lock_guard<std::mutex> hold(lookup_lock_);
    if (looked_up_at_ && Clock::now() - *looked_up_at_ < lookup_life_) return answer_;
    ServerWait wait(kLookupLimit, cancel);
    wait.arm();
    auto answer = look_up(wait);
    // A lookup that a job's cancel cut short says nothing about the printer: it is not kept.
    if (wait.cancelled()) return answer;
    answer_ = std::move(answer);
    looked_up_at_ = Clock::now();
    return answer_;
  }

  // Opens the destination the printer's lookup found (the server is not asked for it again),
  // asking the server once for the printer's default media: an answer that is not a plain yes,
  // "busy" included, is a printer that cannot be opened now.
  std::unique_ptr<PrintTarget> open(const Printer& printer, const CancelFlag& cancel) override {
    decline_passwords();
    const auto* found = dynamic_cast<const CupsDestination*>(printer.destination.get());
    if (found == nullptr || !found->dest) return nullptr;
    auto queue = queue_address(*found->dest);
    if (!queue) return nullptr;
    auto wait = std::make_unique<ServerWait>(kJobCallLimit, cancel);
    wait->arm();
    http_t* http = connect_server(*wait);
    if (http == nullptr) return nullptr;
    IppPtr request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, *queue);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kMediaAttributes)), nullptr, kMediaAttributes);
    IppPtr attributes = exchange(http, std::move(request), *queue);
    if (!attributes) {
      wait->detach();
      httpClose(http);
      return nullptr;
    }
    const cups_size_t media = default_media(*found->dest, attributes.get());
    return std::make_unique<CupsTarget>(http, std::move(*queue), media, std::move(wait));
  }

 private:
  // Asks the server for its default destination; the lookup lock is held.
  base::Result<std::optional<Printer>> look_up(ServerWait& wait) {
    http_t* http = connect_server(wait);
    // No print service to reach: no default printer.
    if (http == nullptr) return std::optional<Printer>();
    DestPtr dest(cupsGetNamedDest(http, nullptr, nullptr));
    const ipp_status_t status = cupsLastError();
    const std::string text = cupsLastErrorString() != nullptr ? cupsLastErrorString() : "CUPS error";
    wait.detach();
    httpClose(http);
    if (dest) {
      std::string name = dest_name(*dest);
      return std::optional<Printer>(Printer{std::move(name), std::make_shared<CupsDestination>(std::move(dest))});
    }
    if (wait.cancelled()) return base::fail("Printer lookup cancelled");
    if (wait.expired()) return base::fail("The print server did not answer");
    if (status == IPP_STATUS_ERROR_NOT_FOUND || status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
      return std::optional<Printer>();
    }
    return base::fail(text);
  }

  const Clock::duration lookup_life_;
  std::mutex lookup_lock_;  // held while the server is asked, so one request asks at a time
  std::optional<Clock::time_point> looked_up_at_;
  base::Result<std::optional<Printer>> answer_ = std::optional<Printer>();
};

}  // namespace

std::shared_ptr<PrintDevice> make_cups_print_device(CupsDeviceOptions options) {
  return std::make_shared<CupsDevice>(options);
}

}  // namespace ofd
