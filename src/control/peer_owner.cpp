#include "src/control/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"

namespace peer_owner {

namespace {

using Why = OwnerUnknown::Why;

std::unexpected<OwnerUnknown> unknown(Why why, std::string text) {
  return std::unexpected(OwnerUnknown{why, std::move(text)});
}

std::unexpected<OwnerUnknown> os_failure(const char* what, int err) {
  return unknown(Why::CannotTell, std::string(what) + ": " + base::os_error_text(err));
}

// The address and port of one end, as the kernel's lookup takes them (network byte order).
struct End {
  __be16 port = 0;
  __be32 address[4] = {};
};

std::expected<End, OwnerUnknown> end_of(const sockaddr_storage& a) {
  End end;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    end.port = in.sin_port;
    end.address[0] = in.sin_addr.s_addr;
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    end.port = in6.sin6_port;
    std::memcpy(end.address, &in6.sin6_addr, sizeof end.address);
  } else {
    return unknown(Why::CannotTell, "not a TCP/IP connection");
  }
  return end;
}

// Closes the netlink socket on every path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<uid_t, OwnerUnknown> peer_owner(int connection) {
  sockaddr_storage local{}, remote{};
  socklen_t local_size = sizeof local, remote_size = sizeof remote;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return os_failure("no local address", errno);
  }
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
    const int err = errno;
    // No peer: the connection was reset, or there never was one.
    if (err == ENOTCONN) return unknown(Why::PeerGone, "not connected");
    return os_failure("no peer address", err);
  }
  int protocol = 0;
  socklen_t protocol_size = sizeof protocol;
  if (::getsockopt(connection, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_size) != 0) {
    return os_failure("no protocol", errno);
  }
  if (protocol != IPPROTO_TCP || local.ss_family != remote.ss_family) {
    return unknown(Why::CannotTell, "not a TCP/IP connection");
  }
  auto ours = end_of(local);
  if (!ours) return std::unexpected(ours.error());
  auto theirs = end_of(remote);
  if (!theirs) return std::unexpected(theirs.error());

  // The peer's socket: its own end is our remote one.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.body.sdiag_family = static_cast<__u8>(local.ss_family);
  ask.body.sdiag_protocol = IPPROTO_TCP;
  ask.body.idiag_states = ~0u;
  ask.body.id.idiag_sport = theirs->port;
  ask.body.id.idiag_dport = ours->port;
  std::memcpy(ask.body.id.idiag_src, theirs->address, sizeof theirs->address);
  std::memcpy(ask.body.id.idiag_dst, ours->address, sizeof ours->address);
  ask.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Descriptor diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return os_failure("no socket diagnostics", errno);
  // The kernel answers while it takes the question; the limit only guards against a kernel
  // that never does.
  const timeval limit{1, 0};
  if (::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return os_failure("no socket diagnostics", errno);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof ask)) break;
    if (sent < 0 && errno == EINTR) continue;
    return os_failure("could not ask the socket diagnostics", sent < 0 ? errno : EIO);
  }

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t got = ::recv(diag.fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure("no answer from the socket diagnostics", errno);
    if (got == 0) return unknown(Why::CannotTell, "no answer from the socket diagnostics");
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return unknown(Why::CannotTell, "a short answer from the socket diagnostics");
        }
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
        // No socket has that address: the peer's has gone altogether.
        if (err == ENOENT) return unknown(Why::PeerGone, "the other end has closed");
        return os_failure("the socket diagnostics failed", err);
      }
      if (message->nlmsg_type == NLMSG_DONE) return unknown(Why::PeerGone, "the other end has closed");
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return unknown(Why::CannotTell, "a short answer from the socket diagnostics");
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (found->id.idiag_sport != theirs->port || found->id.idiag_dport != ours->port) continue;
      // A socket no process holds any more (closed and draining, or in TIME-WAIT, which carries
      // no owner at all) is reported without an inode.
      if (found->idiag_inode == 0) return unknown(Why::PeerGone, "the other end has closed");
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

}  // namespace peer_owner
