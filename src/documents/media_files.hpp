#pragma once
// Image files that the web application may read without a file-scope grant, but only from the
// allowed media roots: the user's home folder and the temporary folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace media_files {

// A file of exactly this size is read; one byte more is refused.
inline constexpr std::uint64_t kMaxMediaBytes = 52428800;
inline constexpr const char* kUnsupportedTypeText =
    "register-media accepts PNG, JPEG, GIF, WebP, EMF, WMF, or SVG files.";

// The roots, computed anew on every call: HOME when set (an empty value gives no home root),
// else USERPROFILE; then the system's temporary folder (TMPDIR, else /tmp), where agents leave
// the images they make. Each canonical; one that cannot be resolved is
// left out, a repeated one appears once.
std::vector<std::filesystem::path> allowed_media_roots();

// The roots as text, joined with ", " (bytes that are not UTF-8 become U+FFFD).
std::string roots_text(const std::vector<std::filesystem::path>& roots);

// The bytes of an image file under one of the roots; the error is the text for the web
// application. Only a regular file is opened, without blocking, and at most the limit is read.
base::Result<base::Bytes> read_media_file(std::string_view path, const std::vector<std::filesystem::path>& roots);

// read_media_file with the current roots.
base::Result<base::Bytes> read_allowed_media(std::string_view path);

}  // namespace media_files
