/*
 * Encodes a MOUNT v3 status as its 32-bit number and a successful MNT result as the handle and
 * then the flavor list, stopping at the first failed write; also formats that result for logs with
 * the handle in hex.
 */
#include "nfs/mount.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillport {

namespace XDR {

IoResult<> serialize(ByteWriter& w, mountstat3 v) { return w.write_u32(static_cast<uint32_t>(v)); }

IoResult<> serialize(ByteWriter& w, const mountres3_ok& v) {
  if (auto r = serialize(w, v.fhandle); !r) return r;
  return serialize(w, v.auth_flavors);
}

}  // namespace XDR

std::string debug_string(const mountres3_ok& v) {
  return fmt::format("mountres3_ok {{ fhandle: {:02x}, auth_flavors: {} }}",
                     fmt::join(v.fhandle, ""), v.auth_flavors);
}

}  // namespace quillport
