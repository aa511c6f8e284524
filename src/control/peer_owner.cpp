#include "src/control/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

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

// What the socket diagnostics say of one socket: none, or its owner and inode.
struct Found {
  uid_t uid = 0;
  std::uint32_t inode = 0;
};

// Asks the socket diagnostics of `protocol` about the socket whose own end is `local` and whose
// other end is `remote`. The kernel answers such a question with one message: the socket, or an
// error. An answer about another socket (a listening one on the same port, which the kernel
// names when no connection has those ends) is no answer about this one.
std::expected<std::optional<Found>, OwnerUnknown> ask(int diag, std::uint32_t seq, int family, int protocol,
                                                      const End& local, const End& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = seq;
  question.body.sdiag_family = static_cast<__u8>(family);
  question.body.sdiag_protocol = static_cast<__u8>(protocol);
  question.body.idiag_states = ~0u;
  question.body.id.idiag_sport = local.port;
  question.body.id.idiag_dport = remote.port;
  std::memcpy(question.body.id.idiag_src, local.address, sizeof local.address);
  std::memcpy(question.body.id.idiag_dst, remote.address, sizeof remote.address);
  question.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(diag, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(sizeof question)) break;
    if (sent < 0 && errno == EINTR) continue;
    return os_failure("could not ask the socket diagnostics", sent < 0 ? errno : EIO);
  }

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure("no answer from the socket diagnostics", errno);
    if (got == 0) return unknown(Why::CannotTell, "no answer from the socket diagnostics");
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return unknown(Why::CannotTell, "a short answer from the socket diagnostics");
        }
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
        // The kernel says the same when it knows no such socket as when it has no diagnostics
        // for the protocol at all.
        if (err == ENOENT) return std::nullopt;
        return os_failure("the socket diagnostics failed", err);
      }
      if (message->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return unknown(Why::CannotTell, "a short answer from the socket diagnostics");
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (found->id.idiag_sport != local.port || found->id.idiag_dport != remote.port) return std::nullopt;
      return Found{static_cast<uid_t>(found->idiag_uid), found->idiag_inode};
    }
  }
}

}  // namespace

namespace detail {

std::expected<uid_t, OwnerUnknown> peer_owner_asking(int connection, int protocol) {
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
  int connection_protocol = 0;
  socklen_t protocol_size = sizeof connection_protocol;
  if (::getsockopt(connection, SOL_SOCKET, SO_PROTOCOL, &connection_protocol, &protocol_size) != 0) {
    return os_failure("no protocol", errno);
  }
  if (connection_protocol != IPPROTO_TCP || local.ss_family != remote.ss_family) {
    return unknown(Why::CannotTell, "not a TCP/IP connection");
  }
  auto ours = end_of(local);
  if (!ours) return std::unexpected(ours.error());
  auto theirs = end_of(remote);
  if (!theirs) return std::unexpected(theirs.error());

  Descriptor diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return os_failure("no socket diagnostics", errno);
  // The kernel answers while it takes the question; the limit only guards against a kernel
  // that never does.
  const timeval limit{1, 0};
  if (::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return os_failure("no socket diagnostics", errno);
  }

  // The peer's socket: its own end is our remote one.
  auto peer = ask(diag.fd, 1, local.ss_family, protocol, *theirs, *ours);
  if (!peer) return std::unexpected(peer.error());
  if (*peer) {
    // A socket no process holds any more (closed and draining, or in TIME-WAIT, which carries
    // no owner at all) is reported without an inode.
    if ((*peer)->inode == 0) return unknown(Why::PeerGone, "the other end has closed");
    return (*peer)->uid;
  }
  // No such socket: its owner has closed it and it has gone altogether, or the diagnostics
  // cannot find TCP connections here at all. Our own end, which is open, tells which.
  auto own = ask(diag.fd, 2, local.ss_family, protocol, *ours, *theirs);
  if (!own) return std::unexpected(own.error());
  if (*own) return unknown(Why::PeerGone, "the other end has closed");
  return unknown(Why::CannotTell, "the socket diagnostics do not know this connection");
}

}  // namespace detail

std::expected<uid_t, OwnerUnknown> peer_owner(int connection) { return detail::peer_owner_asking(connection, IPPROTO_TCP); }

}  // namespace peer_owner
