// READ, WRITE and COMMIT, with the write-durability protocol: a write may be
// acknowledged UNSTABLE and made durable by a later COMMIT; every reply carries
// the server verifier so a client notices a restart that may have lost data.
#include "nfs/nfs_handlers.h"
#include "nfs/nfs_handlers_common.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames; asio
// allocates and frees them with its own matching operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillport {

HandlerResult nfsproc3_read(uint32_t xid, XdrReader& args, XdrWriter& reply,
                            const RPCContext& context) {
  READ3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_read({},{}) ", xid, debug_string(a));
  NFSFileSystem& fs = *context.file_system;
  auto opened = co_await open_object(&fs, a.file);
  if (!opened) co_return put_status(reply, xid, opened.error(), post_op_attr{});
  const fileid3 id = opened->id;
  const fattr3& attr = opened->attr;
  post_op_attr file_attributes = attr;
  if (!permitted(context.auth, attr, kPermRead)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, file_attributes);
  }
  // NFS allows short reads; a count beyond rtmax would make the file system
  // allocate it and the reply could not be sent.
  uint32_t count = std::min(a.count, kMaxReadCount);
  auto data = co_await fs.read(id, a.offset, count);
  if (!data) {
    QP_LOG(nfs_log(), err, "read error {} --> {}", xid, data.error());
    co_return put_status(reply, xid, data.error(), file_attributes);
  }
  // READ3resok, with the data handed over rather than copied into the reply:
  // it goes out as a piece of its own in the reply's gathered write.
  const auto count_read = static_cast<count3>(data->first.size());
  ORVOLAN_CO_TRY(put_status(reply, xid, nfsstat3::NFS3_OK, file_attributes, count_read, data->second));
  co_return reply.write_opaque_owned(std::move(data->first));
}

HandlerResult nfsproc3_write(uint32_t xid, XdrReader& args, XdrWriter& reply,
                             const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  const wcc_data empty_wcc;
  if (write_gate_closed(fs)) co_return put_status(reply, xid, nfsstat3::NFS3ERR_ROFS, empty_wcc);
  WRITE3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_write({},...) ", xid);
  if (a.data.size() != a.count) {
    co_return XDR::serialize(reply, garbage_args_reply_message(xid));
  }
  auto opened = co_await open_object(&fs, a.file);
  if (!opened) co_return put_status(reply, xid, opened.error(), empty_wcc);
  const fileid3 id = opened->id;
  const fattr3& before = opened->attr;
  if (!permitted(context.auth, before, kPermWrite)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, empty_wcc);
  }
  auto count = static_cast<uint32_t>(a.data.size());
  auto after = co_await fs.write(id, a.offset, std::move(a.data));

  stable_how committed = stable_how::FILE_SYNC;
  NfsResult<void> stable_flush;
  if (fs.unstable_writes()) {
    if (a.stable == static_cast<uint32_t>(stable_how::UNSTABLE)) {
      committed = stable_how::UNSTABLE;
    } else if (after) {
      // A stable request is never acknowledged ahead of its flush.
      stable_flush = co_await fs.commit_stable_write(id, a.offset, count);
    }
  }
  nfsstat3 failure = nfsstat3::NFS3_OK;
  if (!after) {
    failure = after.error();
  } else if (!stable_flush) {
    failure = stable_flush.error();
  }
  if (failure != nfsstat3::NFS3_OK) {
    QP_LOG(nfs_log(), err, "write error {} --> {}", xid, failure);
    co_return put_status(reply, xid, failure, empty_wcc);
  }
  QP_LOG(nfs_log(), debug, "write success {} --> {}", xid, debug_string(*after));
  WRITE3resok ok;
  ok.file_wcc = wcc_data{pre_op_attributes(before), *after};
  ok.count = a.count;
  ok.committed = committed;
  ok.verf = fs.serverid();
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, ok);
}

HandlerResult nfsproc3_commit(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  COMMIT3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_commit({},{}) ", xid, debug_string(a));
  NFSFileSystem& fs = *context.file_system;
  const wcc_data empty_wcc;
  auto opened = co_await open_object(&fs, a.file);
  if (!opened) co_return put_status(reply, xid, opened.error(), empty_wcc);
  const fileid3 id = opened->id;
  const fattr3& attr = opened->attr;
  if (!permitted(context.auth, attr, kPermWrite)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, empty_wcc);
  }
  // The whole file: COMMIT's range is advisory and the file system flushes it all.
  auto done = co_await fs.commit(id);
  if (!done) co_return put_status(reply, xid, done.error(), empty_wcc);
  auto after = co_await fs.getattr(id);
  COMMIT3resok ok;
  if (after) ok.file_wcc.after = *after;
  ok.verf = fs.serverid();
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, ok);
}

}  // namespace quillport
