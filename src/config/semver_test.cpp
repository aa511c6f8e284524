/*
 * Checks parse_semver with two tables: texts that must be read into given parts and written back
 * unchanged, and texts that must be refused with the common message. A new rule in the parser
 * needs a row in one of them.
 */
#include "src/config/semver.hpp"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(SemVer, ReadsValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  } cases[] = {
      {"1.8.1", 1, 8, 1, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30-alpha.1", 10, 20, 30, "alpha.1", ""},
      {"1.0.0-x-y.0+build.007", 1, 0, 0, "x-y.0", "build.007"},
      {"1.2.3+meta-data", 1, 2, 3, "", "meta-data"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    // Stops the test on a refused text, because the lines below dereference the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  // Each text breaks one rule; 18446744073709551616 is one above the largest 64-bit value, which
  // the table of valid versions accepts.
  for (const char* text : {"", "1.8", "1.8.1.0", "v1.8.1", "01.8.1", "1.08.1", "1.8.1-", "1.8.1+", "1.8.1-01",
                           "1.8.1-a..b", "1.8.1-a_b", " 1.8.1", "1.8.1 ", "1..1", "1.8.x",
                           "18446744073709551616.0.0", "1.8.1+a+b"}) {
    auto v = parse_semver(text);
    EXPECT_FALSE(v) << "accepted \"" << text << "\"";
    if (!v) {
      EXPECT_NE(v.error().message.find("is not a semantic version"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace config
