#pragma once
// Downloadable fonts: a fixed catalogue of fonts published by the maker as one release (a
// folder with a JSON manifest and the font files). The build pins the manifest's address and
// SHA-256, so a manifest with other content is refused wherever it comes from; each font is
// proven against the size and SHA-256 its manifest entry declares. Proven files are kept in a
// local cache named by their digest (downloaded once, then served offline), which is kept
// within 512 MiB by removing the least recently used fonts.
//
// The cache's files are read, written and pruned only while FontDownloadLock's lock is held, and
// that lock is never held across a download: a cached catalogue or font is served while another
// font downloads, downloads of different files run side by side, and requests for one file
// share one download. A request that waits for a download another one runs holds no thread:
// the download's end hands each such request on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "src/fonts/font_cache.hpp"

namespace font_downloads {

inline constexpr std::size_t kManifestByteLimit = 1048576;
inline constexpr std::size_t kMaxCatalogEntries = 512;
inline constexpr std::uint64_t kMaxFontBytes = 67108864;
inline constexpr const char* kUserAgent = "Office-Fonts/1";

// The release the commands serve: its manifest's address and the SHA-256 of the manifest.
struct FontRelease {
  std::string manifest_url;
  std::string pinned_sha256;
};

// The build's release (the maker's font host, the release version and the pinned digest).
FontRelease build_font_release();

// How fonts are downloaded.
struct DownloadSettings {
  // Trusted instead of the system's CA store when set (tests only).
  std::filesystem::path ca_file;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(120);
};

// Takes (address, byte limit) and gives the response body.
using Downloader = std::function<base::Result<base::Bytes>(const std::string& address, std::size_t limit)>;

// Gives the application's folder under the local application-data folder.
using LocalDataDir = std::function<base::Result<std::filesystem::path>()>;

// Hands one step of a request on, to run on another thread (the host's blocking pool); the
// request goes on there. A step that ends by an exception has poisoned the lock, and whoever
// runs it answers the request with that failure.
using Post = std::function<void(std::function<void()>)>;

// How a request ends: called once, with its result.
template <class T>
using Done = std::function<void(base::Result<T>)>;

// The downloads under way, each named by the cache file it fills: a request for a file that is
// being downloaded joins that download and shares its outcome instead of starting another, and
// holds no thread while it waits.
class SharedDownloads {
 public:
  // What a request that joined a download does with its outcome: called once, on the thread
  // that ran the download, as soon as that ends. It hands its request on (see Post) rather than
  // going on there.
  using Resume = std::function<void(std::shared_ptr<const base::Result<base::Bytes>>)>;

  // Runs `download` here and answers its outcome, unless another request runs it for `key`
  // already: then answers nothing at once and `resume` gets that download's outcome when it
  // ends. A download that ends by an exception gives those who joined it
  // base::kPoisonedLockText; the exception goes on here.
  std::optional<base::Result<base::Bytes>> run_or_join(const std::string& key,
                                                       const std::function<base::Result<base::Bytes>()>& download,
                                                       Resume resume);
  // How many requests now wait for a download that another one runs (tests watch it).
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  // The downloads under way, with the requests that joined each.
  std::map<std::string, std::vector<Resume>> flights_;
  std::size_t waiting_ = 0;
};

// The managed state of the downloadable fonts. Its lock guards no data in memory but the cache's
// files: it is held around every read, write and pruning of them, never across a download. Its
// flag records whether the temporary files that a killed writer left in the cache have been
// removed in this process. An operation that ends by an exception poisons it for good.
struct FontDownloadLock {
  // Read by the commands; set before the application runs and never changed while it runs
  // (tests point them at a release on loopback).
  FontRelease release = build_font_release();
  DownloadSettings download;

  base::Guarded<bool> lock;
  SharedDownloads downloads;
};

// ---- Addresses, digests and the manifest ---------------------------------------------------

// The release base address (the manifest's folder, ending in "/") of a manifest address that
// names a versioned release, or the error text.
base::Result<std::string> check_font_release_url(std::string_view address);
// The asset address, normalised, when it lies directly in the release folder; else the error.
base::Result<std::string> check_font_asset_url(std::string_view release_base, std::string_view address);
// The digest text (64 lower-case hexadecimal digits) of a "sha256-<Base64>" integrity text.
base::Result<std::string> parse_font_integrity(std::string_view text);

using base::sha256_hex;

// The pinned manifest, from the cache or downloaded (and then stored), proven against the pin
// and validated entry by entry.
base::Result<base::Json> load_font_manifest(const std::filesystem::path& cache_root, std::string_view manifest_url,
                                            std::string_view pinned_sha256, const Downloader& downloader);

// ---- Fonts and the cache -------------------------------------------------------------------

// The bytes of the font the manifest lists under exactly `requested`, from the cache or
// downloaded, proven and stored.
base::Result<base::Bytes> fetch_font_asset(const std::filesystem::path& cache_root, std::string_view manifest_url,
                                           std::string_view pinned_sha256, std::string_view requested,
                                           const Downloader& downloader);

// GET over HTTPS with the font client's settings; the body may hold at most `limit` bytes.
base::Result<base::Bytes> download_font_resource(const std::string& address, std::size_t limit,
                                                 const DownloadSettings& settings = {});
Downloader font_downloader(DownloadSettings settings);

// ---- The two commands' bodies --------------------------------------------------------------

// Both take the lock only around the cache's files; a poisoned lock answers
// base::kPoisonedLockText. They begin on the calling thread and end by `done`, there or later:
// a request that joins a download another one runs returns at once, and the download's end
// hands the rest of it to `post`. A step that throws poisons the lock and leaves `done` uncalled
// (the exception goes to whoever ran the step).
void load_downloadable_font_catalog(FontDownloadLock& state, const LocalDataDir& local_data,
                                    const Downloader& downloader, const Post& post, Done<base::Json> done);
void read_downloadable_font(FontDownloadLock& state, const LocalDataDir& local_data, std::string_view url,
                            const Downloader& downloader, const Post& post, Done<base::Bytes> done);

// The same, waiting on the calling thread, which also runs the request's later steps; a step's
// exception comes out here.
base::Result<base::Json> load_downloadable_font_catalog(FontDownloadLock& state, const LocalDataDir& local_data,
                                                        const Downloader& downloader);
base::Result<base::Bytes> read_downloadable_font(FontDownloadLock& state, const LocalDataDir& local_data,
                                                 std::string_view url, const Downloader& downloader);

}  // namespace font_downloads
