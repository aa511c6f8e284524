/*
 * Decides whether a link may leave the application and, if so, passes it to an opener that the
 * caller supplies. Three gates run in order (the caller guard, the link's checks, the opener), and
 * the first failure ends the call. Parsing serves only the decision: the opener gets the original
 * string, not a normalised one. Nothing is kept between calls.
 */
#include "src/service_host/external_uri.hpp"

#include <curl/curl.h>

#include <array>
#include <iostream>
#include <memory>

#include "src/service_host/service_calls.hpp"

namespace profile_service {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Text returned by curl_url_get belongs to the caller and must be released with curl_free, not
// delete.
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Folds ASCII letters only, independent of the locale; other bytes, including UTF-8 ones, pass
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The length of a leading scheme (a letter, then letters, digits, "+", "-" or "."), followed by
// ":"; 0 when there is none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !alpha(text.front())) return 0;
  // "tel:+1" returns 3 at the colon, while "a/b:c" returns 0 at the slash.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

base::Result<ParsedUrl> parse_url(std::string_view text) {
  if (const std::size_t length = scheme_length(text); length > 0) {
    const std::string_view rest = text.substr(length + 1);
    if (!rest.starts_with("/")) return ParsedUrl{lower(text.substr(0, length)), {}};
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return base::fail("out of memory");
  // curl_url_set needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::fail(curl_url_strerror(rc));
  }
  ParsedUrl parsed;
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return base::fail("the URL has no scheme");
  }
  // The temporary owner lives until the end of the statement, after lower has copied the text.
  parsed.scheme = lower(std::unique_ptr<char, TextDeleter>(raw).get());
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK && raw != nullptr) {
    parsed.host = std::unique_ptr<char, TextDeleter>(raw).get();
  }
  return parsed;
}

base::Result<std::string> check_external_uri(std::string_view uri) {
  if (uri.size() > kMaxExternalUriBytes) return base::fail(kInvalidExternalUriText);
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    // UTF-8 encodes U+0080 to U+009F as 0xC2 plus 0x80 to 0x9F; the length test comes first so
    // that a final 0xC2 reads nothing past the end.
    const bool c1 = c == 0xC2 && i + 1 < uri.size() && static_cast<unsigned char>(uri[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(uri[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return base::fail(kInvalidExternalUriText);
  }
  auto url = parse_url(uri);
  if (!url) return std::unexpected(url.error());
  static constexpr std::array<std::string_view, 4> kAllowed = {"tel", "http", "https", "mailto"};
  for (std::string_view allowed : kAllowed) {
    // Exact comparison suffices because parse_url has already lower-cased the scheme.
    if (url->scheme == allowed) return url->scheme;
  }
  return base::fail(kUnsupportedUriSchemeText);
}

base::Status profile_service_open_uri(std::string_view window_label, std::string_view page_url,
                                      std::string_view own_scheme, const std::string& uri, const UriOpener& open) {
  if (auto admitted = ensure_document_service_caller(window_label, page_url, own_scheme); !admitted) return admitted;
  if (auto checked = check_external_uri(uri); !checked) return std::unexpected(checked.error());
  if (auto opened = open(uri); !opened) {
    // The reply is the fixed text; the reason (never the link, which may carry a token) goes
    // to standard error.
    std::cerr << "profile_service: could not open an external link: " << opened.error().message << "\n";
    return base::fail(kCouldNotOpenUriText);
  }
  return {};
}

}  // namespace profile_service
