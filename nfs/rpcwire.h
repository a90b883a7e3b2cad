// One RPC call: decode the call header, filter retransmissions, dispatch by
// program number and report the reply. Also the record-marking reader that
// turns a connection's byte stream into calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "nfs/context.h"
#include "nfs/programs.h"
#include "nfs/xdr.h"

namespace quillport {

// A record's fragments add up to at most this; a larger record closes the
// connection. The largest legitimate record is a 1 MiB WRITE plus headers.
inline constexpr size_t kMaxRecordSize = 4 * 1024 * 1024;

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

// What a call task hands to its connection: the bytes of one reply, or the
// error that ends the connection.
struct ReplyItem {
  std::vector<uint8_t> bytes;
  bool failed = false;
  IoError error;  // set when failed
};
using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ReplyItem)>;

// The task of one call: runs handle_rpc over `record` and reports to
// `replies`. A send into a closed channel (the connection ended) is dropped.
boost::asio::awaitable<void> run_call(std::vector<uint8_t> record, RPCContext context,
                                      std::shared_ptr<ReplyChannel> replies,
                                      std::shared_ptr<const RpcPrograms> programs);

// Splits one connection's byte stream into records (RFC 5531 record
// marking) and starts a call task for each. Reads go through one bounded
// buffer; a record grows only as its bytes arrive and never beyond
// kMaxRecordSize. Owned by the connection's task; `socket` must outlive it
// and is used only from that task's executor.
class SocketMessageHandler {
 public:
  static constexpr size_t kReadBufferSize = 128000;

  SocketMessageHandler(boost::asio::ip::tcp::socket* socket, RPCContext context,
                       std::shared_ptr<ReplyChannel> replies,
                       std::shared_ptr<const RpcPrograms> programs,
                       boost::asio::any_io_executor call_executor);

  // One fragment. On the last fragment of a record, starts its call task on
  // the call executor without waiting for it. Fails when the stream ends or
  // breaks, or the record would exceed the cap.
  boost::asio::awaitable<IoResult<>> read();

 private:
  boost::asio::awaitable<IoResult<>> read_exact(uint8_t* dst, size_t n);

  boost::asio::ip::tcp::socket* socket_;
  RPCContext context_;
  std::shared_ptr<ReplyChannel> replies_;
  std::shared_ptr<const RpcPrograms> programs_;
  boost::asio::any_io_executor call_executor_;
  std::vector<uint8_t> current_record_;
  std::vector<uint8_t> buf_;  // bytes read from the socket, [begin_, end_) not yet consumed
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace quillport
