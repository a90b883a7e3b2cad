// One RPC call: decode the call header, filter retransmissions, dispatch by
// program number and report the reply. Also the record-marking reader that
// turns a connection's byte stream into calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "nfs/context.h"
#include "nfs/programs.h"
#include "nfs/xdr.h"

namespace quillport {

// A record's fragments add up to at most this; a larger record closes the
// connection. The largest legitimate record is a 1 MiB WRITE plus headers.
inline constexpr size_t kMaxRecordSize = 4 * 1024 * 1024;

// What one connection may hold at once: calls read and not yet answered on
// the socket, and the bytes of their records and finished replies. At either
// cap the connection stops reading the socket until the writer has sent
// replies, so a client that sends calls and never reads the answers holds at
// most kMaxBytesInFlight + kMaxRecordSize bytes of records and replies, plus
// the replies of the kMaxCallsInFlight calls still running.
inline constexpr size_t kMaxCallsInFlight = 32;
inline constexpr size_t kMaxBytesInFlight = 16 * 1024 * 1024;

// Room a call's reply starts with: a GETATTR reply is 112 bytes.
inline constexpr size_t kSmallReplyRoom = 256;

struct ConnectionLimits {
  size_t calls = kMaxCallsInFlight;
  size_t bytes = kMaxBytesInFlight;
};

// What a connection's calls hold now. `calls` and `record_bytes` belong to
// the connection's executor (the reader adds, the writer takes away); a call
// task adds the size of its reply to `reply_bytes`, from any thread, before
// it hands the reply over.
struct ConnectionLoad {
  size_t calls = 0;
  size_t record_bytes = 0;
  std::atomic<size_t> reply_bytes{0};
};

// The programs a listener dispatches to. Defaults to the server's own; tests
// substitute theirs. Targets must be plain functions or non-capturing lambdas.
struct RpcPrograms {
  using AsyncProgram = std::function<boost::asio::awaitable<IoResult<>>(
      uint32_t, call_body, XdrReader, XdrWriter*, RPCContext)>;
  using SyncProgram = std::function<IoResult<>(uint32_t, const call_body&, XdrReader&,
                                               XdrWriter&, const RPCContext&)>;
  AsyncProgram nfs = &handle_nfs;
  AsyncProgram mount = &handle_mount;
  SyncProgram portmap = &handle_portmap;
};

std::shared_ptr<const RpcPrograms> default_programs();

// Decodes and dispatches one record. Success carries whether a reply was
// written into `reply`; an error means the call must get no reply and its
// connection must be closed. `record` and `reply` outlive the awaited call.
boost::asio::awaitable<IoResult<bool>> handle_rpc(XdrReader* record, XdrWriter* reply,
                                                  RPCContext context,
                                                  std::shared_ptr<const RpcPrograms> programs);

// The bytes of one record. It grows by doubling, with new bytes left
// uninitialised (the socket is about to fill them), and a connection hands
// the buffer of a finished call to a later record, so that record usually
// does not grow at all.
class RecordBuffer {
 public:
  RecordBuffer() = default;
  RecordBuffer(RecordBuffer&& o) noexcept
      : buf_(std::move(o.buf_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  RecordBuffer& operator=(RecordBuffer&& o) noexcept {
    buf_ = std::move(o.buf_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }

  uint8_t* data() { return buf_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {buf_.get(), size_}; }
  void clear() { size_ = 0; }
  // Bytes past the old size are uninitialised.
  void resize(size_t n) {
    if (n > capacity_) grow(n);
    size_ = n;
  }

 private:
  void grow(size_t n);

  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What a call task hands to its connection when it is done: the bytes of one
// reply, nothing (`silent`: a retransmission, answered by the first call), or
// the error that ends the connection. Every call hands over exactly one, so
// the connection knows when a call no longer counts against it.
struct ReplyItem {
  XdrWriter::Pieces bytes;
  // How many bytes of the reply's record (the 4-byte fragment header, then
  // `bytes`) the call wrote to the socket itself; the writer sends the rest.
  size_t written = 0;
  bool silent = false;
  bool failed = false;
  IoError error;            // set when failed
  size_t record_bytes = 0;  // the size of the call's record, as counted in its load
  RecordBuffer record;      // the call's record buffer, for the connection to reuse
};
using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ReplyItem)>;

// Lets a finished call write its reply to the socket itself, sparing the
// hand-over to the writer on the way to the client. Allowed only while the
// writer waits for replies and none is queued, so no earlier reply is
// passed; the call writes what the socket takes at once and still hands its
// item over (the writer sends any rest first and counts the call off). Used
// on the connection's executor only.
struct DirectReplies {
  boost::asio::ip::tcp::socket* socket = nullptr;  // null once the connection ends
  bool writer_waiting = false;  // set by the writer, cleared by every hand-over
};

// Writes as much of `reply`, as one record of one fragment, as the socket
// takes without waiting. Answers the bytes written (fragment header
// included); 0 also when the write failed, which the writer then meets
// itself. Defined beside the connection's writer (tcp.cc).
size_t write_reply_now(boost::asio::ip::tcp::socket& socket, const XdrWriter::Pieces& reply);

// The task of one call: runs handle_rpc over `record` and reports to
// `replies`, counting its reply in `load`. A send into a closed channel (the
// connection ended) is dropped. With `direct`, a reply may go out before the
// hand-over (see DirectReplies).
boost::asio::awaitable<void> run_call(RecordBuffer record, RPCContext context,
                                      std::shared_ptr<ReplyChannel> replies,
                                      std::shared_ptr<const RpcPrograms> programs,
                                      std::shared_ptr<ConnectionLoad> load,
                                      std::shared_ptr<DirectReplies> direct = nullptr);

// Splits one connection's byte stream into records (RFC 5531 record
// marking) and starts a call task for each. Reads go through one bounded
// buffer, or straight into the record; a record grows only as its bytes
// arrive and never beyond kMaxRecordSize. Before each new record it waits
// until the connection's calls are below `limits`. Owned by the connection's task; `socket` must
// outlive it, and it is used (with `done`) only from that task's executor.
class SocketMessageHandler {
 public:
  // Small records (most calls) are read many at a time into one buffer of
  // this size; the bulk of a large one goes straight into its record, so
  // at most this much of it is copied.
  static constexpr size_t kReadBufferSize = 16 * 1024;
  // A record that needs more room than it holds grows by at most this much
  // at a time, as its bytes arrive.
  static constexpr size_t kGrowthStep = 128000;

  SocketMessageHandler(boost::asio::ip::tcp::socket* socket, RPCContext context,
                       std::shared_ptr<ReplyChannel> replies,
                       std::shared_ptr<const RpcPrograms> programs,
                       boost::asio::any_io_executor call_executor, ConnectionLimits limits = {});

  // One fragment. On the last fragment of a record, starts its call task on
  // the call executor without waiting for it. Fails when the stream ends or
  // breaks, the record would exceed the cap, or the wait for room is
  // cancelled.
  boost::asio::awaitable<IoResult<>> read();

  // The writer took `item` from the reply channel and wrote it (or dropped
  // it): the call no longer counts, and a reader waiting for room goes on.
  // Keeps the item's record buffer for a later record.
  void done(ReplyItem& item);

  const ConnectionLoad& load() const { return *load_; }
  // Shared with the connection's calls; the writer keeps `writer_waiting`.
  DirectReplies& direct() { return *direct_; }

  ~SocketMessageHandler();
  SocketMessageHandler(const SocketMessageHandler&) = delete;
  SocketMessageHandler& operator=(const SocketMessageHandler&) = delete;

 private:
  boost::asio::awaitable<IoResult<>> read_exact(uint8_t* dst, size_t n);
  bool has_room() const;
  boost::asio::awaitable<IoResult<>> wait_for_room();

  boost::asio::ip::tcp::socket* socket_;
  RPCContext context_;
  std::shared_ptr<ReplyChannel> replies_;
  std::shared_ptr<const RpcPrograms> programs_;
  boost::asio::any_io_executor call_executor_;
  ConnectionLimits limits_;
  std::shared_ptr<ConnectionLoad> load_;
  std::shared_ptr<DirectReplies> direct_;
  boost::asio::steady_timer room_;  // cancelled by done()
  RecordBuffer current_record_;
  RecordBuffer spare_;  // a finished call's buffer, empty, kept for the next record
  std::vector<uint8_t> buf_;  // bytes read from the socket, [begin_, end_) not yet consumed
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace quillport
