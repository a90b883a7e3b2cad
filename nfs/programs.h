// Entry points of the three RPC programs the dispatcher serves. Each is given
// the call's xid, its decoded call body, a cursor over the record just after
// the call header, the reply buffer and the call's context; it writes one
// complete reply (header and results) and returns success, or returns an
// error (an argument decode failure), after which the call gets no reply and
// its connection is closed.
//
// `args` views the call's record, and `reply` points at the call's reply
// buffer; both outlive the awaited call.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "nfs/context.h"
#include "nfs/rpc.h"
#include "nfs/xdr.h"

namespace quillport {

inline constexpr uint32_t PORTMAP_PROGRAM = 100000;
inline constexpr uint32_t NFS_PROGRAM = 100003;
inline constexpr uint32_t MOUNT_PROGRAM = 100005;
inline constexpr uint32_t NFS_ACL_PROGRAM = 100227;
inline constexpr uint32_t NFS_METADATA_PROGRAM = 200024;
inline constexpr uint32_t NFS_LOCALIO_PROGRAM = 100270;

// Program 100003, version 3.
boost::asio::awaitable<IoResult<>> handle_nfs(uint32_t xid, call_body call, XdrReader args,
                                              XdrWriter* reply, RPCContext context);
// Program 100005, served as version 3 whatever the call's version.
boost::asio::awaitable<IoResult<>> handle_mount(uint32_t xid, call_body call, XdrReader args,
                                                XdrWriter* reply, RPCContext context);
// Program 100000, version 2.
IoResult<> handle_portmap(uint32_t xid, const call_body& call, XdrReader& args, XdrWriter& reply,
                          const RPCContext& context);

}  // namespace quillport
