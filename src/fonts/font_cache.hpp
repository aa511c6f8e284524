#pragma once
// The files of the downloadable-font cache: a file is served only when its size and SHA-256 are
// right (and then marked as just used; a wrong one is removed, so that it is fetched again), written whole through a temporary file beside it, and
// the fonts folder is kept within its budget by removing the least recently used fonts. The
// callers hold FontDownloadLock's lock (font_downloads.hpp) around each of these, and around a
// store and the pruning after it together.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace font_downloads {

// Sum of the sizes of the ".font" files that the fonts folder keeps.
inline constexpr std::uint64_t kCacheBudget = 536870912;
// Name prefix of a cache file while it is written.
inline constexpr const char* kTempPrefix = ".tmp";

// The file's bytes when it is a regular file whose size (exactly `expected_size` when
// `exact_size`, at most `maximum` in any case) and SHA-256 are right; its last-write time is then
// refreshed. Nothing otherwise: the caller sees only hit or miss. A regular file whose size or
// digest is wrong is removed.
std::optional<base::Bytes> read_cached_font_file(const std::filesystem::path& path, std::string_view expected_sha256,
                                                 bool exact_size, std::uint64_t expected_size,
                                                 std::uint64_t maximum);

// Writes the file through a temporary file beside it: readers see the old file or the new one.
base::Status write_font_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Removes the least recently used ".font" files of the folder until their sizes sum to at
// most kCacheBudget, never `keep`.
base::Status prune_font_cache(const std::filesystem::path& asset_folder, const std::filesystem::path& keep);

}  // namespace font_downloads
