/*
 * Opens a blocking TCP socket to the loopback address and sends hand-framed ONC RPC calls over it.
 * connect_to() sets the options, optionally binds a fixed local port, and leaves fd_ at -1 on any
 * failure. Every later send() or receive() checks fd_ and fails at once when it is -1. send()
 * serializes the call header, then any AUTH_UNIX credential, then appends the raw argument bytes,
 * and writes the result as one record-marked fragment. receive() joins fragments until one carries
 * the last-fragment bit.
 */
#include "nfs/testing/rpc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quillport::testing {

RawRpcClient::RawRpcClient(uint16_t port) { connect_to(port, nullptr); }

RawRpcClient::RawRpcClient(uint16_t port, FromPort from) { connect_to(port, &from); }

void RawRpcClient::connect_to(uint16_t port, const FromPort* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // The receive timeout makes a blocked recv() fail, so receive() answers none instead of hanging
  // on a server that never replies.
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Disables Nagle's algorithm, so small records are not held back while earlier data is
  // unacknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = true;
  if (from != nullptr) {
    // A reset leaves no TIME_WAIT behind that would keep the port.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(from->port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If bind fails, connect is skipped and the socket is closed below.
    ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure leaves fd_ at -1, which connected() reports.
  if (!ok || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

uint16_t RawRpcClient::local_port() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Answers 0 when there is no socket or getsockname fails.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

RawRpcClient::~RawRpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawRpcClient::send_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes writing to a peer that has closed return an error instead of raising
    // SIGPIPE.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RawRpcClient::recv_all(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd_, p, n, 0);
    // 0 means the peer closed, and a negative value means an error or the timeout; any bytes
    // already read are dropped.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::vector<uint8_t>> RawRpcClient::call(uint32_t xid, uint32_t prog,
                                                       uint32_t vers, uint32_t proc,
                                                       const std::vector<uint8_t>& args,
                                                       const std::optional<auth_unix>& cred) {
  if (!send(xid, prog, vers, proc, args, cred)) return std::nullopt;
  return receive();
}

bool RawRpcClient::send(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                        const std::vector<uint8_t>& args, const std::optional<auth_unix>& cred) {
  if (fd_ < 0) return false;
  rpc_msg msg;
  msg.xid = xid;
  msg.body.mtype = msg_type::CALL;
  msg.body.call.rpcvers = 2;
  msg.body.call.prog = prog;
  msg.body.call.vers = vers;
  msg.body.call.proc = proc;
  // Without a credential, msg keeps the cred that rpc_msg is constructed with.
  if (cred) {
    XdrWriter body;
    if (!XDR::serialize(body, *cred)) return false;
    msg.body.call.cred.flavor = auth_flavor::AUTH_UNIX;
    msg.body.call.cred.body = body.take();
  }
  XdrWriter record;
  if (!XDR::serialize(record, msg)) return false;
  // The arguments are appended unchecked, so a malformed argument body goes out exactly as given.
  if (!record.write_all(args)) return false;
  std::vector<uint8_t> bytes = record.take();
  // The record mark's high bit flags the last fragment and its low 31 bits give the length. For
  // example, a 100-byte record gets the header 0x80000064.
  uint32_t header = htonl(0x80000000u | static_cast<uint32_t>(bytes.size()));
  return send_all(reinterpret_cast<uint8_t*>(&header), 4) && send_all(bytes.data(), bytes.size());
}

std::optional<std::vector<uint8_t>> RawRpcClient::receive() {
  if (fd_ < 0) return std::nullopt;
  std::vector<uint8_t> reply;
  for (;;) {
    uint32_t h = 0;
    if (!recv_all(reinterpret_cast<uint8_t*>(&h), 4)) return std::nullopt;
    h = ntohl(h);
    // Fragments are concatenated. For example, the headers 0x00000010 and then 0x80000008 yield
    // one 24-byte reply.
    size_t len = h & 0x7FFFFFFFu;
    size_t at = reply.size();
    reply.resize(at + len);
    if (!recv_all(reply.data() + at, len)) return std::nullopt;
    if (h & 0x80000000u) return reply;
  }
}

}  // namespace quillport::testing
