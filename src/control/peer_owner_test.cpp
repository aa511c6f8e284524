#include "src/control/peer_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/test_support.hpp"

namespace peer_owner {
namespace {

using Why = OwnerUnknown::Why;

// A descriptor closed with the test's scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A loopback listener of the family, bound to `address` (text); none where the machine has no
// such loopback address.
struct Listener {
  Fd fd;
  sockaddr_storage address{};
  socklen_t size = 0;
};

std::optional<Listener> listen_on(int family, const char* address) {
  Listener l;
  l.fd = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd.fd < 0) return std::nullopt;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(l.address);
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &in.sin_addr) != 1) return std::nullopt;
    l.size = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(l.address);
    in6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address, &in6.sin6_addr) != 1) return std::nullopt;
    l.size = sizeof in6;
  }
  if (::bind(l.fd.fd, reinterpret_cast<sockaddr*>(&l.address), l.size) != 0 || ::listen(l.fd.fd, 8) != 0 ||
      ::getsockname(l.fd.fd, reinterpret_cast<sockaddr*>(&l.address), &l.size) != 0) {
    return std::nullopt;
  }
  return l;
}

// The address a client dials for the listener: the same, or for an IPv6 listener on an address
// mapped from IPv4, that IPv4 address.
sockaddr_storage dial_address(const Listener& l, int client_family, socklen_t& size) {
  sockaddr_storage out{};
  if (client_family == l.address.ss_family) {
    out = l.address;
    size = l.size;
    return out;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(l.address);
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  size = sizeof in;
  return out;
}

Fd dial(const Listener& l, int family) {
  socklen_t size = 0;
  sockaddr_storage to = dial_address(l, family, size);
  Fd c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&to), size), 0) << std::strerror(errno);
  return c;
}

// The next connection, or none when none comes within a minute.
Fd take(const Listener& l) {
  pollfd p{l.fd.fd, POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return Fd();
  return Fd(::accept4(l.fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

std::string shown(const std::expected<uid_t, OwnerUnknown>& owner) {
  if (owner) return "uid " + std::to_string(*owner);
  return std::string(owner.error().why == Why::PeerGone ? "gone" : "cannot tell") + ": " + owner.error().text;
}

// Both ends of a connection of our own, over every loopback this machine has, name us.
TEST(PeerOwner, BothEndsOfOurOwnConnectionAreOurs) {
  struct Case {
    const char* name;
    int listener_family;
    const char* address;
    int client_family;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET},
      {"another IPv4 loopback address", AF_INET, "127.0.0.53", AF_INET},
      {"IPv6", AF_INET6, "::1", AF_INET6},
      {"IPv4 mapped into IPv6", AF_INET6, "::ffff:127.0.0.1", AF_INET},
  };
  int tried = 0;
  for (const auto& c : cases) {
    auto l = listen_on(c.listener_family, c.address);
    if (!l) {
      std::printf("no %s loopback here: %s\n", c.name, std::strerror(errno));
      continue;
    }
    ++tried;
    Fd client = dial(*l, c.client_family);
    Fd served = take(*l);
    ASSERT_GE(served.fd, 0) << c.name;
    EXPECT_EQ(shown(peer_owner(served.fd)), "uid " + std::to_string(::geteuid())) << c.name;
    EXPECT_EQ(shown(peer_owner(client.fd)), "uid " + std::to_string(::geteuid())) << c.name;
  }
  EXPECT_GE(tried, 1);
}

// Once the peer has closed its end, whether it said goodbye or reset the connection, nobody is
// there; a socket that is no TCP/IP connection cannot be told about.
TEST(PeerOwner, AClosedPeerIsGoneAndOtherSocketsCannotBeTold) {
  auto l = listen_on(AF_INET, "127.0.0.1");
  ASSERT_TRUE(l);
  struct Case {
    const char* name;
    std::string bytes;
    bool reset;
  };
  const Case cases[] = {
      {"closed at once", "", false},
      {"closed after sending a request", "{\"token\":\"x\",\"op\":\"status\"}\n", false},
      {"reset", "", true},
  };
  for (const auto& c : cases) {
    Fd client = dial(*l, AF_INET);
    Fd served = take(*l);
    if (!c.bytes.empty()) {
      ASSERT_EQ(::send(client.fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    }
    if (c.reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    client.reset();
    auto owner = peer_owner(served.fd);
    ASSERT_FALSE(owner) << c.name << ": " << shown(owner);
    EXPECT_EQ(owner.error().why, Why::PeerGone) << c.name << ": " << shown(owner);
  }

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(udp.fd, reinterpret_cast<const sockaddr*>(&l->address), l->size), 0);
  Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (const auto& [name, fd] : {std::pair{"unix socket", a.fd}, std::pair{"UDP socket", udp.fd},
                                 std::pair{"closed descriptor", 9999}}) {
    auto owner = peer_owner(fd);
    ASSERT_FALSE(owner) << name << ": " << shown(owner);
    EXPECT_EQ(owner.error().why, Why::CannotTell) << name << ": " << shown(owner);
    EXPECT_FALSE(owner.error().text.empty()) << name;
  }
  // A socket that never connected, or only listens, has no peer at all.
  for (const auto& [name, fd] : {std::pair{"unconnected socket", unconnected.fd}, std::pair{"listening socket", l->fd.fd}}) {
    auto owner = peer_owner(fd);
    ASSERT_FALSE(owner) << name << ": " << shown(owner);
    EXPECT_EQ(owner.error().why, Why::PeerGone) << name << ": " << shown(owner);
  }
}

// A kernel whose socket diagnostics cannot find TCP connections answers as if the peer's socket
// did not exist; the owner of a live connection then cannot be told, and the peer is not gone.
// (Protocol 253, kept for experiments, has no socket diagnostics anywhere.)
TEST(PeerOwner, DiagnosticsThatFindNoConnectionsCannotTell) {
  struct Case {
    const char* name;
    int family;
    const char* address;
  };
  const Case cases[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};
  int tried = 0;
  for (const auto& c : cases) {
    auto l = listen_on(c.family, c.address);
    if (!l) continue;
    ++tried;
    Fd client = dial(*l, c.family);
    Fd served = take(*l);
    ASSERT_GE(served.fd, 0) << c.name;
    auto owner = detail::peer_owner_asking(served.fd, 253);
    ASSERT_FALSE(owner) << c.name << ": " << shown(owner);
    EXPECT_EQ(owner.error().why, Why::CannotTell) << c.name << ": " << shown(owner);
    // TCP's diagnostics still name us.
    EXPECT_EQ(shown(peer_owner(served.fd)), "uid " + std::to_string(::geteuid())) << c.name;
  }
  EXPECT_GE(tried, 1);
}

// A peer's socket that vanished without a word (as a socket in repair mode does when closed)
// leaves our end connected; the peer is gone, also when a listening socket has taken its address
// and port, which the kernel names when asked about a connection it does not have.
TEST(PeerOwner, APeerThatVanishedIsGoneWhateverListensInItsPlace) {
  auto l = listen_on(AF_INET, "127.0.0.1");
  ASSERT_TRUE(l);
  const char* const places[] = {"nothing", "a listener on its address", "a listener on every address"};
  for (const char* in_its_place : places) {
    // The vanished end's port is one the kernel chose, and another test's socket may hold that
    // port meanwhile (on another address, or connected elsewhere): the case is then made again.
    bool made = false;
    for (int attempt = 0; attempt < 50 && !made; ++attempt) {
      Fd client = dial(*l, AF_INET);
      Fd served = take(*l);
      ASSERT_GE(served.fd, 0) << in_its_place;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      ASSERT_EQ(::getsockname(client.fd, reinterpret_cast<sockaddr*>(&from), &size), 0);
      const int on = 1;
      if (::setsockopt(client.fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
        GTEST_SKIP() << "no repair mode here: " << std::strerror(errno);
      }
      client.reset();
      Fd listener;
      if (in_its_place != places[0]) {
        if (in_its_place == places[2]) from.sin_addr.s_addr = htonl(INADDR_ANY);
        listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
          ASSERT_EQ(errno, EADDRINUSE) << in_its_place << ": " << std::strerror(errno);
          continue;
        }
        ASSERT_EQ(::listen(listener.fd, 1), 0);
      }
      made = true;
      sockaddr_in peer{};
      size = sizeof peer;
      ASSERT_EQ(::getpeername(served.fd, reinterpret_cast<sockaddr*>(&peer), &size), 0) << in_its_place;
      auto owner = peer_owner(served.fd);
      ASSERT_FALSE(owner) << in_its_place << ": " << shown(owner);
      EXPECT_EQ(owner.error().why, Why::PeerGone) << in_its_place << ": " << shown(owner);
    }
    EXPECT_TRUE(made) << in_its_place << ": every port the kernel chose stayed in use";
  }
}

// A connection made by another user's process names that user, not us.
TEST(PeerOwner, AnotherUsersConnectionNamesThatUser) {
  if (auto why = base::testing::cannot_act_as_another_user(); !why.empty()) GTEST_SKIP() << why;
  auto l = listen_on(AF_INET, "127.0.0.1");
  ASSERT_TRUE(l);
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's socket: made after the change of user, kept until the test lets go.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(hold[1]);
    if (::setgid(base::testing::kOtherUser) != 0 || ::setuid(base::testing::kOtherUser) != 0) _exit(3);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&l->address), l->size) != 0) _exit(4);
    char ignored;
    while (::read(hold[0], &ignored, 1) > 0) {
    }
    _exit(0);
  }
  ::close(hold[0]);
  Fd served = take(*l);
  auto owner = peer_owner(served.fd);
  ::close(hold[1]);
  EXPECT_GE(served.fd, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shown(owner), "uid " + std::to_string(base::testing::kOtherUser));
}

}  // namespace
}  // namespace peer_owner
