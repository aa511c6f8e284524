#include "base/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace base {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* s) const { curl_free(s); }
};

std::optional<std::string> curl_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(owned.get());
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of "scheme" in "scheme:...", or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

// Characters that cannot stand in a path or query as they are.
bool needs_encoding(unsigned char c, bool in_fragment) {
  if (c <= 0x20 || c >= 0x7f) return true;
  if (c == '"' || c == '<' || c == '>' || c == '`') return true;
  return !in_fragment && (c == '{' || c == '}');
}

// A path segment that means "." or "..", also when its dots are written "%2e".
int dot_segment(std::string_view segment) {
  std::string s = lower(segment);
  if (s == "." || s == "%2e") return 1;
  if (s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e") return 2;
  return 0;
}

// Writes encoded dots as plain dots, so that the parser resolves them.
std::string plain_dot_segments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    int dots = dot_segment(segment);
    out += dots == 1 ? std::string_view(".") : dots == 2 ? std::string_view("..") : segment;
    if (end == path.size()) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (opaque) {
    out += path;
  } else {
    out += "//";
    if (!user.empty() || !password.empty()) {
      out += user;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view input) {
  // Outer C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  Url url;
  const std::size_t scheme_end = scheme_length(text);
  if (scheme_end > 0) url.scheme = lower(std::string_view(text).substr(0, scheme_end));
  const bool special = is_special_scheme(url.scheme);

  // The fragment starts at the first "#"; the query at the first "?" before it.
  std::size_t hash = text.find('#');
  std::string fragment_text;
  if (hash != std::string::npos) {
    fragment_text = text.substr(hash + 1);
    url.fragment.emplace();
    text.resize(hash);
  }

  if (scheme_end > 0 && !special && (scheme_end + 1 >= text.size() || text[scheme_end + 1] != '/')) {
    // No hierarchical path: everything after the scheme is the opaque path (and query).
    std::string rest = text.substr(scheme_end + 1);
    if (std::size_t q = rest.find('?'); q != std::string::npos) {
      url.query = rest.substr(q + 1);
      rest.resize(q);
    }
    url.opaque = true;
    url.path = std::move(rest);
    if (url.fragment) url.fragment = std::move(fragment_text);
    return url;
  }

  if (special && url.scheme != "file") {
    // Any run of slashes (either way) after the scheme stands for "//", and a backslash in the
    // rest of the address before the query stands for "/".
    std::size_t i = scheme_end + 1;
    while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
    std::string rest = text.substr(i);
    for (char& c : rest) {
      if (c == '?') break;
      if (c == '\\') c = '/';
    }
    text = url.scheme + "://" + rest;
  }

  std::size_t question = text.find('?');
  const bool has_query = question != std::string::npos;

  // The authority ends at the first "/" or "?" after "//"; only what follows is percent-encoded.
  std::size_t authority_end = 0;
  if (scheme_end > 0 && text.compare(scheme_end + 1, 2, "//") == 0) {
    authority_end = text.find_first_of("/?", scheme_end + 3);
    if (authority_end == std::string::npos) authority_end = text.size();
  }
  std::string prepared = text.substr(0, authority_end);
  std::string path_part = text.substr(authority_end, (has_query ? question : text.size()) - authority_end);
  prepared += plain_dot_segments(path_part);
  if (has_query) prepared += text.substr(question);
  std::string encoded;
  encoded.reserve(prepared.size());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto c = static_cast<unsigned char>(prepared[i]);
    if (i >= authority_end && needs_encoding(c, false)) {
      percent_encode_byte(encoded, c);
    } else {
      encoded.push_back(static_cast<char>(c));
    }
  }
  if (url.fragment) {
    for (char ch : fragment_text) {
      auto c = static_cast<unsigned char>(ch);
      if (needs_encoding(c, true)) {
        percent_encode_byte(*url.fragment, c);
      } else {
        url.fragment->push_back(ch);
      }
    }
  }

  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  if (auto scheme = curl_part(handle.get(), CURLUPART_SCHEME)) url.scheme = lower(*scheme);
  url.user = curl_part(handle.get(), CURLUPART_USER).value_or("");
  url.password = curl_part(handle.get(), CURLUPART_PASSWORD).value_or("");
  url.host = lower(curl_part(handle.get(), CURLUPART_HOST).value_or(""));
  url.port = curl_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  url.path = curl_part(handle.get(), CURLUPART_PATH).value_or("/");
  if (has_query) url.query = curl_part(handle.get(), CURLUPART_QUERY).value_or("");
  return url;
}

}  // namespace base
