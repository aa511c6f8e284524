/*
 * Checks the URL and header helpers on literal inputs, without a server or files. The range cases
 * form a table in which a header that is ignored and a range that cannot be satisfied are told
 * apart, since a caller has to answer them differently.
 */
#include "framework/http.hpp"

#include <gtest/gtest.h>

namespace framework {
namespace {

TEST(PercentCoding, DecodesEscapesAndRefusesMalformedOnes) {
  EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b.png"), "/home/a b.png");
  EXPECT_EQ(percent_decode("plugin%3Afs%7Cread"), "plugin:fs|read");
  EXPECT_EQ(percent_decode("plain"), "plain");
  // Lower-case digits are accepted, and the result is raw bytes: these three are the UTF-8 form of
  // one character.
  EXPECT_EQ(percent_decode("%e4%b8%ad"), "\xe4\xb8\xad");
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("%4"));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_EQ(percent_encode("/a b/ü~x-y_z.q"), "%2Fa%20b%2F%C3%BC~x-y_z.q");
  // A round trip through a control byte and 0xFF, which is not valid UTF-8, shows that the coding
  // works on bytes, not characters.
  EXPECT_EQ(percent_decode(percent_encode("any \x01\xff text")), "any \x01\xff text");
}

TEST(MimeType, ByExtensionCaseInsensitive) {
  EXPECT_EQ(mime_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("/assets/a-B1.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("/assets/pdf-codecs/jbig2.wasm"), "application/wasm");
  EXPECT_EQ(mime_type("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type("/clip.webm"), "video/webm");
  EXPECT_EQ(mime_type("/assets/pdf-codecs/LICENSE_JBIG2"), "application/octet-stream");
  // The only dot belongs to the directory, so the file has no extension.
  EXPECT_EQ(mime_type("/dir.d/file"), "application/octet-stream");
}

TEST(ParseRange, Forms) {
  struct Case {
    const char* header;
    std::uint64_t size;
    bool usable;
    bool unsatisfiable;
    std::uint64_t first, last;
  };
  // When usable is false or unsatisfiable is true, the first and last columns are fillers that the
  // loop does not compare.
  const Case cases[] = {
      {"bytes=0-99", 1000, true, false, 0, 99},
      {"bytes=100-", 1000, true, false, 100, 999},
      {"bytes=-10", 1000, true, false, 990, 999},
      {"bytes=-5000", 1000, true, false, 0, 999},
      {"bytes=900-5000", 1000, true, false, 900, 999},
      {"bytes=0-0, 5-9", 1000, true, false, 0, 0},
      {" Bytes=1-2 ", 10, true, false, 1, 2},
      {"bytes=1000-", 1000, true, true, 0, 0},
      {"bytes=-0", 1000, true, true, 0, 0},
      {"bytes=5-2", 1000, false, false, 0, 0},
      {"bytes=a-b", 1000, false, false, 0, 0},
      {"items=0-1", 1000, false, false, 0, 0},
      {"bytes=", 1000, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parse_range(c.header, c.size);
    ASSERT_EQ(r.has_value(), c.usable);
    // The assertion above has already matched an empty result with the table, so there is nothing
    // further to read.
    if (!r) continue;
    EXPECT_EQ(r->unsatisfiable, c.unsatisfiable);
    if (!c.unsatisfiable) {
      EXPECT_EQ(r->range.first, c.first);
      EXPECT_EQ(r->range.last, c.last);
    }
  }
}

}  // namespace
}  // namespace framework
