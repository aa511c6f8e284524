/*
 * Writes the page policy as one string, extends such a string with hash sources, and pairs the
 * policy with the capability list. The functions share no state. `policy_with_hashes` works on the
 * text alone, so it also accepts a policy that `content_security_policy` did not make.
 */
#include "src/config/content_security_policy.hpp"

#include "base/encoding.hpp"

namespace config {

std::string content_security_policy(std::string_view maker_origin, std::string_view bridge_origin,
                                    std::string_view asset_origin) {
  std::string m(maker_origin), b(bridge_origin), a(asset_origin);
  return "default-src 'self'; connect-src 'self' ipc: " + b + " blob: " + m +
         "; img-src 'self' asset: " + a +
         " blob: data:; font-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self' 'wasm-unsafe-eval'; media-src 'self' asset: " +
         a + " blob: data:; worker-src 'self' blob:";
}

std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
  // Split into directives, keep their text, append sources by name.
  std::vector<std::string> directives;
  std::size_t start = 0;
  // The bound includes `policy.size()`: after a trailing ";" `start` equals the size, which
  // `substr` still accepts, and the empty part is dropped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view part = policy.substr(start, end == std::string_view::npos ? policy.npos : end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) directives.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A name matches only when a space or the end follows it, so "script-src" does not match
  // "script-src-elem". The first match takes the source. A directive added at the end is found by
  // the next call, so two hashes for a missing directive share one entry.
  auto append = [&](std::string_view name, std::string_view source) {
    for (std::string& d : directives) {
      if (d.size() >= name.size() && d.compare(0, name.size(), name) == 0 &&
          (d.size() == name.size() || d[name.size()] == ' ')) {
        d += ' ';
        d += source;
        return;
      }
    }
    directives.push_back(std::string(name) + " " + std::string(source));
  };
  for (const CspHash& h : hashes) {
    append(h.kind == CspHashKind::Script ? "script-src" : "style-src", h.source);
  }
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string csp_sha256_source(std::span<const std::uint8_t> content) {
  return "'sha256-" + base::base64_encode(base::sha256(content)) + "'";
}

base::Result<SecuritySettings> security_settings(std::string_view maker_origin) {
  // Switches not assigned here keep the defaults of `SecuritySettings`.
  SecuritySettings s;
  s.csp = content_security_policy(maker_origin);
  auto capabilities = application_capabilities();
  if (!capabilities) return std::unexpected(capabilities.error());
  s.capabilities = std::move(*capabilities);
  return s;
}

}  // namespace config
