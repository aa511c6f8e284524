/*
 * Checks which addresses count as public and that parsing, socket conversion and text output
 * agree. The two range tests feed literals through one helper that parses and then judges them.
 * Neighbours on either side of a range limit sit in opposite lists, so a limit moved by one shows
 * up as a failure naming the literal.
 */
#include "base/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// The expectation on the parse matters for the refused lists: a mistyped literal also yields false
// here, and would otherwise pass as a refused address.
bool public_text(const char* text) {
  auto address = IpAddress::parse(text);
  EXPECT_TRUE(address) << text;
  return address && is_public_address(*address);
}

TEST(PublicAddresses, PrivateSpecialAndMappedRangesAreRefused) {
  const char* refused[] = {
      "0.0.0.0", "0.1.2.3", "10.0.0.0", "10.1.2.3", "100.64.0.0", "100.127.255.255", "127.0.0.1", "127.255.255.255",
      "169.254.0.1", "172.16.0.0", "172.31.255.255", "192.0.0.1", "192.0.1.1", "192.0.2.1", "192.0.255.255",
      "192.168.1.1", "198.18.0.1", "198.19.255.255", "198.51.99.1", "198.51.100.1", "203.0.113.5", "224.0.0.1",
      "239.255.255.255", "240.0.0.1", "255.255.255.255",
      // IPv6: mapped private IPv4, unspecified and loopback, outside 2000::/3, documentation.
      "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::", "::1", "::10.0.0.1", "64:ff9b::808:808", "fe80::1", "fc00::1",
      "fd12:3456::1", "ff02::1", "1fff:ffff::1", "4000::1", "2001:db8::1", "2001:db8:ffff::1"};
  for (const char* text : refused) EXPECT_FALSE(public_text(text)) << text;

  const char* accepted[] = {"198.52.0.1", "100.63.255.255", "100.128.0.0", "172.15.255.255", "172.32.0.0",
                            "223.255.255.255", "1.1.1.1", "9.255.255.255", "11.0.0.0", "126.255.255.255",
                            "128.0.0.0", "169.253.255.255", "169.255.0.0", "191.255.255.255", "192.1.0.0",
                            "192.167.255.255", "192.169.0.0", "198.17.255.255", "198.20.0.0", "198.50.255.255",
                            "203.0.112.255", "203.0.114.0", "203.1.113.1",
                            "::ffff:198.52.0.1", "2001:db9::1", "2001:db7::1", "2000::1", "3fff::1",
                            "2606:4700::1111"};
  for (const char* text : accepted) EXPECT_TRUE(public_text(text)) << text;
}

// To check a Teredo client by hand, invert its last 32 bits: 3f57:fefe becomes c0a8:0101, which is
// 192.168.1.1. A client field of zeros therefore reads as 255.255.255.255.
TEST(PublicAddresses, SixToFourAndTeredoAreJudgedByTheIpv4AddressesTheyWrap) {
  // 6to4: 2002:<IPv4>::/48. Teredo: 2001:0:<server IPv4>:<flags>:<port>:<client IPv4, inverted>;
  // 65.54.227.120 is 4136:e378, 8.8.4.4 inverted is f7f7:fbfb.
  const char* refused[] = {
      "2002:c0a8:101::1",                          // 192.168.1.1
      "2002:7f00:1::1", "2002:a00:1:ffff::1",      // 127.0.0.1, 10.0.0.1
      "2002:a9fe:a9fe::", "2002::1", "2002:e000:1::1",  // 169.254.169.254, 0.0.0.0, 224.0.0.1
      "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff",   // 255.255.255.255
      "2001:0:4136:e378:8000:63bf:3f57:fefe",      // client 192.168.1.1
      "2001:0:4136:e378:8000:63bf:80ff:fffe",      // client 127.0.0.1
      "2001:0:4136:e378::",                        // client 255.255.255.255
      "2001:0:c0a8:101:8000:63bf:f7f7:fbfb",       // server 192.168.1.1
      "2001::1", "2001::ffff:ffff",                // server 0.0.0.0
      "::ffff:192.168.1.1"};
  for (const char* text : refused) EXPECT_FALSE(public_text(text)) << text;
  // 2002:c634::1 wraps 198.52.0.0. 2001:1::1 and 2001:100::1 each miss the Teredo prefix by one
  // byte, so no wrapped address is judged.
  const char* accepted[] = {"2002:808:808::1", "2002:c634::1", "2002:101:101:ffff:ffff:ffff:ffff:ffff",
                            "2001:0:4136:e378:8000:63bf:f7f7:fbfb", "2001:1::1", "2001:100::1", "2003::1",
                            "2001:4860::8888"};
  for (const char* text : accepted) EXPECT_TRUE(public_text(text)) << text;
}

TEST(PublicAddresses, SocketAddressesAndTextRoundTrip) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "198.52.0.1", &in.sin_addr), 1);
  auto v4 = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in));
  ASSERT_TRUE(v4);
  // Equality covers the family flag and all 16 bytes, so both ways of building an IPv4 address
  // must leave the last 12 bytes zero.
  EXPECT_EQ(*v4, *IpAddress::parse("198.52.0.1"));
  EXPECT_EQ(v4->text(), "198.52.0.1");
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db9::1", &in6.sin6_addr), 1);
  auto v6 = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->text(), "2001:db9::1");
  // A bare sockaddr is enough, since an unsupported family is turned down before any address bytes
  // are read.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::from_sockaddr(&other));
  for (const char* text : {"", "1.2.3", "[::1]", "localhost", "1.2.3.4:80"}) EXPECT_FALSE(IpAddress::parse(text)) << text;
}

}  // namespace
}  // namespace base
