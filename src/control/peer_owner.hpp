#pragma once
// Who owns the other end of a loopback TCP connection. Both ends of such a connection are sockets
// of this machine's kernel, and its socket diagnostics (the netlink family behind `ss -e`) name
// the user that created each socket: the peer's socket is the one whose local address and port
// are our connection's remote ones, and the other way round.

#include <sys/types.h>

#include <expected>
#include <string>

namespace peer_owner {

struct OwnerUnknown {
  enum class Why {
    // The kernel holds no open socket at the other end any more: it was closed, and at most
    // waits out its TIME-WAIT. Nobody is left there to read an answer.
    PeerGone,
    // The question could not be asked or answered: not a TCP/IP connection, no socket
    // diagnostics in this kernel (or none that find TCP connections), an answer that could not
    // be read.
    CannotTell,
  };
  Why why = Why::CannotTell;
  std::string text;
};

// The user that created the socket at the other end of `connection`, an accepted or connected
// TCP socket over IPv4 or IPv6 (addresses mapped from IPv4 included). Asks the kernel once, and
// when it knows no such socket, asks about our own end too; blocks for no longer than it takes
// the kernel to answer (a second for each question at most).
std::expected<uid_t, OwnerUnknown> peer_owner(int connection);

namespace detail {
// peer_owner, asking the socket diagnostics of `protocol` (peer_owner asks TCP's): a test asks
// those of a protocol that has none, as a kernel without TCP's does.
std::expected<uid_t, OwnerUnknown> peer_owner_asking(int connection, int protocol);
}  // namespace detail

}  // namespace peer_owner
