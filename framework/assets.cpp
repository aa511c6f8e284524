/*
 * Builds HTTP responses from two sources: an application's own assets and files on disk within a
 * scope. For own content, the URL path is decoded and tried under several names on an
 * `AssetProvider`, and HTML pages get a content security policy extended with the provider's
 * hashes. For local files, the scope resolves the path first, and the reply then carries either
 * the open descriptor or one byte range read into memory. Providers return none for an unknown
 * name and keep errors for failed reads, a difference the serving code relies on.
 */
#include "framework/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"

namespace framework {

namespace fs = std::filesystem;

DirectoryAssets::DirectoryAssets(fs::path root, std::vector<CspHash> hashes)
    : root_(std::move(root)), hashes_(std::move(hashes)) {}

base::Result<std::optional<std::string>> DirectoryAssets::get(std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  // Folds the dots before the check below: `/a/../b` becomes `b`, while `/a/../../x` becomes
  // `../x` and is refused for its leading `..`.
  fs::path rel = fs::path(std::string(path.substr(1))).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  std::error_code ec;
  // Resolves symbolic links, which the check on the text of the path cannot see: a link inside the
  // root may lead out of it. The root is resolved too, so that both paths are compared in the same
  // form.
  fs::path full = fs::weakly_canonical(root_ / rel, ec);
  fs::path root = fs::weakly_canonical(root_, ec);
  if (ec || !path_within(full, root) || !fs::is_regular_file(full, ec)) return std::nullopt;
  auto data = base::read_file(full);
  if (!data) return std::unexpected(data.error());
  return std::move(*data);
}

// The path is ignored; every asset gets the same hashes.
std::vector<CspHash> DirectoryAssets::csp_hashes(std::string_view) const { return hashes_; }

MemoryAssets::MemoryAssets(std::map<std::string, std::string, std::less<>> files,
                           std::vector<CspHash> hashes)
    : files_(std::move(files)), hashes_(std::move(hashes)) {}

// Keys are matched exactly and need their leading slash, since `serve_own_content` asks for names
// such as `/index.html`.
base::Result<std::optional<std::string>> MemoryAssets::get(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<CspHash> MemoryAssets::csp_hashes(std::string_view) const { return hashes_; }

// The single quotes are part of the policy syntax. The digest covers the exact bytes, so even a
// changed space in the text gives another source.
std::string csp_hash_source(std::string_view text) {
  auto digest = base::sha256(base::as_bytes(text));
  return "'sha256-" + base::base64_encode(digest) + "'";
}

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::istringstream words{std::string(policy.substr(start, end - start))};
    Directive d;
    // Empty segments, as after a trailing semicolon, yield no name and are dropped.
    if (words >> d.name) {
      std::string w;
      while (words >> w) d.sources.push_back(w);
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

void add_sources(std::vector<Directive>& policy, const std::string& name,
                 const std::vector<std::string>& sources) {
  // Without this, a policy with neither the directive nor `default-src` would gain an empty
  // directive, which blocks all content of that kind.
  if (sources.empty()) return;
  for (auto& d : policy) {
    if (d.name == name) {
      d.sources.insert(d.sources.end(), sources.begin(), sources.end());
      return;
    }
  }
  Directive d{name, {}};
  // A specific directive replaces `default-src` for its kind, so the new one starts from a copy of
  // those sources. With `default-src 'self'` and a script hash H, the result gains `script-src
  // 'self' H`; without the copy, `'self'` would stop applying to scripts.
  for (const auto& other : policy) {
    if (other.name == "default-src") d.sources = other.sources;
  }
  d.sources.insert(d.sources.end(), sources.begin(), sources.end());
  policy.push_back(std::move(d));
}

}  // namespace

std::string csp_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes) {
  std::vector<std::string> scripts, styles;
  for (const auto& h : hashes) {
    (h.kind == CspHash::Kind::Script ? scripts : styles).push_back(h.source);
  }
  auto directives = parse_policy(policy);
  add_sources(directives, "script-src", scripts);
  add_sources(directives, "style-src", styles);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

HttpResponse serve_own_content(const AssetProvider& assets, std::string_view url_path,
                               const std::optional<std::string>& csp, std::string* served_path) {
  // Cleared up front so that every error return leaves it empty.
  if (served_path != nullptr) served_path->clear();
  auto decoded = percent_decode(url_path);
  if (!decoded) return text_response(400, "malformed path");
  std::string path = *decoded;
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // For `docs` this tries `/docs`, `/docs.html`, `/docs/index.html` and then `/index.html`. The
  // last one answers unknown paths with the start page, so 404 is reached only when the provider
  // lacks that page too.
  const std::string tries[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                               "/index.html"};
  for (const auto& candidate : tries) {
    auto found = assets.get(candidate);
    // A failed read ends the search with 500; only none moves on to the next name.
    if (!found) return text_response(500, found.error().message);
    auto& data = *found;
    if (!data) continue;
    HttpResponse r;
    // Taken from the name that matched, so `docs` served from `/docs.html` is typed by its `.html`
    // name.
    std::string type = mime_type(candidate);
    r.headers.emplace_back("Content-Type", type);
    if (csp && type.starts_with("text/html")) {
      r.headers.emplace_back("Content-Security-Policy",
                             csp_with_hashes(*csp, assets.csp_hashes(candidate)));
    }
    r.body = std::move(*data);
    if (served_path != nullptr) *served_path = candidate;
    return r;
  }
  return text_response(404, "not found");
}

HttpResponse serve_local_file(const FsScope& scope, std::string_view url_path,
                              std::optional<std::string_view> range_header) {
  auto decoded = percent_decode(url_path);
  if (!decoded) return text_response(400, "malformed path");
  std::string path = *decoded;
  if (!path.starts_with('/')) path.insert(0, "/");
  auto resolved = scope.resolve(path);
  if (!resolved) return text_response(403, resolved.error().message);
  // `O_NOFOLLOW` makes the open fail if the last path component has become a symbolic link since
  // the scope resolved it.
  Fd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return text_response(404, "not found");
  struct stat st {};
  // Asking the descriptor and not the path ties the type and size to the file actually opened,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return text_response(404, "not found");
  auto size = static_cast<std::uint64_t>(st.st_size);
  HttpResponse r;
  r.headers.emplace_back("Content-Type", mime_type(resolved->string()));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  std::optional<RangeRequest> range;
  if (range_header) range = parse_range(*range_header, size);
  if (!range) {
    r.file = std::move(fd);
    r.file_length = size;
    return r;
  }
  if (range->unsatisfiable) {
    HttpResponse bad = text_response(416, "range not satisfiable");
    bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return bad;
  }
  std::uint64_t first = range->range.first;
  std::uint64_t last = range->range.last;
  std::uint64_t cap = range->open_ended ? kOpenRangeChunk : kMaxRangeBytes;
  // Both ends are inclusive, hence the ones: with `first` 100 and a cap of 50, `last` becomes 149.
  // The client learns of the shorter range from `Content-Range`.
  if (last - first + 1 > cap) last = first + cap - 1;
  std::string body(static_cast<std::size_t>(last - first + 1), '\0');
  std::size_t done = 0;
  // `pread` may return fewer bytes than asked, so it repeats from `first + done`. It stops early
  // on an error or at the end of a file that has shrunk.
  while (done < body.size()) {
    ssize_t n = ::pread(fd.get(), body.data() + done, body.size() - done,
                        static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  body.resize(done);
  // Must come before `last` is recomputed, since with no bytes read `first + done - 1` would fall
  // before `first`.
  if (done == 0) return text_response(416, "range not satisfiable");
  // Recomputed from the bytes really read, so that the header matches the body after a short read.
  last = first + done - 1;
  r.status = 206;
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size));
  r.body = std::move(body);
  return r;
}

}  // namespace framework
