#pragma once
// Glob patterns matched against a whole text (window and web-view labels, remote URLs).
//
// "*" matches any run of characters, including none; "?" matches one character; "[...]"
// matches one character of the class ("[!...]" negates it, "a-z" is a range, a "]" right after
// the opening bracket or "!" is a literal). Every other character, "\" included, stands for
// itself. Characters are Unicode code points; a pattern must be valid UTF-8, and a class must
// be closed and its ranges ascending, or the pattern does not compile.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace config {

class Glob {
 public:
  static base::Result<Glob> compile(std::string_view pattern);

  // True when the pattern matches the whole text. Text that is not valid UTF-8 is matched
  // byte by byte where it is ill-formed; such a byte never equals a pattern character.
  bool matches(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };
  bool token_matches(const Token& token, char32_t c) const;

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace config
