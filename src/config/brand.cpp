/*
 * Fills each brand value on its own from the primary profile or, where that is blank, from the
 * second.
 */
#include "src/config/brand.hpp"

#include "base/utf8.hpp"

namespace config {
namespace {

// Invalid UTF-8 in the primary counts as blank. The result can still be empty when both are.
std::string pick(std::string_view primary, std::string_view second) {
  std::string_view trimmed = base::trim_unicode(base::utf8_valid(primary) ? primary : std::string_view{});
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(base::trim_unicode(second));
}

}  // namespace

BrandProfile resolve_brand(const build::BrandValues& primary, const build::BrandValues& second) {
  return BrandProfile{
      pick(primary.display_name, second.display_name),
      pick(primary.identifier, second.identifier),
      pick(primary.cli_program, second.cli_program),
      pick(primary.desktop_executable, second.desktop_executable),
  };
}

}  // namespace config
