// Fuzzes the configuration's text readers: semantic versions, glob patterns and their matcher,
// permission identifiers, and the policy's hash insertion. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/config/capability.hpp"
#include "src/config/content_security_policy.hpp"
#include "src/config/glob.hpp"
#include "src/config/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto v = config::parse_semver(text);
      // A version that reads must write back as the same text.
      if (v && v->to_string() != text) __builtin_trap();
      break;
    }
    case 1: {
      std::size_t split = text.find('\0');
      std::string_view pattern = text.substr(0, split);
      std::string_view subject = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
      if (auto glob = config::Glob::compile(pattern)) {
        (void)glob->matches(subject);
        // A pattern without special characters matches exactly itself.
        if (pattern.find_first_of("*?[") == std::string_view::npos && glob->matches(subject) != (pattern == subject)) {
          __builtin_trap();
        }
      }
      break;
    }
    case 2: {
      auto id = config::parse_permission_id(text);
      if (id && id->text() != text) __builtin_trap();
      break;
    }
    default: {
      config::CspHash hashes[] = {{config::CspHashKind::Script, "'sha256-A'"}, {config::CspHashKind::Style, "'sha256-B'"}};
      std::string out = config::policy_with_hashes(text, hashes);
      if (out.find("'sha256-A'") == std::string::npos) __builtin_trap();
      break;
    }
  }
  return 0;
}
