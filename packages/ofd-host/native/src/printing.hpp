#pragma once
// Printing: page images (PNG) printed on the default printer against the document's print
// quota, and the print capability the service announces.
//
// The printer is a PrintDevice: the platform's print spooler behind a narrow interface (CUPS on
// Linux, see print_device_cups.hpp; a fake in the tests). print_pages drives it page by page:
// every copy prints every page in order, each page's image decoded anew, scaled to fit the
// printable area with its aspect ratio kept and centred.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "packages/ofd-host/native/src/document.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"
#include "packages/ofd-host/native/src/print_ledger.hpp"

namespace ofd {

inline constexpr std::uint64_t kMaxPagePixels = 40000000;
inline constexpr const char* kSubmittedDetail = "已提交系统打印队列";
inline constexpr const char* kCancelledBeforeDetail = "已在提交前取消";
inline constexpr const char* kCancelledDuringDetail = "打印已取消，部分页面可能已经输出";

// One page to print: its image in the session's folder and the page size the upload declared
// (checked, but it takes no part in the placement on paper).
struct PrintPage {
  std::filesystem::path path;
  double width_mm = 210;
  double height_mm = 297;
};

// A failure of print_pages: the text that becomes the job's detail, and whether it came after
// the spooler job was started (pages may have reached the printer).
struct PrintFailure {
  std::string message;
  bool uncertain = false;
};

// A decoded page: 32 bits per pixel in blue, green, red, unused byte order (rows top to bottom,
// no padding), transparent pixels already laid over white paper. `identity` names the page
// within its job: the same page in another copy has the same identity.
struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<std::uint8_t[]> pixels;
  std::string identity;
};

// The printable area of the paper, in device pixels.
struct PrintableArea {
  int width = 0;
  int height = 0;
};

// Where a page image goes within the printable area, in device pixels.
struct PageRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Why a spooler job was not started: the printer refused it, so there is none; or the answer was
// lost (cut short by a cancel, never finished, unreadable), so the spooler may hold a job whose
// identifier never came back.
enum class StartFailure { Refused, Unknown };

// One open printer with at most one spooler job. Dropping it releases the printer.
class PrintTarget {
 public:
  virtual ~PrintTarget() = default;
  // Starts the spooler job: its identifier (positive), or why there is none.
  virtual std::expected<std::uint32_t, StartFailure> start_document(const std::string& title) = 0;
  virtual bool start_page() = 0;
  virtual PrintableArea printable_area() = 0;
  // Draws the image stretched to the rectangle. The target may keep the pixels until the page
  // has ended.
  virtual bool draw_image(PageImage& image, const PageRect& rect) = 0;
  virtual bool end_page() = 0;
  // Completes the job; true when the spooler took all of it.
  virtual bool end_document() = 0;
  // Cancels the started job.
  virtual void abort_document() = 0;
};

// A device's own record of a destination it found.
class PrintDestination {
 public:
  virtual ~PrintDestination() = default;
};

// The default printer as one lookup found it: its name, and the destination itself, so that the
// job that looked it up opens that printer even when the default has changed since.
struct Printer {
  std::string name;
  std::shared_ptr<const PrintDestination> destination;
};

// Every call that waits for the spooler is bounded, and a call made for a job gives up soon
// after the job's cancel flag is raised (it then fails as it would when the spooler refused).
// No call waits for a person: a spooler that asks for credentials is a spooler that refused.
class PrintDevice {
 public:
  virtual ~PrintDevice() = default;
  // The backend's name, as the print capability reports it.
  virtual std::string backend() const = 0;
  // The default destination; nullopt when there is none; an error when the spooler cannot say.
  // `cancel` is the flag of the job that asks, or none.
  virtual base::Result<std::optional<Printer>> default_printer(const CancelFlag& cancel) = 0;
  // Opens the printer that a lookup of this device found, with its default settings, for the
  // job whose flag is `cancel`; nullptr when it cannot be opened.
  virtual std::unique_ptr<PrintTarget> open(const Printer& printer, const CancelFlag& cancel) = 0;
};

// {"available": whether a default destination exists, "backend", "format": "png"}, asked of the
// device on each call (which may answer from a recent lookup). The format decides which print
// uploads print submission accepts ("png": "print-page" data).
base::Json printing_capabilities(PrintDevice& device);

// Opens and decodes a page file. The header is read first: a width or height of 0, or more than
// 40,000,000 pixels, is refused ("打印页像素超限") before anything is decoded. Other failures: the
// OS's text (open) or the decoder's text.
base::Result<PageImage> read_page_image(const std::filesystem::path& path);

// The image scaled to fit the area with its aspect ratio kept, centred.
PageRect fit_page(std::uint32_t width, std::uint32_t height, PrintableArea area);

// Prints the pages `copies` times, collated (A, B, A, B), as one spooler job on the default
// printer. Every page's header is read first: a page of more than 40,000,000 pixels (or none)
// fails the job with "打印页像素超限" before the spooler is asked for anything. The cancel flag
// is looked at before each page, once the default printer is known, once the printer is open
// (right before the spooler job is created) and once that job is created. A
// job cancelled before any page went to the spooler fails with "已在提交前取消" (also when the
// cancel cut a waiting spooler call short, and when it came while the spooler job was created
// and its identifier came back, or once it was started: that job is cancelled on the spooler
// first); one cancelled after a page went, with "打印已取消，部分页面可能已经输出". A spooler job
// whose creation was answered by nothing readable (or by nothing in time, after a cancel) may
// exist, though no page went to it: "打印任务完成状态未知".
// Answers the spooler's job identifier.
std::expected<std::uint32_t, PrintFailure> print_pages(PrintDevice& device, const std::string& title,
                                                       const std::vector<PrintPage>& pages,
                                                       std::uint32_t copies, const CancelFlag& cancel);

// Checks the request, reserves the copies in the ledger, prints, and records the outcome.
// Refusals before the reservation, a failed save of the reservation and a failed finalization
// are errors; every other outcome, printing failures included, is the finalized job.
base::Result<PrintJob> submit_print(PrintLedger& ledger, PrintDevice& device,
                                    std::string_view document_hash, std::uint64_t document_index,
                                    const DocumentEntry& document, std::uint32_t copies,
                                    const std::string& title, const std::vector<PrintPage>& pages,
                                    const CancelFlag& cancel);

}  // namespace ofd
