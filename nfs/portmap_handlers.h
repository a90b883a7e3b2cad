// Portmap program 100000, version 2: NULL, and GETPORT, which always answers
// the listener's own port so that every program is found on it.
#pragma once

#include "nfs/programs.h"

namespace quillport {

IoResult<> pmapproc_null(uint32_t xid, XdrWriter& reply);
IoResult<> pmapproc_getport(uint32_t xid, XdrReader& args, XdrWriter& reply,
                            const RPCContext& context);

}  // namespace quillport
