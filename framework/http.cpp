/*
 * Small HTTP helpers that turn request and path text into the values a response needs. The parsers
 * report input they cannot use as an empty optional, and parse_range sets a separate flag for a
 * well-formed range that the given size cannot satisfy. HttpResponse keeps its headers as an
 * ordered list, and both lookup and replacement compare names through iequals, so they agree on
 * which spellings mean the same header.
 */
#include "framework/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace framework {

namespace {

// The size check comes first because this form of std::equal takes no end for the second sequence
// and would read past a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up
           // go through unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end pointer must reach the end of the text:
  // "12x" is refused, not read as 12. Overflow is reported through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The pointer refers into headers, so it must not be kept across a set_header call, which may
    // overwrite the value or reallocate the list.
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// Overwrites the first match, keeping its position and the existing spelling of the name; appends
// only when nothing matches.
void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

HttpResponse text_response(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4", i is 0 and the size 2, so 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The byte 0xC3 becomes "%C3": the high four bits give 12, the low four give 3.
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string mime_type(std::string_view path) {
  // The directory part is cut off first, so the dot in "/dir.d/file" is not taken for the start of
  // an extension.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"apng", "image/apng"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"flac", "audio/flac"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mov", "video/quicktime"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::optional<RangeRequest> parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size() || !iequals(header.substr(0, unit.size()), unit)) {
    return std::nullopt;
  }
  std::string_view spec = header.substr(unit.size());
  spec = trim(spec.substr(0, spec.find(',')));
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim(spec.substr(0, dash));
  std::string_view b = trim(spec.substr(dash + 1));
  RangeRequest out;
  // "bytes=-n" asks for the last n bytes. With size 1000, n = 10 gives 990 to 999, and n = 5000 is
  // cut to 1000 and gives the whole file.
  if (a.empty()) {
    auto suffix = parse_u64(b);
    if (!suffix) return std::nullopt;
    // Neither case has a last byte to name, and size - 1 would wrap around for an empty file.
    if (*suffix == 0 || size == 0) {
      out.unsatisfiable = true;
      return out;
    }
    std::uint64_t n = std::min(*suffix, size);
    out.range = {size - n, size - 1};
    return out;
  }
  auto first = parse_u64(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  out.open_ended = b.empty();
  if (!b.empty()) {
    auto l = parse_u64(b);
    // A reversed range such as "5-2" counts as no header at all, and this is decided before the
    // size is considered.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  // This also catches every first position when size is 0, so the placeholder 0 in last never
  // reaches a range.
  if (*first >= size) {
    out.unsatisfiable = true;
    return out;
  }
  out.range = {*first, last};
  return out;
}

}  // namespace framework
