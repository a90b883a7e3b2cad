// Linux: the kernel reports the owner of a TCP socket through
// NETLINK_SOCK_DIAG. We ask for the socket whose own address is the peer's
// and whose remote address is ours, i.e. the client's end of the connection.
#include "nfs/peer_owner.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace quillport {

namespace {

// One netlink socket for the process, opened on first use and kept, so that
// the check needs no descriptor per connection (it must keep working when
// descriptors run short). Requests are serialised by `netlink_mu`.
std::mutex netlink_mu;
int netlink_fd = -1;    // guarded by netlink_mu
uint32_t netlink_seq = 0;  // guarded by netlink_mu

// Both ends must be of one family; an IPv4-mapped IPv6 address is asked for
// as IPv6, which is how the kernel keeps such a socket.
bool fill_address(const boost::asio::ip::address& a, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
    return true;
  }
  const auto b = a.to_v6().to_bytes();
  std::memcpy(out, b.data(), 16);
  return true;
}

}  // namespace

IoResult<uid_t> peer_socket_owner(const boost::asio::ip::tcp::endpoint& local_end,
                                  const boost::asio::ip::tcp::endpoint& peer_end) {
  // An IPv4 client of a dual-stack listener shows up as IPv4-mapped IPv6; its
  // own socket is IPv4.
  auto unmap = [](boost::asio::ip::tcp::endpoint e) {
    if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
      e.address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, e.address().to_v6()));
    return e;
  };
  const auto local = unmap(local_end);
  const auto peer = unmap(peer_end);
  if (local.address().is_v4() != peer.address().is_v4())
    return std::unexpected(IoError::system(EAFNOSUPPORT));
  std::lock_guard lock(netlink_mu);
  if (netlink_fd < 0) {
    netlink_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_fd < 0) return std::unexpected(IoError::system(errno));
    // The kernel answers at once; the timeout only guards against one that
    // never does.
    timeval tv{1, 0};
    ::setsockopt(netlink_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const uint32_t seq = ++netlink_seq;
  auto fail = [](int err) {
    // Start afresh next time; a late answer must not be taken for another's.
    ::close(netlink_fd);
    netlink_fd = -1;
    return std::unexpected(IoError::system(err));
  };

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg;
  std::memset(&msg, 0, sizeof msg);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer.port());
  msg.req.id.idiag_dport = htons(local.port());
  fill_address(peer.address(), msg.req.id.idiag_src);
  fill_address(local.address(), msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return fail(errno);

  alignas(nlmsghdr) char buf[8192];
  for (int datagrams = 0; datagrams < 16; ++datagrams) {
    ssize_t n;
    do {
      n = ::recv(netlink_fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    int len = static_cast<int>(n);
    // NLMSG_OK, with its comparison of the signed length and the unsigned
    // message length written out (clang warns about it in the macro).
    const auto whole = [&len](const nlmsghdr* h) {
      return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned>(len);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); whole(h); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // an answer to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT: no local socket has that address, so the peer is not local.
        return std::unexpected(IoError::system(err->error ? -err->error : ENOENT));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return static_cast<uid_t>(d->idiag_uid);
      }
    }
  }
  return fail(EPROTO);
}

}  // namespace quillport
