// Calls the server's program entry points directly, without a socket: builds
// the call's context around an in-memory file system, runs the handler to
// completion and hands back the reply bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nfs/context.h"
#include "nfs/mount.h"
#include "nfs/nfs_handlers.h"
#include "nfs/portmap.h"
#include "nfs/rpc.h"
#include "nfs/testing/memfs.h"
#include "nfs/xdr.h"
// After the wire types: put() binds the overloads declared so far.
#include "nfs/nfs_handlers_common.h"

namespace quillport::testing {

using Bytes = std::vector<uint8_t>;

// XDR encoding of the given values, in order.
template <typename... T>
Bytes encode(const T&... values) {
  XdrWriter w;
  auto r = put(w, values...);
  if (!r) std::abort();
  return w.take();
}

// AUTH_UNIX credentials as the handlers see them (wire.h has them encoded).
auth_unix unix_auth(uint32_t uid, uint32_t gid, std::vector<uint32_t> gids = {});

struct Harness {
  std::shared_ptr<MemFs> fs = std::make_shared<MemFs>();
  std::optional<auth_unix> auth = unix_auth(0, 0);
  uint16_t local_port = 2049;
  std::shared_ptr<MountEventChannel> mount_events;

  RPCContext context() const;
  // The reply bytes, or the handler's error (no reply).
  IoResult<Bytes> nfs(uint32_t proc, const Bytes& args, uint32_t vers = 3, uint32_t xid = 7);
  IoResult<Bytes> mount(uint32_t proc, const Bytes& args, uint32_t vers = 3, uint32_t xid = 7);
  IoResult<Bytes> portmap(uint32_t proc, const Bytes& args, uint32_t vers = 2, uint32_t xid = 7);

  nfs_fh3 fh(fileid3 id) const { return fs->id_to_fh(id); }
};

// Reads a reply: the RPC header first, then the results.
class ReplyReader {
 public:
  explicit ReplyReader(const Bytes& reply) : bytes_(reply), r_(bytes_) {}
  // Reads the header; true when it is the accepted SUCCESS header of `xid`.
  bool success_header(uint32_t xid = 7);
  // Reads the header and answers its accept_stat (SUCCESS 0 .. GARBAGE_ARGS 4).
  uint32_t accept_stat(uint32_t xid = 7);
  nfsstat3 status();
  template <typename T>
  T get() {
    T v{};
    auto r = XDR::deserialize(r_, v);
    if (!r) {
      failed_ = true;
    }
    return v;
  }
  uint32_t u32() { return get<uint32_t>(); }
  uint64_t u64() { return get<uint64_t>(); }
  Bytes opaque() { return get<std::vector<uint8_t>>(); }
  bool failed() const { return failed_; }
  size_t remaining() const { return r_.remaining(); }
  size_t position() const { return r_.position(); }

 private:
  Bytes bytes_;
  XdrReader r_;
  bool failed_ = false;
};

}  // namespace quillport::testing
