// CREATE, MKDIR, SYMLINK, REMOVE/RMDIR and RENAME. Each reports the changed
// directories' attributes before and after the change (wcc data); the early
// failure replies carry empty wcc data.
#include "nfs/nfs_handlers.h"
#include "nfs/nfs_handlers_common.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames; asio
// allocates and frees them with its own matching operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillport {

namespace {

// A namespace change needs both write and execute on a directory; permitted is asked for the two
// bits together.
constexpr uint32_t kPermChangeDir = kPermWrite | kPermExec;

// The directory a namespace change works in: its id and pre-op attributes.
struct ChangedDir {
  fileid3 id = 0;
  // Attributes read before the change, later reported as the wcc's before.
  fattr3 before;
};

// Steps shared by CREATE, MKDIR, SYMLINK and REMOVE: the directory handle, its
// attributes and the caller's w and x on it. Writes the failure reply (status
// and an empty wcc) and answers none when one of them fails.
boost::asio::awaitable<IoResult<std::optional<ChangedDir>>> open_dir_for_change(
    uint32_t xid, const nfs_fh3& dir, XdrWriter& reply, const RPCContext& context) {
  // Checks run in the order handle, getattr, permission, and the first failure writes its status
  // with an empty wcc. The outer result fails only when writing that reply fails; an empty
  // optional means the reply is written and the caller returns success.
  NFSFileSystem& fs = *context.file_system;
  const wcc_data empty_wcc;
  auto id = fs.fh_to_id(dir);
  if (!id) {
    ORVOLAN_CO_TRY(put_status(reply, xid, id.error(), empty_wcc));
    QP_LOG(nfs_log(), err, "Directory does not exist");
    co_return std::nullopt;
  }
  auto attr = co_await fs.getattr(*id);
  if (!attr) {
    QP_LOG(nfs_log(), err, "Cannot stat directory");
    ORVOLAN_CO_TRY(put_status(reply, xid, attr.error(), empty_wcc));
    co_return std::nullopt;
  }
  if (!permitted(context.auth, *attr, kPermChangeDir)) {
    ORVOLAN_CO_TRY(put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, empty_wcc));
    co_return std::nullopt;
  }
  // The attributes read here become the before half of every later wcc for this directory.
  co_return ChangedDir{*id, *attr};
}

// The directory's wcc after the change: its pre-op attributes and a fresh
// getattr (absent when that fails).
boost::asio::awaitable<wcc_data> dir_wcc(ChangedDir dir, NFSFileSystem& fs) {
  // A failed getattr here leaves after empty instead of failing the reply, so the wcc always
  // carries the pre-op attributes.
  auto after = co_await fs.getattr(dir.id);
  wcc_data wcc;
  wcc.before = pre_op_attributes(dir.before);
  if (after) wcc.after = *after;
  co_return wcc;
}

// The outcome of CREATE, MKDIR or SYMLINK: the new object and its attributes
// (none for an exclusive create).
using MadeObject = NfsResult<std::pair<fileid3, post_op_attr>>;

// Passes an error through; on success the fattr3 becomes attributes that are present, unlike an
// exclusive create's empty ones.
MadeObject made_object(const NfsResult<std::pair<fileid3, fattr3>>& r) {
  if (!r) return std::unexpected(r.error());
  return std::pair{r->first, post_op_attr(r->second)};
}

// After the change: the directory's wcc with the failure status, or the new
// object's handle, its attributes and the wcc.
boost::asio::awaitable<IoResult<>> reply_made(uint32_t xid, ChangedDir dir, MadeObject made,
                                              XdrWriter& reply, NFSFileSystem& fs) {
  // The wcc is fetched before the outcome is looked at, so a failed create, mkdir or symlink still
  // reports the directory's before and after.
  wcc_data wcc = co_await dir_wcc(dir, fs);
  if (!made) co_return put_status(reply, xid, made.error(), wcc);
  // The handle comes from the new file id; the attributes are those MadeObject holds, empty for an
  // exclusive create.
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, post_op_fh3(fs.id_to_fh(made->first)),
                       made->second, wcc);
}

}  // namespace

HandlerResult nfsproc3_create(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  // The write gate is checked before the arguments are parsed, so a closed gate answers ROFS with
  // an empty wcc whatever the arguments.
  if (write_gate_closed(fs)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ROFS, wcc_data{});
  }
  diropargs3 where;
  createmode3 mode = createmode3::UNCHECKED;
  // The name comes first, then the mode; what follows the mode depends on it.
  ORVOLAN_CO_TRY(get(args, where, mode));
  QP_LOG(nfs_log(), debug, "nfsproc3_create({}, {}, {}) ", xid, debug_string(where),
         to_string(mode));
  auto opened = co_await open_dir_for_change(xid, where.dir, reply, context);
  // The outer error is a failed reply write and is passed up; an empty optional means
  // open_dir_for_change already wrote the failure reply.
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return IoResult<>{};
  const ChangedDir& dir = **opened;

  MadeObject made;
  // EXCLUSIVE leaves its verifier unread in args and reports no attributes for the new file, so
  // the reply carries the handle with empty post-op attributes.
  if (mode == createmode3::EXCLUSIVE) {
    // The verifier that follows is not kept: the file system cannot store it.
    QP_LOG(nfs_log(), debug, "create exclusive");
    auto id = co_await fs.create_exclusive(dir.id, where.name);
    if (id) {
      made = std::pair{*id, post_op_attr()};
    } else {
      made = std::unexpected(id.error());
    }
  } else {
    sattr3 attributes;
    // UNCHECKED and GUARDED carry an sattr3 after the mode, which is handed to create.
    ORVOLAN_CO_TRY(XDR::deserialize(args, attributes));
    if (mode == createmode3::GUARDED) {
      QP_LOG(nfs_log(), debug, "create guarded {}", debug_string(attributes));
      // Any successful lookup answers EXIST with the directory's wcc; a failed lookup, of any
      // status, lets the create go on.
      auto existing = co_await fs.lookup(dir.id, where.name);
      if (existing) {
        wcc_data wcc = co_await dir_wcc(dir, fs);
        co_return put_status(reply, xid, nfsstat3::NFS3ERR_EXIST, wcc);
      }
    } else {
      QP_LOG(nfs_log(), debug, "create unchecked {}", debug_string(attributes));
    }
    // For UNCHECKED, what happens to an existing name is up to the file system's create.
    auto created = co_await fs.create(dir.id, where.name, attributes);
    made = made_object(created);
  }
  if (made) {
    QP_LOG(nfs_log(), debug, "create success --> {}, {}", made->first, debug_string(made->second));
  } else {
    QP_LOG(nfs_log(), err, "create error --> {}", made.error());
  }
  auto r = co_await reply_made(xid, dir, std::move(made), reply, fs);
  co_return r;
}

// MKDIR follows CREATE's path: gate, parse, open the directory with w and x, make, then reply_made
// adds the handle, attributes and wcc.
HandlerResult nfsproc3_mkdir(uint32_t xid, XdrReader& args, XdrWriter& reply,
                             const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  if (write_gate_closed(fs)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ROFS, wcc_data{});
  }
  MKDIR3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_mkdir({}, {}) ", xid, debug_string(a));
  auto opened = co_await open_dir_for_change(xid, a.where.dir, reply, context);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return IoResult<>{};
  const ChangedDir& dir = **opened;
  auto made = co_await fs.mkdir(dir.id, a.where.name);
  if (made) {
    QP_LOG(nfs_log(), debug, "mkdir success --> {}, {}", made->first, debug_string(made->second));
  } else {
    QP_LOG(nfs_log(), debug, "mkdir error {} --> {}", xid, made.error());
  }
  auto r = co_await reply_made(xid, dir, made_object(made), reply, fs);
  co_return r;
}

HandlerResult nfsproc3_symlink(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  if (write_gate_closed(fs)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ROFS, wcc_data{});
  }
  SYMLINK3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_symlink({}, {}) ", xid, debug_string(a));
  auto opened = co_await open_dir_for_change(xid, a.where.dir, reply, context);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return IoResult<>{};
  const ChangedDir& dir = **opened;
  // The link's target and attributes go to the file system as received.
  auto made = co_await fs.symlink(dir.id, a.where.name, a.symlink.symlink_data,
                                  a.symlink.symlink_attributes);
  if (made) {
    QP_LOG(nfs_log(), debug, "symlink success --> {}, {}", made->first,
           debug_string(made->second));
  } else {
    QP_LOG(nfs_log(), debug, "symlink error --> {}", made.error());
  }
  auto r = co_await reply_made(xid, dir, made_object(made), reply, fs);
  co_return r;
}

// REMOVE has no new object to report, so its reply is the status and the directory's wcc alone.
HandlerResult nfsproc3_remove(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  if (write_gate_closed(fs)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ROFS, wcc_data{});
  }
  diropargs3 a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_remove({}, {}) ", xid, debug_string(a));
  auto opened = co_await open_dir_for_change(xid, a.dir, reply, context);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return IoResult<>{};
  const ChangedDir& dir = **opened;
  // The wcc is read after the remove whether or not it succeeded, so both replies below carry it.
  auto removed = co_await fs.remove(dir.id, a.name);
  wcc_data wcc = co_await dir_wcc(dir, fs);
  if (!removed) {
    QP_LOG(nfs_log(), err, "remove error {} --> {}", xid, removed.error());
    co_return put_status(reply, xid, removed.error(), wcc);
  }
  QP_LOG(nfs_log(), debug, "remove success");
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, wcc);
}

HandlerResult nfsproc3_rename(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  // RENAME answers two wcc, source directory then target directory; every early failure sends both
  // empty.
  const wcc_data empty_wcc;
  if (write_gate_closed(fs)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ROFS, empty_wcc, empty_wcc);
  }
  diropargs3 from;
  diropargs3 to;
  ORVOLAN_CO_TRY(get(args, from, to));
  QP_LOG(nfs_log(), debug, "nfsproc3_rename({}, {}, {}) ", xid, debug_string(from),
         debug_string(to));
  // Both handles are resolved before either directory is read, so a bad target handle fails before
  // any getattr.
  auto from_id = fs.fh_to_id(from.dir);
  if (!from_id) {
    QP_LOG(nfs_log(), err, "Directory does not exist");
    co_return put_status(reply, xid, from_id.error(), empty_wcc, empty_wcc);
  }
  auto to_id = fs.fh_to_id(to.dir);
  if (!to_id) {
    QP_LOG(nfs_log(), err, "Directory does not exist");
    co_return put_status(reply, xid, to_id.error(), empty_wcc, empty_wcc);
  }
  auto from_before = co_await fs.getattr(*from_id);
  if (!from_before) {
    QP_LOG(nfs_log(), err, "Cannot stat directory");
    co_return put_status(reply, xid, from_before.error(), empty_wcc, empty_wcc);
  }
  auto to_before = co_await fs.getattr(*to_id);
  if (!to_before) {
    QP_LOG(nfs_log(), err, "Cannot stat directory");
    co_return put_status(reply, xid, to_before.error(), empty_wcc, empty_wcc);
  }
  // The caller needs write and execute on both directories; lacking either gives ACCES.
  if (!permitted(context.auth, *from_before, kPermChangeDir) ||
      !permitted(context.auth, *to_before, kPermChangeDir)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, empty_wcc, empty_wcc);
  }
  auto renamed = co_await fs.rename(*from_id, from.name, *to_id, to.name);
  // Both wcc are read after the rename whatever its outcome. When source and target are one
  // directory, the same before attributes and two getattrs of it fill both.
  wcc_data from_wcc = co_await dir_wcc(ChangedDir{*from_id, *from_before}, fs);
  wcc_data to_wcc = co_await dir_wcc(ChangedDir{*to_id, *to_before}, fs);
  if (!renamed) {
    QP_LOG(nfs_log(), err, "rename error {} --> {}", xid, renamed.error());
    co_return put_status(reply, xid, renamed.error(), from_wcc, to_wcc);
  }
  QP_LOG(nfs_log(), debug, "rename success");
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, from_wcc, to_wcc);
}

}  // namespace quillport
