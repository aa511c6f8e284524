#include "src/fonts/font_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"

namespace font_downloads {

namespace fs = std::filesystem;
using base::Bytes;

namespace {

constexpr std::size_t kReadPiece = 1u << 20;

// A buffer of `size` bytes for a whole font. Large ones ask for huge pages, so that filling
// them costs a few page faults instead of thousands.
Bytes buffer_for(std::size_t size) {
  Bytes bytes;
  bytes.reserve(size);
  constexpr std::uintptr_t kHugePage = 2u << 20;
  if (size >= 2 * kHugePage) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::optional<Bytes> read_cached_font_file(const fs::path& path, std::string_view expected_sha256, bool exact_size,
                                           std::uint64_t expected_size, std::uint64_t maximum) {
  // Non-blocking, so that a FIFO put in the cache's place cannot hold the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file that is there but wrong is removed: it is fetched again, and never served.
  auto wrong = [&path]() -> std::optional<Bytes> {
    (void)::unlink(path.c_str());
    return std::nullopt;
  };
  if ((exact_size && size != expected_size) || size > maximum) return wrong();

  // The file is hashed a piece at a time as it is read, while the piece is still in the cache.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  Bytes bytes = buffer_for(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, std::min<std::size_t>(bytes.size() - filled, kReadPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(sha.get(), bytes.data() + filled, static_cast<std::size_t>(n)) != 1) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (filled == size) {
    // The file may have grown since it was measured: read on, up to one byte past the maximum.
    std::uint8_t more[65536];
    while (true) {
      ssize_t n = ::read(fd.get(), more, sizeof more);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      if (bytes.size() + static_cast<std::size_t>(n) > maximum) return wrong();
      if (EVP_DigestUpdate(sha.get(), more, static_cast<std::size_t>(n)) != 1) return std::nullopt;
      bytes.insert(bytes.end(), more, more + n);
    }
  }
  if (bytes.size() > maximum) return wrong();
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &digest_size) != 1) return std::nullopt;
  if (base::hex_lower(std::span<const std::uint8_t>(digest, digest_size)) != expected_sha256) return wrong();
  // The last use, for the pruning order; a failure here changes nothing else.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd.get(), times);
  return bytes;
}

base::Status write_font_cache_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (!path.has_parent_path() || !path.has_filename()) return base::fail("Invalid font cache path");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail("cannot create folder " + path.parent_path().string() + ": " + ec.message(), ec.value());
  base::AtomicWriteOptions options;
  options.temp_prefix = kTempPrefix;
  return base::atomic_write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 options);
}

base::Status prune_font_cache(const fs::path& asset_folder, const fs::path& keep) {
  struct Noted {
    fs::path path;
    timespec modified;
    std::uint64_t size;
  };
  std::vector<Noted> files;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(asset_folder, ec);
  auto listing_failed = [&] {
    return base::fail("cannot list folder " + asset_folder.string() + ": " + ec.message(), ec.value());
  };
  if (ec) return listing_failed();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::fail_errno("cannot inspect " + path.string());
    if (!S_ISREG(st.st_mode) || path.extension() != ".font") continue;
    files.push_back({path, st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) return listing_failed();

  std::ranges::sort(files, [](const Noted& a, const Noted& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.path < b.path;
  });
  for (const Noted& file : files) {
    if (total <= kCacheBudget) break;
    if (file.path == keep) continue;
    if (::unlink(file.path.c_str()) == 0) total -= file.size;
  }
  return {};
}

}  // namespace font_downloads
