/*
 * Tests Glob through its public calls: a table of pattern, text and expected result, a list of
 * patterns that must not compile, and a long text that would be slow under full backtracking.
 */
#include "src/config/glob.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(Glob, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "Main", false},
      {"document-*", "document-7", true},
      {"document-*", "document-", true},
      {"document-*", "document-abc", true},
      {"document-*", "document", false},
      {"document-*", "presentation-audience", false},
      {"*", "", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a**b", "ab", true},
      {"?", "é", true},
      {"??", "é", false},
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[a-c]", "d", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"\\*", "\\x", true},
      {"\\*", "*", false},
      {"\\*", "\\", true},
      {"a\\b", "a\\b", true},
      {"doc-?", "doc-\xff", true},
      {"doc-\xc3\xa9", "doc-\xff", false},
  };
  for (const Case& c : cases) {
    auto glob = Glob::compile(c.pattern);
    // The streamed message is evaluated only when the assertion fails, so error() is not read for
    // a pattern that compiled.
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error().message;
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, RefusesPatternsThatDoNotCompile) {
  // In turn: three unclosed classes, a descending range and a pattern that is not valid UTF-8.
  for (const char* pattern : {"[abc", "[", "[!", "[z-a]", "main\xff"}) {
    auto glob = Glob::compile(pattern);
    EXPECT_FALSE(glob) << pattern;
    if (!glob) {
      EXPECT_NE(glob.error().message.find("glob pattern"), std::string::npos);
    }
  }
}

TEST(Glob, LongStarRunsStayFast) {
  auto glob = Glob::compile("*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(glob);
  // The text has no "b", so the match must fail. Only the last star is retried, one character
  // further each time, so the work does not multiply with the number of stars.
  EXPECT_FALSE(glob->matches(std::string(5000, 'a')));
}

}  // namespace
}  // namespace config
