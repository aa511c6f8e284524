/*
 * Words the bridge's refusals and takes plugin command names apart by plain string work, with no
 * state.
 */
#include "framework/access.hpp"

namespace framework {

std::string access_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string unsupported_text(std::string_view command) {
  return std::string(command) + " is not supported on this platform";
}

bool split_plugin_command(std::string_view key, std::string_view& plugin,
                          std::string_view& command) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return false;
  std::string_view rest = key.substr(prefix.size());
  auto bar = rest.find('|');
  // Both halves must be non-empty, and the first bar divides: "plugin:fs|a|b" gives "fs" and
  // "a|b". The results are views into key, untouched on failure.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return false;
  plugin = rest.substr(0, bar);
  command = rest.substr(bar + 1);
  return true;
}

}  // namespace framework
