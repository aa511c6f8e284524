/*
 * Decodes and encodes UTF-8, turns UTF-16 into it, and checks, repairs, escapes, trims and
 * measures text. sequence_length alone decides what is well formed: utf8_next, utf8_valid,
 * utf8_lossy and utf8_escaped ask it directly, while trimming and the UTF-16 count reach it
 * through utf8_next. The repairing and escaping loops step over bad bytes by the subpart length it
 * reports, which is at least 1, so they always move on. No state is kept between calls.
 */
#include "base/utf8.hpp"

#include <cstdlib>

namespace base {

namespace {

// Length of the valid sequence starting at text[pos], or 0 when the bytes there are
// ill-formed. `subpart` receives the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& subpart) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  subpart = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte only; later ones may be anything from 80 to BF. The
  // narrowed cases shut out overlong forms (E0 needs A0 or more, F0 needs 90 or more), surrogates
  // (ED stops at 9F) and values above U+10FFFF (F4 stops at 8F).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2; lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2; hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3; lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3; hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF
    // never begin a sequence.
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Grows only after a byte has fitted, so a cut-off F0 9F 98 reports 3, while ED A0 80 fails at
    // its second byte and reports 1.
    subpart = i + 1;
  }
  return need + 1;
}

}  // namespace

std::optional<char32_t> utf8_next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t sub = 0;
  std::size_t len = sequence_length(text, pos, sub);
  if (len == 0) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  char32_t cp = 0;
  // The mask strips the length marker from the lead byte. For E3 80 80 that leaves 3, and two
  // shifts by 6 make it 0x3000.
  switch (len) {
    case 1: cp = b0; break;
    case 2: cp = b0 & 0x1F; break;
    case 3: cp = b0 & 0x0F; break;
    default: cp = b0 & 0x07; break;
  }
  for (std::size_t i = 1; i < len; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += len;
  return cp;
}

// Surrogates and values above U+10FFFF are not checked for, so callers must keep them out.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool utf8_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t sub = 0;
    std::size_t len = sequence_length(text, pos, sub);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t sub = 0;
    std::size_t len = sequence_length(bytes, pos, sub);
    if (len == 0) {
      // U+FFFD takes three bytes, so one bad byte can make the output longer than the reserved
      // size.
      out.append("\xEF\xBF\xBD");
      pos += sub;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string utf8_escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t sub = 0;
    std::size_t len = sequence_length(bytes, pos, sub);
    if (len == 0) {
      for (std::size_t i = 0; i < sub; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[pos + i]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      pos += sub;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      utf8_append(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only this unit is replaced; the next one is still read on its own.
      utf8_append(out, 0xFFFD);
    } else {
      utf8_append(out, u);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  // From the front: the first character that is not white space (an ill-formed byte is not).
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    auto cp = utf8_next(text, pos);
    if (!cp || !is_unicode_white_space(*cp)) break;
    start = pos;
  }
  if (start == text.size()) return text.substr(0, 0);
  // From the back: characters begin at bytes that are not continuation bytes, so the last one
  // begins at the last such byte, and it is a whole character only when it decodes to the end.
  std::size_t end = text.size();
  while (end > start) {
    // Steps back at most three bytes, as a sequence has no more than four.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    std::size_t pos = lead;
    auto cp = utf8_next(text, pos);
    // In C2 85 80 the lead C2 decodes to white space but ends before the stray 80, so nothing is
    // cut.
    if (!cp || pos != end || !is_unicode_white_space(*cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = utf8_next(text, pos);
    if (!cp) {
      // utf8_next leaves pos in place on failure; without this step the loop would not end.
      ++pos;
      ++n;  // a replacement character
      continue;
    }
    n += *cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  // Repair comes first because trim_unicode expects valid UTF-8.
  std::string text = utf8_lossy(raw);
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local text, so it is copied out before returning.
  return std::string(trimmed);
}

}  // namespace base
