#pragma once
// The update feed: a JSON release record that names the newest version of the program, when it
// was published, its notes, and per platform the address of the update and its minisign
// signature:
//
//   {"version": "1.9.0", "notes": "...", "pub_date": "2025-03-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
//
// A record without "platforms" carries "url" and "signature" itself. Versions are semantic
// versions; "pub_date" is an RFC 3339 date and time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace framework::update_feed {

// The name this build's updates are listed under in "platforms": "linux-x86_64",
// "linux-aarch64", "windows-x86_64", ...
std::string_view platform_name();

// A semantic version (major.minor.patch, optional pre-release and build metadata), read strictly.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"; no part in comparisons
};
base::Result<Version> parse_version(std::string_view text);
// Negative, zero or positive as `a` precedes, equals or follows `b` (semantic-version precedence).
int compare(const Version& a, const Version& b);

// True for an RFC 3339 date and time: "2025-03-01T10:00:00Z", "2025-03-01t10:00:00.5+08:00".
bool valid_date_time(std::string_view text);

// The version that an update's signature vouches for. The release signing names it in the
// minisign trusted comment, one field among the comment's fields (separated by tabs or
// spaces), "version:" followed by the version exactly as the feed gives it:
//
//   trusted comment: timestamp:1740823200	file:update.zip	version:1.9.0
//
// Fails when no field, or more than one, names a version, or when it is not a semantic version.
base::Result<std::string> signed_version(std::string_view trusted_comment);

// Fails unless the (verified) trusted comment names exactly `release_version`, the version the
// feed gives, and that version is newer than `running_version`: a genuinely signed older update
// offered as a newer one is refused.
base::Status check_signed_version(std::string_view trusted_comment, std::string_view release_version,
                                  std::string_view running_version);

struct Release {
  std::string version;                // as the feed writes it
  std::optional<std::string> date;    // "pub_date", checked
  std::optional<std::string> notes;
  std::string url;                    // https only
  std::string signature;              // Base64 of the minisign signature file
};

// The feed's verdict for a program at `current`: nullopt when the feed's version is not newer
// (no update); the release for `platform` otherwise. Fails with a clear text when the document
// is not a well-formed release record (invalid JSON, a member of the wrong type, a bad date, a
// version that does not parse), or when a newer release has no entry, address or signature
// for the platform.
base::Result<std::optional<Release>> read_release(std::string_view document, const Version& current,
                                                  std::string_view platform = platform_name());

}  // namespace framework::update_feed
