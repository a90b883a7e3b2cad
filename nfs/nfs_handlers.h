// NFS program 100003, version 3: the dispatcher, the argument and result
// bodies that the procedures read and write, and one handler per served
// procedure. Every handler writes exactly one reply; an argument that does not
// decode ends it with the decode error and nothing written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nfs/context.h"
#include "nfs/nfs.h"
#include "nfs/programs.h"
#include "nfs/xdr.h"

namespace quillport {

// The version number the dispatcher serves; the procedures below are version 3 only.
inline constexpr uint32_t NFS_VERSION = 3;

// Each value equals the procedure number sent on the wire. REMOVE (12) and RMDIR (13) are both
// served by nfsproc3_remove. INVALID is 22, the first number past COMMIT, so a call for procedure
// 40 maps to INVALID just as 22 does.
enum class NFSProgram : uint32_t {
  NFSPROC3_NULL = 0,
  NFSPROC3_GETATTR = 1,
  NFSPROC3_SETATTR = 2,
  NFSPROC3_LOOKUP = 3,
  NFSPROC3_ACCESS = 4,
  NFSPROC3_READLINK = 5,
  NFSPROC3_READ = 6,
  NFSPROC3_WRITE = 7,
  NFSPROC3_CREATE = 8,
  NFSPROC3_MKDIR = 9,
  NFSPROC3_SYMLINK = 10,
  NFSPROC3_MKNOD = 11,
  NFSPROC3_REMOVE = 12,
  NFSPROC3_RMDIR = 13,
  NFSPROC3_RENAME = 14,
  NFSPROC3_LINK = 15,
  NFSPROC3_READDIR = 16,
  NFSPROC3_READDIRPLUS = 17,
  NFSPROC3_FSSTAT = 18,
  NFSPROC3_FSINFO = 19,
  NFSPROC3_PATHCONF = 20,
  NFSPROC3_COMMIT = 21,
  INVALID = 22,
};

// Procedure numbers from 22 upward are INVALID.
NFSProgram to_nfs_program(uint32_t proc);
std::string_view to_string(NFSProgram p);

// ACCESS3_* bits.
inline constexpr uint32_t ACCESS3_READ = 0x0001;
// Distinct single bits, so a request can combine them: READ|LOOKUP|EXECUTE is 0x0023.
inline constexpr uint32_t ACCESS3_LOOKUP = 0x0002;
inline constexpr uint32_t ACCESS3_MODIFY = 0x0004;
inline constexpr uint32_t ACCESS3_EXTEND = 0x0008;
inline constexpr uint32_t ACCESS3_DELETE = 0x0010;
inline constexpr uint32_t ACCESS3_EXECUTE = 0x0020;

// The committed field of a WRITE reply from nfsproc3_write is only ever UNSTABLE or FILE_SYNC;
// DATA_SYNC is never answered.
enum class stable_how : uint32_t { UNSTABLE = 0, DATA_SYNC = 1, FILE_SYNC = 2 };

// Decoding accepts only the wire values 0 to 2.
enum class createmode3 : uint32_t { UNCHECKED = 0, GUARDED = 1, EXCLUSIVE = 2 };
std::string_view to_string(createmode3 m);

// The most a READ answers (FSINFO's rtmax); a larger count gets a short read.
inline constexpr uint32_t kMaxReadCount = 1048576;

// nfsproc3_read clips count to kMaxReadCount before calling the file system. An offset past the
// end of the file is not an error: it answers zero bytes with eof set.
struct READ3args {
  nfs_fh3 file;
  offset3 offset = 0;
  count3 count = 0;
  bool operator==(const READ3args&) const = default;
};

// nfsproc3_read does not fill this struct. It writes the same fields itself and hands the data
// buffer to the reply as a separate piece, so the bytes are not copied into the reply buffer.
struct READ3resok {
  post_op_attr file_attributes;
  count3 count = 0;
  bool eof = false;
  std::vector<uint8_t> data;
  bool operator==(const READ3resok&) const = default;
};

// nfsproc3_write requires count to equal data.size(). On a mismatch it answers GARBAGE_ARGS before
// it looks up the handle or writes anything.
struct WRITE3args {
  nfs_fh3 file;
  offset3 offset = 0;
  count3 count = 0;
  uint32_t stable = 0;  // not validated: 0 is UNSTABLE, anything else asks for stable storage
  std::vector<uint8_t> data;
  bool operator==(const WRITE3args&) const = default;
};

// count echoes the request's count. verf is the file system's serverid, the same value COMMIT
// returns, so a client that sees it change resends its unstable writes.
struct WRITE3resok {
  wcc_data file_wcc;
  count3 count = 0;
  stable_how committed = stable_how::UNSTABLE;
  writeverf3 verf{};
  bool operator==(const WRITE3resok&) const = default;
};

// offset and count are decoded but not used: nfsproc3_commit flushes the whole file whatever range
// is asked.
struct COMMIT3args {
  nfs_fh3 file;
  offset3 offset = 0;
  count3 count = 0;
  bool operator==(const COMMIT3args&) const = default;
};

// nfsproc3_commit leaves file_wcc.before empty and fills after with attributes read after the
// flush. If that read fails, after stays absent while the status is still NFS3_OK.
struct COMMIT3resok {
  wcc_data file_wcc;
  writeverf3 verf{};
  bool operator==(const COMMIT3resok&) const = default;
};

// An empty obj_ctime means the call carries no guard.
struct sattrguard3 {
  std::optional<nfstime3> obj_ctime;
  bool operator==(const sattrguard3&) const = default;
};

struct SETATTR3args {
  nfs_fh3 object;
  sattr3 new_attributes;
  sattrguard3 guard;
  bool operator==(const SETATTR3args&) const = default;
};

struct MKDIR3args {
  diropargs3 where;
  sattr3 attributes;
  bool operator==(const MKDIR3args&) const = default;
};

struct SYMLINK3args {
  diropargs3 where;
  symlinkdata3 symlink;
  bool operator==(const SYMLINK3args&) const = default;
};

// A cookie of 0 starts the listing from the beginning. A later call passes back the cookie of the
// last entry it received, together with the verifier from the earlier reply.
struct READDIR3args {
  nfs_fh3 dir;
  cookie3 cookie = 0;
  cookieverf3 cookieverf{};
  count3 count = 0;
  bool operator==(const READDIR3args&) const = default;
};

// dircount limits the size of the names and cookies, and maxcount limits the whole reply,
// attributes and handles included.
struct READDIRPLUS3args {
  nfs_fh3 dir;
  cookie3 cookie = 0;
  cookieverf3 cookieverf{};
  count3 dircount = 0;
  count3 maxcount = 0;
  bool operator==(const READDIRPLUS3args&) const = default;
};

struct entry3 {
  fileid3 fileid = 0;
  filename3 name;
  cookie3 cookie = 0;
  bool operator==(const entry3&) const = default;
};

// The entry3 fields, plus the attributes and handle of the named object; either may be absent.
struct entryplus3 {
  fileid3 fileid = 0;
  filename3 name;
  cookie3 cookie = 0;
  post_op_attr name_attributes;
  post_op_fh3 name_handle;
  bool operator==(const entryplus3&) const = default;
};

// Sizes are in bytes and file counts are in file slots. t is the total, f is the free amount, and
// a is the amount free to this caller. invarsec is the number of seconds the values are not
// expected to change.
struct FSSTAT3resok {
  post_op_attr obj_attributes;
  size3 tbytes = 0;
  size3 fbytes = 0;
  size3 abytes = 0;
  size3 tfiles = 0;
  size3 ffiles = 0;
  size3 afiles = 0;
  uint32_t invarsec = 0;
  bool operator==(const FSSTAT3resok&) const = default;
};

struct PATHCONF3resok {
  post_op_attr obj_attributes;
  uint32_t linkmax = 0;
  uint32_t name_max = 0;
  bool no_trunc = false;
  bool chown_restricted = false;
  bool case_insensitive = false;
  bool case_preserving = false;
  bool operator==(const PATHCONF3resok&) const = default;
};

namespace XDR {
IoResult<> deserialize(XdrReader& r, createmode3& v);  // "Invalid value for createmode3"
IoResult<> deserialize(XdrReader& r, READ3args& v);
IoResult<> deserialize(XdrReader& r, WRITE3args& v);
IoResult<> deserialize(XdrReader& r, COMMIT3args& v);
IoResult<> deserialize(XdrReader& r, sattrguard3& v);
IoResult<> deserialize(XdrReader& r, SETATTR3args& v);
IoResult<> deserialize(XdrReader& r, MKDIR3args& v);
IoResult<> deserialize(XdrReader& r, SYMLINK3args& v);
IoResult<> deserialize(XdrReader& r, READDIR3args& v);
IoResult<> deserialize(XdrReader& r, READDIRPLUS3args& v);

IoResult<> serialize(ByteWriter& w, stable_how v);
IoResult<> serialize(ByteWriter& w, const READ3resok& v);
IoResult<> serialize(ByteWriter& w, const WRITE3resok& v);
IoResult<> serialize(ByteWriter& w, const COMMIT3resok& v);
IoResult<> serialize(ByteWriter& w, const entry3& v);
IoResult<> serialize(ByteWriter& w, const entryplus3& v);
IoResult<> serialize(ByteWriter& w, const FSSTAT3resok& v);
IoResult<> serialize(ByteWriter& w, const PATHCONF3resok& v);
}  // namespace XDR

// These renderings appear only inside QP_LOG debug events, so they are built only when debug
// logging is enabled.
std::string debug_string(const READ3args& v);
std::string debug_string(const COMMIT3args& v);
std::string debug_string(const SETATTR3args& v);
std::string debug_string(const MKDIR3args& v);
std::string debug_string(const SYMLINK3args& v);
std::string debug_string(const READDIR3args& v);
std::string debug_string(const READDIRPLUS3args& v);
std::string debug_string(const entry3& v);
std::string debug_string(const entryplus3& v);

// The handlers. `args` is positioned after the call header; `reply` is the
// call's empty reply buffer; both, and `context`, outlive the awaited call.
using HandlerResult = boost::asio::awaitable<IoResult<>>;

// Synchronous because it neither reads arguments nor touches the file system; it writes only the
// success header.
IoResult<> nfsproc3_null(uint32_t xid, XdrWriter& reply);
HandlerResult nfsproc3_getattr(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context);
HandlerResult nfsproc3_setattr(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context);
HandlerResult nfsproc3_lookup(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);
HandlerResult nfsproc3_access(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);
HandlerResult nfsproc3_readlink(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                const RPCContext& context);
// A caller without read permission on the file gets NFS3ERR_ACCES along with the file's
// attributes.
HandlerResult nfsproc3_read(uint32_t xid, XdrReader& args, XdrWriter& reply,
                            const RPCContext& context);
// The read-only check runs before the arguments are decoded, so a read-only file system answers
// NFS3ERR_ROFS even to a malformed WRITE.
HandlerResult nfsproc3_write(uint32_t xid, XdrReader& args, XdrWriter& reply,
                             const RPCContext& context);
HandlerResult nfsproc3_create(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);
HandlerResult nfsproc3_mkdir(uint32_t xid, XdrReader& args, XdrWriter& reply,
                             const RPCContext& context);
HandlerResult nfsproc3_symlink(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context);
// REMOVE and RMDIR alike.
HandlerResult nfsproc3_remove(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);
HandlerResult nfsproc3_rename(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);
HandlerResult nfsproc3_readdir(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context);
HandlerResult nfsproc3_readdirplus(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                   const RPCContext& context);
HandlerResult nfsproc3_fsstat(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);
HandlerResult nfsproc3_fsinfo(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);
HandlerResult nfsproc3_pathconf(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                const RPCContext& context);
// Answers the same verifier as WRITE, taken from the file system's serverid.
HandlerResult nfsproc3_commit(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context);

}  // namespace quillport
