#pragma once
// The web application compiled into the program: each file of its built folder stored as one
// brotli stream under its path ("/index.html" is the entry page), the content-security hashes
// of its scripts, and the provider that the framework serves own content from.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "src/config/content_security_policy.hpp"
#include "src/config/perfect_hash.hpp"

namespace config {

struct AssetEntry {
  std::string_view path;                  // begins with "/"; exact bytes, case-sensitive
  std::span<const std::uint8_t> content;  // one brotli stream
};

struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

// Read-only references to compiled-in data; copying it copies no asset.
struct AssetSource {
  PhfTable<AssetEntry> assets;
  std::span<const CspHash> global_hashes;  // apply to every page
  PhfTable<PageHashes> page_hashes;
};

inline constexpr std::string_view kEntryPage = "/index.html";

enum class AssetError {
  NotFound,  // no such asset (after every fallback, when serving)
  Damaged,   // the stored stream does not decompress; one line went to standard error
};

struct ServedAsset {
  std::string path;  // the asset actually served, with its leading "/"
  base::Bytes body;
  // The policy header for pages (".html"), with the page's hashes added; absent otherwise.
  std::optional<std::string> content_security_policy;
};

class AssetProvider {
 public:
  explicit AssetProvider(AssetSource source) : source_(source) {}

  // Nothing to prepare: the data is compiled in.
  void prepare() const {}

  // The decompressed content of the asset at exactly this path, in a new buffer.
  std::expected<base::Bytes, AssetError> get(std::string_view path) const;

  // Every (path, stored content) pair, in table order, without decompressing.
  std::span<const AssetEntry> iterate() const { return source_.assets.entries; }

  // The page's own hashes (none when it is not listed), then the global script hashes.
  std::vector<CspHash> hashes_for_page(std::string_view page_path) const;

  // Answers a request for own content: the path loses its leading "/", an empty path means
  // "index.html"; then "/" + path, "/" + path + ".html", "/" + path + "/index.html" and last
  // the entry page are tried. A damaged asset answers Damaged and is not replaced by the entry
  // page. `policy` is the description's policy text.
  std::expected<ServedAsset, AssetError> serve(std::string_view request_path, std::string_view policy) const;

  const AssetSource& source() const { return source_; }

 private:
  AssetSource source_;
};

}  // namespace config
