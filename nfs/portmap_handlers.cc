/*
 * Serves portmap calls. handle_portmap first checks the version: anything but 2 gets PROG_MISMATCH
 * naming 2 as both lowest and highest. It then dispatches NULL and GETPORT, and every other
 * procedure gets PROC_UNAVAIL. GETPORT decodes a mapping and replies with the listener's own port
 * whatever program, version or protocol it names. A mapping that fails to decode returns the error
 * with nothing written.
 */
#include "nfs/portmap_handlers.h"

#include "nfs/nfs_handlers_common.h"
#include "nfs/portmap.h"

namespace quillport {

namespace {
spdlog::logger& log() {
  // The static local creates the logger once, on the first call.
  static const auto logger = module_logger("portmap_handlers");
  return *logger;
}
}  // namespace

IoResult<> handle_portmap(uint32_t xid, const call_body& call, XdrReader& args, XdrWriter& reply,
                          const RPCContext& context) {
  if (call.vers != PORTMAP_VERSION) {
    QP_LOG(log(), err, "Invalid Portmap Version number {} != {}", call.vers, PORTMAP_VERSION);
    return XDR::serialize(reply, prog_mismatch_reply_message(xid, PORTMAP_VERSION, PORTMAP_VERSION));
  }
  switch (call.proc) {
    case PMAPPROC_NULL:
      return pmapproc_null(xid, reply);
    case PMAPPROC_GETPORT:
      return pmapproc_getport(xid, args, reply, context);
    default:
      return XDR::serialize(reply, proc_unavail_reply_message(xid));
  }
}

IoResult<> pmapproc_null(uint32_t xid, XdrWriter& reply) {
  QP_LOG(log(), debug, "pmapproc_null({}) ", xid);
  rpc_msg header = make_success_reply(xid);
  QP_LOG(log(), debug, "\t{} --> {}", xid, debug_string(header));
  return XDR::serialize(reply, header);
}

IoResult<> pmapproc_getport(uint32_t xid, XdrReader& args, XdrWriter& reply,
                            const RPCContext& context) {
  mapping m;
  ORVOLAN_TRY(XDR::deserialize(args, m));
  QP_LOG(log(), debug, "pmapproc_getport({}, {}) ", xid, debug_string(m));
  // Every program of this server lives on the listener's port.
  uint32_t port = context.local_port;
  QP_LOG(log(), debug, "\t{} --> {}", xid, port);
  // The reply is the success header followed by one 32-bit port.
  return put(reply, make_success_reply(xid), port);
}

}  // namespace quillport
