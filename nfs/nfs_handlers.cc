// The NFS program's dispatcher, its wire bodies, and the attribute and
// file-system description procedures (NULL, GETATTR, SETATTR, ACCESS, FSSTAT,
// FSINFO, PATHCONF). The data, lookup/listing and namespace procedures live in
// nfs_handlers_data.cc, nfs_handlers_dir.cc and nfs_handlers_namespace.cc.
#include "nfs/nfs_handlers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nfs/nfs_handlers_common.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames; asio
// allocates and frees them with its own matching operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillport {

// Procedure numbers below INVALID are cast straight to NFSProgram, so its enumerators must follow
// the procedure numbering. Anything else, such as 100, becomes INVALID.
NFSProgram to_nfs_program(uint32_t proc) {
  return proc < static_cast<uint32_t>(NFSProgram::INVALID) ? static_cast<NFSProgram>(proc)
                                                           : NFSProgram::INVALID;
}

std::string_view to_string(NFSProgram p) {
  // kNames is indexed by the enumerator's value, so it must hold one name per enumerator in the
  // same order, ending with INVALID.
  static constexpr std::string_view kNames[] = {
      "NFSPROC3_NULL",     "NFSPROC3_GETATTR",  "NFSPROC3_SETATTR",  "NFSPROC3_LOOKUP",
      "NFSPROC3_ACCESS",   "NFSPROC3_READLINK", "NFSPROC3_READ",     "NFSPROC3_WRITE",
      "NFSPROC3_CREATE",   "NFSPROC3_MKDIR",    "NFSPROC3_SYMLINK",  "NFSPROC3_MKNOD",
      "NFSPROC3_REMOVE",   "NFSPROC3_RMDIR",    "NFSPROC3_RENAME",   "NFSPROC3_LINK",
      "NFSPROC3_READDIR",  "NFSPROC3_READDIRPLUS", "NFSPROC3_FSSTAT", "NFSPROC3_FSINFO",
      "NFSPROC3_PATHCONF", "NFSPROC3_COMMIT",   "INVALID"};
  // Passing through to_nfs_program turns an out-of-range enum value into INVALID before indexing.
  return kNames[static_cast<uint32_t>(to_nfs_program(static_cast<uint32_t>(p)))];
}

std::string_view to_string(createmode3 m) {
  switch (m) {
    case createmode3::UNCHECKED: return "UNCHECKED";
    case createmode3::GUARDED: return "GUARDED";
    case createmode3::EXCLUSIVE: return "EXCLUSIVE";
  }
  return "createmode3(unknown)";
}

// ---- wire bodies ----------------------------------------------------------

namespace XDR {

// A word above EXCLUSIVE fails with an invalid-value error and leaves v unchanged.
IoResult<> deserialize(XdrReader& r, createmode3& v) {
  auto word = r.read_u32();
  if (!word) return std::unexpected(word.error());
  if (*word > static_cast<uint32_t>(createmode3::EXCLUSIVE)) {
    return std::unexpected(IoError::invalid_value("createmode3"));
  }
  v = static_cast<createmode3>(*word);
  return {};
}

// get reads the listed members in order, and that order is the wire order of the arguments.
IoResult<> deserialize(XdrReader& r, READ3args& v) { return get(r, v.file, v.offset, v.count); }

IoResult<> deserialize(XdrReader& r, WRITE3args& v) {
  return get(r, v.file, v.offset, v.count, v.stable, v.data);
}

IoResult<> deserialize(XdrReader& r, COMMIT3args& v) { return get(r, v.file, v.offset, v.count); }

// The guard is a presence flag followed by a ctime. An absent flag clears obj_ctime, while a
// failed time decode leaves it as it was.
IoResult<> deserialize(XdrReader& r, sattrguard3& v) {
  bool present = false;
  ORVOLAN_TRY(deserialize(r, present));
  if (!present) {
    v.obj_ctime.reset();
    return {};
  }
  nfstime3 t;
  ORVOLAN_TRY(deserialize(r, t));
  v.obj_ctime = t;
  return {};
}

IoResult<> deserialize(XdrReader& r, SETATTR3args& v) {
  return get(r, v.object, v.new_attributes, v.guard);
}

IoResult<> deserialize(XdrReader& r, MKDIR3args& v) { return get(r, v.where, v.attributes); }

IoResult<> deserialize(XdrReader& r, SYMLINK3args& v) { return get(r, v.where, v.symlink); }

IoResult<> deserialize(XdrReader& r, READDIR3args& v) {
  return get(r, v.dir, v.cookie, v.cookieverf, v.count);
}

IoResult<> deserialize(XdrReader& r, READDIRPLUS3args& v) {
  return get(r, v.dir, v.cookie, v.cookieverf, v.dircount, v.maxcount);
}

IoResult<> serialize(ByteWriter& w, stable_how v) { return w.write_u32(static_cast<uint32_t>(v)); }

IoResult<> serialize(ByteWriter& w, const READ3resok& v) {
  return put(w, v.file_attributes, v.count, v.eof, v.data);
}

IoResult<> serialize(ByteWriter& w, const WRITE3resok& v) {
  return put(w, v.file_wcc, v.count, v.committed, v.verf);
}

IoResult<> serialize(ByteWriter& w, const COMMIT3resok& v) { return put(w, v.file_wcc, v.verf); }

// Writes only fileid, name and cookie; no marker between list entries is written here.
IoResult<> serialize(ByteWriter& w, const entry3& v) { return put(w, v.fileid, v.name, v.cookie); }

// name_attributes and name_handle use the optional encoders, so each starts with a presence flag.
IoResult<> serialize(ByteWriter& w, const entryplus3& v) {
  return put(w, v.fileid, v.name, v.cookie, v.name_attributes, v.name_handle);
}

IoResult<> serialize(ByteWriter& w, const FSSTAT3resok& v) {
  // Members are written in the listed order, so reordering them changes the reply layout.
  return put(w, v.obj_attributes, v.tbytes, v.fbytes, v.abytes, v.tfiles, v.ffiles, v.afiles,
             v.invarsec);
}

IoResult<> serialize(ByteWriter& w, const PATHCONF3resok& v) {
  return put(w, v.obj_attributes, v.linkmax, v.name_max, v.no_trunc, v.chown_restricted,
             v.case_insensitive, v.case_preserving);
}

}  // namespace XDR

std::string debug_string(const READ3args& v) {
  return fmt::format("READ3args {{ file: {}, offset: {}, count: {} }}", debug_string(v.file),
                     v.offset, v.count);
}

std::string debug_string(const COMMIT3args& v) {
  return fmt::format("COMMIT3args {{ file: {}, offset: {}, count: {} }}", debug_string(v.file),
                     v.offset, v.count);
}

std::string debug_string(const SETATTR3args& v) {
  // The guard's ctime shows as Some(...) or None, like the other optional members.
  std::string guard = v.guard.obj_ctime ? fmt::format("Some({})", debug_string(*v.guard.obj_ctime))
                                        : std::string("None");
  return fmt::format("SETATTR3args {{ object: {}, new_attributes: {}, guard: {} }}",
                     debug_string(v.object), debug_string(v.new_attributes), guard);
}

std::string debug_string(const MKDIR3args& v) {
  return fmt::format("MKDIR3args {{ where: {}, attributes: {} }}", debug_string(v.where),
                     debug_string(v.attributes));
}

std::string debug_string(const SYMLINK3args& v) {
  return fmt::format("SYMLINK3args {{ where: {}, symlink: {} }}", debug_string(v.where),
                     debug_string(v.symlink));
}

std::string debug_string(const READDIR3args& v) {
  // {:02x} applies to each joined byte of cookieverf, printing it as one unbroken hex string.
  return fmt::format("READDIR3args {{ dir: {}, cookie: {}, cookieverf: {:02x}, count: {} }}",
                     debug_string(v.dir), v.cookie, fmt::join(v.cookieverf, ""), v.count);
}

std::string debug_string(const READDIRPLUS3args& v) {
  return fmt::format(
      "READDIRPLUS3args {{ dir: {}, cookie: {}, cookieverf: {:02x}, dircount: {}, maxcount: {} }}",
      debug_string(v.dir), v.cookie, fmt::join(v.cookieverf, ""), v.dircount, v.maxcount);
}

std::string debug_string(const entry3& v) {
  return fmt::format("entry3 {{ fileid: {}, name: {}, cookie: {} }}", v.fileid, v.name, v.cookie);
}

std::string debug_string(const entryplus3& v) {
  // name_handle is left out of this rendering.
  return fmt::format("entryplus3 {{ fileid: {}, name: {}, cookie: {}, name_attributes: {} }}",
                     v.fileid, v.name, v.cookie, debug_string(v.name_attributes));
}

// ---- dispatcher -----------------------------------------------------------

boost::asio::awaitable<IoResult<>> handle_nfs(uint32_t xid, call_body call, XdrReader args,
                                              XdrWriter* reply, RPCContext context) {
  // A version other than NFS_VERSION gets a program-mismatch reply whose low and high versions are
  // both NFS_VERSION, and no procedure runs.
  if (call.vers != NFS_VERSION) {
    QP_LOG(nfs_log(), warn, "Invalid NFS Version number {} != {}", call.vers, NFS_VERSION);
    co_return XDR::serialize(*reply, prog_mismatch_reply_message(xid, NFS_VERSION, NFS_VERSION));
  }
  // Unknown procedure numbers arrive here as INVALID, so the switch covers every value it can see.
  NFSProgram proc = to_nfs_program(call.proc);
  XdrWriter& out = *reply;
  IoResult<> result;
  switch (proc) {
    // NULL is the only procedure handled without awaiting, and it does not read args.
    case NFSProgram::NFSPROC3_NULL:
      result = nfsproc3_null(xid, out);
      break;
    case NFSProgram::NFSPROC3_GETATTR:
      result = co_await nfsproc3_getattr(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_SETATTR:
      result = co_await nfsproc3_setattr(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_LOOKUP:
      result = co_await nfsproc3_lookup(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_ACCESS:
      result = co_await nfsproc3_access(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_READLINK:
      result = co_await nfsproc3_readlink(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_READ:
      result = co_await nfsproc3_read(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_WRITE:
      result = co_await nfsproc3_write(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_CREATE:
      result = co_await nfsproc3_create(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_MKDIR:
      result = co_await nfsproc3_mkdir(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_SYMLINK:
      result = co_await nfsproc3_symlink(xid, args, out, context);
      break;
    // REMOVE and RMDIR share one handler.
    case NFSProgram::NFSPROC3_REMOVE:
    case NFSProgram::NFSPROC3_RMDIR:
      result = co_await nfsproc3_remove(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_RENAME:
      result = co_await nfsproc3_rename(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_READDIR:
      result = co_await nfsproc3_readdir(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_READDIRPLUS:
      result = co_await nfsproc3_readdirplus(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_FSSTAT:
      result = co_await nfsproc3_fsstat(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_FSINFO:
      result = co_await nfsproc3_fsinfo(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_PATHCONF:
      result = co_await nfsproc3_pathconf(xid, args, out, context);
      break;
    case NFSProgram::NFSPROC3_COMMIT:
      result = co_await nfsproc3_commit(xid, args, out, context);
      break;
    // MKNOD and LINK are treated like an unknown number: a warning, then a PROC_UNAVAIL reply.
    case NFSProgram::NFSPROC3_MKNOD:
    case NFSProgram::NFSPROC3_LINK:
    case NFSProgram::INVALID:
      QP_LOG(nfs_log(), warn, "Unimplemented message {}", to_string(proc));
      result = XDR::serialize(out, proc_unavail_reply_message(xid));
      break;
  }
  // A handler's IoResult error is passed up unchanged.
  co_return result;
}

// ---- attribute procedures -------------------------------------------------

IoResult<> nfsproc3_null(uint32_t xid, XdrWriter& reply) {
  QP_LOG(nfs_log(), debug, "nfsproc3_null({}) ", xid);
  // The reply is the success header with no body.
  rpc_msg header = make_success_reply(xid);
  QP_LOG(nfs_log(), debug, "\t{} --> {}", xid, debug_string(header));
  return XDR::serialize(reply, header);
}

HandlerResult nfsproc3_getattr(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context) {
  nfs_fh3 fh;
  // An undecodable handle fails the call through ORVOLAN_CO_TRY before anything is written to
  // reply.
  ORVOLAN_CO_TRY(XDR::deserialize(args, fh));
  QP_LOG(nfs_log(), debug, "nfsproc3_getattr({},{}) ", xid, debug_string(fh));
  NFSFileSystem& fs = *context.file_system;
  auto id = fs.fh_to_id(fh);
  // A handle the file system cannot map gets its status, with no attributes.
  if (!id) co_return put_status(reply, xid, id.error());
  auto attr = co_await fs.getattr(*id);
  if (!attr) {
    QP_LOG(nfs_log(), err, "getattr error {} --> {}", xid, attr.error());
    co_return put_status(reply, xid, attr.error());
  }
  QP_LOG(nfs_log(), debug, " {} --> {}", xid, debug_string(*attr));
  // Attributes follow the status only on success.
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, *attr);
}

HandlerResult nfsproc3_setattr(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  const wcc_data empty_wcc;
  // The write gate is checked before the arguments are decoded, so a closed gate answers
  // NFS3ERR_ROFS even for a malformed body.
  if (write_gate_closed(fs)) co_return put_status(reply, xid, nfsstat3::NFS3ERR_ROFS, empty_wcc);
  SETATTR3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_setattr({},{}) ", xid, debug_string(a));
  // open_object yields both the id and the attributes from before the change. Those attributes
  // feed the permission check, the guard and the before part of the wcc data.
  auto opened = co_await open_object(&fs, a.object);
  if (!opened) co_return put_status(reply, xid, opened.error(), empty_wcc);
  const fileid3 id = opened->id;
  const fattr3& before = opened->attr;
  // Permission is checked before the guard, so a caller who may not make the change gets
  // NFS3ERR_ACCES even when the ctime also differs.
  if (!setattr_permitted(context.auth, before, a.new_attributes)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, empty_wcc);
  }
  // The guard compares ctime, as RFC 1813 asks.
  if (a.guard.obj_ctime && *a.guard.obj_ctime != before.ctime) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_NOT_SYNC, empty_wcc);
  }
  auto after = co_await fs.setattr(id, a.new_attributes);
  if (!after) {
    QP_LOG(nfs_log(), err, "setattr error {} --> {}", xid, after.error());
    co_return put_status(reply, xid, after.error(), empty_wcc);
  }
  QP_LOG(nfs_log(), debug, " setattr success {} --> {}", xid, debug_string(*after));
  // On success the reply carries the size and times from before the change and the full attributes
  // from after it. Every failure sends empty_wcc, with both parts absent.
  wcc_data wcc{pre_op_attributes(before), *after};
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, wcc);
}

namespace {

// The requested ACCESS3 bits that `attr` grants the caller.
uint32_t granted_access(const std::optional<auth_unix>& auth, const fattr3& attr,
                        uint32_t requested) {
  // Read permission maps to READ, execute to LOOKUP and EXECUTE, and write to MODIFY, EXTEND and
  // DELETE. Masking with requested means, for example, that a READ|MODIFY request from a caller
  // with only read permission returns READ.
  uint32_t granted = 0;
  if (permitted(auth, attr, kPermRead)) granted |= ACCESS3_READ;
  if (permitted(auth, attr, kPermExec)) granted |= ACCESS3_LOOKUP | ACCESS3_EXECUTE;
  if (permitted(auth, attr, kPermWrite)) granted |= ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE;
  return granted & requested;
}

}  // namespace

HandlerResult nfsproc3_access(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  nfs_fh3 fh;
  uint32_t requested = 0;
  ORVOLAN_CO_TRY(get(args, fh, requested));
  QP_LOG(nfs_log(), debug, "nfsproc3_access({},{},{}) ", xid, debug_string(fh), requested);
  NFSFileSystem& fs = *context.file_system;
  auto id = fs.fh_to_id(fh);
  if (!id) co_return put_status(reply, xid, id.error(), post_op_attr{});
  auto attr = co_await fs.getattr(*id);
  // A getattr failure still answers NFS3_OK, with no attributes and no granted bits.
  post_op_attr obj_attributes = attr ? post_op_attr(*attr) : post_op_attr();
  uint32_t granted = attr ? granted_access(context.auth, *attr, requested) : 0;
  // On any file system that is not ReadWrite, only READ and LOOKUP survive, so EXECUTE is dropped
  // along with the write bits.
  if (fs.capabilities() != FsCapability::ReadWrite) granted &= ACCESS3_READ | ACCESS3_LOOKUP;
  QP_LOG(nfs_log(), debug, " {} ---> {}", xid, granted);
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, obj_attributes, granted);
}

namespace {

// The handle argument and the object's attributes (absent when getattr
// fails) for FSSTAT and PATHCONF, which answer constants.
struct DescribedObject {
  // Set when the handle does not map to an id; the caller then answers with this status.
  std::optional<nfsstat3> handle_error;
  post_op_attr attributes;
};

boost::asio::awaitable<IoResult<DescribedObject>> describe(const char* name, uint32_t xid,
                                                           XdrReader& args,
                                                           const RPCContext& context) {
  nfs_fh3 fh;
  ORVOLAN_CO_TRY(XDR::deserialize(args, fh));
  QP_LOG(nfs_log(), debug, "{}({},{}) ", name, xid, debug_string(fh));
  NFSFileSystem& fs = *context.file_system;
  DescribedObject d;
  auto id = fs.fh_to_id(fh);
  if (!id) {
    // The handle error is returned as data, not as an IoResult error, so the caller can still send
    // a reply.
    d.handle_error = id.error();
    co_return d;
  }
  auto attr = co_await fs.getattr(*id);
  // A getattr failure leaves attributes empty, and the call continues.
  if (attr) d.attributes = *attr;
  co_return d;
}

}  // namespace

HandlerResult nfsproc3_fsstat(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  auto d = co_await describe("nfsproc3_fsstat", xid, args, context);
  // Only a failure to decode the handle arrives here as an error.
  if (!d) co_return std::unexpected(d.error());
  if (d->handle_error) co_return put_status(reply, xid, *d->handle_error, post_op_attr{});
  FSSTAT3resok ok;
  ok.obj_attributes = d->attributes;
  // Byte counts are fixed at 2^40 and file counts at 2^30, whatever the file system holds.
  ok.tbytes = ok.fbytes = ok.abytes = uint64_t{1} << 40;
  ok.tfiles = ok.ffiles = ok.afiles = uint64_t{1} << 30;
  ok.invarsec = 0xFFFFFFFF;
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, ok);
}

HandlerResult nfsproc3_fsinfo(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  nfs_fh3 fh;
  ORVOLAN_CO_TRY(XDR::deserialize(args, fh));
  QP_LOG(nfs_log(), debug, "nfsproc3_fsinfo({},{}) ", xid, debug_string(fh));
  NFSFileSystem& fs = *context.file_system;
  auto id = fs.fh_to_id(fh);
  // Unlike FSSTAT and PATHCONF, FSINFO takes its body from the file system, and a failure there
  // becomes the reply status.
  if (!id) co_return put_status(reply, xid, id.error(), post_op_attr{});
  auto info = co_await fs.fsinfo(*id);
  if (!info) {
    QP_LOG(nfs_log(), err, "fsinfo error {} --> {}", xid, info.error());
    co_return put_status(reply, xid, info.error(), post_op_attr{});
  }
  QP_LOG(nfs_log(), debug, " {} --> {}", xid, debug_string(*info));
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, *info);
}

HandlerResult nfsproc3_pathconf(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                const RPCContext& context) {
  auto d = co_await describe("nfsproc3_pathconf", xid, args, context);
  if (!d) co_return std::unexpected(d.error());
  if (d->handle_error) co_return put_status(reply, xid, *d->handle_error, post_op_attr{});
  PATHCONF3resok ok;
  ok.obj_attributes = d->attributes;
  // All PATHCONF values are fixed; only the attributes come from the object.
  ok.linkmax = 0;
  ok.name_max = 32768;
  ok.no_trunc = true;
  ok.chown_restricted = true;
  ok.case_insensitive = false;
  ok.case_preserving = true;
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, ok);
}

}  // namespace quillport
