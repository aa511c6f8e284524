// Document permissions and validity.
#include "packages/ofd-host/native/src/permissions.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/document.hpp"

namespace ofd {
namespace {

// Wraps child elements in a Permissions element, so a test writes only the part it is about. The
// XML document dies when this returns, which is fine because DocumentPolicy holds plain values and
// no nodes.
base::Result<DocumentPolicy> policy_of(const std::string& inner) {
  auto parsed = parse_xml_part("<ofd:Permissions xmlns:ofd='urn:o'>" + inner + "</ofd:Permissions>");
  if (!parsed) return std::unexpected(parsed.error());
  return parse_permissions(root_element(**parsed));
}

// Switches the process's local zone for the scope.
class ScopedZone {
 public:
  // env_ is initialized before the body runs, so tzset already sees the new TZ value.
  explicit ScopedZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }

 private:
  base::testing::ScopedEnv env_;
};

TEST(Permissions, AbsentElementAllowsEverything) {
  auto policy = parse_permissions(pugi::xml_node());
  ASSERT_TRUE(policy);
  EXPECT_EQ(write_document_policy(*policy),
            base::Json::parse(R"({"annotate":true,"copies":null,"edit":true,"export":true,
              "print":true,"printScreen":true,"sign":true,"validFrom":null,"validUntil":null})"));
  // Time 0 is as good as any here, since neither bound is set.
  for (const char* op : {"read", "edit", "export", "sign", "annotate", "print", "capture"}) {
    EXPECT_TRUE(check_document_operation(*policy, op, 0)) << op;
  }
}

TEST(Permissions, BooleanReading) {
  // White space around false is ignored, and names with and without the ofd prefix are both read.
  // FALSE and no match neither refusing text, so signing and capture stay allowed.
  auto policy = policy_of(
      "<ofd:Edit>\n  false \n</ofd:Edit><Export>0</Export><Signature>FALSE</Signature>"
      "<Annot><!-- c -->false</Annot><PrintScreen>no</PrintScreen>");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_FALSE(policy->edit);
  EXPECT_FALSE(policy->export_);
  EXPECT_TRUE(policy->sign);
  EXPECT_TRUE(policy->annotate);  // first child is a comment: no text
  EXPECT_TRUE(policy->print_screen);
}

TEST(Permissions, PrintQuota) {
  // The rows sit on the edges of each range: 4294967295 is the largest quota that fits and one
  // more is too large, while 9223372036854775808 does not even fit a signed 64-bit integer and so
  // gets the other error. In the last row Copies carries a namespace prefix and is not taken as
  // the quota.
  struct Case {
    const char* print;
    std::optional<std::uint32_t> copies;
    bool print_allowed;
    // Null marks a row that must parse. In the other rows copies and print_allowed are
    // placeholders that the loop never compares.
    const char* error;
  } cases[] = {
      {"<Print Copies='-1'/>", std::nullopt, true, nullptr},
      {"<Print Copies='0' Printable='true'/>", 0u, false, nullptr},
      {"<Print Copies='+5'/>", 5u, true, nullptr},
      {"<Print Copies='4294967295'/>", 4294967295u, true, nullptr},
      {"<Print Copies='4294967296'/>", std::nullopt, true, "Print quota is too large"},
      {"<Print Copies='9223372036854775808'/>", std::nullopt, true, "Invalid print quota"},
      {"<Print Copies='-9223372036854775808'/>", std::nullopt, true, nullptr},
      {"<Print Copies=' 5'/>", std::nullopt, true, "Invalid print quota"},
      {"<Print Copies=''/>", std::nullopt, true, "Invalid print quota"},
      {"<Print Copies='-'/>", std::nullopt, true, "Invalid print quota"},
      {"<Print Copies='5x'/>", std::nullopt, true, "Invalid print quota"},
      {"<Print Printable='FALSE'/>", std::nullopt, true, nullptr},
      {"<Print Printable=' 0 ' Copies='7'/>", 7u, false, nullptr},
      {"<Print Printable='false'/>", std::nullopt, false, nullptr},
      {"<Print x:Copies='0' xmlns:x='urn:x'/>", std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    auto policy = policy_of(c.print);
    if (c.error != nullptr) {
      ASSERT_FALSE(policy) << c.print;
      EXPECT_EQ(policy.error().message, c.error) << c.print;
      continue;
    }
    ASSERT_TRUE(policy) << c.print << ": " << policy.error().message;
    EXPECT_EQ(policy->copies, c.copies) << c.print;
    EXPECT_EQ(policy->print, c.print_allowed) << c.print;
  }
}

TEST(Permissions, ZonedDates) {
  // 1704067200 is midnight UTC on 2024-01-01, and five rows spell that same instant with different
  // zones, separators and a dropped fraction. The leap second row expects 1483228799, the same as
  // 23:59:59, one second before 2017 begins.
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // nullopt: "Invalid OFD validity date"
  } cases[] = {
      {"2024-01-01T00:00:00Z", 1704067200},
      {"2024-01-01T08:00:00+08:00", 1704067200},
      {"2024-01-01 00:00:00z", 1704067200},
      {"2024-01-01t00:00:00.999Z", 1704067200},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2023-12-31T19:00:00-05:00", 1704067200},
      {"2024-01-01", std::nullopt},
      {"2024-01-01T00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+0800", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-01-01 00:00:00", std::nullopt},  // zone-less needs the letter T
  };
  for (const auto& c : cases) {
    auto parsed = parse_validity_date(c.text);
    if (c.seconds) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(**parsed, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, "Invalid OFD validity date") << c.text;
    }
  }
  // The star takes the optional out of the result, so this expects empty text to succeed with no
  // bound.
  EXPECT_FALSE(*parse_validity_date(""));
}

TEST(Permissions, LocalDatesRefuseGapsAndOverlaps) {
  {
    // Central European rules without relying on installed zone data.
    ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    auto plain = parse_validity_date("2024-01-15T12:00:00");
    ASSERT_TRUE(plain);
    EXPECT_EQ(**plain, 1705316400);  // 11:00 UTC
    // Clocks jump from 02:00 to 03:00 that night, so 02:30 never occurs.
    auto gap = parse_validity_date("2024-03-31T02:30:00");
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().message, "Ambiguous OFD validity date");
    // Clocks go back from 03:00 to 02:00, so 02:30 occurs at 00:30 UTC and again at 01:30 UTC.
    auto overlap = parse_validity_date("2024-10-27T02:30:00");
    ASSERT_FALSE(overlap);
    EXPECT_EQ(overlap.error().message, "Ambiguous OFD validity date");
  }
  {
    ScopedZone zone("CST-8");  // no daylight saving: every local time has one instant
    // The same text as the gap case above is valid here: the outcome depends on the zone of the
    // machine. 02:30 less eight hours is 18:30 UTC on the day before.
    auto local = parse_validity_date("2024-03-31T02:30:00");
    ASSERT_TRUE(local);
    EXPECT_EQ(**local, 1711823400);
  }
}

TEST(Permissions, ValidityPeriodBoundsAreInclusive) {
  // The start shows the later clock time but is the same instant as the end, so bounds must be
  // compared as instants and equal ones accepted.
  auto same = policy_of(
      "<ValidPeriod StartDate='2024-01-01T08:00:00+08:00' EndDate='2024-01-01T00:00:00Z'/>");
  ASSERT_TRUE(same) << same.error().message;
  // One second is enough to count as reversed.
  auto reversed = policy_of(
      "<ValidPeriod StartDate='2024-01-01T00:00:01Z' EndDate='2024-01-01T00:00:00Z'/>");
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message, "OFD validity period is reversed");
  // Without a StartDate the lower bound is simply open, so the error comes from the end date
  // alone.
  auto bad = policy_of("<ValidPeriod EndDate='soon'/>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid OFD validity date");

  auto period = policy_of(
      "<Edit>false</Edit><ValidPeriod StartDate='2024-01-01T00:00:00Z' "
      "EndDate='2024-12-31T00:00:00Z'/>");
  ASSERT_TRUE(period);
  // The two bounds in epoch seconds: 2024-12-31 is 365 days of 86400 seconds after 2024-01-01.
  const std::int64_t from = 1704067200, until = 1735603200;
  EXPECT_TRUE(check_document_operation(*period, "read", from));
  EXPECT_TRUE(check_document_operation(*period, "print", until));
  // The nearest second outside each bound must already be refused, while the bounds themselves
  // passed above.
  for (std::int64_t outside : {from - 1, until + 1}) {
    auto refused = check_document_operation(*period, "read", outside);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "文档不在允许访问的有效期内");
  }
  // The period is checked before the operation is even known.
  EXPECT_EQ(check_document_operation(*period, "fly", until + 1).error().message,
            "文档不在允许访问的有效期内");
  EXPECT_EQ(check_document_operation(*period, "fly", from).error().message,
            "Unknown document operation");
  // The capital letter makes this an unknown name, not a refused print.
  EXPECT_EQ(check_document_operation(*period, "Print", from).error().message,
            "Unknown document operation");
  EXPECT_EQ(check_document_operation(*period, "edit", from).error().message,
            "文档权限不允许此操作：edit");
}

TEST(Permissions, CaptureFollowsPrintScreen) {
  // Each setting must block only its own operation: PrintScreen stops capture, the zero quota
  // stops print, and edit stays allowed.
  auto policy = policy_of("<PrintScreen>false</PrintScreen><Print Copies='0'/>");
  ASSERT_TRUE(policy);
  EXPECT_EQ(check_document_operation(*policy, "capture", 0).error().message,
            "文档权限不允许此操作：capture");
  EXPECT_EQ(check_document_operation(*policy, "print", 0).error().message,
            "文档权限不允许此操作：print");
  EXPECT_TRUE(check_document_operation(*policy, "edit", 0));
}

}  // namespace
}  // namespace ofd
