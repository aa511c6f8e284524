#include "src/fonts/font_downloads.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/http_client.hpp"
#include "base/url.hpp"
#include "src/config/maker_service.hpp"

#ifndef TARNWELL_FONT_RELEASE_VERSION
#error "the build names the font release version"
#endif
#ifndef TARNWELL_FONT_MANIFEST_SHA256
#error "the build names the pinned font manifest digest"
#endif

namespace font_downloads {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;

namespace {

constexpr const char* kVersionedReleaseText = "Fonts require a versioned public font manifest URL";
constexpr const char* kForeignAssetText = "Font asset must belong to the configured release";

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool release_folder_shape(const std::vector<std::string_view>& s) {
  return s.size() == 4 && s[0] == "fonts" && s[1] == "releases" && s[2] != "latest";
}

bool registry_shape(const std::vector<std::string_view>& s) {
  return s.size() == 9 && s[0] == "api" && s[1] == "v4" && s[2] == "projects" && s[4] == "packages" &&
         s[5] == "generic";
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_unsigned_integer(const Json& value) { return value.is_number_unsigned(); }

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Checks one manifest entry; the first failing check gives the error.
base::Status check_entry(const std::string& release_base, const Json& entry) {
  const Json* url = member(entry, "url");
  if (url == nullptr || !url->is_string()) return base::fail("Missing font URL");
  if (auto asset = check_font_asset_url(release_base, url->get_ref<const std::string&>()); !asset) {
    return std::unexpected(asset.error());
  }
  const Json* bytes = member(entry, "bytes");
  if (bytes == nullptr || !is_unsigned_integer(*bytes) || bytes->get<std::uint64_t>() == 0 ||
      bytes->get<std::uint64_t>() > kMaxFontBytes) {
    return base::fail("Invalid font size");
  }
  const Json* integrity = member(entry, "integrity");
  if (integrity == nullptr || !integrity->is_string()) return base::fail("Missing font integrity");
  if (auto digest = parse_font_integrity(integrity->get_ref<const std::string&>()); !digest) {
    return std::unexpected(digest.error());
  }
  return {};
}

// Removes, once per process, the temporary files that a writer killed mid-write left in the
// cache's two folders. Runs under the lock, so no writer of this process is at work.
void clear_stale_temp_files(bool& cleared, const fs::path& cache_root) {
  if (cleared) return;
  cleared = true;
  for (const fs::path& folder : {cache_root, cache_root / "assets"}) {
    auto removed = base::remove_stale_temp_files(folder / "font", kTempPrefix);
    if (!removed) std::fprintf(stderr, "font_downloads: %s\n", removed.error().message.c_str());
  }
}

// Marks the lock poisoned when the operation it watches ends by an exception, wherever that
// happened: under the lock or in a download.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(FontDownloadLock& state) : state_(state), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) state_.lock.poison();
  }

 private:
  FontDownloadLock& state_;
  int exceptions_;
};

// Finds the cache root under the lock (clearing what killed writers left, once) and runs `body`
// with it; the body takes the lock itself around the cache's files. A failure here is `done`'s.
template <class T, class Body>
void with_cache(FontDownloadLock& state, const LocalDataDir& local_data, const Done<T>& done, Body body) {
  base::Result<fs::path> cache_root = [&]() -> base::Result<fs::path> {
    auto guard = state.lock.lock();
    if (!guard) return base::fail(base::kPoisonedLockText);
    auto local = local_data();
    if (!local) return std::unexpected(local.error());
    fs::path root = *local / "fonts";
    clear_stale_temp_files(**guard, root);
    return root;
  }();
  if (!cache_root) return done(std::unexpected(cache_root.error()));
  PoisonOnThrow watch(state);
  body(*cache_root);
}

// Runs `step` on the cache's files: under the state's lock when there is a state (a caller
// without one serialises its own work). Nothing when the lock is poisoned.
template <class Step>
auto on_files(FontDownloadLock* state, Step step) -> std::optional<decltype(step())> {
  if (state == nullptr) return step();
  auto guard = state->lock.lock();
  if (!guard) return std::nullopt;
  return step();
}

// The cached file, if it is there and right.
base::Result<std::optional<Bytes>> read_cache(FontDownloadLock* state, const fs::path& path, std::string_view sha256,
                                              bool exact_size, std::uint64_t expected_size, std::uint64_t maximum) {
  auto cached =
      on_files(state, [&] { return read_cached_font_file(path, sha256, exact_size, expected_size, maximum); });
  if (!cached) return base::fail(base::kPoisonedLockText);
  return std::move(*cached);
}

// Stores a proven file and, for a font, brings the asset folder back within its budget, in one
// hold of the lock, so that a pruning never races another store.
base::Status store(FontDownloadLock* state, const fs::path& path, std::span<const std::uint8_t> bytes,
                   const std::optional<fs::path>& prune_folder) {
  auto done = on_files(state, [&]() -> base::Status {
    if (auto stored = write_font_cache_file(path, bytes); !stored) return stored;
    if (prune_folder) return prune_font_cache(*prune_folder, path);
    return {};
  });
  if (!done) return base::fail(base::kPoisonedLockText);
  return std::move(*done);
}

// What a request goes on with once a step has its result.
template <class T>
using Then = std::function<void(base::Result<T>)>;

// One request's way: the state whose lock and shared downloads it uses (none for a plain call,
// which runs wholly on its caller's thread and shares nothing), and how it goes on after a
// download that it joined.
struct Course {
  FontDownloadLock* state = nullptr;
  Post post;
};

// Fills a cache file by `download` and goes on with `then`: with a state, one download (named
// `key`) for all who ask at once, which first looks whether the file came meanwhile (`cached`).
// A request that joins a download under way returns at once; the download's end hands `then`
// its outcome through the request's post.
void fill(const Course& course, const std::string& key, const std::function<base::Result<std::optional<Bytes>>()>& cached,
          const std::function<base::Result<Bytes>()>& download, const Then<Bytes>& then) {
  if (course.state == nullptr) return then(download());
  FontDownloadLock* state = course.state;
  auto resume = [state, post = course.post, then](std::shared_ptr<const base::Result<Bytes>> outcome) {
    auto step = [state, then, outcome] {
      PoisonOnThrow watch(*state);
      then(*outcome);
    };
    if (post) {
      post(std::move(step));
    } else {
      step();
    }
  };
  auto here = state->downloads.run_or_join(
      key,
      [&]() -> base::Result<Bytes> {
        auto again = cached();
        if (!again) return std::unexpected(again.error());
        if (*again) return std::move(**again);
        return download();
      },
      std::move(resume));
  if (here) then(std::move(*here));
}

void load_manifest(const Course& course, const fs::path& cache_root, const std::string& manifest_url,
                   const std::string& pinned_sha256, const Downloader& downloader, const Then<Json>& then);
void fetch_asset(const Course& course, const fs::path& cache_root, const std::string& manifest_url,
                 const std::string& pinned_sha256, const std::string& requested, const Downloader& downloader,
                 const Then<Bytes>& then);

// The result of a request that runs wholly on this thread (a plain call).
template <class T>
struct Here {
  std::optional<base::Result<T>> result;
  Then<T> then() {
    return [this](base::Result<T> r) { result = std::move(r); };
  }
};

}  // namespace

FontRelease build_font_release() {
  return FontRelease{std::string(config::kMakerServiceOrigin) + "/fonts/releases/" TARNWELL_FONT_RELEASE_VERSION
                                                                "/office-fonts-manifest.json",
                     TARNWELL_FONT_MANIFEST_SHA256};
}

// ---- Addresses, digests and the manifest ---------------------------------------------------

base::Result<std::string> check_font_release_url(std::string_view address) {
  auto url = base::parse_url(address);
  if (!url) return std::unexpected(url.error());
  if (url->opaque) return base::fail("Invalid font release URL");
  const auto segments = path_segments(url->path);
  const bool shaped = release_folder_shape(segments) || registry_shape(segments);
  const bool no_empty_segment = std::none_of(segments.begin(), segments.end(), [](auto s) { return s.empty(); });
  if (url->scheme != "https" || url->host.empty() || !url->user.empty() || !url->password.empty() || url->query ||
      url->fragment || !shaped || !no_empty_segment) {
    return base::fail(kVersionedReleaseText);
  }
  // The folder that holds the manifest: the address resolved against ".".
  base::Url base = *url;
  base.path = base.path.substr(0, base.path.rfind('/') + 1);
  return base.href();
}

base::Result<std::string> check_font_asset_url(std::string_view release_base, std::string_view address) {
  auto asset = base::parse_url(address);
  if (!asset) return std::unexpected(asset.error());
  auto base = base::parse_url(release_base);
  if (!base) return std::unexpected(base.error());
  const bool same_origin = !asset->opaque && asset->scheme == base->scheme && asset->host == base->host &&
                           asset->port == base->port;
  if (!same_origin || !asset->path.starts_with(base->path) || asset->query || asset->fragment) {
    return base::fail(kForeignAssetText);
  }
  std::string_view rest = std::string_view(asset->path).substr(base->path.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return base::fail(kForeignAssetText);
  return asset->href();
}

base::Result<std::string> parse_font_integrity(std::string_view text) {
  if (text.size() < 7 || !text.starts_with("sha256-")) return base::fail("Expected SHA-256 font integrity");
  auto digest = base::base64_decode_strict(text.substr(7));
  if (!digest) return std::unexpected(digest.error());
  if (digest->size() != 32) return base::fail("Invalid font digest length");
  return base::hex_lower(*digest);
}

base::Result<Json> load_font_manifest(const fs::path& cache_root, std::string_view manifest_url,
                                      std::string_view pinned_sha256, const Downloader& downloader) {
  Here<Json> here;
  load_manifest({}, cache_root, std::string(manifest_url), std::string(pinned_sha256), downloader, here.then());
  return std::move(*here.result);
}

namespace {

// The manifest's bytes, proven against the pin, read and validated entry by entry.
base::Result<Json> read_manifest(const std::string& release_base, const Bytes& bytes) {
  base::JsonReadLimits limits;
  limits.keep_last_repeated = true;
  auto manifest =
      base::json_read_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
  if (!manifest) return std::unexpected(manifest.error());
  const Json* fonts = member(*manifest, "fonts");
  if (fonts == nullptr || !fonts->is_array()) return base::fail("Font manifest has no fonts");
  if (fonts->empty() || fonts->size() > kMaxCatalogEntries) return base::fail("Invalid font catalog size");
  for (const Json& entry : *fonts) {
    if (auto checked = check_entry(release_base, entry); !checked) return std::unexpected(checked.error());
  }
  return manifest;
}

void load_manifest(const Course& course, const fs::path& cache_root, const std::string& manifest_url,
                   const std::string& pinned_sha256, const Downloader& downloader, const Then<Json>& then) {
  auto release_base = check_font_release_url(manifest_url);
  if (!release_base) return then(std::unexpected(release_base.error()));
  if (pinned_sha256.size() != 64 || !std::all_of(pinned_sha256.begin(), pinned_sha256.end(), is_hex_digit)) {
    return then(base::fail("Invalid pinned font manifest SHA-256"));
  }
  const fs::path cache_file = cache_root / ("manifest-" + pinned_sha256 + ".json");
  FontDownloadLock* state = course.state;

  auto cached = [&] { return read_cache(state, cache_file, pinned_sha256, false, 0, kManifestByteLimit); };
  auto first = cached();
  if (!first) return then(std::unexpected(first.error()));
  if (*first) return then(read_manifest(*release_base, **first));
  auto proven = [release = *release_base, then](base::Result<Bytes> bytes) {
    if (!bytes) return then(std::unexpected(bytes.error()));
    then(read_manifest(release, *bytes));
  };
  fill(course, "manifest " + cache_file.string(), cached, [&]() -> base::Result<Bytes> {
    auto body = downloader(manifest_url, kManifestByteLimit);
    if (!body) return std::unexpected(body.error());
    if (body->size() > kManifestByteLimit || sha256_hex(*body) != pinned_sha256) {
      return base::fail("Font manifest integrity mismatch");
    }
    if (auto stored = store(state, cache_file, *body, std::nullopt); !stored) return std::unexpected(stored.error());
    return body;
  }, proven);
}

}  // namespace

// ---- Fonts and the cache -------------------------------------------------------------------

base::Result<Bytes> fetch_font_asset(const fs::path& cache_root, std::string_view manifest_url,
                                     std::string_view pinned_sha256, std::string_view requested,
                                     const Downloader& downloader) {
  Here<Bytes> here;
  fetch_asset({}, cache_root, std::string(manifest_url), std::string(pinned_sha256), std::string(requested), downloader,
              here.then());
  return std::move(*here.result);
}

namespace {

// The font that `manifest` lists under exactly `requested`, from the cache or downloaded.
void fetch_listed_asset(const Course& course, const fs::path& cache_root, const std::string& manifest_url,
                        const Json& manifest, const std::string& requested, const Downloader& downloader,
                        const Then<Bytes>& then) {
  auto release_base = check_font_release_url(manifest_url);
  if (!release_base) return then(std::unexpected(release_base.error()));
  const Json* fonts = member(manifest, "fonts");
  if (fonts == nullptr || !fonts->is_array()) return then(base::fail("Missing font catalog"));

  // The address must be listed exactly as requested: no normalisation.
  const Json* entry = nullptr;
  for (const Json& candidate : *fonts) {
    const Json* url = member(candidate, "url");
    if (url != nullptr && url->is_string() && url->get_ref<const std::string&>() == requested) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return then(base::fail("Font is not in the pinned catalog"));
  auto address = check_font_asset_url(*release_base, requested);
  if (!address) return then(std::unexpected(address.error()));
  const Json* integrity = member(*entry, "integrity");
  if (integrity == nullptr || !integrity->is_string()) return then(base::fail("Missing font integrity"));
  auto digest = parse_font_integrity(integrity->get_ref<const std::string&>());
  if (!digest) return then(std::unexpected(digest.error()));
  const Json* size = member(*entry, "bytes");
  if (size == nullptr || !is_unsigned_integer(*size)) return then(base::fail("Missing font size"));
  const std::uint64_t expected_size = size->get<std::uint64_t>();

  FontDownloadLock* state = course.state;
  const fs::path asset_folder = cache_root / "assets";
  const fs::path asset_path = asset_folder / (*digest + ".font");
  auto cached = [&] { return read_cache(state, asset_path, *digest, true, expected_size, kMaxFontBytes); };
  auto first = cached();
  if (!first) return then(std::unexpected(first.error()));
  if (*first) return then(std::move(**first));

  // Entries that declare one digest share the file; one that declares another size is its own
  // download (and fails its check).
  fill(course, "font " + asset_path.string() + " " + std::to_string(expected_size), cached,
       [&]() -> base::Result<Bytes> {
         auto body = downloader(*address, static_cast<std::size_t>(expected_size));
         if (!body) return std::unexpected(body.error());
         if (body->size() != expected_size || sha256_hex(*body) != *digest) {
           return base::fail("Font asset integrity mismatch");
         }
         if (auto stored = store(state, asset_path, *body, asset_folder); !stored) {
           return std::unexpected(stored.error());
         }
         return body;
       },
       then);
}

void fetch_asset(const Course& course, const fs::path& cache_root, const std::string& manifest_url,
                 const std::string& pinned_sha256, const std::string& requested, const Downloader& downloader,
                 const Then<Bytes>& then) {
  // The manifest first; when its download is another request's, this one goes on after it.
  load_manifest(course, cache_root, manifest_url, pinned_sha256, downloader,
                [course, cache_root, manifest_url, requested, downloader, then](base::Result<Json> manifest) {
                  if (!manifest) return then(std::unexpected(manifest.error()));
                  fetch_listed_asset(course, cache_root, manifest_url, *manifest, requested, downloader, then);
                });
}

}  // namespace

// ---- Shared downloads ----------------------------------------------------------------------

std::optional<base::Result<Bytes>> SharedDownloads::run_or_join(const std::string& key,
                                                                 const std::function<base::Result<Bytes>()>& download,
                                                                 Resume resume) {
  {
    std::lock_guard hold(mutex_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      it->second.push_back(std::move(resume));
      ++waiting_;
      return std::nullopt;
    }
    flights_.emplace(key, std::vector<Resume>{});
  }

  // Whoever joined hears the outcome, also when the download ends by an exception.
  std::shared_ptr<base::Result<Bytes>> outcome;
  bool shared = false;
  struct Finish {
    SharedDownloads& owner;
    const std::string& key;
    std::shared_ptr<base::Result<Bytes>>& outcome;
    bool& shared;
    ~Finish() {
      std::vector<Resume> joined;
      {
        std::lock_guard relock(owner.mutex_);
        if (auto it = owner.flights_.find(key); it != owner.flights_.end()) {
          joined = std::move(it->second);
          owner.flights_.erase(it);
        }
        owner.waiting_ -= joined.size();
      }
      if (joined.empty()) return;
      shared = true;
      std::shared_ptr<const base::Result<Bytes>> heard =
          outcome ? outcome : std::make_shared<const base::Result<Bytes>>(base::fail(base::kPoisonedLockText));
      for (Resume& each : joined) {
        // A request that cannot be handed on is answered by its responder's end.
        try {
          each(heard);
        } catch (...) {
        }
      }
    }
  };
  {
    Finish finish{*this, key, outcome, shared};
    outcome = std::make_shared<base::Result<Bytes>>(download());
  }
  // Once the flight is gone nobody can join it: without others the outcome is this caller's.
  if (!shared) return std::move(*outcome);
  return *outcome;
}

std::size_t SharedDownloads::waiting() const {
  std::lock_guard hold(mutex_);
  return waiting_;
}

base::Result<Bytes> download_font_resource(const std::string& address, std::size_t limit,
                                           const DownloadSettings& settings) {
  base::http::Options options;
  options.schemes = {"https"};
  options.ca_file = settings.ca_file;
  options.environment_proxy = true;
  options.redirects = base::http::Redirects::HttpsOnly;
  options.max_redirects = 5;
  options.max_response_bytes = limit;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = settings.total_timeout;
  options.user_agent = kUserAgent;
  auto client = base::http::Client::create(std::move(options));
  if (!client) return base::fail(client.error().message);

  base::http::Request request;
  request.url = address;
  request.accept_status = [](long status) { return status < 400 || status > 599; };
  auto response = client->send(request);
  if (!response) {
    switch (response.error().kind) {
      case base::http::ErrorKind::TooLarge:
        return base::fail("Font response exceeds the download limit");
      default:
        return base::fail("Font download failed: " + response.error().message);
    }
  }
  return Bytes(response->body.begin(), response->body.end());
}

Downloader font_downloader(DownloadSettings settings) {
  return [settings = std::move(settings)](const std::string& address, std::size_t limit) {
    return download_font_resource(address, limit, settings);
  };
}

// ---- The two commands' bodies --------------------------------------------------------------

void load_downloadable_font_catalog(FontDownloadLock& state, const LocalDataDir& local_data,
                                    const Downloader& downloader, const Post& post, Done<Json> done) {
  with_cache<Json>(state, local_data, done, [&](const fs::path& cache_root) {
    load_manifest(Course{&state, post}, cache_root, state.release.manifest_url, state.release.pinned_sha256,
                  downloader, done);
  });
}

void read_downloadable_font(FontDownloadLock& state, const LocalDataDir& local_data, std::string_view url,
                            const Downloader& downloader, const Post& post, Done<Bytes> done) {
  with_cache<Bytes>(state, local_data, done, [&](const fs::path& cache_root) {
    fetch_asset(Course{&state, post}, cache_root, state.release.manifest_url, state.release.pinned_sha256,
                std::string(url), downloader, done);
  });
}

namespace {

// Runs a request on this thread: its first step at once, then each step handed on to it (after
// a download that the request joined), until the request is done. A step's exception comes out.
template <class T>
base::Result<T> on_this_thread(const std::function<void(const Post&, Done<T>)>& start) {
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> steps;
    std::optional<base::Result<T>> result;
  };
  auto box = std::make_shared<Mailbox>();
  const Post post = [box](std::function<void()> step) {
    {
      std::lock_guard hold(box->mutex);
      box->steps.push_back(std::move(step));
    }
    box->changed.notify_all();
  };
  start(post, [box](base::Result<T> result) {
    {
      std::lock_guard hold(box->mutex);
      box->result = std::move(result);
    }
    box->changed.notify_all();
  });
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock hold(box->mutex);
      box->changed.wait(hold, [&] { return box->result || !box->steps.empty(); });
      if (box->steps.empty()) return std::move(*box->result);
      step = std::move(box->steps.front());
      box->steps.pop_front();
    }
    step();
  }
}

}  // namespace

base::Result<Json> load_downloadable_font_catalog(FontDownloadLock& state, const LocalDataDir& local_data,
                                                  const Downloader& downloader) {
  return on_this_thread<Json>([&](const Post& post, Done<Json> done) {
    load_downloadable_font_catalog(state, local_data, downloader, post, std::move(done));
  });
}

base::Result<Bytes> read_downloadable_font(FontDownloadLock& state, const LocalDataDir& local_data,
                                           std::string_view url, const Downloader& downloader) {
  return on_this_thread<Bytes>([&](const Post& post, Done<Bytes> done) {
    read_downloadable_font(state, local_data, url, downloader, post, std::move(done));
  });
}

}  // namespace font_downloads
