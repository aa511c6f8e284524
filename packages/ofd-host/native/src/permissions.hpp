#pragma once
// Document permissions and validity: the Permissions element of a document's root part, read
// once when the package opens, and the decision whether an operation is allowed now.

#include <cstdint>
#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ofd {

struct DocumentPolicy {
  bool edit = true;
  bool export_ = true;  // "export"
  bool sign = true;
  bool annotate = true;
  bool print = true;
  std::optional<std::uint32_t> copies;  // none: no print quota
  bool print_screen = true;             // "printScreen"
  std::optional<std::int64_t> valid_from;   // seconds since the Unix epoch
  std::optional<std::int64_t> valid_until;  // seconds since the Unix epoch
};

// The policy of a Permissions element; an empty node gives the default (everything allowed).
base::Result<DocumentPolicy> parse_permissions(pugi::xml_node permissions);

// A validity bound: empty text is no bound; an RFC 3339 date-time with a zone; or a zone-less
// "%Y-%m-%dT%H:%M:%S" wall-clock time in the machine's local zone, refused when that time is
// skipped or repeated there.
base::Result<std::optional<std::int64_t>> parse_validity_date(std::string_view text);

// Allowed, or the refusal text. `now` is in whole seconds since the Unix epoch.
base::Status check_document_operation(const DocumentPolicy& policy, std::string_view operation,
                                      std::int64_t now);

// {annotate, copies, edit, export, print, printScreen, sign, validFrom, validUntil}
base::Json write_document_policy(const DocumentPolicy& policy);

// The current time in whole seconds since the Unix epoch.
std::int64_t now_seconds();

}  // namespace ofd
