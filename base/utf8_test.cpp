#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

TEST(Utf8, TrimsTheWhiteSpaceSetOnly) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                            0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  static_assert(sizeof(white) / sizeof(white[0]) == 25);
  for (char32_t cp : white) {
    std::string s;
    utf8_append(s, cp);
    std::string text = s + "a b" + s;
    EXPECT_EQ(trim_unicode(text), "a b") << std::hex << static_cast<unsigned>(cp);
  }
  // Look-alikes that are not White_Space stay: zero-width space, BOM, Mongolian vowel
  // separator, and C's isspace-only bytes do not exist beyond the set.
  for (char32_t cp : {char32_t(0x200B), char32_t(0xFEFF), char32_t(0x180E), char32_t(0x1C)}) {
    std::string s;
    utf8_append(s, cp);
    EXPECT_EQ(trim_unicode(s + "x"), s + "x");
  }
  EXPECT_EQ(trim_unicode(" \xe3\x80\x80 "), "");
}

// Trimming looks only at the two ends; it must cut exactly where a scan of every character
// would, ill-formed bytes included (they are never white space).
TEST(Utf8, TrimCutsWhereAWholeScanWould) {
  auto reference = [](std::string_view text) {
    std::size_t start = 0, end = 0, pos = 0;
    bool seen = false;
    while (pos < text.size()) {
      const std::size_t at = pos;
      auto cp = utf8_next(text, pos);
      if (!cp) pos = at + 1;
      if (!cp || !is_unicode_white_space(*cp)) {
        if (!seen) start = at;
        seen = true;
        end = pos;
      }
    }
    return seen ? text.substr(start, end - start) : text.substr(0, 0);
  };
  const std::string pieces[] = {" ", "\t", "\xc2\x85", "\xe3\x80\x80", "\xe2\x80\xa8", "a", "\xc3\xa9",
                                "\xf0\x9f\x98\x80", "\x80", "\xe3\x80", "\xc2", "\xff", "\xf0\x9f\x98"};
  std::srand(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = std::rand() % 7;
    for (int i = 0; i < n; ++i) text += pieces[static_cast<std::size_t>(std::rand()) % std::size(pieces)];
    ASSERT_EQ(trim_unicode(text), reference(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8, Utf16LengthCountsAstralAsTwo) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xc3\xa9"), 1u);                  // é
  EXPECT_EQ(utf16_length("\xe4\xb8\xad\xe6\x96\x87"), 2u);  // 中文
  EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80"), 2u);          // 😀
  EXPECT_EQ(utf16_length("a\xf0\x9f\x98\x80z"), 4u);
}

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"a\xff" "b", false, "a" + r + "b"},
      {"\xc0\xaf", false, r + r},                    // overlong
      {"\xed\xa0\x80", false, r + r + r},            // encoded surrogate
      {"\xf0\x9f\x98", false, r},                    // truncated: one maximal subpart
      {"\xf4\x90\x80\x80", false, r + r + r + r},    // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
  EXPECT_EQ(utf16_to_utf8_lossy(u"a\xD83D\xDE00"), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{u'x', char16_t(0xD800), u'y'}), "x" + r + "y");
}

// Bytes that are not UTF-8 show as themselves: two names that U+FFFD would make alike stay apart.
TEST(Utf8, EscapedShowsEachByteThatIsNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"caf\xe9.txt", R"(caf\xE9.txt)"},
      {"caf\xef\xbf\xbd.txt", "caf\xef\xbf\xbd.txt"},
      {"\xf0\x9f\x98", R"(\xF0\x9F\x98)"},
      {"a\xff" "b\xc0\xaf", R"(a\xFFb\xC0\xAF)"},
  };
  for (const auto& [in, shown] : cases) EXPECT_EQ(utf8_escaped(in), shown);
  EXPECT_NE(utf8_escaped("caf\xe9"), utf8_escaped("caf\xef\xbf\xbd"));
}

TEST(Utf8, EnvText) {
  ::setenv("TARNWELL_TEST_ENV", "  \xe3\x80\x80name\t", 1);
  EXPECT_EQ(env_text("TARNWELL_TEST_ENV"), "name");
  ::setenv("TARNWELL_TEST_ENV", " \n ", 1);
  EXPECT_EQ(env_text("TARNWELL_TEST_ENV"), std::nullopt);
  ::unsetenv("TARNWELL_TEST_ENV");
  EXPECT_EQ(env_text("TARNWELL_TEST_ENV"), std::nullopt);
}

}  // namespace
}  // namespace base
