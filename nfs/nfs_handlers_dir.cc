// LOOKUP, READLINK, READDIR and READDIRPLUS. Listings are sized exactly while
// they are built: every entry is encoded once into a scratch buffer and is
// either appended to the reply or dropped with the rest of the listing.
// Cookies are file ids.
#include "nfs/nfs_handlers.h"

#include <fmt/ranges.h>

#include "nfs/nfs_handlers_common.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames; asio
// allocates and frees them with its own matching operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillport {

namespace {

// Room kept free of a listing budget for what follows the entries.
constexpr uint64_t kListingReserve = 128;

// The directory's mtime, seconds then nanoseconds, big-endian.
cookieverf3 cookie_verifier(const fattr3& dir) {
  uint64_t v = (uint64_t{dir.mtime.seconds} << 32) | dir.mtime.nseconds;
  cookieverf3 out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return out;
}

// A budget below the reserve leaves no room for entries at all (rather than
// wrapping around to no limit).
uint64_t listing_budget(count3 count) {
  return count > kListingReserve ? count - kListingReserve : 0;
}

// What READDIR and READDIRPLUS share before they list: the directory id, its
// attributes, and the verifier; or the failure reply already written.
struct ListedDir {
  fileid3 id = 0;
  fattr3 attr;
  cookieverf3 verifier{};
};

boost::asio::awaitable<IoResult<std::optional<ListedDir>>> open_listing(
    uint32_t xid, const nfs_fh3& dir, XdrWriter& reply, const RPCContext& context) {
  NFSFileSystem& fs = *context.file_system;
  auto id = fs.fh_to_id(dir);
  if (!id) {
    QP_CO_TRY(put_status(reply, xid, id.error(), post_op_attr{}));
    co_return std::nullopt;
  }
  auto attr = co_await fs.getattr(*id);
  if (!attr) {
    QP_CO_TRY(put_status(reply, xid, attr.error(), post_op_attr{}));
    co_return std::nullopt;
  }
  if (!permitted(context.auth, *attr, kPermRead)) {
    QP_CO_TRY(put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, post_op_attr(*attr)));
    co_return std::nullopt;
  }
  ListedDir d{*id, *attr, cookie_verifier(*attr)};
  QP_LOG(nfs_log(), debug, " -- dir attributes {}, verifier {:02x}", debug_string(d.attr),
         fmt::join(d.verifier, ""));
  co_return d;
}

}  // namespace

HandlerResult nfsproc3_lookup(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  diropargs3 a;
  QP_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_lookup({},{}) ", xid, debug_string(a));
  NFSFileSystem& fs = *context.file_system;
  auto dirid = fs.fh_to_id(a.dir);
  if (!dirid) co_return put_status(reply, xid, dirid.error(), post_op_attr{});
  auto dir_attr = co_await fs.getattr(*dirid);
  if (!dir_attr) co_return put_status(reply, xid, dir_attr.error(), post_op_attr{});
  post_op_attr dir_attributes = *dir_attr;
  if (!permitted(context.auth, *dir_attr, kPermExec)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, dir_attributes);
  }
  // "." and ".." are the file system's to resolve, like any name.
  auto found = co_await fs.lookup(*dirid, a.name);
  if (!found) {
    QP_LOG(nfs_log(), debug, "lookup error {}({}) --> {}", xid, a.name, found.error());
    co_return put_status(reply, xid, found.error(), dir_attributes);
  }
  auto obj_attr = co_await fs.getattr(*found);
  post_op_attr obj_attributes = obj_attr ? post_op_attr(*obj_attr) : post_op_attr();
  QP_LOG(nfs_log(), debug, "lookup success {} --> {}", xid, debug_string(obj_attributes));
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, fs.id_to_fh(*found), obj_attributes,
                       dir_attributes);
}

HandlerResult nfsproc3_readlink(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                const RPCContext& context) {
  nfs_fh3 fh;
  QP_CO_TRY(XDR::deserialize(args, fh));
  QP_LOG(nfs_log(), debug, "nfsproc3_readlink({},{}) ", xid, debug_string(fh));
  NFSFileSystem& fs = *context.file_system;
  auto id = fs.fh_to_id(fh);
  if (!id) co_return put_status(reply, xid, id.error(), post_op_attr{});
  auto attr = co_await fs.getattr(*id);
  if (!attr) co_return put_status(reply, xid, attr.error(), post_op_attr{});
  post_op_attr symlink_attributes = *attr;
  auto target = co_await fs.readlink(*id);
  if (!target) co_return put_status(reply, xid, target.error(), symlink_attributes);
  QP_LOG(nfs_log(), debug, " {} --> {}", xid, *target);
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, symlink_attributes, *target);
}

HandlerResult nfsproc3_readdir(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context) {
  READDIR3args a;
  QP_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_readdir({},{}) ", xid, debug_string(a));
  auto opened = co_await open_listing(xid, a.dir, reply, context);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return IoResult<>{};
  const ListedDir& dir = **opened;
  bool client_sent_verifier = a.cookieverf != cookieverf3{};
  uint64_t budget = listing_budget(a.count);
  size_t hint = a.count / 16;

  NFSFileSystem& fs = *context.file_system;
  // The listing resumes after the client's cookie: the short listing of the
  // file-system interface always starts at the first entry, so a directory
  // needing more than one page would never be listed to its end.
  auto listed = co_await fs.readdir(dir.id, a.cookie, hint);
  if (!listed) {
    QP_LOG(nfs_log(), err, "readdir error {} --> {} ", xid, listed.error());
    co_return put_status(reply, xid, listed.error(), post_op_attr(dir.attr));
  }
  ReadDirSimpleResult result = ReadDirSimpleResult::from_readdir_result(*listed);

  WriteCounter counter(reply);
  QP_CO_TRY(put_status(counter, xid, nfsstat3::NFS3_OK, post_op_attr(dir.attr), dir.verifier));
  size_t written = 0;
  uint64_t dir_bytes = 0;
  bool all_written = true;
  for (const DirEntrySimple& e : result.entries) {
    entry3 entry{e.fileid, e.name, e.fileid};
    XdrWriter scratch;
    QP_CO_TRY(put(scratch, true, entry));
    if (scratch.size() + counter.count() >= budget) {
      QP_LOG(nfs_log(), trace, " -- insufficient space. truncating");
      all_written = false;
      break;
    }
    QP_LOG(nfs_log(), trace, " -- entry {}", debug_string(entry));
    QP_CO_TRY(counter.write_all(scratch.bytes()));
    ++written;
    dir_bytes += e.name.size() + 20;
    QP_LOG(nfs_log(), trace, " -- dirbytes {} bytes {}", dir_bytes, counter.count());
  }
  bool eof = all_written && result.end;
  QP_CO_TRY(put(counter, false));
  QP_LOG(nfs_log(), debug, "  -- readdir eof {}", eof);
  QP_CO_TRY(put(counter, eof));
  QP_LOG(nfs_log(), debug,
         "readdir {}, has_version {}, start at {}, flushing {} entries, complete {}", dir.id,
         client_sent_verifier, a.cookie, written, all_written);
  co_return IoResult<>{};
}

HandlerResult nfsproc3_readdirplus(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                   const RPCContext& context) {
  READDIRPLUS3args a;
  QP_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_readdirplus({},{}) ", xid, debug_string(a));
  auto opened = co_await open_listing(xid, a.dir, reply, context);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return IoResult<>{};
  const ListedDir& dir = **opened;
  bool client_sent_verifier = a.cookieverf != cookieverf3{};
  uint64_t budget = listing_budget(a.maxcount);
  uint64_t dircount = a.dircount;
  size_t hint = a.dircount / 16;

  NFSFileSystem& fs = *context.file_system;
  auto listed = co_await fs.readdir(dir.id, a.cookie, hint);
  if (!listed) {
    QP_LOG(nfs_log(), err, "readdir error {} --> {} ", xid, listed.error());
    co_return put_status(reply, xid, listed.error(), post_op_attr(dir.attr));
  }

  WriteCounter counter(reply);
  QP_CO_TRY(put_status(counter, xid, nfsstat3::NFS3_OK, post_op_attr(dir.attr), dir.verifier));
  size_t written = 0;
  uint64_t dir_bytes = 0;
  bool all_written = true;
  for (const DirEntry& e : listed->entries) {
    entryplus3 entry{e.fileid, e.name, e.fileid, post_op_attr(e.attr),
                     post_op_fh3(fs.id_to_fh(e.fileid))};
    XdrWriter scratch;
    QP_CO_TRY(put(scratch, true, entry));
    // File id 8, name length word 4, cookie 8, and the name without padding.
    uint64_t entry_dir_bytes = dir_bytes + e.name.size() + 20;
    if (scratch.size() + counter.count() >= budget || entry_dir_bytes >= dircount) {
      QP_LOG(nfs_log(), trace, " -- insufficient space. truncating");
      all_written = false;
      break;
    }
    QP_LOG(nfs_log(), trace, " -- entry {}", debug_string(entry));
    QP_CO_TRY(counter.write_all(scratch.bytes()));
    ++written;
    dir_bytes = entry_dir_bytes;
    QP_LOG(nfs_log(), trace, " -- dirbytes {} bytes {}", dir_bytes, counter.count());
  }
  bool eof = all_written && listed->end;
  QP_CO_TRY(put(counter, false));
  QP_LOG(nfs_log(), debug, "  -- readdir eof {}", eof);
  QP_CO_TRY(put(counter, eof));
  QP_LOG(nfs_log(), debug,
         "readdirplus {}, has_version {}, start at {}, flushing {} entries, complete {}",
         dir.id, client_sent_verifier, a.cookie, written, all_written);
  co_return IoResult<>{};
}

}  // namespace quillport
