#pragma once
// Absolute URLs parsed into their normalised parts, the way browsers read them: scheme and host
// in lower case, the scheme's default port dropped, dot segments resolved (also when written
// "%2e"), backslashes read as slashes in the hierarchical schemes, characters that may not stand
// in a URL percent-encoded. libcurl's URL API does the parsing; the rules here are the few it
// lacks. An empty query ("?") and an empty fragment ("#") are kept apart from none.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

struct Url {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;  // lower case; an IPv6 address in brackets, in its shortest form; may be empty
  std::string port;  // decimal digits; empty when absent or the scheme's default port
  std::string path;  // percent-encoded; the whole rest of an opaque URL
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // A URL without a hierarchical path, which cannot serve as a base ("mailto:a@example.org").
  bool opaque = false;

  // The URL written out again.
  std::string href() const;
};

// Fails with the parser's text for anything that is not an absolute URL.
Result<Url> parse_url(std::string_view text);

// The schemes with a hierarchical path of their own kind: http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);

}  // namespace base
