// Temporary program entry points until the NFS, MOUNT and portmap handlers
// exist: NULL answers success, every other procedure PROC_UNAVAIL.
#include "nfs/programs.h"

namespace quillport {

namespace {
IoResult<> answer(uint32_t xid, const call_body& call, XdrWriter& reply) {
  return XDR::serialize(reply, call.proc == 0 ? make_success_reply(xid)
                                              : proc_unavail_reply_message(xid));
}
}  // namespace

boost::asio::awaitable<IoResult<>> handle_nfs(uint32_t xid, call_body call, XdrReader,
                                              XdrWriter* reply, RPCContext) {
  co_return answer(xid, call, *reply);
}

boost::asio::awaitable<IoResult<>> handle_mount(uint32_t xid, call_body call, XdrReader,
                                                XdrWriter* reply, RPCContext) {
  co_return answer(xid, call, *reply);
}

IoResult<> handle_portmap(uint32_t xid, const call_body& call, XdrReader&, XdrWriter& reply,
                          const RPCContext&) {
  return answer(xid, call, reply);
}

}  // namespace quillport
