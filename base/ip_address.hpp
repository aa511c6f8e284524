#pragma once
// IP addresses and the one rule of which of them count as public Internet addresses. Clients
// that go where a stranger points them (a certificate's status URL, a redirect) connect only to
// public addresses, judged on the address a connection is actually opened to.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An IPv4 or IPv6 address; an IPv4 address uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  // Dotted IPv4 or textual IPv6 (no brackets); nullopt for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // nullopt for a family other than IPv4 and IPv6.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// False for private, shared, loopback, link-local, documentation, benchmarking, multicast and
// reserved IPv4 ranges, for IPv6 outside 2000::/3 or in 2001:db8::/32, and for the IPv6 forms
// that wrap a refused IPv4 address: IPv4-mapped (::ffff:a.b.c.d), 6to4 (2002:aabb:ccdd::/48) and
// Teredo (2001:0:<server>::<inverted client>, refused when either address is).
bool is_public_address(const IpAddress& address);

}  // namespace base
