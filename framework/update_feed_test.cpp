/*
 * Exercises the feed functions with literal texts and small JSON records, without network or
 * files. The tests go from the bottom up: version parsing and order, dates, reading a release, and
 * lastly the match between signed, offered and running versions. Failure cases compare the error
 * texts as well, so rewording a message or reordering the checks can break them.
 */
#include "framework/update_feed.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace framework::update_feed {
namespace {

using base::Json;

// Parses a version the test expects to be valid. The streamed message is evaluated only on
// failure, so error() is not called on a good result. EXPECT_TRUE lets the test go on, hence the
// fallback to 0.0.0 in place of dereferencing an error.
Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().message;
  return parsed.value_or(Version{});
}

TEST(UpdateFeed, VersionsParseStrictlyAndCompareBySemanticPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",   "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.8.1",        "1.8.2-0",
                           "1.8.2",         "1.9.0",       "1.10.0",           "2.0.0",        "18446744073709551615.0.0"};
  // Compares each neighbouring pair in both directions, so a compare that is right one way only is
  // caught. Stopping at i + 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare(v(ordered[i]), v(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(v(ordered[i + 1]), v(ordered[i])), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // compare gives 0 here although the texts differ, which is why check_signed_version compares
  // text as well.
  EXPECT_EQ(compare(v("1.8.1+build.7"), v("1.8.1")), 0) << "build metadata takes no part";
  // Each text breaks one rule: among them a missing or extra number, a prefix, a leading zero, an
  // empty identifier, a character outside the allowed set, and a number one above the largest
  // 64-bit value, which ends the ordered list above.
  for (const char* bad : {"", "1.8", "1.8.1.0", "v1.9.0", "01.9.0", "1.9.0-", "1.9.0-01", "1.9.0+", "1.9.0-a..b",
                          "1.9.0-a_b", " 1.9.0", "1.9.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(UpdateFeed, DatesAreRfc3339) {
  // Covers the lenient edges: lowercase "t" and "z", a fraction of several digits, a negative
  // offset, 29 February in a leap year and a leap second.
  for (const char* good : {"2025-03-01T10:00:00Z", "2024-02-29T23:59:59z", "2025-03-01t10:00:00.123456+08:00",
                           "2025-12-31T00:00:00-05:30", "2016-12-31T23:59:60Z"}) {
    EXPECT_TRUE(valid_date_time(good)) << good;
  }
  // Most of these differ from a valid text in one place, such as a day the month lacks, hour 24, a
  // "." with no digits after it, an offset without its colon or a trailing space.
  for (const char* bad : {"", "yesterday", "2025-03-01", "2025-03-01 10:00:00Z", "2023-02-29T10:00:00Z",
                          "2025-04-31T10:00:00Z", "2025-13-01T10:00:00Z", "2025-00-10T10:00:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T10:60:00Z", "2025-03-01T10:00:00",
                          "2025-03-01T10:00:00.Z", "2025-03-01T10:00:00+0800", "2025-03-01T10:00:00+08:00 ",
                          "25-03-01T10:00:00Z", "2025-03-01T10:00:00+24:00"}) {
    EXPECT_FALSE(valid_date_time(bad)) << bad;
  }
}

TEST(UpdateFeed, TheReleaseForThisPlatformOrNoUpdate) {
  const Version current = v("1.8.1");
  const Json entry = {{"url", "https://service.example/u/1.9.0.zip"}, {"signature", "U0lH"}};
  // The Windows entry has no signature. Reading the record for Linux must still succeed, as only
  // the requested platform's entry is examined.
  Json feed = {{"version", "1.9.0"},
               {"notes", "Faster."},
               {"pub_date", "2025-03-01T10:00:00Z"},
               {"platforms", {{"linux-x86_64", entry}, {"windows-x86_64", {{"url", "https://x/y.msi"}}}}}};
  auto r = read_release(feed.dump(), current, "linux-x86_64");
  // Two layers are unwrapped in turn: first that reading did not fail, then that there is an
  // update. Both are ASSERTs because the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.9.0");
  EXPECT_EQ((*r)->notes, "Faster.");
  EXPECT_EQ((*r)->date, "2025-03-01T10:00:00Z");
  EXPECT_EQ((*r)->url, "https://service.example/u/1.9.0.zip");
  EXPECT_EQ((*r)->signature, "U0lH");

  // Without "platforms" the record carries the address and signature itself; notes and date
  // may be absent.
  Json flat = {{"version", "1.8.2"}, {"url", "https://service.example/u.zip"}, {"signature", "U0lH"}};
  auto f = read_release(flat.dump(), current, "linux-x86_64");
  // The message picks its text by the layer that failed, since error() may be asked for only when
  // the result holds an error.
  ASSERT_TRUE(f && *f) << (f ? "no update" : f.error().message);
  EXPECT_FALSE((*f)->notes);
  EXPECT_FALSE((*f)->date);

  // An equal or older version is no update, even with nothing else usable in the record.
  for (const char* version : {"1.8.1", "1.8.1+rebuild", "1.8.0", "1.8.1-rc.1", "0.9.0"}) {
    // The record holds a version and nothing else, so this passes only while the comparison comes
    // before the search for an address and signature. 1.8.1+rebuild ranks equal to 1.8.1, and
    // 1.8.1-rc.1 ranks below it.
    auto none = read_release(Json{{"version", version}}.dump(), current, "linux-x86_64");
    ASSERT_TRUE(none) << version << ": " << none.error().message;
    EXPECT_FALSE(*none) << version;
  }
  // Holds for x86-64 builds that take the "linux" branch of platform_name. The calls above name
  // their platform explicitly and do not depend on the build.
  EXPECT_EQ(platform_name(), "linux-x86_64");
}

TEST(UpdateFeed, MalformedRecordsFailWithAClearText) {
  const Version current = v("1.8.1");
  const Json entry = {{"url", "https://service.example/u.zip"}, {"signature", "U0lH"}};
  // Starts from a record that reads without error and changes a single member, so the resulting
  // failure can be put down to that member.
  auto with = [&](const char* key, Json value) {
    Json feed = {{"version", "1.9.0"}, {"platforms", {{"linux-x86_64", entry}}}};
    // A discarded value is the marker for "remove this member". JSON null would not do, as it is a
    // value a feed can really contain.
    if (value.is_discarded()) {
      feed.erase(key);
    } else {
      feed[key] = std::move(value);
    }
    return feed.dump();
  };
  const Json absent = Json(Json::value_t::discarded);
  // The three variants below are copies of the good entry with one change each, leaving `entry`
  // intact for the other cases.
  Json no_signature = entry;
  no_signature.erase("signature");
  Json empty_signature = entry;
  empty_signature["signature"] = "";
  Json plain_url = entry;
  plain_url["url"] = "http://service.example/u.zip";
  struct Case {
    std::string document;
    std::string error;
  };
  // The version in the built records is newer than 1.8.1 wherever it parses, so the cases about
  // platform entries get past the "no update" return. Removing "platforms" makes the record itself
  // the entry, which is why the last case complains of a missing "url".
  const std::vector<Case> cases = {
      {"[1]", "the update feed is not a JSON object"},
      {"{\"version\":\"1.9.0\",\"version\":\"2.0.0\"}", "the update feed is not valid JSON"},
      {with("version", absent), "the update feed names no version"},
      {with("version", 19), "the update feed's \"version\" is not a string"},
      {with("version", "1.9"), "the update feed's version \"1.9\" is not a semantic version"},
      {with("pub_date", "2025-02-30T00:00:00Z"), "the update feed's pub_date \"2025-02-30T00:00:00Z\" is not a valid date"},
      {with("pub_date", 1740823200), "the update feed's \"pub_date\" is not a string"},
      {with("notes", Json::array()), "the update feed's \"notes\" is not a string"},
      {with("platforms", "linux"), "the update feed's \"platforms\" is not an object"},
      {with("platforms", {{"windows-x86_64", entry}}), "the update feed lists no update for linux-x86_64"},
      {with("platforms", {{"linux-x86_64", no_signature}}), "the update feed's entry for linux-x86_64 has no \"signature\""},
      {with("platforms", {{"linux-x86_64", empty_signature}}), "the update feed's entry for linux-x86_64 has no \"signature\""},
      {with("platforms", {{"linux-x86_64", plain_url}}),
       "the update's address \"http://service.example/u.zip\" is not an https address"},
      {with("platforms", absent), "the update feed has no \"url\""},
  };
  for (const Case& c : cases) {
    auto r = read_release(c.document, current, "linux-x86_64");
    ASSERT_FALSE(r) << c.document;
    // Only the beginning is compared, because some messages go on with a detail, such as the JSON
    // parser's own text or the reason a version was refused.
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.document << "\n" << r.error().message;
  }
  // A bad date fails even when the version is not newer.
  EXPECT_FALSE(read_release(Json{{"version", "1.0.0"}, {"pub_date", "soon"}}.dump(), current, "linux-x86_64"));
}

TEST(UpdateFeed, TheSignedVersionMustBeTheFeedsAndNewer) {
  // What the release signing writes, and the forms a trusted comment may take around the field.
  for (const char* comment : {"timestamp:1740823200\tfile:update.zip\tversion:1.9.0", "version:1.9.0",
                              "version:1.9.0 timestamp:1740823200", "release  version:1.9.0\t"}) {
    EXPECT_EQ(signed_version(comment).value_or("<refused>"), "1.9.0") << comment;
    EXPECT_TRUE(check_signed_version(comment, "1.9.0", "1.8.1")) << comment;
  }
  EXPECT_EQ(*signed_version("version:2.0.0-rc.1+build.7"), "2.0.0-rc.1+build.7");

  struct Case {
    const char* comment;
    const char* feed;
    const char* running;
    std::string error;
  };
  // The cases follow the order of the checks: finding the field, parsing it, matching it with the
  // feed's version, then comparing it with the running one. "file:version:1.9.0" counts as no
  // version because the field has to begin with "version:".
  const std::vector<Case> cases = {
      {"timestamp:1740823200\tfile:update.zip", "1.9.0", "1.8.1",
       "the update's signature names no version (its trusted comment has no \"version:\" field)"},
      {"", "1.9.0", "1.8.1", "the update's signature names no version (its trusted comment has no \"version:\" field)"},
      {"file:version:1.9.0", "1.9.0", "1.8.1",
       "the update's signature names no version (its trusted comment has no \"version:\" field)"},
      {"version:1.8.0\tversion:1.9.0", "1.9.0", "1.8.1", "the update's signature names more than one version"},
      {"version:", "1.9.0", "1.8.1", "the update's signed version \"\" is not a semantic version: expected major.minor.patch numbers"},
      {"version:1.9", "1.9.0", "1.8.1", "the update's signed version \"1.9\" is not a semantic version: expected major.minor.patch numbers"},
      // An older release, genuinely signed, offered by the feed as a newer one.
      {"timestamp:1730000000\tfile:update.zip\tversion:1.8.0", "1.9.0", "1.8.1",
       "the update's signature is for version 1.8.0, not the feed's 1.9.0"},
      {"version:1.9.0+build.2", "1.9.0", "1.8.1", "the update's signature is for version 1.9.0+build.2, not the feed's 1.9.0"},
      {"version:Version:1.9.0", "1.9.0", "1.8.1", "the update's signed version \"Version:1.9.0\" is not a semantic version: expected major.minor.patch numbers"},
      // Signed and offered alike, but no newer than what runs.
      {"version:1.8.1", "1.8.1", "1.8.1", "the update's signed version 1.8.1 is not newer than the running version 1.8.1"},
      {"version:1.8.0", "1.8.0", "1.8.1", "the update's signed version 1.8.0 is not newer than the running version 1.8.1"},
      {"version:1.9.0-rc.1", "1.9.0-rc.1", "1.9.0",
       "the update's signed version 1.9.0-rc.1 is not newer than the running version 1.9.0"},
  };
  for (const Case& c : cases) {
    auto r = check_signed_version(c.comment, c.feed, c.running);
    ASSERT_FALSE(r) << c.comment;
    // The whole text is compared here, since these messages are put together entirely by the feed
    // code.
    EXPECT_EQ(r.error().message, c.error) << c.comment;
  }
}

}  // namespace
}  // namespace framework::update_feed
