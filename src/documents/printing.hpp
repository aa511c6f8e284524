#pragma once
// The print command: a document window hands a finished PDF to the system printer. The request
// is checked, the job title taken from its header, and the native print routine run on the main
// thread, where the print dialog is owned by the calling window. Only one print dialog is open in
// the whole process at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace printing {

inline constexpr std::size_t kMaxPrintDocumentBytes = 268435456;  // 256 MiB
inline constexpr const char* kTitleHeader = "x-office-print-title";
inline constexpr std::size_t kMaxTitleHeaderBytes = 4096;
inline constexpr const char* kDefaultTitle = "Document";
inline constexpr std::size_t kNativeErrorBufferBytes = 2048;

inline constexpr const char* kNotDocumentHost = "Only the document host can request printing.";
inline constexpr const char* kExpectedBinary = "Expected binary PDF data.";
inline constexpr const char* kTooLarge = "The print document exceeds 256 MB.";
inline constexpr const char* kRequiresPdf = "Printing requires a PDF document.";
inline constexpr const char* kDialogAlreadyOpen = "A print dialog is already open.";
inline constexpr const char* kEndedUnexpectedly = "The native print operation ended unexpectedly.";

// The native print entry's form (native_print_pdf).
using NativePrintEntry = std::int32_t (*)(const std::uint8_t* pdf, std::uint64_t pdf_size, const char* title,
                                          std::uint64_t owner, char* error, std::uint64_t error_size);

// The job title from the header's value (null when the header is absent): the Base64 of UTF-8
// text, at most 4096 bytes of printable ASCII or TAB; anything else gives "Document". NUL, LF
// and CR become spaces.
std::string print_title(const std::string* header);

// The answer of the native entry: "submitted", "cancelled", or the error text in the buffer (up
// to its first NUL, invalid UTF-8 replaced).
struct JobResult {
  bool ok = false;
  std::string text;
};
JobResult job_result(std::int32_t status, std::span<const char> buffer);

// True while a print request holds the process's one print dialog.
bool print_dialog_open();

// The command's body, run as a task of the runtime: checks the request of `window`, claims the
// dialog, runs `entry` on the main thread and answers with its result (the JSON string
// "submitted" or "cancelled") or an error text. The call's body is moved into the job.
framework::Reply print_document(framework::Invoke& call, const framework::Window& window,
                                NativePrintEntry entry = nullptr);

}  // namespace printing
