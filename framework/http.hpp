#pragma once
// Responses of the framework's URL schemes, independent of the web engine, and the small
// pieces of HTTP they need: percent-decoding, media types by extension, byte ranges.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace framework {

// An open file descriptor that closes itself.
using Fd = base::UniqueFd;

struct HttpResponse {
  int status = 200;
  // Every response carries its Content-Type among these.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, unless `file` is set: then the body is the rest of that file from its current
  // offset, `file_length` bytes.
  std::string body;
  Fd file;
  std::uint64_t file_length = 0;

  const std::string* header(std::string_view name) const;
  void set_header(std::string name, std::string value);
  std::uint64_t body_length() const { return file ? file_length : body.size(); }
};

// A plain-text response with the given status.
HttpResponse text_response(int status, std::string text);

// Percent-decoding of a URL component; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);
// Percent-encoding of everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// The media type of a file by its extension (case-insensitive); "application/octet-stream"
// when unknown. HTML, scripts, styles and JSON carry "; charset=utf-8".
std::string mime_type(std::string_view path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n"; only the first of several ranges
// counts) against a size. nullopt: no usable header, serve the whole file. A range that lies
// wholly past the end gives `unsatisfiable`.
struct RangeRequest {
  bool unsatisfiable = false;
  bool open_ended = false;  // "bytes=N-"
  ByteRange range;
};
std::optional<RangeRequest> parse_range(std::string_view header, std::uint64_t size);

}  // namespace framework
