#pragma once
// The print routine: a PDF printed through the system print dialog on the default printer,
// each chosen page shrunk to fit its sheet and centred. Runs on the main thread of the window
// system; the dialog is modal to its owner and runs its own loop there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "src/documents/print_native/paper.hpp"
#include "src/documents/print_native/print_failure.hpp"

namespace print_native {

enum class PrintOutcome : std::int32_t { Submitted = 0, Cancelled = 1 };

inline constexpr const char* kNoPages = "The PDF has no pages.";
inline constexpr const char* kNoDefaultPrinter = "No default printer is available.";
inline constexpr const char* kNoDisplay = "No display is available for the print dialog.";

// The raster resolution of whatever a page holds that the printer cannot take as vectors.
inline constexpr double kRasterDpi = 600.0;

// Loads the PDF, finds the default printer, shows the print dialog owned by the toplevel window
// whose X11 id is `owner` (0 or an unknown id: a dialog without owner) and prints the chosen
// pages. The user's cancel is no failure.
PrintResult<PrintOutcome> print_pdf(const std::uint8_t* bytes, std::size_t size, const char* title,
                                    std::uint64_t owner);

// The same print path without a dialog, into a PDF file: `paper` is the paper chosen for the job;
// without it every page gets its own paper, as when the user keeps the paper that the first page
// suggested.
PrintStatus export_pdf(const std::uint8_t* bytes, std::size_t size, const char* title,
                       const std::optional<PaperSettings>& paper, const std::filesystem::path& file);

}  // namespace print_native
