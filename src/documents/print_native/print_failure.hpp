#pragma once
// Failures of the native print routine: a 32-bit result code, written by the print entry as
// eight hexadecimal digits, with the text attached where the failure arose (empty when there
// is none, and the code's own description is used instead).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace print_native {

// The result codes the module raises itself; codes keep the 32-bit form the entry reports.
inline constexpr std::uint32_t kInvalidArgument = 0x80070057;
inline constexpr std::uint32_t kUnspecifiedFailure = 0x80004005;
inline constexpr std::uint32_t kOutOfMemory = 0x8007000E;
// A document that needs a password to open (the module gives none).
inline constexpr std::uint32_t kWrongPassword = 0x8007052B;

struct PrintFailure {
  std::uint32_t code = kUnspecifiedFailure;
  std::string text;
};

template <class T>
using PrintResult = std::expected<T, PrintFailure>;
using PrintStatus = std::expected<void, PrintFailure>;

inline std::unexpected<PrintFailure> raise(std::uint32_t code, std::string text = {}) {
  return std::unexpected(PrintFailure{code, std::move(text)});
}

// The description of a code that came without a text; empty for a code the module does not
// know.
std::string code_description(std::uint32_t code);

// The entry's text for a failure: "Native printing failed (0x%08lx): %s" with the attached text
// (or the code's description). An out-of-memory failure is reported like the standard
// allocation failure: that exception's own text.
std::string failure_message(const PrintFailure& failure);

// Writes `text` into the caller's buffer: at most size - 1 bytes, cut where they end, then a
// NUL. Writes nothing when the buffer is null or has no room at all.
void write_message(char* buffer, std::uint64_t size, std::string_view text);

}  // namespace print_native
