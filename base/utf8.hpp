#pragma once
// UTF-8 helpers: validation, lossy decoding, Unicode White_Space trimming and UTF-16 lengths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

bool utf8_valid(std::string_view text);

// Valid UTF-8 with every ill-formed sequence replaced by U+FFFD (one replacement per maximal
// ill-formed subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// The bytes as text to show, never to use as a name: valid UTF-8 stays as it is, and each byte
// of an ill-formed sequence is written as "\x" and two upper-case hexadecimal digits, so that
// two different byte strings never read alike (as U+FFFD would make them).
std::string utf8_escaped(std::string_view bytes);

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// True for the 25 code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without leading and trailing White_Space code points. Expects valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// How many UTF-16 code units the (valid UTF-8) text takes: astral characters count two.
std::size_t utf16_length(std::string_view text);

// Decodes one code point of valid UTF-8 at `pos`, advancing `pos`. Returns nullopt at the end
// or on an ill-formed sequence (pos is then left unchanged).
std::optional<char32_t> utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t cp);

// The environment variable as text: absent when unset; otherwise its value made valid UTF-8
// (lossy) and trimmed of White_Space; absent again when nothing is left.
std::optional<std::string> env_text(const char* name);

}  // namespace base
