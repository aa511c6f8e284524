#pragma once
// Downloadable fonts: the operations that read or fill the font cache hold FontDownloadLock.

#include <mutex>

namespace font_downloads {

// A lock that guards no data of its own: it serializes work on the font cache.
struct FontDownloadLock {
  std::mutex mutex;
};

}  // namespace font_downloads
