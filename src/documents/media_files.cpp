/*
 * Reads image files for the web application, confined to a short list of canonical root folders. A
 * request passes its checks in a fixed order: the path is resolved with its links, compared with
 * the roots, tested for an accepted extension and inspected on disk, then opened and inspected
 * again before the bytes are read. The steps after the first use the resolved path rather than the
 * one given, so a link is judged by its target. A refusal comes back as an error whose text gives
 * the reason.
 */
#include "src/documents/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/folders.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace media_files {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_or_none(const fs::path& candidate) {
  if (candidate.empty()) return std::nullopt;
  std::error_code ec;
  // Resolution needs the whole path to exist, so a missing folder ends in the error branch and
  // yields nothing.
  fs::path canon = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  return canon;
}

// True when `inner` is `root` or lies below it, compared component by component.
bool within(const fs::path& inner, const fs::path& root) {
  // Comparing whole components keeps /data/home2 out of /data/home, which a plain text prefix test
  // would let in.
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

std::string shown(const fs::path& path) { return base::utf8_lossy(path.string()); }

// The extension of the final name: the text after its last dot; none when the name has no
// dot, is "..", or starts with its only dot.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  // "image.png.txt" gives "txt", and "trailing." gives an empty extension, which matches no type
  // below.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool accepted_type(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext || !base::utf8_valid(*ext)) return false;
  std::string lower = *ext;
  // Only A to Z are lowered, whatever the locale, so "JPG" matches "jpg" and other bytes stay as
  // they are.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const char* type : {"png", "jpg", "jpeg", "gif", "webp", "emf", "wmf", "svg"}) {
    if (lower == type) return true;
  }
  return false;
}

std::string size_text(std::uint64_t size) {
  return "media file is " + std::to_string(size) + " bytes; maximum is " + std::to_string(kMaxMediaBytes);
}

}  // namespace

std::vector<fs::path> allowed_media_roots() {
  std::vector<fs::path> roots;
  auto add = [&roots](const fs::path& candidate) {
    auto canon = canonical_or_none(candidate);
    if (!canon) return;
    if (std::ranges::find(roots, *canon) != roots.end()) return;
    roots.push_back(std::move(*canon));
  };
  // A variable set to empty text still gives a non-null pointer, so it takes this branch; add then
  // drops the empty path.
  if (const char* home = std::getenv("HOME")) {
    add(home);
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    add(profile);
  }
  add(base::system_temp_dir());
  return roots;
}

std::string roots_text(const std::vector<fs::path>& roots) {
  std::string out;
  for (const fs::path& root : roots) {
    if (!out.empty()) out += ", ";
    out += shown(root);
  }
  return out;
}

base::Result<base::Bytes> read_media_file(std::string_view path, const std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::path canon;
  // System calls end a path at its first NUL, so the file reached would differ from the path
  // given. Such a path is refused before it is resolved.
  if (path.find('\0') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    canon = fs::canonical(fs::path(path), ec);
  }
  if (ec) {
    return base::fail("could not resolve media path " + base::utf8_lossy(path) + ": " + base::os_error_text(ec.value()) +
                      ". Allowed media roots: " + roots_text(roots));
  }
  // With an empty list of roots this holds for every path, so nothing is read.
  if (std::ranges::none_of(roots, [&](const fs::path& root) { return within(canon, root); })) {
    return base::fail("forbidden media path: " + shown(canon) + ". Allowed media roots: " + roots_text(roots));
  }
  if (!accepted_type(canon)) return base::fail(kUnsupportedTypeText);

  struct stat st {};
  // Inspecting before opening means that a FIFO or device found here is never opened at all.
  if (::lstat(canon.c_str(), &st) != 0) {
    return base::fail("could not inspect " + shown(canon) + ": " + base::os_error_text(errno), errno);
  }
  const std::string not_regular = "media path is not a regular file: " + shown(canon);
  if (!S_ISREG(st.st_mode)) return base::fail(not_regular);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMediaBytes) return base::fail(size_text(static_cast<std::uint64_t>(st.st_size)));

  // Opened without following a link and without blocking, and checked again on the descriptor:
  // the path may have been swapped for a FIFO, a device or a larger file since.
  auto read_failed = [&](int err) {
    return base::fail("could not read " + shown(canon) + ": " + base::os_error_text(err), err);
  };
  base::UniqueFd fd(::open(canon.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return read_failed(errno);
  if (::fstat(fd.get(), &st) != 0) return read_failed(errno);
  if (!S_ISREG(st.st_mode)) return base::fail(not_regular);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMediaBytes) return base::fail(size_text(static_cast<std::uint64_t>(st.st_size)));

  // The spare byte lets a file of unchanged size show its end: 3 bytes go into a buffer of 4, and
  // the next read returns 0.
  base::Bytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    // A full buffer means that the file has grown since it was measured. The buffer doubles, 4
    // bytes to 8, but stops at one byte over the limit, which is enough to prove the file too
    // large.
    if (filled == bytes.size() && filled <= kMaxMediaBytes) bytes.resize(std::min<std::size_t>(filled * 2, kMaxMediaBytes + 1));
  }
  if (filled > kMaxMediaBytes) return base::fail(size_text(filled));
  // Cuts off the unused tail, so the result holds just the bytes that were read.
  bytes.resize(filled);
  return bytes;
}

base::Result<base::Bytes> read_allowed_media(std::string_view path) {
  return read_media_file(path, allowed_media_roots());
}

}  // namespace media_files
