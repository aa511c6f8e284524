/*
 * Compiles a glob pattern into a list of tokens and matches whole texts against it. Glob::compile
 * decodes the pattern into code points and refuses bad UTF-8, unclosed classes and descending
 * ranges, so matches can rely on well-formed tokens. Matching decodes the text one character at a
 * time with the same next_char, and keeps its cursors in local variables, so a compiled Glob is
 * not changed by use.
 */
#include "src/config/glob.hpp"

#include "base/utf8.hpp"

namespace config {
namespace {

// Ill-formed bytes of a text become values outside the Unicode range, so they match "?", "*"
// and negated classes but never a literal or a range.
constexpr char32_t kIllFormedBase = 0x110000;

// One character of the text at `pos`, advancing `pos`.
char32_t next_char(std::string_view text, std::size_t& pos) {
  // An ill-formed byte is consumed alone and keeps its value above the base: 0xFF becomes
  // 0x1100FF. Each branch must advance pos, or the loops that call this would not end.
  if (static_cast<unsigned char>(text[pos]) < 0x80) return static_cast<unsigned char>(text[pos++]);
  if (auto cp = base::utf8_next(text, pos)) return *cp;
  return kIllFormedBase + static_cast<unsigned char>(text[pos++]);
}

std::vector<char32_t> decode_text(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_char(text, pos));
  return out;
}

}  // namespace

base::Result<Glob> Glob::compile(std::string_view pattern) {
  auto fail_with = [&](const std::string& why) {
    return base::fail("glob pattern \"" + std::string(pattern) + "\": " + why);
  };
  if (!base::utf8_valid(pattern)) return fail_with("not valid UTF-8");
  std::vector<char32_t> cps = decode_text(pattern);
  Glob glob;
  glob.pattern_ = std::string(pattern);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == '*') {
      // A run of stars is one star.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Token::Kind::AnyRun) {
        glob.tokens_.push_back({Token::Kind::AnyRun});
      }
    } else if (c == '?') {
      glob.tokens_.push_back({Token::Kind::AnyOne});
    } else if (c == '[') {
      Token token{Token::Kind::Class};
      std::size_t j = i + 1;
      if (j < cps.size() && cps[j] == '!') {
        token.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < cps.size()) {
        char32_t lo = cps[j];
        // A "]" closes the class only after at least one member, so "[]]" is a class that holds
        // "]".
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t hi = lo;
        // A "-" right before the closing bracket is no range: "[a-]" gives the two members "a" and
        // "-".
        if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
          hi = cps[j + 2];
          if (hi < lo) return fail_with("character range is not ascending");
          j += 3;
        } else {
          ++j;
        }
        token.ranges.push_back({lo, hi});
      }
      if (!closed) return fail_with("character class is not closed");
      glob.tokens_.push_back(std::move(token));
      // i is left on the closing bracket, and the loop's own increment steps past it.
      i = j;
    } else {
      glob.tokens_.push_back({Token::Kind::Literal, c});
    }
  }
  return glob;
}

bool Glob::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.literal == c;
    case Token::Kind::AnyOne:
      return true;
    case Token::Kind::Class: {
      bool in = false;
      for (const Range& r : token.ranges) {
        if (c >= r.first && c <= r.last) {
          in = true;
          break;
        }
      }
      return in != token.negated;
    }
    case Token::Kind::AnyRun:
      break;
  }
  return false;
}

bool Glob::matches(std::string_view text) const {
  // Every token but "*" takes exactly one character, so backtracking to the last star is
  // enough: the classic two-cursor match over byte offsets, decoding as it goes.
  std::size_t t = 0, p = 0;
  // star is the index of the last "*" token met, and star_t is the text offset where the run it
  // has taken so far ends.
  std::size_t star = std::string::npos, star_t = 0;
  while (t < text.size()) {
    std::size_t next = t;
    char32_t c = next_char(text, next);
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
      star = p++;
      star_t = t;
    } else if (p < tokens_.size() && token_matches(tokens_[p], c)) {
      ++p;
      t = next;
    } else if (star != std::string::npos) {
      // On a mismatch the star takes one more character and the tokens after it start again. For
      // "a*b" on "acb", "c" fails against "b", so star_t moves from 1 to 2 and "b" then matches.
      p = star + 1;
      next_char(text, star_t);
      t = star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  // The text is used up here, so whatever remains of the pattern may only be stars.
  return p == tokens_.size();
}

}  // namespace config
