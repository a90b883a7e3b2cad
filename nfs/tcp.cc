#include "nfs/tcp.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "nfs/event_log.h"
#include "nfs/peer_owner.h"

namespace quillport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = module_logger("tcp");
  return logger;
}

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kSendBufferSize = 4 << 20;

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

IoError from_ec(const boost::system::error_code& ec) {
  IoError e = IoError::system(ec.value());
  e.message = ec.message();
  return e;
}

// accept(2): errors that concern only the connection being accepted (it was
// aborted, or the network failed under it). Retry at once.
bool accept_error_is_transient(int err) {
  switch (err) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETDOWN:
    case ENETUNREACH: case EPERM: case ETIMEDOUT: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: someone else may free them soon; the daemon
// must not end because one process holds many sockets.
bool accept_error_is_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

asio::awaitable<void> read_loop(SocketMessageHandler* handler) {
  for (;;) {
    IoResult<> r = co_await handler->read();
    if (!r) {
      log()->debug("Message loop broken due to {}", r.error());
      co_return;
    }
  }
}

// Replies written together at most: a gathered write takes up to 64 pieces
// (asio's limit per call) and a reply has at most 4.
constexpr size_t kMaxBatch = 16;

// The record of one fragment holding `body`: its 4-byte header, then the
// body's pieces in order (some may be empty).
using RecordPieces = std::array<std::span<const uint8_t>, 4>;
RecordPieces record_pieces(const XdrWriter::Pieces& body, std::array<uint8_t, 4>& header) {
  const uint32_t len = static_cast<uint32_t>(body.size());
  header = {uint8_t((len >> 24) | 0x80), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  return {std::span<const uint8_t>(header), std::span<const uint8_t>(body.inline_bytes.data(), body.owned_at),
          std::span<const uint8_t>(body.owned),
          std::span<const uint8_t>(body.inline_bytes.data() + body.owned_at,
                                   body.inline_bytes.size() - body.owned_at)};
}

// Header and body pieces of `item` (one record of one fragment), skipping
// the empty ones and the bytes the call already wrote itself.
void add_reply(const ReplyItem& item, std::array<uint8_t, 4>& header,
               std::vector<asio::const_buffer>& bufs) {
  if (item.bytes.size() >= 0x80000000ull) std::abort();  // a 31-bit length; replies are far smaller
  if (item.written == 0) log()->trace("Writing fragment length:{}", item.bytes.size());
  size_t skip = item.written;
  for (std::span<const uint8_t> piece : record_pieces(item.bytes, header)) {
    const size_t drop = std::min(skip, piece.size());
    skip -= drop;
    piece = piece.subspan(drop);
    if (!piece.empty()) bufs.push_back(asio::buffer(piece.data(), piece.size()));
  }
}

}  // namespace

size_t write_reply_now(tcp::socket& socket, const XdrWriter::Pieces& reply) {
  if (reply.size() >= 0x80000000ull) return 0;  // the writer's own check ends the process
  std::array<uint8_t, 4> header;
  std::array<iovec, 4> iov;
  size_t n = 0;
  for (std::span<const uint8_t> piece : record_pieces(reply, header)) {
    if (!piece.empty()) iov[n++] = iovec{const_cast<uint8_t*>(piece.data()), piece.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  const ssize_t sent = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent <= 0) return 0;
  log()->trace("Writing fragment length:{}", reply.size());
  return static_cast<size_t>(sent);
}

namespace {

// Writes all of `bufs`, each call taking as much as the socket does (asio's
// async_write would cut it into 64 KiB calls).
asio::awaitable<boost::system::error_code> write_all(tcp::socket* socket,
                                                     std::vector<asio::const_buffer>& bufs) {
  size_t first = 0;
  while (first < bufs.size()) {
    const std::span<const asio::const_buffer> rest(bufs.data() + first, bufs.size() - first);
    auto [ec, n] = co_await socket->async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    while (first < bufs.size() && n >= bufs[first].size()) n -= bufs[first++].size();
    if (first < bufs.size()) bufs[first] += n;
  }
  co_return boost::system::error_code{};
}

// The only writer of the socket. It takes every reply that is ready (up to
// kMaxBatch) and writes them in the order they came, each whole, in one
// gathered write, so replies never interleave and several small ones cost
// one system call. A call stops counting against the connection once its
// reply is written (or dropped).
asio::awaitable<void> write_loop(tcp::socket* socket, ReplyChannel* replies,
                                 SocketMessageHandler* handler) {
  std::vector<ReplyItem> batch;
  batch.reserve(kMaxBatch);
  std::array<std::array<uint8_t, 4>, kMaxBatch> headers;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(4 * kMaxBatch);
  DirectReplies& direct = handler->direct();
  for (;;) {
    // While it waits with nothing queued, a finished call may write its reply
    // itself. Not when replies are queued: the receive below takes the first
    // at once but resumes only later, and a call writing in between would
    // put its bytes before, or into the middle of, the replies taken.
    direct.writer_waiting = !replies->ready();
    auto [ec, first] = co_await replies->async_receive(asio::as_tuple(asio::use_awaitable));
    direct.writer_waiting = false;
    if (ec) co_return;
    // A failed call ends the connection after the replies that came before it.
    std::optional<IoError> failed;
    auto take = [&](ReplyItem&& item) {
      if (item.failed) {
        failed = std::move(item.error);
      } else if (item.silent) {
        handler->done(item);
      } else {
        batch.push_back(std::move(item));
      }
    };
    take(std::move(first));
    while (!failed && batch.size() < kMaxBatch &&
           replies->try_receive([&](boost::system::error_code rec, ReplyItem item) {
             if (!rec) take(std::move(item));
           })) {
    }
    bufs.clear();
    for (size_t i = 0; i < batch.size(); ++i) add_reply(batch[i], headers[i], bufs);
    if (!bufs.empty()) {
      boost::system::error_code wec = co_await write_all(socket, bufs);
      // A socket that failed a write is dead (the peer reset it or is gone).
      // End the connection here: the reader may be waiting for the room that
      // only written replies make, and a later write on such a socket could
      // wait for ever for a readiness that never comes.
      if (wec) {
        log()->error("Write error {}", wec.message());
        co_return;
      }
    }
    for (ReplyItem& item : batch) handler->done(item);
    batch.clear();
    if (failed) {
      log()->debug("Message handling closed : {}", *failed);
      co_return;
    }
  }
}

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log()->error("connection task ended by an exception: {}", ex.what());
  } catch (...) {
    log()->error("connection task ended by an exception");
  }
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;  // leading zeros never get here
  }
  return static_cast<uint16_t>(v);
}

void run_lane(asio::io_context& lane) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpin = std::chrono::microseconds(200);
  constexpr auto kDenseGap = std::chrono::microseconds(500);
  auto guard = asio::make_work_guard(lane);
  bool dense = false;
  while (!lane.stopped()) {
    if (dense) {
      const auto until = Clock::now() + kSpin;
      bool found = false;
      do {
        found = lane.poll() > 0;
      } while (!found && !lane.stopped() && Clock::now() < until);
      if (found) continue;
    }
    const auto asleep = Clock::now();
    if (lane.run_one() == 0) break;  // stopped
    dense = Clock::now() - asleep < kDenseGap;
  }
}

std::string generate_host_ip(uint16_t hostnum) {
  return fmt::format("127.88.{}.{}", hostnum >> 8, hostnum & 0xFF);
}

NFSTcpListener::NFSTcpListener(tcp::acceptor acceptor, std::shared_ptr<NFSFileSystem> fs)
    : listener_(std::move(acceptor)),
      backoff_(listener_.get_executor()),
      file_system_(std::move(fs)),
      export_name_(std::make_shared<const std::string>("/")),
      tracker_(TransactionTracker::make(std::chrono::seconds(60))),
      programs_(default_programs()) {
  boost::system::error_code ec;
  port_ = listener_.local_endpoint(ec).port();
}

asio::awaitable<IoResult<std::unique_ptr<NFSTcpListener>>> NFSTcpListener::bind(
    std::string addr, std::shared_ptr<NFSFileSystem> fs) {
  const size_t colon = addr.find(':');
  if (colon == std::string::npos)
    co_return std::unexpected(
        IoError{IoErrorKind::AddrNotAvailable, "IP Address must be of form ip:port", 0});
  const std::string host = addr.substr(0, colon);
  std::string_view port_text = std::string_view(addr).substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  const std::optional<uint16_t> port = parse_port(port_text);
  if (!port)
    co_return std::unexpected(
        IoError{IoErrorKind::AddrNotAvailable, "Port not in range 0..=65535", 0});
  if (host != "auto") {
    IoResult<std::unique_ptr<NFSTcpListener>> one = co_await bind_internal(host, *port, fs);
    co_return one;
  }
  IoError last;
  for (uint16_t i = 1; i <= 33; ++i) {
    IoResult<std::unique_ptr<NFSTcpListener>> r = co_await bind_internal(generate_host_ip(i), *port, fs);
    if (r) co_return r;
    last = r.error();
  }
  co_return std::unexpected(last);
}

asio::awaitable<IoResult<std::unique_ptr<NFSTcpListener>>> NFSTcpListener::bind_internal(
    std::string host, uint16_t port, std::shared_ptr<NFSFileSystem> fs) {
  auto executor = co_await asio::this_coro::executor;
  const std::string text = fmt::format("{}:{}", host, port);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(from_ec(rec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty())
    co_return std::unexpected(
        IoError{IoErrorKind::InvalidInput, "could not resolve to any address", 0});

  IoError last;
  for (const tcp::endpoint& ep : endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code bec;
    acceptor.open(ep.protocol(), bec);
    if (!bec) acceptor.set_option(tcp::acceptor::reuse_address(true), bec);
    if (!bec) acceptor.bind(ep, bec);
    if (!bec) acceptor.listen(128, bec);
    if (bec) {
      last = from_ec(bec);
      continue;
    }
    log()->info("Listening on \"{}\"", text);
    co_return std::make_unique<NFSTcpListener>(std::move(acceptor), std::move(fs));
  }
  co_return std::unexpected(last);
}

void NFSTcpListener::set_connection_contexts(std::vector<asio::io_context*> contexts) {
  // A context makes its reactor (descriptors of its own) for its first
  // socket. Made here, while descriptors are to be had, so that accepting
  // when they have run out fails as an error value, never as an exception.
  for (asio::io_context* context : contexts) tcp::socket reactor_maker(*context);
  lanes_ = std::move(contexts);
}

asio::awaitable<IoError> NFSTcpListener::handle_forever() {
  const uid_t self = ::geteuid();
  for (;;) {
    // The socket is made on the connection's lane, so that its readiness is
    // reported to the lane's own thread.
    asio::any_io_executor lane = listener_.get_executor();
    if (!lanes_.empty()) lane = lanes_[next_lane_++ % lanes_.size()]->get_executor();
    auto [ec, socket] = co_await listener_.async_accept(lane, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (accept_error_is_transient(ec.value())) continue;
      if (accept_error_is_exhaustion(ec.value())) {
        log()->warn("accept failed ({}); retrying shortly", ec.message());
        backoff_.expires_after(kAcceptBackoff);
        auto [tec] = co_await backoff_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)tec;
        continue;
      }
      co_return from_ec(ec);
    }
    boost::system::error_code pec, lec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    const tcp::endpoint local = socket.local_endpoint(lec);
    if (pec || lec) continue;  // the socket closes as it goes out of scope
    const std::string client_addr = endpoint_text(peer);

    // AUTH_UNIX credentials are whatever the caller writes, so only local
    // processes of our own user (or root) may talk to us at all.
    const IoResult<uid_t> owner = peer_socket_owner(local, peer);
    if (!owner) {
      log()->warn("Refusing connection from {}: cannot tell its owner ({})", client_addr,
                  owner.error().message);
      continue;
    }
    if (*owner != 0 && *owner != self) {
      log()->warn("Refusing connection from {}: socket owned by uid {}", client_addr, *owner);
      continue;
    }

    RPCContext context;
    context.local_port = port_;
    context.client_addr = client_addr;
    context.file_system = file_system_;
    context.mount_events = mount_events_;
    context.export_path = export_name_;
    context.tracker = tracker_;
    log()->info("Accepting connection from {}", client_addr);
    log()->debug("Accepting socket {} {}", socket.native_handle(), debug_string(context));
    // A lane is run by one thread, which orders the connection's tasks by
    // itself; on a context of several threads a strand does.
    asio::any_io_executor connection_executor = socket.get_executor();
    if (lanes_.empty()) connection_executor = asio::make_strand(connection_executor);
    asio::co_spawn(connection_executor,
                   process_socket(std::move(socket), std::move(context), programs_),
                   &log_exception);
  }
}

// g++ 12 reports a false -Wmismatched-new-delete on the frame of a coroutine
// that awaits another through a call it cannot see into; asio allocates and
// frees its frames with its own matching operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> process_socket(tcp::socket socket, RPCContext context,
                                     std::shared_ptr<const RpcPrograms> programs) {
  using namespace asio::experimental::awaitable_operators;
  // Calls start on this task's executor (its lane, or its strand), so a
  // call that does not wait (most of them) is answered without a hop to
  // another thread; a call that waits (a timer, the daemon's blocking pool)
  // gives the executor back meanwhile, and calls of one connection still
  // overlap.
  auto call_executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // failure only costs latency
  // Room in the kernel for a whole 1 MiB reply and more: with the default
  // (which starts at 16 KiB and grows slowly) a READ reply went out in a
  // dozen pieces, each a wait for the client's acknowledgement. The system
  // caps the size (net.core.wmem_max); a failure only costs speed.
  socket.set_option(asio::socket_base::send_buffer_size(kSendBufferSize), ec);
  // Room for one item per call the connection may hold, so that a call never
  // waits to hand its reply over.
  const ConnectionLimits limits;
  auto replies = std::make_shared<ReplyChannel>(call_executor, limits.calls);
  SocketMessageHandler handler(&socket, std::move(context), replies, std::move(programs),
                               call_executor, limits);
  // Whichever ends first ends the connection: the peer closed or the stream
  // broke (reader), or a call or a socket write failed (writer).
  co_await (read_loop(&handler) || write_loop(&socket, replies.get(), &handler));
  // Calls still running find the channel closed and drop their replies;
  // closing completes only waiting receivers, so a sender that might still
  // be waiting is cancelled as well: nothing of the connection stays behind.
  replies->close();
  replies->cancel();
  socket.close(ec);
}
#pragma GCC diagnostic pop

}  // namespace quillport
