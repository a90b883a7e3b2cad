// NFS version 3 protocol values shared by the handlers and the file-system
// interface, with their XDR forms. Argument types are decoded, result types
// encoded; a few go both ways where tests or clients need it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "nfs/xdr.h"

namespace quillport {

using fileid3 = uint64_t;
using cookie3 = uint64_t;
using uid3 = uint32_t;
using gid3 = uint32_t;
using size3 = uint64_t;
using offset3 = uint64_t;
using mode3 = uint32_t;
using count3 = uint32_t;
using filename3 = nfsstring;
using nfspath3 = nfsstring;
using cookieverf3 = opaque8;
using createverf3 = opaque8;
using writeverf3 = opaque8;

// The decoder accepts any number, so a variable of this type may hold a value outside this list,
// which to_string then names nfsstat3(unknown).
enum class nfsstat3 : uint32_t {
  NFS3_OK = 0,
  NFS3ERR_PERM = 1,
  NFS3ERR_NOENT = 2,
  NFS3ERR_IO = 5,
  NFS3ERR_NXIO = 6,
  NFS3ERR_ACCES = 13,
  NFS3ERR_EXIST = 17,
  NFS3ERR_XDEV = 18,
  NFS3ERR_NODEV = 19,
  NFS3ERR_NOTDIR = 20,
  NFS3ERR_ISDIR = 21,
  NFS3ERR_INVAL = 22,
  NFS3ERR_FBIG = 27,
  NFS3ERR_NOSPC = 28,
  NFS3ERR_ROFS = 30,
  NFS3ERR_MLINK = 31,
  NFS3ERR_NAMETOOLONG = 63,
  NFS3ERR_NOTEMPTY = 66,
  NFS3ERR_DQUOT = 69,
  NFS3ERR_STALE = 70,
  NFS3ERR_REMOTE = 71,
  NFS3ERR_BADHANDLE = 10001,
  NFS3ERR_NOT_SYNC = 10002,
  NFS3ERR_BAD_COOKIE = 10003,
  NFS3ERR_NOTSUPP = 10004,
  NFS3ERR_TOOSMALL = 10005,
  NFS3ERR_SERVERFAULT = 10006,
  NFS3ERR_BADTYPE = 10007,
  NFS3ERR_JUKEBOX = 10008,
};

// Only these seven values pass the decoder; any other number is rejected.
enum class ftype3 : uint32_t {
  NF3REG = 1,
  NF3DIR = 2,
  NF3BLK = 3,
  NF3CHR = 4,
  NF3LNK = 5,
  NF3SOCK = 6,
  NF3FIFO = 7,
};

// Both return static names, which the fmt formatters at the end of this header reuse.
std::string_view to_string(nfsstat3 s);
std::string_view to_string(ftype3 t);

// Opaque handle bytes. No length bound is enforced here; the file system
// rejects handles it cannot read.
struct nfs_fh3 {
  std::vector<uint8_t> data;
  bool operator==(const nfs_fh3&) const = default;
};

// Encoded as seconds then nanoseconds. The defaulted equality compares both parts, which the
// SETATTR ctime guard relies on.
struct nfstime3 {
  uint32_t seconds = 0;
  uint32_t nseconds = 0;
  bool operator==(const nfstime3&) const = default;
};

struct specdata3 {
  uint32_t specdata1 = 0;
  uint32_t specdata2 = 0;
  bool operator==(const specdata3&) const = default;
};

// Encoded in member order, which matches the XDR_STRUCT list in nfs.cc. A default-built value is a
// regular file with size 0 and id 0.
struct fattr3 {
  ftype3 ftype = ftype3::NF3REG;
  mode3 mode = 0;
  uint32_t nlink = 0;
  uid3 uid = 0;
  gid3 gid = 0;
  size3 size = 0;
  size3 used = 0;
  specdata3 rdev;
  uint64_t fsid = 0;
  fileid3 fileid = 0;
  nfstime3 atime;
  nfstime3 mtime;
  nfstime3 ctime;
  bool operator==(const fattr3&) const = default;
};

// The optional members of sattr3: absent (FALSE) or present (TRUE + value).
using set_mode3 = std::optional<mode3>;
using set_uid3 = std::optional<uid3>;
using set_gid3 = std::optional<gid3>;
using set_size3 = std::optional<size3>;

// The discriminant of set_atime and set_mtime; the decoder accepts only 0, 1 and 2.
enum class time_how : uint32_t {
  DONT_CHANGE = 0,
  SET_TO_SERVER_TIME = 1,
  SET_TO_CLIENT_TIME = 2,
};

// `time` is meaningful only for SET_TO_CLIENT_TIME.
struct set_atime {
  time_how how = time_how::DONT_CHANGE;
  nfstime3 time;
  bool operator==(const set_atime&) const = default;
};
struct set_mtime {
  time_how how = time_how::DONT_CHANGE;
  nfstime3 time;
  bool operator==(const set_mtime&) const = default;
};

// Each member decodes on its own: the optional ones as a presence flag plus value, and the times
// as a time_how discriminant plus a time for SET_TO_CLIENT_TIME.
struct sattr3 {
  set_mode3 mode;
  set_uid3 uid;
  set_gid3 gid;
  set_size3 size;
  set_atime atime;
  set_mtime mtime;
  bool operator==(const sattr3&) const = default;
};

using post_op_attr = std::optional<fattr3>;
using post_op_fh3 = std::optional<nfs_fh3>;

// The size and times that wcc_data::before carries for an object.
struct wcc_attr {
  size3 size = 0;
  nfstime3 mtime;
  nfstime3 ctime;
  bool operator==(const wcc_attr&) const = default;
};
using pre_op_attr = std::optional<wcc_attr>;

// Both parts are optional. A default value, with both absent, is what SETATTR sends on every
// failure.
struct wcc_data {
  pre_op_attr before;
  post_op_attr after;
  bool operator==(const wcc_data&) const = default;
};

// A directory handle and a name inside it, in that wire order.
struct diropargs3 {
  nfs_fh3 dir;
  filename3 name;
  bool operator==(const diropargs3&) const = default;
};

// The attributes to give a new symbolic link and its target text, in that wire order.
struct symlinkdata3 {
  sattr3 symlink_attributes;
  nfspath3 symlink_data;
  bool operator==(const symlinkdata3&) const = default;
};

// FSF3_* bits of fsinfo3::properties.
inline constexpr uint32_t FSF3_LINK = 0x0001;
// Each flag is a distinct bit, so they combine with | into fsinfo3::properties.
inline constexpr uint32_t FSF3_SYMLINK = 0x0002;
inline constexpr uint32_t FSF3_HOMOGENEOUS = 0x0008;
inline constexpr uint32_t FSF3_CANSETTIME = 0x0010;

// The FSINFO3resok body.
struct fsinfo3 {
  // Absent when the object's attributes are not available.
  post_op_attr obj_attributes;
  uint32_t rtmax = 0;
  uint32_t rtpref = 0;
  uint32_t rtmult = 0;
  uint32_t wtmax = 0;
  uint32_t wtpref = 0;
  uint32_t wtmult = 0;
  uint32_t dtpref = 0;
  size3 maxfilesize = 0;
  nfstime3 time_delta;
  // A bitwise OR of the FSF3_* flags above.
  uint32_t properties = 0;
  bool operator==(const fsinfo3&) const = default;
};

namespace XDR {

// Each overload writes the XDR form of its type; the optional ones put a presence flag before the
// value.
IoResult<> serialize(ByteWriter& w, nfsstat3 v);
IoResult<> serialize(ByteWriter& w, ftype3 v);
IoResult<> serialize(ByteWriter& w, const nfs_fh3& v);
IoResult<> serialize(ByteWriter& w, const nfstime3& v);
IoResult<> serialize(ByteWriter& w, const specdata3& v);
IoResult<> serialize(ByteWriter& w, const fattr3& v);
IoResult<> serialize(ByteWriter& w, const std::optional<uint32_t>& v);  // set_mode3/uid3/gid3
IoResult<> serialize(ByteWriter& w, const std::optional<uint64_t>& v);  // set_size3
IoResult<> serialize(ByteWriter& w, const set_atime& v);
IoResult<> serialize(ByteWriter& w, const set_mtime& v);
IoResult<> serialize(ByteWriter& w, const sattr3& v);
IoResult<> serialize(ByteWriter& w, const post_op_attr& v);
IoResult<> serialize(ByteWriter& w, const post_op_fh3& v);
IoResult<> serialize(ByteWriter& w, const wcc_attr& v);
IoResult<> serialize(ByteWriter& w, const pre_op_attr& v);
IoResult<> serialize(ByteWriter& w, const wcc_data& v);
IoResult<> serialize(ByteWriter& w, const diropargs3& v);
IoResult<> serialize(ByteWriter& w, const symlinkdata3& v);
IoResult<> serialize(ByteWriter& w, const fsinfo3& v);

// Decoders differ in strictness: nfsstat3 takes any number, ftype3 only 1 to 7, and set_atime and
// set_mtime only discriminants 0 to 2.
IoResult<> deserialize(XdrReader& r, nfsstat3& v);
IoResult<> deserialize(XdrReader& r, ftype3& v);
IoResult<> deserialize(XdrReader& r, nfs_fh3& v);
IoResult<> deserialize(XdrReader& r, nfstime3& v);
IoResult<> deserialize(XdrReader& r, specdata3& v);
IoResult<> deserialize(XdrReader& r, fattr3& v);
IoResult<> deserialize(XdrReader& r, std::optional<uint32_t>& v);
IoResult<> deserialize(XdrReader& r, std::optional<uint64_t>& v);
IoResult<> deserialize(XdrReader& r, set_atime& v);  // "Invalid value for set_atime"
IoResult<> deserialize(XdrReader& r, set_mtime& v);  // "Invalid value for set_mtime"
IoResult<> deserialize(XdrReader& r, sattr3& v);
IoResult<> deserialize(XdrReader& r, post_op_attr& v);
IoResult<> deserialize(XdrReader& r, post_op_fh3& v);
IoResult<> deserialize(XdrReader& r, wcc_attr& v);
IoResult<> deserialize(XdrReader& r, pre_op_attr& v);
IoResult<> deserialize(XdrReader& r, wcc_data& v);
IoResult<> deserialize(XdrReader& r, diropargs3& v);
IoResult<> deserialize(XdrReader& r, symlinkdata3& v);
IoResult<> deserialize(XdrReader& r, fsinfo3& v);

}  // namespace XDR

// Debug renderings for event texts.
std::string debug_string(const nfs_fh3& v);
std::string debug_string(const nfstime3& v);
std::string debug_string(const fattr3& v);
std::string debug_string(const sattr3& v);
std::string debug_string(const post_op_attr& v);
std::string debug_string(const wcc_data& v);
std::string debug_string(const diropargs3& v);
std::string debug_string(const symlinkdata3& v);
std::string debug_string(const fsinfo3& v);

}  // namespace quillport

// Deriving from the string_view formatter lets format specs such as width and alignment apply to
// the enum's name.
template <>
struct fmt::formatter<quillport::nfsstat3> : fmt::formatter<std::string_view> {
  auto format(quillport::nfsstat3 s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillport::to_string(s), ctx);
  }
};
// The same scheme for ftype3, so {} prints NF3REG rather than a number.
template <>
struct fmt::formatter<quillport::ftype3> : fmt::formatter<std::string_view> {
  auto format(quillport::ftype3 t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillport::to_string(t), ctx);
  }
};
