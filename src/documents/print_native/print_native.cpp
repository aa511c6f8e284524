/*
 * Maps the print routine's result to the C entry's return value and, on failure, a text in the
 * caller's buffer, with both catch blocks keeping exceptions from crossing the C boundary.
 */
#include "src/documents/print_native/print_native.h"

#include <exception>

#include "src/documents/print_native/print_pdf.hpp"

extern "C" int32_t native_print_pdf(const uint8_t* pdf, uint64_t pdf_size, const char* title, uint64_t owner,
                                    char* error, uint64_t error_size) {
  try {
    auto outcome = print_native::print_pdf(pdf, static_cast<std::size_t>(pdf_size), title, owner);
    // The cast works because PrintOutcome's values are the documented 0 and 1.
    if (outcome) return static_cast<int32_t>(*outcome);
    print_native::write_message(error, error_size, print_native::failure_message(outcome.error()));
  } catch (const std::exception& e) {
    print_native::write_message(error, error_size, e.what());
  } catch (...) {
    print_native::write_message(error, error_size, "Native printing failed.");
  }
  return -1;
}
