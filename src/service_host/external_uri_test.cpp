/*
 * Exercises the link checks directly, then the whole command with lambdas standing in for the
 * desktop's handler, so no real link is opened. The cases pin the exact reply texts, including two
 * that come from libcurl's parser, and would notice a change in its wording.
 */
#include "src/service_host/external_uri.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "src/service_host/service_calls.hpp"

namespace profile_service {
namespace {

TEST(ExternalUri, SchemesAndForms) {
  struct Case {
    std::string uri;
    std::string outcome;  // the scheme, or the error text
  };
  // The row with an embedded null passes its length, 21 (20 visible characters plus the null),
  // because a plain literal would end before it. The pair 0xC2 0x85 is a control character,
  // whereas 0xC2 0xA0 lies just above that range and is accepted.
  const std::vector<Case> cases = {
      {"https://example.org/a?b#c", "https"},
      {"HTTPS://Example.org/", "https"},
      {"http://example.org", "http"},
      {"mailto:someone@example.org?subject=Hi", "mailto"},
      {"MailTo:someone@example.org", "mailto"},
      {"tel:+86-10-1234-5678", "tel"},
      {"file:///etc/passwd", kUnsupportedUriSchemeText},
      {"javascript:alert(1)", kUnsupportedUriSchemeText},
      {"ftp://example.org/", kUnsupportedUriSchemeText},
      {"tarnwell://localhost/", kUnsupportedUriSchemeText},
      {"https://example.org/\n", kInvalidExternalUriText},
      {"https://exa\tmple.org/", kInvalidExternalUriText},
      {std::string("https://example.org/\0", 21), kInvalidExternalUriText},
      {"https://example.org/\x7F", kInvalidExternalUriText},
      {"https://example.org/\xC2\x85", kInvalidExternalUriText},
      {"https://example.org/\xC2\xA0", "https"},
      {"not a link", "Bad scheme"},
      {"", "Bad scheme"},
      {"https://", "No host part in the URL"},
  };
  for (const Case& c : cases) {
    auto r = check_external_uri(c.uri);
    // One column can hold both kinds of outcome, since no scheme equals an error text.
    EXPECT_EQ(r ? *r : r.error().message, c.outcome) << c.uri;
  }
}

TEST(ExternalUri, LengthLimit) {
  const std::string head = "https://example.org/";
  // The head is 20 bytes, so 8,172 letters bring the link to exactly 8,192, the largest size
  // accepted; one more byte must fail.
  const std::string longest = head + std::string(kMaxExternalUriBytes - head.size(), 'a');
  EXPECT_EQ(*check_external_uri(longest), "https");
  EXPECT_EQ(check_external_uri(longest + "a").error().message, kInvalidExternalUriText);
}

TEST(ExternalUri, TheLinkIsHandedOverAsGivenAfterTheGuard) {
  std::vector<std::string> opened;
  UriOpener record = [&](const std::string& uri) -> base::Status {
    opened.push_back(uri);
    return {};
  };
  // Mixed case, an escape, a query and a fragment would reveal any rewriting on the way to the
  // opener.
  const std::string link = "HTTPS://Example.org/a%20b?x=1#Frag";
  EXPECT_TRUE(profile_service_open_uri("main", "tarnwell://localhost/", "tarnwell", link, record));
  EXPECT_EQ(opened, std::vector<std::string>{link});

  // Same link and page as the accepted call; only the window label differs, so the refusal comes
  // from the guard.
  EXPECT_EQ(profile_service_open_uri("presentation-audience", "tarnwell://localhost/", "tarnwell", link, record)
                .error()
                .message,
            kCallerRefusedText);
  EXPECT_EQ(profile_service_open_uri("main", "tarnwell://localhost/", "tarnwell", "file:///x", record).error().message,
            kUnsupportedUriSchemeText);
  // Still one entry: neither the refused window nor the refused scheme reached the opener.
  EXPECT_EQ(opened.size(), 1u);

  UriOpener none = [](const std::string&) -> base::Status { return base::fail("no handler for https"); };
  // The reply is the fixed text; the handler's reason goes to standard error only.
  ::testing::internal::CaptureStderr();
  // The link passes the guard and the checks, which leaves the opener as the only source of
  // failure.
  auto failed = profile_service_open_uri("main", "tarnwell://localhost/", "tarnwell", link, none);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not open external URI");
  EXPECT_NE(logged.find("no handler for https"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(link), std::string::npos) << "the link itself is not logged: " << logged;
}

}  // namespace
}  // namespace profile_service
