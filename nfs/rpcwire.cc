#include "nfs/rpcwire.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nfs/event_log.h"
#include "nfs/nfs_handlers.h"
#include "nfs/transaction_tracker.h"

namespace quillport {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = module_logger("rpcwire");
  return logger;
}

IoResult<> write_header(XdrWriter& reply, const rpc_msg& header) {
  return XDR::serialize(reply, header);
}

// Whether running the call again answers as the first run did and changes
// nothing more. Of the programs served only these NFS procedures change
// state (MOUNT's mount events are not sent in this system).
bool is_idempotent(const call_body& call) {
  if (call.prog != NFS_PROGRAM || call.vers != NFS_VERSION) return true;
  switch (to_nfs_program(call.proc)) {
    case NFSProgram::NFSPROC3_SETATTR:
    case NFSProgram::NFSPROC3_WRITE:
    case NFSProgram::NFSPROC3_CREATE:
    case NFSProgram::NFSPROC3_MKDIR:
    case NFSProgram::NFSPROC3_SYMLINK:
    case NFSProgram::NFSPROC3_MKNOD:
    case NFSProgram::NFSPROC3_REMOVE:
    case NFSProgram::NFSPROC3_RMDIR:
    case NFSProgram::NFSPROC3_RENAME:
    case NFSProgram::NFSPROC3_LINK:
      return false;
    default:
      return true;
  }
}

// Tells apart calls that share an xid: the procedure and the start of the
// arguments (a WRITE's handle, offset and count, a name), not the
// credentials, which a client may encode anew when it sends a call again.
uint64_t request_of(const call_body& call, const XdrReader& args) {
  constexpr size_t kHashedBytes = 512;
  const std::span<const uint8_t> rest = args.rest();
  const std::span<const uint8_t> head = rest.first(std::min(rest.size(), kHashedBytes));
  uint64_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  for (uint64_t word : {uint64_t{call.prog}, uint64_t{call.vers}, uint64_t{call.proc},
                        uint64_t{rest.size()}}) {
    h = (h ^ word) * 0x100000001b3ull;
  }
  return h;
}

}  // namespace

void RecordBuffer::grow(size_t n) {
  const size_t capacity = std::max(n, 2 * capacity_);
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  capacity_ = capacity;
}

std::shared_ptr<const RpcPrograms> default_programs() {
  static const auto programs = std::make_shared<const RpcPrograms>();
  return programs;
}

// g++ 12 reports a false -Wmismatched-new-delete on the frames of coroutines
// (handle_rpc, run_call) that await another through a call it cannot see
// into; asio allocates and frees its frames with its own matching operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<IoResult<bool>> handle_rpc(XdrReader* record, XdrWriter* reply, RPCContext context,
                                           std::shared_ptr<const RpcPrograms> programs) {
  rpc_msg msg;
  if (auto r = XDR::deserialize(*record, msg); !r) co_return std::unexpected(r.error());
  const uint32_t xid = msg.xid;
  if (msg.body.mtype == msg_type::REPLY) {
    log()->error("Unexpectedly received a Reply instead of a Call");
    co_return std::unexpected(IoError::invalid_data("Bad RPC Call format"));
  }
  call_body call = std::move(msg.body.call);

  // Only this call's credentials: the context copy may come from a
  // connection whose earlier call carried others.
  context.auth.reset();
  if (call.cred.flavor == auth_flavor::AUTH_UNIX) {
    XdrReader cred(call.cred.body);
    auth_unix au;
    if (auto r = XDR::deserialize(cred, au); !r) co_return std::unexpected(r.error());
    context.auth = std::move(au);
  }

  if (call.rpcvers != 2) {
    log()->warn("Invalid RPC version {} != 2", call.rpcvers);
    if (auto r = write_header(*reply, rpc_vers_mismatch(xid)); !r)
      co_return std::unexpected(r.error());
    co_return true;
  }

  TransactionTracker& tracker = *context.tracker;
  Retransmission seen = tracker.is_retransmission(xid, context.client_addr, request_of(call, *record));
  if (seen.kind == Retransmission::Kind::InProgress) {
    log()->debug("Retransmission detected, xid: {}, client_addr: {}, call: {}", xid,
                 context.client_addr, debug_string(call));
    co_return false;
  }
  if (seen.kind == Retransmission::Kind::Answered) {
    log()->debug("Retransmission answered again, xid: {}, client_addr: {}, call: {}", xid,
                 context.client_addr, debug_string(call));
    if (auto r = reply->write_all(seen.reply); !r) co_return std::unexpected(r.error());
    co_return true;
  }

  // From here on the key is in progress. It is marked processed on every
  // path, a failed or throwing handler included, so that it cannot stay in
  // progress (and swallow this xid) for ever. Only a reply of a call that
  // changes something is kept for its retransmissions. The guard holds the
  // tracker itself: a call whose task is destroyed unfinished (its server
  // going away) may outlive every other owner, the context it gave away
  // included.
  struct MarkProcessed {
    std::shared_ptr<TransactionTracker> tracker;
    uint32_t xid;
    std::string client_addr;
    const std::vector<uint8_t>* kept = nullptr;
    ~MarkProcessed() {
      tracker->mark_processed(xid, client_addr,
                              kept ? std::optional(std::span<const uint8_t>(*kept)) : std::nullopt);
    }
  } mark{context.tracker, xid, context.client_addr};
  const bool keep_reply = !is_idempotent(call);

  IoResult<> result;
  const RpcPrograms::AsyncProgram* program = nullptr;
  switch (call.prog) {
    case PORTMAP_PROGRAM:
      result = programs->portmap(xid, call, *record, *reply, context);
      break;
    case NFS_PROGRAM:
      program = &programs->nfs;
      break;
    case MOUNT_PROGRAM:
      program = &programs->mount;
      break;
    case NFS_ACL_PROGRAM:
    case NFS_LOCALIO_PROGRAM:
    case NFS_METADATA_PROGRAM:
      log()->trace("ignoring NFS_ACL packet");
      result = write_header(*reply, prog_unavail_reply_message(xid));
      break;
    default:
      log()->warn("Unknown RPC Program number {} != {}", call.prog, NFS_PROGRAM);
      result = write_header(*reply, prog_unavail_reply_message(xid));
      break;
  }
  if (program != nullptr) {
    try {
      // Neither is used here again: the program gets them, not copies.
      auto pending = (*program)(xid, std::move(call), *record, reply, std::move(context));
      result = co_await std::move(pending);
    } catch (const std::exception& e) {
      result = std::unexpected(IoError::other(fmt::format("handler failed: {}", e.what())));
    }
  }
  if (!result) co_return std::unexpected(result.error());
  if (keep_reply) mark.kept = &reply->bytes();
  co_return true;
}

asio::awaitable<void> run_call(RecordBuffer record, RPCContext context,
                               std::shared_ptr<ReplyChannel> replies,
                               std::shared_ptr<const RpcPrograms> programs,
                               std::shared_ptr<ConnectionLoad> load,
                               std::shared_ptr<DirectReplies> direct) {
  ReplyItem item;
  item.record_bytes = record.size();
  XdrReader reader(record.span());
  XdrWriter reply;
  // Most replies are small; room for one at once, instead of growing
  // through half a dozen allocations (a large reply reserves its own).
  reply.reserve_more(kSmallReplyRoom);
  IoResult<bool> handled;
  try {
    handled = co_await handle_rpc(&reader, &reply, std::move(context), std::move(programs));
  } catch (const std::exception& e) {
    handled = std::unexpected(IoError::other(fmt::format("call failed: {}", e.what())));
  }
  if (!handled) {
    log()->error("RPC Error: {}", handled.error());
    item.failed = true;
    item.error = handled.error();
  } else if (*handled) {
    item.bytes = reply.take_pieces();
    load->reply_bytes.fetch_add(item.bytes.size(), std::memory_order_relaxed);
  } else {
    item.silent = true;
  }
  // Nothing refers to the record any more: WRITE's data were copied out.
  item.record = std::move(record);
  if (direct) {
    // The writer waits and nothing is queued before this reply: send it now.
    if (!item.failed && !item.silent && direct->socket != nullptr && direct->writer_waiting &&
        !replies->ready()) {
      item.written = write_reply_now(*direct->socket, item.bytes);
    }
    // The writer gets this item next; replies finished from now on queue behind it.
    direct->writer_waiting = false;
  }
  // The channel holds as many items as the connection has calls, so this
  // never waits; a closed channel means the connection is gone and the reply
  // goes nowhere.
  auto [ec] = co_await replies->async_send(boost::system::error_code{}, std::move(item),
                                           asio::as_tuple(asio::use_awaitable));
  (void)ec;
}
#pragma GCC diagnostic pop

SocketMessageHandler::SocketMessageHandler(asio::ip::tcp::socket* socket, RPCContext context,
                                           std::shared_ptr<ReplyChannel> replies,
                                           std::shared_ptr<const RpcPrograms> programs,
                                           asio::any_io_executor call_executor,
                                           ConnectionLimits limits)
    : socket_(socket),
      context_(std::move(context)),
      replies_(std::move(replies)),
      programs_(std::move(programs)),
      call_executor_(std::move(call_executor)),
      limits_(limits),
      load_(std::make_shared<ConnectionLoad>()),
      direct_(std::make_shared<DirectReplies>(DirectReplies{socket, false})),
      room_(socket->get_executor()),
      buf_(kReadBufferSize) {}

SocketMessageHandler::~SocketMessageHandler() {
  // Calls that outlive the connection must not reach its socket.
  direct_->socket = nullptr;
  direct_->writer_waiting = false;
}

bool SocketMessageHandler::has_room() const {
  return load_->calls < limits_.calls &&
         load_->record_bytes + load_->reply_bytes.load(std::memory_order_relaxed) < limits_.bytes;
}

void SocketMessageHandler::done(ReplyItem& item) {
  --load_->calls;
  load_->record_bytes -= item.record_bytes;
  load_->reply_bytes.fetch_sub(item.bytes.size(), std::memory_order_relaxed);
  // One spare at most, the largest seen: at most kMaxRecordSize more per
  // connection, held while it lives.
  if (item.record.capacity() > spare_.capacity()) {
    spare_ = std::move(item.record);
    spare_.clear();
  }
  room_.cancel();
}

asio::awaitable<IoResult<>> SocketMessageHandler::wait_for_room() {
  // Only done() makes room, on this executor, and it cancels the wait; call
  // tasks adding their replies only ever take room away.
  while (!has_room()) {
    log()->trace("Connection {} at its limit ({} calls); not reading", context_.client_addr,
                 load_->calls);
    room_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(IoError::other("connection ended"));
  }
  co_return IoResult<>{};
}

asio::awaitable<IoResult<>> SocketMessageHandler::read_exact(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (n >= buf_.size()) {
        // Large remainder: straight into the record, no extra copy. One
        // read takes what the socket holds, up to all of it.
        auto [ec, got] = co_await socket_->async_read_some(asio::buffer(dst, n),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::other(ec.message()));
        dst += got;
        n -= got;
        continue;
      }
      auto [ec, got] = co_await socket_->async_read_some(asio::buffer(buf_),
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(IoError::other(ec.message()));
      begin_ = 0;
      end_ = got;
    }
    const size_t take = std::min(n, end_ - begin_);
    std::memcpy(dst, buf_.data() + begin_, take);
    begin_ += take;
    dst += take;
    n -= take;
  }
  co_return IoResult<>{};
}

asio::awaitable<IoResult<>> SocketMessageHandler::read() {
  if (current_record_.empty()) {
    IoResult<> room = co_await wait_for_room();
    if (!room) co_return room;
    if (current_record_.capacity() < spare_.capacity()) std::swap(current_record_, spare_);
  }
  uint8_t header[4];
  IoResult<> got = co_await read_exact(header, 4);
  if (!got) co_return got;
  const uint32_t word = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | header[3];
  const bool last = (word & 0x80000000u) != 0;
  const size_t length = word & 0x7FFFFFFFu;
  log()->trace("Reading fragment length:{}, last:{}", length, last);
  if (length > kMaxRecordSize - current_record_.size()) {
    log()->warn("Record of more than {} bytes from {}; closing the connection", kMaxRecordSize,
                context_.client_addr);
    co_return std::unexpected(IoError::invalid_data("record too large"));
  }
  // Room the record already has (a reused buffer) is filled in one go as
  // far as the fragment goes; beyond it the record grows in bounded steps
  // as the bytes arrive, so a header never reserves memory for data that
  // was not sent.
  size_t left = length;
  while (left > 0) {
    const size_t at = current_record_.size();
    const size_t room = current_record_.capacity() - at;
    const size_t step = std::min(left, room > 0 ? room : kGrowthStep);
    current_record_.resize(at + step);
    IoResult<> part = co_await read_exact(current_record_.data() + at, step);
    if (!part) co_return part;
    left -= step;
  }
  if (!last) co_return IoResult<>{};
  log()->trace("Finishing Reading fragment length:{}, last:{}", length, last);
  RecordBuffer record = std::move(current_record_);
  current_record_ = {};
  ++load_->calls;
  load_->record_bytes += record.size();
  asio::co_spawn(call_executor_,
                 run_call(std::move(record), context_, replies_, programs_, load_, direct_),
                 [](std::exception_ptr e) {
                   // run_call catches what handlers throw; this is a last resort
                   // so that no call can take the process down.
                   if (e) log()->error("call task ended by an exception");
                 });
  co_return IoResult<>{};
}

}  // namespace quillport
