/*
 * Gives NFS version 3 values their printable names, their XDR encodings and their debug
 * renderings. Optional fields share one scheme: a presence flag, followed by the value when it is
 * present. The set_atime and set_mtime unions share one encoder and one decoder keyed on time_how.
 * Plain structures are encoded field by field through XDR_STRUCT, whose argument order is the wire
 * order. The debug_string functions build nested texts from each other and from the enum names,
 * for log messages.
 */
#include "nfs/nfs.h"

#include <fmt/format.h>

namespace quillport {

// Named cases cover every enumerator. The trailing return handles any other number, which the
// nfsstat3 decoder lets through unchanged.
std::string_view to_string(nfsstat3 s) {
  switch (s) {
    case nfsstat3::NFS3_OK: return "NFS3_OK";
    case nfsstat3::NFS3ERR_PERM: return "NFS3ERR_PERM";
    case nfsstat3::NFS3ERR_NOENT: return "NFS3ERR_NOENT";
    case nfsstat3::NFS3ERR_IO: return "NFS3ERR_IO";
    case nfsstat3::NFS3ERR_NXIO: return "NFS3ERR_NXIO";
    case nfsstat3::NFS3ERR_ACCES: return "NFS3ERR_ACCES";
    case nfsstat3::NFS3ERR_EXIST: return "NFS3ERR_EXIST";
    case nfsstat3::NFS3ERR_XDEV: return "NFS3ERR_XDEV";
    case nfsstat3::NFS3ERR_NODEV: return "NFS3ERR_NODEV";
    case nfsstat3::NFS3ERR_NOTDIR: return "NFS3ERR_NOTDIR";
    case nfsstat3::NFS3ERR_ISDIR: return "NFS3ERR_ISDIR";
    case nfsstat3::NFS3ERR_INVAL: return "NFS3ERR_INVAL";
    case nfsstat3::NFS3ERR_FBIG: return "NFS3ERR_FBIG";
    case nfsstat3::NFS3ERR_NOSPC: return "NFS3ERR_NOSPC";
    case nfsstat3::NFS3ERR_ROFS: return "NFS3ERR_ROFS";
    case nfsstat3::NFS3ERR_MLINK: return "NFS3ERR_MLINK";
    case nfsstat3::NFS3ERR_NAMETOOLONG: return "NFS3ERR_NAMETOOLONG";
    case nfsstat3::NFS3ERR_NOTEMPTY: return "NFS3ERR_NOTEMPTY";
    case nfsstat3::NFS3ERR_DQUOT: return "NFS3ERR_DQUOT";
    case nfsstat3::NFS3ERR_STALE: return "NFS3ERR_STALE";
    case nfsstat3::NFS3ERR_REMOTE: return "NFS3ERR_REMOTE";
    case nfsstat3::NFS3ERR_BADHANDLE: return "NFS3ERR_BADHANDLE";
    case nfsstat3::NFS3ERR_NOT_SYNC: return "NFS3ERR_NOT_SYNC";
    case nfsstat3::NFS3ERR_BAD_COOKIE: return "NFS3ERR_BAD_COOKIE";
    case nfsstat3::NFS3ERR_NOTSUPP: return "NFS3ERR_NOTSUPP";
    case nfsstat3::NFS3ERR_TOOSMALL: return "NFS3ERR_TOOSMALL";
    case nfsstat3::NFS3ERR_SERVERFAULT: return "NFS3ERR_SERVERFAULT";
    case nfsstat3::NFS3ERR_BADTYPE: return "NFS3ERR_BADTYPE";
    case nfsstat3::NFS3ERR_JUKEBOX: return "NFS3ERR_JUKEBOX";
  }
  return "nfsstat3(unknown)";
}

// The fallback covers a value cast from an out-of-range number; the decoder itself never produces
// one.
std::string_view to_string(ftype3 t) {
  switch (t) {
    case ftype3::NF3REG: return "NF3REG";
    case ftype3::NF3DIR: return "NF3DIR";
    case ftype3::NF3BLK: return "NF3BLK";
    case ftype3::NF3CHR: return "NF3CHR";
    case ftype3::NF3LNK: return "NF3LNK";
    case ftype3::NF3SOCK: return "NF3SOCK";
    case ftype3::NF3FIFO: return "NF3FIFO";
  }
  return "ftype3(unknown)";
}

namespace XDR {

namespace {
// Optional values: FALSE alone, or TRUE and the value.
template <typename T>
IoResult<> serialize_optional(ByteWriter& w, const std::optional<T>& v) {
  // The presence flag is written first, and the value follows only when it is present.
  ORVOLAN_TRY(serialize(w, v.has_value()));
  if (v) return serialize(w, *v);
  return {};
}
template <typename T>
IoResult<> deserialize_optional(XdrReader& r, std::optional<T>& v) {
  bool present = false;
  ORVOLAN_TRY(deserialize(r, present));
  if (!present) {
    v.reset();
    return {};
  }
  // Decoding into a fresh value and then moving it in means a failed decode leaves v as it was,
  // not half-filled. An absent flag resets v instead.
  T fresh{};
  ORVOLAN_TRY(deserialize(r, fresh));
  v = std::move(fresh);
  return {};
}
}  // namespace

// These wrappers give each optional type a named overload. set_mode3, set_uid3 and set_gid3 share
// the uint32_t one, and set_size3 uses the uint64_t one.
IoResult<> serialize(ByteWriter& w, const std::optional<uint32_t>& v) { return serialize_optional(w, v); }
IoResult<> serialize(ByteWriter& w, const std::optional<uint64_t>& v) { return serialize_optional(w, v); }
IoResult<> serialize(ByteWriter& w, const post_op_attr& v) { return serialize_optional(w, v); }
IoResult<> serialize(ByteWriter& w, const post_op_fh3& v) { return serialize_optional(w, v); }
IoResult<> serialize(ByteWriter& w, const pre_op_attr& v) { return serialize_optional(w, v); }
IoResult<> deserialize(XdrReader& r, std::optional<uint32_t>& v) { return deserialize_optional(r, v); }
IoResult<> deserialize(XdrReader& r, std::optional<uint64_t>& v) { return deserialize_optional(r, v); }

// Enums are written as their underlying 32-bit number.
IoResult<> serialize(ByteWriter& w, nfsstat3 v) { return w.write_u32(static_cast<uint32_t>(v)); }
IoResult<> serialize(ByteWriter& w, ftype3 v) { return w.write_u32(static_cast<uint32_t>(v)); }
// The handle goes out as variable-length opaque bytes, with no bound applied.
IoResult<> serialize(ByteWriter& w, const nfs_fh3& v) { return w.write_opaque(v.data); }
namespace {
IoResult<> serialize_time_how(ByteWriter& w, time_how how, const nfstime3& t) {
  // The discriminant is always written. t follows only for SET_TO_CLIENT_TIME, so for the other
  // two modes its content never reaches the wire.
  ORVOLAN_TRY(w.write_u32(static_cast<uint32_t>(how)));
  if (how == time_how::SET_TO_CLIENT_TIME) return serialize(w, t);
  return {};
}
IoResult<> deserialize_time_how(XdrReader& r, time_how& how, nfstime3& t,
                                std::string_view type_name) {
  // A short read returns the reader's error before how or t change.
  auto d = r.read_u32();
  if (!d) return std::unexpected(d.error());
  switch (*d) {
    // For discriminants 0 and 1, t keeps whatever it held; only 2 reads and stores a time.
    case 0: how = time_how::DONT_CHANGE; return {};
    case 1: how = time_how::SET_TO_SERVER_TIME; return {};
    case 2: {
      // The time is decoded before how is set, so a truncated body leaves both outputs unchanged.
      nfstime3 fresh;
      ORVOLAN_TRY(deserialize(r, fresh));
      how = time_how::SET_TO_CLIENT_TIME;
      t = fresh;
      return {};
    }
    // Any other discriminant, for example 3, fails with an invalid-value error that names the
    // caller's type, such as set_atime.
    default: return std::unexpected(IoError::invalid_value(type_name));
  }
}
}  // namespace
IoResult<> serialize(ByteWriter& w, const set_atime& v) { return serialize_time_how(w, v.how, v.time); }
IoResult<> serialize(ByteWriter& w, const set_mtime& v) { return serialize_time_how(w, v.how, v.time); }

IoResult<> deserialize(XdrReader& r, nfsstat3& v) {
  // Any status number passes through unchanged.
  uint32_t x = 0;
  ORVOLAN_TRY(deserialize(r, x));
  v = static_cast<nfsstat3>(x);
  return {};
}
IoResult<> deserialize(XdrReader& r, ftype3& v) {
  uint32_t x = 0;
  ORVOLAN_TRY(deserialize(r, x));
  // Only 1 through 7 are accepted. A 0 or an 8 fails with an invalid-value error and leaves v
  // unchanged.
  if (x < 1 || x > 7) return std::unexpected(IoError::invalid_value("ftype3"));
  v = static_cast<ftype3>(x);
  return {};
}
IoResult<> deserialize(XdrReader& r, nfs_fh3& v) { return r.read_opaque(v.data); }
IoResult<> deserialize(XdrReader& r, set_atime& v) {
  return deserialize_time_how(r, v.how, v.time, "set_atime");
}
IoResult<> deserialize(XdrReader& r, set_mtime& v) {
  return deserialize_time_how(r, v.how, v.time, "set_mtime");
}
IoResult<> deserialize(XdrReader& r, post_op_attr& v) { return deserialize_optional(r, v); }
IoResult<> deserialize(XdrReader& r, post_op_fh3& v) { return deserialize_optional(r, v); }
IoResult<> deserialize(XdrReader& r, pre_op_attr& v) { return deserialize_optional(r, v); }

// Each list gives the fields in wire order, so reordering a list changes the encoding. sattr3 and
// wcc_data reuse the optional and time overloads above for their members.
XDR_STRUCT(nfstime3, v.seconds, v.nseconds)
XDR_STRUCT(specdata3, v.specdata1, v.specdata2)
XDR_STRUCT(fattr3, v.ftype, v.mode, v.nlink, v.uid, v.gid, v.size, v.used, v.rdev, v.fsid,
           v.fileid, v.atime, v.mtime, v.ctime)
XDR_STRUCT(sattr3, v.mode, v.uid, v.gid, v.size, v.atime, v.mtime)
XDR_STRUCT(wcc_attr, v.size, v.mtime, v.ctime)
XDR_STRUCT(wcc_data, v.before, v.after)
XDR_STRUCT(diropargs3, v.dir, v.name)
XDR_STRUCT(symlinkdata3, v.symlink_attributes, v.symlink_data)
XDR_STRUCT(fsinfo3, v.obj_attributes, v.rtmax, v.rtpref, v.rtmult, v.wtmax, v.wtpref, v.wtmult,
           v.dtpref, v.maxfilesize, v.time_delta, v.properties)

}  // namespace XDR

namespace {
// Writes two lowercase hex digits per byte with no separator, so {0x0a, 0xff} becomes "0aff"; an
// empty handle gives an empty string.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}
template <typename T>
std::string opt_string(const std::optional<T>& v) {
  // A present value 5 renders as "Some(5)" and an absent one as "None", matching debug_string for
  // post_op_attr.
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string time_how_string(time_how how, const nfstime3& t) {
  switch (how) {
    case time_how::DONT_CHANGE: return "DONT_CHANGE";
    case time_how::SET_TO_SERVER_TIME: return "SET_TO_SERVER_TIME";
    case time_how::SET_TO_CLIENT_TIME: return fmt::format("SET_TO_CLIENT_TIME({})", debug_string(t));
  }
  // Reached only by a how value outside the three enumerators, since each case returns.
  return "?";
}
}  // namespace

std::string debug_string(const nfs_fh3& v) { return fmt::format("nfs_fh3 {{ data: {} }}", hex(v.data)); }
std::string debug_string(const nfstime3& v) {
  return fmt::format("nfstime3 {{ seconds: {}, nseconds: {} }}", v.seconds, v.nseconds);
}
std::string debug_string(const fattr3& v) {
  // rdev is flattened inline, and ftype goes through the enum formatter, so it prints a name such
  // as NF3DIR.
  return fmt::format(
      "fattr3 {{ ftype: {}, mode: {}, nlink: {}, uid: {}, gid: {}, size: {}, used: {}, rdev: "
      "specdata3 {{ specdata1: {}, specdata2: {} }}, fsid: {}, fileid: {}, atime: {}, mtime: {}, "
      "ctime: {} }}",
      v.ftype, v.mode, v.nlink, v.uid, v.gid, v.size, v.used, v.rdev.specdata1, v.rdev.specdata2,
      v.fsid, v.fileid, debug_string(v.atime), debug_string(v.mtime), debug_string(v.ctime));
}
std::string debug_string(const sattr3& v) {
  // Each optional field prints as Some(...) or None. Each time shows its mode, with the time value
  // only for SET_TO_CLIENT_TIME.
  return fmt::format("sattr3 {{ mode: {}, uid: {}, gid: {}, size: {}, atime: {}, mtime: {} }}",
                     opt_string(v.mode), opt_string(v.uid), opt_string(v.gid), opt_string(v.size),
                     time_how_string(v.atime.how, v.atime.time),
                     time_how_string(v.mtime.how, v.mtime.time));
}
std::string debug_string(const post_op_attr& v) {
  return v ? fmt::format("Some({})", debug_string(*v)) : std::string("None");
}
std::string debug_string(const wcc_data& v) {
  std::string before = "None";
  // wcc_attr has no debug_string of its own, so the before part is formatted here.
  if (v.before)
    before = fmt::format("Some(wcc_attr {{ size: {}, mtime: {}, ctime: {} }})", v.before->size,
                         debug_string(v.before->mtime), debug_string(v.before->ctime));
  return fmt::format("wcc_data {{ before: {}, after: {} }}", before, debug_string(v.after));
}
std::string debug_string(const diropargs3& v) {
  return fmt::format("diropargs3 {{ dir: {}, name: {} }}", debug_string(v.dir), v.name);
}
std::string debug_string(const symlinkdata3& v) {
  return fmt::format("symlinkdata3 {{ symlink_attributes: {}, symlink_data: {} }}",
                     debug_string(v.symlink_attributes), v.symlink_data);
}
// properties prints as a plain decimal number, not as FSF3 flag names.
std::string debug_string(const fsinfo3& v) {
  return fmt::format(
      "fsinfo3 {{ obj_attributes: {}, rtmax: {}, rtpref: {}, rtmult: {}, wtmax: {}, wtpref: {}, "
      "wtmult: {}, dtpref: {}, maxfilesize: {}, time_delta: {}, properties: {} }}",
      debug_string(v.obj_attributes), v.rtmax, v.rtpref, v.rtmult, v.wtmax, v.wtpref, v.wtmult,
      v.dtpref, v.maxfilesize, debug_string(v.time_delta), v.properties);
}

}  // namespace quillport
