// Helpers shared by the program handlers (NFS, MOUNT, portmap): module
// loggers, reply writing and the caller permission check.
//
// put() and get() find XDR overloads by qualified lookup where they are
// defined, so include this header after the headers of the wire types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

#include "nfs/event_log.h"

#include "nfs/nfs.h"
#include "nfs/rpc.h"
#include "nfs/vfs.h"
#include "nfs/xdr.h"

namespace quillport {

// Formats the event only when its level is enabled: debug renderings of
// listings and attributes are not free.
#define QP_LOG(lg, lvl, ...)                                                    \
  do {                                                                         \
    spdlog::logger& qp_logger_ = (lg);                                         \
    if (qp_logger_.should_log(spdlog::level::lvl))                             \
      qp_logger_.log(spdlog::level::lvl, __VA_ARGS__);                         \
  } while (0)

// Serializes each value in turn, stopping at the first failure.
template <typename... T>
IoResult<> put(ByteWriter& w, const T&... values) {
  IoResult<> r;
  (void)(... && (r = XDR::serialize(w, values)).has_value());
  return r;
}

// Deserializes each value in turn, stopping at the first failure.
template <typename... T>
IoResult<> get(XdrReader& r, T&... values) {
  IoResult<> res;
  (void)(... && (res = XDR::deserialize(r, values)).has_value());
  return res;
}

// The 24-byte accepted SUCCESS header.
inline IoResult<> put_success_header(ByteWriter& w, uint32_t xid) {
  return XDR::serialize(w, make_success_reply(xid));
}

// The object a handle names and its attributes: the opening steps of most
// procedures (fh_to_id, then getattr). The error is the status of the step
// that failed, which the procedure answers with its own empty reply body.
struct OpenedObject {
  fileid3 id = 0;
  fattr3 attr;
};
boost::asio::awaitable<NfsResult<OpenedObject>> open_object(NFSFileSystem* fs, nfs_fh3 fh);

// Caller permission check against an object's attributes (POSIX rule, uid 0
// passes everything, a call without AUTH_UNIX credentials is "other").
inline constexpr uint32_t kPermRead = 4;
inline constexpr uint32_t kPermWrite = 2;
inline constexpr uint32_t kPermExec = 1;

bool caller_is_root(const std::optional<auth_unix>& auth);
bool caller_in_group(const std::optional<auth_unix>& auth, gid3 gid);
// True when the caller holds every bit of `need` (kPerm*) on the object.
bool permitted(const std::optional<auth_unix>& auth, const fattr3& attr, uint32_t need);
// SETATTR: the owner or uid 0; w as well when a size is set. Ownership follows
// the chown_restricted answer of PATHCONF: only uid 0 gives a file away, and
// the owner may change the group only to one of its own groups.
bool setattr_permitted(const std::optional<auth_unix>& auth, const fattr3& attr,
                       const sattr3& change);

// The logger of the NFS program's handlers.
spdlog::logger& nfs_log();

// The size, mtime and ctime of attributes taken before a change.
inline wcc_attr pre_op_attributes(const fattr3& a) { return wcc_attr{a.size, a.mtime, a.ctime}; }

// The success header, then a status, then the given failure body.
template <typename... Body>
IoResult<> put_status(ByteWriter& w, uint32_t xid, nfsstat3 status, const Body&... body) {
  return put(w, make_success_reply(xid), status, body...);
}

// Procedures that change the file system stop here unless it is read-write;
// they then answer NFS3ERR_ROFS without reading their arguments.
bool write_gate_closed(NFSFileSystem& fs);

}  // namespace quillport
