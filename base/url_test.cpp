#include "base/url.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, NormalisedParts) {
  struct Case {
    const char* text;
    const char* href;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      // Scheme and host in lower case, the default port dropped, dot segments resolved.
      {"HTTPS://Fonts.Example.COM:443/a/x/../b.woff2", "https://fonts.example.com/a/b.woff2", "fonts.example.com", "",
       "/a/b.woff2"},
      {"https://h:8443/a", "https://h:8443/a", "h", "8443", "/a"},
      {"http://h:80/", "http://h/", "h", "", "/"},
      {"https://h", "https://h/", "h", "", "/"},
      // Dots written as escapes are dots; other escapes stay as written.
      {"https://h/a/%2E%2e/b/%2e/c", "https://h/b/c", "h", "", "/b/c"},
      {"https://h/a%2fb%41", "https://h/a%2fb%41", "h", "", "/a%2fb%41"},
      // Characters that cannot stand in a path are percent-encoded.
      {"https://h/a b/\xc3\xa9{}", "https://h/a%20b/%C3%A9%7B%7D", "h", "", "/a%20b/%C3%A9%7B%7D"},
      // Backslashes and any number of slashes after a hierarchical scheme.
      {"https:\\\\h\\a\\b", "https://h/a/b", "h", "", "/a/b"},
      {"https:h/p", "https://h/p", "h", "", "/p"},
      // Outer spaces go, and tabs and line breaks anywhere.
      {"  https://h/a\tb\n ", "https://h/ab", "h", "", "/ab"},
      // Addresses in their shortest form.
      {"https://0x7f.1/p", "https://127.0.0.1/p", "127.0.0.1", "", "/p"},
      {"https://[0:0::1]:443/p", "https://[::1]/p", "[::1]", "", "/p"},
      // Empty segments are kept.
      {"https://h//p/", "https://h//p/", "h", "", "//p/"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->href(), c.href) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_FALSE(url->opaque);
  }
}

TEST(Url, EmptyQueryAndFragmentAreKeptApartFromNone) {
  auto plain = parse_url("https://h/p");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
  auto empty = parse_url("https://h/p?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->href(), "https://h/p?#");
  auto full = parse_url("https://u:pw@h/p?v=1#top");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->user, "u");
  EXPECT_EQ(full->password, "pw");
  EXPECT_EQ(full->query, "v=1");
  EXPECT_EQ(full->fragment, "top");
  // A "?" after the "#" belongs to the fragment.
  auto late = parse_url("https://h/p#a?b");
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->query);
  EXPECT_EQ(late->fragment, "a?b");
}

TEST(Url, OpaqueAndForeignSchemes) {
  auto mail = parse_url("mailto:someone@example.org");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->opaque);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_EQ(mail->path, "someone@example.org");
  EXPECT_EQ(mail->href(), "mailto:someone@example.org");
  auto foreign = parse_url("Foo://h/x/../y");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->opaque);
  EXPECT_EQ(foreign->href(), "foo://h/y");
  for (const char* bad : {"not a url", "", "https://", "https://h:99999/", "/relative/path", "https://exa mple.org/"}) {
    auto url = parse_url(bad);
    EXPECT_FALSE(url) << bad;
    if (!url) {
      EXPECT_FALSE(url.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace base
