/*
 * Reads the number after the prefix digit by digit, so its value is limited but its length is not.
 */
#include "src/windows/window_label.hpp"

#include <cstdint>
#include <limits>

namespace window_label {

bool is_document_window(std::string_view label) {
  if (label == kMainWindow) return true;
  if (!label.starts_with(kDocumentPrefix)) return false;
  std::string_view number = label.substr(kDocumentPrefix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap: after 1844674407370955161 a
    // final 5 passes and a final 6 does not.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace window_label
