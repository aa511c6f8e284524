#pragma once
// The application's own content and local files, as the web views receive them.
//
// Own content: "<scheme>://localhost/<path>" is answered from the application's AssetProvider.
// The path loses its leading "/" (an empty path means "index.html") and is looked up with a
// leading "/"; a path that names no asset is tried again with ".html" appended, then with
// "/index.html" appended, and last "/index.html" itself is served, so every route of a
// single-page application gets the entry page. Only when that fails too is the answer 404.
// An asset that exists but cannot be given (the provider's error) is answered 500 at once.
// HTML responses carry the application's content-security policy as the
// "Content-Security-Policy" header, with the provider's script hashes for that page added to
// "script-src" and its style hashes to "style-src".
//
// Local files: "asset://localhost/<percent-encoded absolute path>" serves a file that lies in
// the asset scope, with byte ranges for media.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "framework/http.hpp"
#include "framework/scope.hpp"

namespace framework {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  // A complete source expression such as "'sha256-...='".
  std::string source;
};

// Supplied by the application. Every member may be called from any thread at the same time.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The asset's bytes for a path beginning with "/", nullopt when there is none, or an error
  // when the asset exists but cannot be given (a damaged stored stream). An error ends the
  // fallback chain: the request fails instead of being answered with another page.
  virtual base::Result<std::optional<std::string>> get(std::string_view path) const = 0;
  // The hashes to add to the policy of the page at `path` (the page's own and the global ones).
  virtual std::vector<CspHash> csp_hashes(std::string_view path) const {
    (void)path;
    return {};
  }
};

// Assets from a folder on disk (development runs and tests). Paths that lead out of the folder
// are not served.
class DirectoryAssets : public AssetProvider {
 public:
  explicit DirectoryAssets(std::filesystem::path root, std::vector<CspHash> hashes = {});
  base::Result<std::optional<std::string>> get(std::string_view path) const override;
  std::vector<CspHash> csp_hashes(std::string_view path) const override;

 private:
  std::filesystem::path root_;
  std::vector<CspHash> hashes_;
};

// Assets held in memory, by path.
class MemoryAssets : public AssetProvider {
 public:
  explicit MemoryAssets(std::map<std::string, std::string, std::less<>> files,
                        std::vector<CspHash> hashes = {});
  base::Result<std::optional<std::string>> get(std::string_view path) const override;
  std::vector<CspHash> csp_hashes(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::vector<CspHash> hashes_;
};

// The hash source of a script or style text: "'sha256-" + Base64 of its SHA-256 + "'".
std::string csp_hash_source(std::string_view text);

// The policy with the hashes added: script hashes to "script-src", style hashes to
// "style-src". A directive that is missing is added with the sources of "default-src" and the
// hashes. Directives are written "name source source" joined by "; ".
std::string csp_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes);

// The answer to a request for the application's own content. `url_path` is the request's
// path as it appears in the URL (percent-encoded). When given, `served_path` receives the
// asset path that was answered (empty when none was).
HttpResponse serve_own_content(const AssetProvider& assets, std::string_view url_path,
                               const std::optional<std::string>& csp, std::string* served_path = nullptr);

// Open-ended ranges ("bytes=N-") of local files are answered with at most this many bytes;
// media elements ask for the rest with further requests.
inline constexpr std::uint64_t kOpenRangeChunk = 4u << 20;
// A closed range is answered with at most this many bytes.
inline constexpr std::uint64_t kMaxRangeBytes = 64u << 20;

// The answer to "asset://localhost/<url_path>": the file when its canonical path lies in the
// scope (403 otherwise, 404 when it is missing or not a regular file), the whole file (200)
// or the requested byte range (206, 416 when unsatisfiable).
HttpResponse serve_local_file(const FsScope& scope, std::string_view url_path,
                              std::optional<std::string_view> range_header);

}  // namespace framework
