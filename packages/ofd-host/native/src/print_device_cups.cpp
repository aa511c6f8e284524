#include "packages/ofd-host/native/src/print_device_cups.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "packages/ofd-host/native/src/ipp_client.hpp"
#include "packages/ofd-host/native/src/ipp_message.hpp"

namespace ofd {

namespace {

using Clock = std::chrono::steady_clock;

// A4 without margins, in hundredths of a millimetre: the media when the destination names none.
constexpr int kA4Width = 21000;
constexpr int kA4Length = 29700;
// Paper of a sane size, in hundredths of a millimetre: from 1 cm to 5 m a side (a PDF page is at
// most 200 inches), with at least 5 mm a side to print on.
constexpr int kMinMediaSide = 1000;
constexpr int kMaxMediaSide = 500000;
constexpr int kMinPrintableSide = 500;
// How long the default-printer lookup may wait for the server in all, connection included.
constexpr Clock::duration kLookupLimit = std::chrono::seconds(3);
// How long one call of a print job may wait for the server, connection included.
constexpr Clock::duration kJobCallLimit = std::chrono::seconds(60);
// How long a cancel may wait for the server: for the answer that names a job being created,
// and for the cancel of a started job on the server, connection included. The job has already
// ended for the caller, who waits for this.
constexpr Clock::duration kCancelLimit = std::chrono::seconds(1);
// cairo takes no image with a side of more than 32,767 pixels.
constexpr std::uint32_t kImageSideLimit = 32767;

// The spooler took the request, possibly with some attributes ignored or substituted.
bool accepted(ipp_t* answer) { return ippGetStatusCode(answer) <= IPP_STATUS_OK_CONFLICTING; }

double points(int hundredths_mm) { return hundredths_mm * 72.0 / 2540.0; }
int device_pixels(int hundredths_mm) {
  return static_cast<int>(hundredths_mm * static_cast<long long>(kCupsDeviceDpi) / 2540);
}

// ---- The default destination as the user's environment and lpoptions files name it ----------

struct NamedDestination {
  std::string name;
  std::string instance;  // empty for the queue itself
};

NamedDestination split_destination(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// The lines of an lpoptions file: "Default name[/instance] options" or "Dest name[/instance]
// options", keyword in any case, a line maybe indented and maybe ended by CR LF.
struct OptionsLine {
  bool is_default = false;
  NamedDestination destination;
  std::string options;
};

std::vector<OptionsLine> read_lpoptions(const std::string& path) {
  std::vector<OptionsLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.erase(0, std::min(line.find_first_not_of(" \t"), line.size()));
    const auto keyword_end = line.find_first_of(" \t");
    if (keyword_end == std::string::npos) continue;
    const std::string keyword = line.substr(0, keyword_end);
    const bool is_default = strcasecmp(keyword.c_str(), "Default") == 0;
    if (!is_default && strcasecmp(keyword.c_str(), "Dest") != 0) continue;
    const auto name_start = line.find_first_not_of(" \t", keyword_end);
    if (name_start == std::string::npos) continue;
    const auto name_end = line.find_first_of(" \t", name_start);
    OptionsLine parsed;
    parsed.is_default = is_default;
    parsed.destination = split_destination(line.substr(name_start, name_end - name_start));
    if (name_end != std::string::npos) parsed.options = line.substr(name_end + 1);
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// The system's lpoptions file, then the user's: the later one wins.
std::vector<std::string> lpoptions_files() {
  std::vector<std::string> files;
  const char* root = std::getenv("CUPS_SERVERROOT");
  files.push_back(std::string(root != nullptr && *root != '\0' ? root : "/etc/cups") + "/lpoptions");
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    files.push_back(std::string(home) + "/.cups/lpoptions");
  }
  return files;
}

// The destination the user's environment names, else the default of the user's lpoptions file,
// else of the system's; nullopt when none does, and the print server's default is asked for.
std::optional<NamedDestination> local_default() {
  const char* named = std::getenv("LPDEST");
  if (named == nullptr || *named == '\0') {
    named = std::getenv("PRINTER");
    if (named != nullptr && std::strcmp(named, "lp") == 0) named = nullptr;
  }
  if (named != nullptr && *named != '\0') return split_destination(named);
  auto files = lpoptions_files();
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    for (const auto& line : read_lpoptions(*file)) {
      if (line.is_default && !line.destination.name.empty()) return line.destination;
    }
  }
  return std::nullopt;
}

// The media the lpoptions files choose for the destination, if any. Queue names (and names of
// instances) are the same in any case, as the print server takes them.
std::optional<std::string> chosen_media(const NamedDestination& destination) {
  std::optional<std::string> media;
  for (const auto& file : lpoptions_files()) {
    for (const auto& line : read_lpoptions(file)) {
      if (strcasecmp(line.destination.name.c_str(), destination.name.c_str()) != 0 ||
          strcasecmp(line.destination.instance.c_str(), destination.instance.c_str()) != 0) {
        continue;
      }
      cups_option_t* options = nullptr;
      const int count = cupsParseOptions(line.options.c_str(), 0, &options);
      if (const char* value = cupsGetOption("media", count, options)) media = value;
      cupsFreeOptions(count, options);
    }
  }
  return media;
}

// ---- Queues -----------------------------------------------------------------------------------

// A destination as a lookup found it.
struct CupsDestination final : PrintDestination {
  NamedDestination named;
  std::vector<std::string> uris;  // the queue's "printer-uri-supported"
  std::optional<std::string> media;
};

// Where the requests of a queue go on the print server: the URI that names the queue in them,
// and the path they are posted to.
struct QueueAddress {
  std::string uri;
  std::string resource;
};

std::optional<std::string> local_queue_uri(const std::string& name) {
  char assembled[1024];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, assembled, sizeof assembled, "ipp", nullptr, "localhost", ippPort(),
                       "/printers/%s", name.c_str()) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  return std::string(assembled);
}

std::optional<QueueAddress> address_of(std::string uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  return QueueAddress{std::move(uri), resource};
}

// The queue's address on a connection: of the URIs the printer lists, the one whose scheme the
// connection speaks (ipps over TLS, ipp in the clear), else the first; the local scheduler's name
// for the queue when it lists none.
std::optional<QueueAddress> queue_address(const CupsDestination& destination, bool encrypted) {
  const std::string_view scheme = encrypted ? "ipps:" : "ipp:";
  for (const auto& uri : destination.uris) {
    if (uri.size() >= scheme.size() && strncasecmp(uri.c_str(), scheme.data(), scheme.size()) == 0) {
      return address_of(uri);
    }
  }
  if (!destination.uris.empty()) return address_of(destination.uris.front());
  auto uri = local_queue_uri(destination.named.name);
  if (!uri) return std::nullopt;
  return address_of(std::move(*uri));
}

// A request about the queue, with what every request about it names.
IppPtr queue_request(ipp_op_t operation, const std::string& uri) {
  IppPtr request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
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

// What the lookup asks of the printer.
constexpr const char* kQueueAttributes[] = {"printer-name", "printer-uri-supported"};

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
  CupsTarget(std::unique_ptr<IppConnection> connection, QueueAddress queue, cups_size_t media, CancelFlag cancel)
      : connection_(std::move(connection)), queue_(std::move(queue)), cancel_(std::move(cancel)), media_(media) {}

  ~CupsTarget() override { release_surface(); }

  std::expected<std::uint32_t, StartFailure> start_document(const std::string& title) override {
    IppPtr create = queue_request(IPP_OP_CREATE_JOB, queue_.uri);
    ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    // A cancel once the request has gone waits, within the cancel's budget, for the answer that
    // names the job, so that the job can be cancelled on the server.
    IppBound bound = call_bound();
    bound.answer_after_cancel = kCancelLimit;
    auto created = connection_->call(create.get(), queue_.resource, bound);
    // A request that may have reached the server and had no answer that says what it did (cut
    // short, never finished, unreadable) may have made a job.
    if (!created) {
      const bool lost = created.error().sent && created.error().kind != IppFailure::Refused;
      if (!lost) return std::unexpected(StartFailure::Refused);
      // What came of the answer may name the job already (the cancel's second ran out on its last
      // bytes, or the server stopped short): that job is cancelled on the server, before any page
      // went to it, as one whose answer came whole after a cancel is.
      if (const auto named = job_id_so_far(created.error().answer_so_far)) {
        job_ = *named;
        abort_document();
        if (is_cancelled(cancel_)) return std::unexpected(StartFailure::Refused);
      }
      return std::unexpected(StartFailure::Unknown);
    }
    ipp_attribute_t* id = accepted(created->get()) ? ippFindAttribute(created->get(), "job-id", IPP_TAG_INTEGER) : nullptr;
    if (id == nullptr || ippGetInteger(id, 0) <= 0) return std::unexpected(StartFailure::Refused);
    job_ = ippGetInteger(id, 0);

    // The job's one document, a PDF of unknown length sent as it is drawn.
    IppPtr send = queue_request(IPP_OP_SEND_DOCUMENT, queue_.uri);
    ippAddInteger(send.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_);
    ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, title.c_str());
    ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_PDF);
    ippAddBoolean(send.get(), IPP_TAG_OPERATION, "last-document", 1);
    if (!connection_->begin(send.get(), queue_.resource, call_bound())) {
      abort_document();
      return std::unexpected(StartFailure::Refused);
    }
    surface_ = cairo_pdf_surface_create_for_stream(&CupsTarget::send, this, points(media_.width),
                                                   points(media_.length));
    cr_ = cairo_create(surface_);
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
      abort_document();
      return std::unexpected(StartFailure::Refused);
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
    auto answer = connection_->finish(call_bound());
    return answer && accepted(answer->get());
  }

  void abort_document() override {
    aborted_ = true;
    release_surface();
    // The document's request may be half sent: that connection goes, and the job is cancelled
    // over a new one, which waits a short while at most (the job may be cancelled already).
    connection_.reset();
    if (job_ > 0) {
      const IppBound bound = IppBound::within(kCancelLimit);
      if (auto fresh = IppConnection::open(system_print_server(), bound)) {
        IppPtr cancel = queue_request(IPP_OP_CANCEL_JOB, queue_.uri);
        ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_);
        (void)(*fresh)->call(cancel.get(), queue_.resource, bound);
      }
    }
  }

 private:
  IppBound call_bound() const { return IppBound::within(kJobCallLimit, cancel_); }

  static cairo_status_t send(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<CupsTarget*>(closure);
    if (self->aborted_ || !self->connection_) return CAIRO_STATUS_WRITE_ERROR;
    if (!self->connection_->write(data, length, self->call_bound())) return CAIRO_STATUS_WRITE_ERROR;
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

  std::unique_ptr<IppConnection> connection_;
  QueueAddress queue_;
  CancelFlag cancel_;
  cups_size_t media_ {};
  int job_ = 0;
  bool aborted_ = false;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  cairo_surface_t* page_source_ = nullptr;
};

// The text of a lookup that failed.
base::Error lookup_failure(const IppError& error) {
  switch (error.kind) {
    case IppFailure::Cancelled: return base::Error("Printer lookup cancelled");
    case IppFailure::TimedOut: return base::Error("The print server did not answer");
    default: return base::Error(error.message);
  }
}

// The default printer's lookup is bounded (kLookupLimit) and its answer kept for a short while,
// so a print server that does not answer costs each request a few seconds at most, and only one
// request at a time: the others take its answer.
class CupsDevice final : public PrintDevice {
 public:
  explicit CupsDevice(CupsDeviceOptions options) : lookup_life_(options.lookup_life) {}

  std::string backend() const override { return "cups"; }

  base::Result<std::optional<Printer>> default_printer(const CancelFlag& cancel) override {
    std::lock_guard<std::mutex> hold(lookup_lock_);
    if (looked_up_at_ && Clock::now() - *looked_up_at_ < lookup_life_) return answer_;
    auto answer = look_up(IppBound::within(kLookupLimit, cancel));
    // A lookup that a job's cancel cut short says nothing about the printer: it is not kept.
    if (is_cancelled(cancel)) return answer;
    answer_ = std::move(answer);
    looked_up_at_ = Clock::now();
    return answer_;
  }

  // Opens the destination the printer's lookup found (the server is not asked for it again),
  // asking the server once for the printer's default media: an answer that is not a plain yes,
  // "busy" included, is a printer that cannot be opened now.
  std::unique_ptr<PrintTarget> open(const Printer& printer, const CancelFlag& cancel) override {
    const auto* found = dynamic_cast<const CupsDestination*>(printer.destination.get());
    if (found == nullptr) return nullptr;
    const IppBound bound = IppBound::within(kJobCallLimit, cancel);
    auto connection = IppConnection::open(system_print_server(), bound);
    if (!connection) return nullptr;
    auto queue = queue_address(*found, (*connection)->encrypted());
    if (!queue) return nullptr;
    IppPtr request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, queue->uri);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kMediaAttributes)), nullptr, kMediaAttributes);
    auto attributes = (*connection)->call(request.get(), queue->resource, bound);
    if (!attributes || !accepted(attributes->get())) return nullptr;
    const cups_size_t media = media_in_answer(attributes->get(), found->media ? found->media->c_str() : nullptr);
    return std::make_unique<CupsTarget>(std::move(*connection), std::move(*queue), media, cancel);
  }

 private:
  // Asks the server for the default destination, or for the one named here; the lookup lock is
  // held.
  base::Result<std::optional<Printer>> look_up(const IppBound& bound) {
    const std::optional<NamedDestination> named = local_default();
    auto connection = IppConnection::open(system_print_server(), bound);
    if (!connection) {
      // No print service to reach: no default printer.
      if (connection.error().kind == IppFailure::Unreachable) return std::optional<Printer>();
      return std::unexpected(lookup_failure(connection.error()));
    }
    IppPtr request;
    std::string resource = "/";
    if (named) {
      auto uri = local_queue_uri(named->name);
      if (!uri) return std::optional<Printer>();
      request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, *uri);
      resource = "/printers/" + named->name;
    } else {
      request.reset(ippNewRequest(IPP_OP_CUPS_GET_DEFAULT));
      ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    }
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kQueueAttributes)), nullptr, kQueueAttributes);
    auto answer = (*connection)->call(request.get(), resource, bound);
    if (!answer) {
      if (answer.error().kind == IppFailure::Unreachable) return std::optional<Printer>();
      return std::unexpected(lookup_failure(answer.error()));
    }
    const ipp_status_t status = ippGetStatusCode(answer->get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<Printer>();
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return base::fail(ippErrorString(status));
    auto queue = queue_in_answer(answer->get());
    if (!queue) return std::optional<Printer>();
    auto destination = std::make_shared<CupsDestination>();
    destination->named = named.value_or(NamedDestination{queue->name, ""});
    destination->uris = std::move(queue->uris);
    destination->media = chosen_media(destination->named);
    std::string name = destination->named.name;
    if (!destination->named.instance.empty()) name += "/" + destination->named.instance;
    return std::optional<Printer>(Printer{std::move(name), std::move(destination)});
  }

  const Clock::duration lookup_life_;
  std::mutex lookup_lock_;  // held while the server is asked, so one request asks at a time
  std::optional<Clock::time_point> looked_up_at_;
  base::Result<std::optional<Printer>> answer_ = std::optional<Printer>();
};

}  // namespace

std::optional<CupsQueueAnswer> queue_in_answer(ipp_t* answer) {
  ipp_attribute_t* name = ippFindAttribute(answer, "printer-name", IPP_TAG_NAME);
  const char* text = name != nullptr ? ippGetString(name, 0, nullptr) : nullptr;
  if (text == nullptr || *text == '\0') return std::nullopt;
  CupsQueueAnswer queue;
  queue.name = text;
  ipp_attribute_t* uris = ippFindAttribute(answer, "printer-uri-supported", IPP_TAG_URI);
  for (int i = 0; uris != nullptr && i < ippGetCount(uris); ++i) {
    if (const char* uri = ippGetString(uris, i, nullptr); uri != nullptr && *uri != '\0') queue.uris.emplace_back(uri);
  }
  return queue;
}

cups_size_t media_in_answer(ipp_t* attributes, const char* media_option) {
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
    const char* name = media_option;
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
  // overflowing. Paper of no sane size, or with next to nothing to print on, is no description.
  const auto printable = [](int side, int a, int b) { return static_cast<long long>(side) - a - b; };
  const auto sane = [](int side) { return side >= kMinMediaSide && side <= kMaxMediaSide; };
  if (!sane(size.width) || !sane(size.length) || size.left < 0 || size.right < 0 || size.top < 0 ||
      size.bottom < 0 || printable(size.width, size.left, size.right) < kMinPrintableSide ||
      printable(size.length, size.top, size.bottom) < kMinPrintableSide) {
    size = cups_size_t {};
    size.width = kA4Width;
    size.length = kA4Length;
  }
  return size;
}

std::shared_ptr<PrintDevice> make_cups_print_device(CupsDeviceOptions options) {
  return std::make_shared<CupsDevice>(options);
}

}  // namespace ofd
