#include "packages/ofd-host/native/signatures/revocation_fetch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace ofd {
namespace {

TEST(RevocationAddresses, OneNonPublicAddressRefusesTheList) {
  const SocketAddress open{*IpAddress::parse("198.52.0.1"), 80};
  const SocketAddress open6{*IpAddress::parse("2001:db9::1"), 80};
  const SocketAddress closed{*IpAddress::parse("10.0.0.1"), 80};
  EXPECT_FALSE(has_non_public_address({}));
  EXPECT_FALSE(has_non_public_address({open, open6}));
  EXPECT_TRUE(has_non_public_address({open, closed}));
  EXPECT_TRUE(has_non_public_address({closed, open6}));
}

// The open descriptors of this process.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

sockaddr_storage socket_address(const char* ip, std::uint16_t port) {
  sockaddr_storage storage{};
  if (std::string_view(ip).find(':') == std::string_view::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip, &in->sin_addr), 1) << ip;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip, &in6->sin6_addr), 1) << ip;
  }
  return storage;
}

TEST(RevocationSockets, TheClientGetsASocketOnlyForAVettedAddress) {
  const std::vector<SocketAddress> vetted{{*IpAddress::parse("198.52.0.1"), 80},
                                          {*IpAddress::parse("2001:db9::1"), 443}};
  // Addresses and ports that were never checked: refused, and no descriptor is opened.
  const std::pair<const char*, std::uint16_t> refused[] = {
      {"127.0.0.1", 80}, {"10.0.0.1", 80}, {"198.52.0.1", 443}, {"198.52.0.2", 80},
      {"::ffff:198.52.0.1", 80}, {"2001:db9::1", 80}, {"::1", 443}};
  const std::size_t before = open_descriptors();
  for (const auto& [ip, port] : refused) {
    const sockaddr_storage address = socket_address(ip, port);
    EXPECT_EQ(open_vetted_socket(reinterpret_cast<const sockaddr*>(&address), SOCK_STREAM, IPPROTO_TCP, vetted),
              std::nullopt)
        << ip << " port " << port;
  }
  EXPECT_EQ(open_descriptors(), before);

  // A vetted address gets a stream socket of its family, closed on exec.
  const sockaddr_storage address = socket_address("198.52.0.1", 80);
  auto fd = open_vetted_socket(reinterpret_cast<const sockaddr*>(&address), SOCK_STREAM, IPPROTO_TCP, vetted);
  ASSERT_TRUE(fd);
  ASSERT_GE(*fd, 0) << std::strerror(errno);
  int domain = 0, type = 0;
  socklen_t length = sizeof domain;
  EXPECT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
  length = sizeof type;
  EXPECT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
  EXPECT_EQ(domain, AF_INET);
  EXPECT_EQ(type, SOCK_STREAM);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
}

TEST(RevocationUrls, AcceptedUrlsAreWrittenOutAgainForTheClient) {
  struct Case {
    const char* text;
    const char* url;
    const char* host;
    std::uint16_t port;
    bool literal;
  };
  const Case cases[] = {
      {"http://ocsp.example.com/", "http://ocsp.example.com/", "ocsp.example.com", 80, false},
      {"https://ocsp.example.com/", "https://ocsp.example.com/", "ocsp.example.com", 443, false},
      // The other standard port on either scheme; the default port written out is dropped.
      {"https://ocsp.example.com:80/q", "https://ocsp.example.com:80/q", "ocsp.example.com", 80, false},
      {"http://ocsp.example.com:443/", "http://ocsp.example.com:443/", "ocsp.example.com", 443, false},
      {"HTTP://OCSP.Example.COM:80/a/../b?x=1#top", "http://ocsp.example.com/b?x=1", "ocsp.example.com", 80, false},
      // Internationalised hosts in their ASCII form; escapes in the host decoded first.
      {"http://BÜCHER.example/crl", "http://xn--bcher-kva.example/crl", "xn--bcher-kva.example", 80, false},
      {"http://%C3%BC.example/", "http://xn--tda.example/", "xn--tda.example", 80, false},
      {"http://ｅｘａｍｐｌｅ.com/", "http://example.com/", "example.com", 80, false},
      {"http://%65xample.com/", "http://example.com/", "example.com", 80, false},
      // Escapes in the path stay as written.
      {"http://198.52.0.1/ca%20one.crl", "http://198.52.0.1/ca%20one.crl", "198.52.0.1", 80, true},
      // Address literals, in any form the URL standard reads.
      {"http://[2001:DB9:0::1]:443/", "http://[2001:db9::1]:443/", "2001:db9::1", 443, true},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", 80, true},
      {"http://3325296641/", "http://198.52.0.1/", "198.52.0.1", 80, true},
  };
  for (const Case& c : cases) {
    auto target = check_status_url(c.text);
    ASSERT_TRUE(target) << c.text << ": " << target.error().message;
    EXPECT_EQ(target->url, c.url) << c.text;
    EXPECT_EQ(target->host, c.host) << c.text;
    EXPECT_EQ(target->port, c.port) << c.text;
    EXPECT_EQ(target->literal, c.literal) << c.text;
  }
}

TEST(RevocationUrls, RefusedUrls) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: the parser's own message
  };
  const Case cases[] = {
      {"ftp://ocsp.example.com/", kUnsupportedStatusUrlText},
      {"ldap://ldap.example.com/cn=CA?certificateRevocationList", kUnsupportedStatusUrlText},
      {"file:///etc/passwd", kUnsupportedStatusUrlText},
      {"data:text/plain,x", kUnsupportedStatusUrlText},
      {"http://user@ocsp.example.com/", kUnsupportedStatusUrlText},
      {"http://user:secret@ocsp.example.com/", kUnsupportedStatusUrlText},
      {"http://:secret@ocsp.example.com/", kUnsupportedStatusUrlText},
      {"https://ocsp.example.com:8443/", kStatusPortText},
      {"http://ocsp.example.com:8080/", kStatusPortText},
      {"http://ocsp.example.com:0/", kStatusPortText},
      {"http://[::1]:81/", kStatusPortText},
      {"not a url", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://ocsp.example.com:65536/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto target = check_status_url(c.text);
    ASSERT_FALSE(target) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(target.error().message, c.error) << c.text;
    } else {
      EXPECT_FALSE(target.error().message.empty()) << c.text;
    }
  }
}

TEST(RevocationFetch, NonPublicHostsAreRefusedBeforeAnyConnection) {
  const std::atomic<bool> cancel{false};
  for (const char* url : {"http://127.0.0.1/", "http://localhost/", "http://10.1.2.3/", "http://[::1]/",
                          "http://192.0.1.1/", "http://198.51.99.1/", "https://[::ffff:192.168.0.1]/",
                          "http://[fe80::1%25eth0]/", "http://2130706433/", "http://[2002:c0a8:101::1]/",
                          "http://[2001:0:4136:e378:8000:63bf:3f57:fefe]/"}) {
    auto body = fetch_status_response(url, std::nullopt, cancel);
    ASSERT_FALSE(body) << url;
    EXPECT_EQ(body.error().message, kNonPublicStatusHostText) << url;
  }
  auto refused = fetch_status_response("gopher://198.52.0.1/", std::nullopt, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kUnsupportedStatusUrlText);
}

}  // namespace
}  // namespace ofd
