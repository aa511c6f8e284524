/*
 * Tests the reader and the writer of configuration JSON together. Accepted input is parsed,
 * written back and compared with the exact expected text, which pins down number spelling,
 * escapes, member order and layout at once. Refused input is mostly checked for failure alone,
 * with one exact message to fix how positions are counted. The nesting limit and equality have
 * tests of their own.
 */
#include "src/control/config_json.hpp"

#include <gtest/gtest.h>

namespace ai_connect {
namespace {

// Input that fails to parse is recorded as a failure with its message and gives an empty string,
// so the remaining cases still run.
std::string round_trip(std::string_view text) {
  auto value = parse_config_json(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().message);
  return value ? write_config_json(*value) : std::string();
}

// Names sort by unsigned bytes: B (0x42), a (0x61), b (0x62), ~ (0x7E), then é, whose first byte
// is 0xC3.
TEST(ConfigJson, NumbersAndStringsKeepTheirTextMembersComeOutSorted) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"1.10", "1.10"},
      {"1E2", "1E2"},
      {"-0", "-0"},
      {"0.5e-3", "0.5e-3"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-18446744073709551617", "-18446744073709551617"},
      {" \t\r\n true \n", "true"},
      {"null", "null"},
      // Only the quotation mark, the backslash and C0 controls are escaped; "\/", DEL and
      // other characters come out raw.
      {R"("a\/b\u0001\u001F\b\f\n\r\t\"\\\u007f\u00e9\ud83d\ude00")", "\"a/b\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"b":1,"a":{"y":[],"x":{}},"B":[1,[2]],"é":0,"~":0})",
       "{\n  \"B\": [\n    1,\n    [\n      2\n    ]\n  ],\n  \"a\": {\n    \"x\": {},\n    \"y\": []\n  },\n  \"b\": 1,\n"
       "  \"~\": 0,\n  \"\xC3\xA9\": 0\n}"},
      // The last of two members with the same name wins.
      {R"({"k":1,"k":2})", "{\n  \"k\": 2\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(ConfigJson, RefusesWhatStrictJsonDoesNotAllow) {
  // In the tab case the compiler turns \t into a raw tab byte, which is what gets refused. In
  // "\xC3\x28" a lead byte is followed by a parenthesis instead of a continuation byte.
  const std::string_view bad[] = {
      "",
      "\xEF\xBB\xBF{}",
      "{} // comment",
      "/* c */ {}",
      R"({"a":1,})",
      "[1,]",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "NaN",
      "'a'",
      "{a:1}",
      R"("\ud800")",
      R"("\udc00x")",
      R"("\x")",
      "\"tab\there\"",
      "\"\xC3\x28\"",
      "{} {}",
      "[1 2]",
      R"({"a" 1})",
      "tru",
      "\"open",
  };
  for (std::string_view text : bad) EXPECT_FALSE(parse_config_json(text)) << text;
  auto fault = parse_config_json("{\n  \"a\": 1,\n}");
  ASSERT_FALSE(fault);
  // The comma is accepted, then the brace on the third line stands where a name is due.
  EXPECT_EQ(fault.error().message, "expected a member name at line 3 column 1");
}

TEST(ConfigJson, NestingIsBounded) {
  const int limit = kConfigJsonDepthLimit;
  // Exactly as many arrays as the limit allows, one inside the other; one more pair around them
  // makes 513.
  const std::string deepest = std::string(static_cast<std::size_t>(limit), '[') + std::string(static_cast<std::size_t>(limit), ']');
  EXPECT_TRUE(parse_config_json(deepest));
  const std::string deeper = "[" + deepest + "]";
  auto refused = parse_config_json(deeper);
  ASSERT_FALSE(refused);
  // The number is spelled out here, so a change of the limit must be made in this text too.
  EXPECT_NE(refused.error().message.find("nesting deeper than 512 levels"), std::string::npos);
}

TEST(ConfigJson, EqualityComparesValuesNumbersByText) {
  auto a = parse_config_json(R"({"x":[1,"s",{"t":true}],"y":null})");
  auto b = parse_config_json(R"({"y":null,"x":[1,"s",{"t":true}]})");
  // Differs from the others only in writing 1.0 for 1, which is enough to make it unequal.
  auto c = parse_config_json(R"({"y":null,"x":[1.0,"s",{"t":true}]})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

}  // namespace
}  // namespace ai_connect
