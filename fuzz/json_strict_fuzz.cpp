// The strict JSON reader on arbitrary bytes: it must answer a value or an error, never crash,
// and what it accepts must read back the same after writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::json_read_strict(text);
  if (value) {
    auto again = base::json_read_strict(base::json_compact(*value));
    if (!again || !base::json_equal_strict(*value, *again)) std::abort();
  }
  return 0;
}
