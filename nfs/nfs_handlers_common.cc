/*
 * Implements the helpers shared by the handlers: a module logger created on first use, the
 * read-only gate, POSIX-style permission checks, and open_object. open_object turns a handle into
 * a file id and then fetches its attributes, stopping at the first step that fails.
 */
#include "nfs/nfs_handlers_common.h"

#include <algorithm>

namespace quillport {

spdlog::logger& nfs_log() {
  static const auto logger = module_logger("nfs_handlers");
  return *logger;
}

bool write_gate_closed(NFSFileSystem& fs) {
  if (fs.capabilities() == FsCapability::ReadWrite) return false;
  QP_LOG(nfs_log(), warn, "No write capabilities.");
  return true;
}

bool caller_is_root(const std::optional<auth_unix>& auth) { return auth && auth->uid == 0; }

bool caller_in_group(const std::optional<auth_unix>& auth, gid3 gid) {
  if (!auth) return false;
  return auth->gid == gid || std::ranges::find(auth->gids, gid) != auth->gids.end();
}

// Exactly one permission class applies, with no fallback. For example, with mode 0754 and a caller
// in the file's group but not its owner, the group bits are 5. Asking for kPermWrite gives 5&2 =
// 0, so the request is denied.
bool permitted(const std::optional<auth_unix>& auth, const fattr3& attr, uint32_t need) {
  if (caller_is_root(auth)) return true;
  uint32_t bits;
  if (auth && auth->uid == attr.uid) {
    bits = (attr.mode >> 6) & 7;
  } else if (caller_in_group(auth, attr.gid)) {
    bits = (attr.mode >> 3) & 7;
  } else {
    bits = attr.mode & 7;
  }
  return (bits & need) == need;
}

// The size check uses the owner's write bit, so an owner whose mode lacks w cannot truncate its
// own file.
bool setattr_permitted(const std::optional<auth_unix>& auth, const fattr3& attr,
                       const sattr3& change) {
  if (caller_is_root(auth)) return true;
  if (!auth || auth->uid != attr.uid) return false;
  if (change.size && !permitted(auth, attr, kPermWrite)) return false;
  if (change.uid && *change.uid != attr.uid) return false;
  if (change.gid && *change.gid != attr.gid && !caller_in_group(auth, *change.gid)) return false;
  return true;
}

// The handle is translated first, so a bad handle fails without calling getattr.
boost::asio::awaitable<NfsResult<OpenedObject>> open_object(NFSFileSystem* fs, nfs_fh3 fh) {
  auto id = fs->fh_to_id(fh);
  if (!id) co_return std::unexpected(id.error());
  auto attr = co_await fs->getattr(*id);
  if (!attr) co_return std::unexpected(attr.error());
  co_return OpenedObject{*id, std::move(*attr)};
}

}  // namespace quillport
