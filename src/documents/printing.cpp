#include "src/documents/printing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "src/documents/print_native/print_native.h"
#include "src/windows/window_label.hpp"

namespace printing {

namespace {

std::atomic<bool> g_print_dialog_open{false};

// The claim on the process's print dialog; released when its holder lets it go or is destroyed.
class DialogClaim {
 public:
  static std::optional<DialogClaim> take() {
    bool expected = false;
    if (!g_print_dialog_open.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return DialogClaim();
  }
  DialogClaim(DialogClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DialogClaim& operator=(DialogClaim&&) = delete;
  ~DialogClaim() { release(); }

  void release() {
    if (std::exchange(held_, false)) g_print_dialog_open.store(false, std::memory_order_release);
  }

 private:
  DialogClaim() = default;
  bool held_ = true;
};

// What the main thread gets: the window, the job's own bytes and title, the sending end of the
// one-message channel back to the command, and the dialog claim. Destroyed without having run,
// it closes the channel unanswered and releases the claim.
struct PrintJob {
  framework::AppHandle app;
  framework::Window window;
  base::Bytes pdf;
  std::string title;
  std::promise<JobResult> sender;
  DialogClaim claim;
  NativePrintEntry entry;
};

void run_print_job(PrintJob& job) {
  JobResult result;
  // A headless window has no window-system window: its dialog has no owner.
  std::uint64_t owner = 0;
  auto handle = job.app.headless() ? base::Result<std::uint64_t>(0) : job.window.native_handle();
  if (!handle) {
    result.text = handle.error().message;
  } else {
    owner = *handle;
    std::array<char, kNativeErrorBufferBytes> buffer{};
    const std::int32_t status =
        job.entry(job.pdf.data(), job.pdf.size(), job.title.c_str(), owner, buffer.data(), buffer.size());
    result = job_result(status, buffer);
  }
  job.sender.set_value(std::move(result));
  job.claim.release();
}

}  // namespace

std::string print_title(const std::string* header) {
  if (header == nullptr || header->size() > kMaxTitleHeaderBytes) return kDefaultTitle;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 32 || c > 126)) return kDefaultTitle;
  }
  auto decoded = base::base64_decode_strict(*header);
  if (!decoded) return kDefaultTitle;
  std::string title(decoded->begin(), decoded->end());
  if (!base::utf8_valid(title)) return kDefaultTitle;
  std::replace_if(title.begin(), title.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; }, ' ');
  return title;
}

JobResult job_result(std::int32_t status, std::span<const char> buffer) {
  if (status == 0) return {true, "submitted"};
  if (status == 1) return {true, "cancelled"};
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  return {false, base::utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin())))};
}

bool print_dialog_open() { return g_print_dialog_open.load(std::memory_order_acquire); }

framework::Reply print_document(framework::Invoke& call, const framework::Window& window, NativePrintEntry entry) {
  using framework::Reply;
  if (!window_label::is_document_window(window.label())) return Reply::failure(kNotDocumentHost);
  if (!call.binary) return Reply::failure(kExpectedBinary);
  if (call.body_truncated || call.body.size() > kMaxPrintDocumentBytes) return Reply::failure(kTooLarge);
  static constexpr std::string_view kPrefix = "%PDF-";
  if (call.body.size() < kPrefix.size() || !std::equal(kPrefix.begin(), kPrefix.end(), call.body.begin())) {
    return Reply::failure(kRequiresPdf);
  }
  std::string title = print_title(call.headers.get(kTitleHeader));
  auto claim = DialogClaim::take();
  if (!claim) return Reply::failure(kDialogAlreadyOpen);

  auto job = std::make_shared<PrintJob>(PrintJob{call.app(), window, std::move(call.body), std::move(title), {},
                                                 std::move(*claim), entry != nullptr ? entry : native_print_pdf});
  std::future<JobResult> receiver = job->sender.get_future();
  framework::AppHandle app = call.app();
  // The job goes with the closure: when the post is refused or the closure dropped unrun, the
  // job ends with it, which closes the channel and releases the claim.
  base::Status posted = app.post([job = std::move(job)] { run_print_job(*job); });
  if (!posted) return Reply::failure(posted.error().message);
  try {
    JobResult result = receiver.get();
    return result.ok ? Reply::value(base::Json(result.text)) : Reply::failure(std::move(result.text));
  } catch (const std::future_error&) {
    return Reply::failure(kEndedUnexpectedly);
  }
}

}  // namespace printing
