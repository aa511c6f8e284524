/*
 * Words a print failure for display and copies text into a buffer of fixed size. failure_message
 * puts the code before the failure's own text, and asks code_description only when that text is
 * empty.
 */
#include "src/documents/print_native/print_failure.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace print_native {

std::string code_description(std::uint32_t code) {
  switch (code) {
    case kInvalidArgument: return "The parameter is incorrect.";
    case kUnspecifiedFailure: return "Unspecified error";
    case kOutOfMemory: return "Not enough memory resources are available to complete this operation.";
    case kWrongPassword: return "The specified password is not correct.";
    default: return {};
  }
}

std::string failure_message(const PrintFailure& failure) {
  if (failure.code == kOutOfMemory) return std::bad_alloc().what();
  // "0x", eight hexadecimal digits and the terminator take 11 of these bytes.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(failure.code));
  const std::string text = failure.text.empty() ? code_description(failure.code) : failure.text;
  return "Native printing failed (" + std::string(code) + "): " + text;
}

void write_message(char* buffer, std::uint64_t size, std::string_view text) {
  if (buffer == nullptr || size == 0) return;
  // One byte is kept for the terminator, so a buffer of 8 takes at most 7 bytes of text and the
  // rest is cut off.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace print_native
