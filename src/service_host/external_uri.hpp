#pragma once
// External links: profile_service_open_uri hands a link of an allowed scheme ("tel", "http",
// "https", "mailto") to the desktop's default handler, exactly as the page gave it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace profile_service {

inline constexpr std::size_t kMaxExternalUriBytes = 8192;
inline constexpr const char* kInvalidExternalUriText = "Invalid external URI";
inline constexpr const char* kUnsupportedUriSchemeText = "Unsupported external URI scheme";
inline constexpr const char* kCouldNotOpenUriText = "Could not open external URI";

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // empty when the URL has none
};

// An absolute URL. Links with an authority ("scheme://...") go through libcurl's URL parser
// (its error text on failure); a scheme followed by anything but "/" ("mailto:a@b.c",
// "tel:+1") is an opaque link with that scheme and no host.
base::Result<ParsedUrl> parse_url(std::string_view text);

// The link's scheme when it may be opened: at most 8,192 bytes, no control character (U+0000
// to U+001F, U+007F to U+009F), a URL, of one of the four schemes.
base::Result<std::string> check_external_uri(std::string_view uri);

// Opens a link; fails with a text of its own.
using UriOpener = std::function<base::Status(const std::string& uri)>;

// The command's body after its arguments: the caller guard, the link's checks, then `open` with
// the link unchanged; its failure is "Could not open external URI", with the reason written to
// standard error.
base::Status profile_service_open_uri(std::string_view window_label, std::string_view page_url,
                                      std::string_view own_scheme, const std::string& uri, const UriOpener& open);

}  // namespace profile_service
