/*
 * Pins down the strict reader's accepted and refused inputs, its error messages and repeat
 * reports, and then the integer readings, the writers and strict equality. Most inputs go through
 * json_read_strict first, so a fault in the reader can also surface in the tests of the other
 * functions.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Arrays inside each other, so nested(2) is [[]] and the depth equals the number of containers
// open at once.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStrictReader, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  // nested(127) and nested(128) sit on either side of the default depth limit and must move with
  // it.
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", true},
      {" \t\r\n{} \n", true},
      {R"({"a":1,"a":2})", false},           // duplicate member
      {R"({"o":{"k":1,"k":1}})", false},     // duplicate member deeper down
      {R"([{"k":1},{"k":1}])", true},        // same key in sibling objects is fine
      {nested(127), true},
      {nested(128), false},
      {"{} {}", false},                      // two values
      {"[1,]", false},
      {"\"\xff\"", false},                   // invalid UTF-8
      {"\"\\ud800\"", false},                // lone surrogate escape
      {"", false},
      {"1 x", false},
  };
  for (const auto& c : cases) {
    auto r = json_read_strict(c.text);
    // The text is cut to 40 characters because the nested cases run to more than 250.
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40) << " -> "
                                   << (r ? std::string("ok") : r.error().message);
  }
}

TEST(JsonStrictReader, RepeatedMembersCanKeepTheLastAndAreReported) {
  std::vector<std::pair<JsonPath, std::string>> seen;
  JsonReadLimits limits;
  limits.keep_last_repeated = true;
  limits.on_repeated = [&](const JsonPath& object, const std::string& name) { seen.emplace_back(object, name); };
  // Covers a repeat at the root, one inside the value that replaces an earlier member, and one
  // inside an array element.
  auto v = json_read_strict(R"({"a":1,"a":{"k":1,"k":2},"list":[0,{"x":1,"x":true}]})", limits);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(json_compact(*v), R"({"a":{"k":2},"list":[0,{"x":true}]})");
  // Order matters: the outer "a" is reported when its name is read, ahead of the "k" inside its
  // new value. The root's path is empty, and "1" is the index of the object in "list".
  const std::vector<std::pair<JsonPath, std::string>> want = {
      {{}, "a"}, {{"a"}, "k"}, {{"list", "1"}, "x"}};
  EXPECT_EQ(seen, want);
  // Without a listener the last one is simply kept.
  JsonReadLimits quiet;
  quiet.keep_last_repeated = true;
  EXPECT_EQ(json_compact(*json_read_strict(R"({"b":1,"b":2})", quiet)), R"({"b":2})");
}

TEST(JsonStrictReader, ErrorsSayWhatWentWrong) {
  auto dup = json_read_strict(R"({"k":1,"k":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("duplicate member \"k\""), std::string::npos);
  auto deep = json_read_strict(nested(128));
  ASSERT_FALSE(deep);
  // The message names the limit, not the depth that was reached.
  EXPECT_NE(deep.error().message.find("127"), std::string::npos);
  auto bad = json_read_strict("[1,");
  ASSERT_FALSE(bad);
  // Only the library's tag must be gone; the wording of the rest is left open.
  EXPECT_EQ(bad.error().message.find("[json.exception"), std::string::npos);
}

TEST(JsonStrictReader, ExactIntegerReadings) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  };
  // 4294967295 and 4294967296 straddle the 32-bit limit. 1.0 is refused although it is whole,
  // because the decimal point makes it a float.
  const Case cases[] = {
      {"0", 0u, 0u},
      {"-1", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, 4294967296u},
      {"3.5", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, 18446744073709551615u},
      {"\"7\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json_read_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json_u32(*v), c.u32) << c.text;
    EXPECT_EQ(json_u64(*v), c.u64) << c.text;
  }
  // The lowest int64 must be read exactly, while 9223372036854775808, one above the highest, must
  // give nothing instead of wrapping.
  EXPECT_EQ(json_i64(*json_read_strict("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(json_i64(*json_read_strict("9223372036854775808")), std::nullopt);
}

TEST(JsonWriters, CompactSortsKeysAndPrettyIndentsTwo) {
  auto v = *json_read_strict(R"({"b":1,"a":{"z":[],"y":{}},"B":"\u00e9\n"})");
  EXPECT_EQ(json_compact(v), "{\"B\":\"\xc3\xa9\\n\",\"a\":{\"y\":{},\"z\":[]},\"b\":1}");
  EXPECT_EQ(json_pretty(Json{{"k", Json::array({1, 2})}}), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  // The ordered type keeps insertion order, so "z" stays ahead of "a".
  EXPECT_EQ(json_compact(ordered), R"({"z":1,"a":2})");
  // Bytes that are not UTF-8 never make a writer fail.
  EXPECT_EQ(json_compact(Json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

TEST(JsonEquality, TellsIntegerFromFloat) {
  // Dereferences the result unchecked, so it may be given valid JSON only.
  auto parse = [](const char* t) { return *json_read_strict(t); };
  EXPECT_TRUE(json_equal_strict(parse(R"({"a":[1,{"b":2}]})"), parse(R"({"a":[1,{"b":2}]})")));
  EXPECT_FALSE(json_equal_strict(parse("1"), parse("1.0")));
  EXPECT_FALSE(json_equal_strict(parse(R"({"a":[1]})"), parse(R"({"a":[1.0]})")));
  EXPECT_TRUE(json_equal_strict(parse("-1"), Json(-1)));
  EXPECT_TRUE(json_equal_strict(parse("5"), Json(5)));  // unsigned vs signed storage of 5
  EXPECT_FALSE(json_equal_strict(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})")));
}

}  // namespace
}  // namespace base
