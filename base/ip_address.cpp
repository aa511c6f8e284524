#include "base/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace base {

namespace {

bool is_public_ipv4(const std::uint8_t* a) {
  const unsigned first = a[0], second = a[1], third = a[2];
  if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
  if (first == 100 && second >= 64 && second <= 127) return false;
  if (first == 169 && second == 254) return false;
  if (first == 172 && second >= 16 && second <= 31) return false;
  if (first == 192 && (second == 0 || second == 168)) return false;
  if (first == 198 && (second == 18 || second == 19 || second == 51)) return false;
  if (first == 203 && second == 0 && third == 113) return false;
  return true;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string copy(text);
  IpAddress out;
  if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  IpAddress out;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_public_address(const IpAddress& address) {
  if (!address.v6) return is_public_ipv4(address.bytes.data());
  const auto& b = address.bytes;
  const bool first_80_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (first_80_zero && b[10] == 0xff && b[11] == 0xff) return is_public_ipv4(b.data() + 12);
  // :: and ::1 lie outside 2000::/3 as well.
  const unsigned group0 = (unsigned{b[0]} << 8) | b[1];
  if (group0 < 0x2000 || group0 > 0x3fff) return false;
  if (group0 == 0x2001 && b[2] == 0x0d && b[3] == 0xb8) return false;
  // 6to4 (2002::/16) carries the IPv4 address of the site it leads to in bits 16 to 47; packets
  // to it travel to that IPv4 address.
  if (group0 == 0x2002) return is_public_ipv4(b.data() + 2);
  // Teredo (2001::/32) carries its server's IPv4 address in bits 32 to 63 and its client's,
  // inverted, in the last 32 bits; packets to it travel to those IPv4 addresses.
  if (group0 == 0x2001 && b[2] == 0 && b[3] == 0) {
    const std::uint8_t client[4] = {static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
                                    static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15])};
    return is_public_ipv4(b.data() + 4) && is_public_ipv4(client);
  }
  return true;
}

}  // namespace base
