#pragma once
// Window labels: "main" for the first document window, "document-" and a decimal number for
// further document windows, "presentation-audience" for the slide-show audience window.

#include <string_view>

namespace window_label {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDocumentPrefix = "document-";
inline constexpr std::string_view kPresentationAudience = "presentation-audience";

// True exactly for "main" and for "document-" followed by an unsigned 64-bit decimal number:
// digits with an optional leading "+", leading zeros allowed, no overflow, nothing after.
bool is_document_window(std::string_view label);

}  // namespace window_label
