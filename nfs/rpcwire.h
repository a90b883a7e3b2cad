// One RPC call: decode the call header, filter retransmissions, dispatch by
// program number, and report the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nfs/context.h"
#include "nfs/programs.h"
#include "nfs/xdr.h"

namespace quillport {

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

}  // namespace quillport
