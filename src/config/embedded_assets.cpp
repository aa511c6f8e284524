/*
 * Looks up compiled-in assets, decompresses them on request and answers page requests with a
 * policy that carries the page's hashes. `serve` tries candidate paths through `get` and, for a
 * page, takes the hashes from `hashes_for_page`. The provider keeps no decompressed copy, so each
 * request unpacks again.
 */
#include "src/config/embedded_assets.hpp"

#include <unistd.h>

#include "src/config/brotli_stream.hpp"

namespace config {
namespace {

// `AssetError` has no room for a text, so the reason for the damage is given only in this line.
void report_damaged(std::string_view path, const std::string& why) {
  std::string line = "assets: stored asset " + std::string(path) + " is damaged (" + why + ")\n";
  // One write, so the line stays whole among other threads' output.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::expected<base::Bytes, AssetError> AssetProvider::get(std::string_view path) const {
  const AssetEntry* entry = source_.assets.find(path);
  if (entry == nullptr) return std::unexpected(AssetError::NotFound);
  auto content = brotli_decompress(entry->content);
  if (!content) {
    report_damaged(path, content.error().message);
    return std::unexpected(AssetError::Damaged);
  }
  // `*content` is an lvalue; without the move the whole buffer would be copied.
  return std::move(*content);
}

std::vector<CspHash> AssetProvider::hashes_for_page(std::string_view page_path) const {
  std::vector<CspHash> out;
  if (const PageHashes* page = source_.page_hashes.find(page_path)) {
    out.assign(page->hashes.begin(), page->hashes.end());
  }
  out.insert(out.end(), source_.global_hashes.begin(), source_.global_hashes.end());
  return out;
}

std::expected<ServedAsset, AssetError> AssetProvider::serve(std::string_view request_path,
                                                            std::string_view policy) const {
  std::string path(request_path.starts_with('/') ? request_path.substr(1) : request_path);
  if (path.empty()) path = "index.html";
  // A request for "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    std::string(kEntryPage)};
  for (const std::string& candidate : candidates) {
    auto body = get(candidate);
    if (!body) {
      if (body.error() == AssetError::Damaged) return std::unexpected(AssetError::Damaged);
      continue;
    }
    ServedAsset served{candidate, std::move(*body), std::nullopt};
    if (candidate.ends_with(".html")) {
      // The hashes are those of the candidate that was found, so a request that fell back to the
      // entry page gets the hashes of "/index.html".
      std::vector<CspHash> hashes = hashes_for_page(candidate);
      served.content_security_policy = policy_with_hashes(policy, hashes);
    }
    return served;
  }
  return std::unexpected(AssetError::NotFound);
}

}  // namespace config
