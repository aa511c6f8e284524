// The readers of AI client configurations: the JSON reader (what it accepts it writes back,
// and reads again to the same value) and the managed block of a TOML text (the span keeps its
// order, and removing the block takes out exactly what lies outside the kept tail).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/control/ai_config.hpp"
#include "src/control/config_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = ai_connect::parse_config_json(text)) {
    const std::string written = ai_connect::write_config_json(*value);
    auto again = ai_connect::parse_config_json(written);
    if (!again || !(*again == *value) || ai_connect::write_config_json(*again) != written) std::abort();
  }

  auto span = ai_connect::find_managed_block(text);
  auto removed = ai_connect::remove_managed_block(text);
  if (span.has_value() != removed.has_value()) std::abort();
  if (span && *span) {
    const ai_connect::ManagedBlockSpan& s = **span;
    if (!(s.begin <= s.keep_from && s.keep_from <= s.end_marker && s.end_marker < s.end && s.end <= text.size())) std::abort();
    if (removed->size() != text.size() - (s.keep_from - s.begin) - (s.end - s.end_marker)) std::abort();
  } else if (span && *removed != text) {
    std::abort();
  }
  (void)ai_connect::is_own_cli_path(text, "/opt/Tarnwell/tarnwell");
  return 0;
}
