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
  auto opened = co_await open_object(&fs, dir);
  if (!opened) {
    ORVOLAN_CO_TRY(put_status(reply, xid, opened.error(), post_op_attr{}));
    co_return std::nullopt;
  }
  const fileid3 id = opened->id;
  const fattr3& attr = opened->attr;
  if (!permitted(context.auth, attr, kPermRead)) {
    ORVOLAN_CO_TRY(put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, post_op_attr(attr)));
    co_return std::nullopt;
  }
  ListedDir d{id, attr, cookie_verifier(attr)};
  QP_LOG(nfs_log(), debug, " -- dir attributes {}, verifier {:02x}", debug_string(d.attr),
         fmt::join(d.verifier, ""));
  co_return d;
}

}  // namespace

HandlerResult nfsproc3_lookup(uint32_t xid, XdrReader& args, XdrWriter& reply,
                              const RPCContext& context) {
  diropargs3 a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_lookup({},{}) ", xid, debug_string(a));
  NFSFileSystem& fs = *context.file_system;
  auto opened = co_await open_object(&fs, a.dir);
  if (!opened) co_return put_status(reply, xid, opened.error(), post_op_attr{});
  const fileid3 dirid = opened->id;
  const fattr3& dir_attr = opened->attr;
  post_op_attr dir_attributes = dir_attr;
  if (!permitted(context.auth, dir_attr, kPermExec)) {
    co_return put_status(reply, xid, nfsstat3::NFS3ERR_ACCES, dir_attributes);
  }
  // "." and ".." are the file system's to resolve, like any name.
  auto found = co_await fs.lookup(dirid, a.name);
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
  ORVOLAN_CO_TRY(XDR::deserialize(args, fh));
  QP_LOG(nfs_log(), debug, "nfsproc3_readlink({},{}) ", xid, debug_string(fh));
  NFSFileSystem& fs = *context.file_system;
  auto opened = co_await open_object(&fs, fh);
  if (!opened) co_return put_status(reply, xid, opened.error(), post_op_attr{});
  post_op_attr symlink_attributes = opened->attr;
  const fileid3 id = opened->id;
  auto target = co_await fs.readlink(id);
  if (!target) co_return put_status(reply, xid, target.error(), symlink_attributes);
  QP_LOG(nfs_log(), debug, " {} --> {}", xid, *target);
  co_return put_status(reply, xid, nfsstat3::NFS3_OK, symlink_attributes, *target);
}

namespace {

// What a listing request asks for; READDIR has no directory-byte limit.
struct ListingRequest {
  const char* proc;  // for events
  nfs_fh3 dir;
  cookie3 cookie = 0;
  bool client_sent_verifier = false;
  uint64_t budget = 0;                  // reply bytes
  std::optional<uint64_t> dir_limit;    // READDIRPLUS: dircount
  size_t hint = 0;                      // entries asked of the file system
  bool plus = false;                    // entryplus3 with attributes and handles
};

// Writes the listing through a byte counter: an entry goes in only while the
// reply stays below the budget (and, for READDIRPLUS, the names below
// dircount); eof only when every returned entry went in and the listing ended.
// A budget that holds not even the first entry is NFS3ERR_TOOSMALL: an empty
// page without eof would only be asked for again, for ever.
IoResult<> write_listing(XdrWriter& reply, uint32_t xid, const ListedDir& dir,
                         const ReadDirResult& listed, const ListingRequest& req,
                         NFSFileSystem& fs) {
  XdrWriter page;
  WriteCounter counter(page);
  ORVOLAN_TRY(put_status(counter, xid, nfsstat3::NFS3_OK, post_op_attr(dir.attr), dir.verifier));
  size_t written = 0;
  uint64_t dir_bytes = 0;
  bool all_written = true;
  for (const DirEntry& e : listed.entries) {
    XdrWriter scratch;
    if (req.plus) {
      entryplus3 entry{e.fileid, e.name, e.fileid, post_op_attr(e.attr),
                       post_op_fh3(fs.id_to_fh(e.fileid))};
      ORVOLAN_TRY(put(scratch, true, entry));
      QP_LOG(nfs_log(), trace, " -- entry {}", debug_string(entry));
    } else {
      entry3 entry{e.fileid, e.name, e.fileid};
      ORVOLAN_TRY(put(scratch, true, entry));
      QP_LOG(nfs_log(), trace, " -- entry {}", debug_string(entry));
    }
    // File id 8, name length word 4, cookie 8, and the name without padding.
    uint64_t entry_dir_bytes = dir_bytes + e.name.size() + 20;
    if (scratch.size() + counter.count() >= req.budget ||
        (req.dir_limit && entry_dir_bytes >= *req.dir_limit)) {
      QP_LOG(nfs_log(), trace, " -- insufficient space. truncating");
      all_written = false;
      break;
    }
    ORVOLAN_TRY(counter.write_all(scratch.bytes()));
    ++written;
    dir_bytes = entry_dir_bytes;
    QP_LOG(nfs_log(), trace, " -- dirbytes {} bytes {}", dir_bytes, counter.count());
  }
  if (written == 0 && !listed.entries.empty()) {
    QP_LOG(nfs_log(), debug, "{} {}: no room for one entry", req.proc, dir.id);
    return put_status(reply, xid, nfsstat3::NFS3ERR_TOOSMALL, post_op_attr(dir.attr));
  }
  bool eof = all_written && listed.end;
  ORVOLAN_TRY(put(counter, false));
  QP_LOG(nfs_log(), debug, "  -- readdir eof {}", eof);
  ORVOLAN_TRY(put(counter, eof));
  QP_LOG(nfs_log(), debug, "{} {}, has_version {}, start at {}, flushing {} entries, complete {}",
         req.proc, dir.id, req.client_sent_verifier, req.cookie, written, all_written);
  return reply.write_all(page.bytes());
}

boost::asio::awaitable<IoResult<>> list_directory(uint32_t xid, ListingRequest req,
                                                  XdrWriter& reply, const RPCContext& context) {
  auto opened = co_await open_listing(xid, req.dir, reply, context);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return IoResult<>{};
  const ListedDir& dir = **opened;
  NFSFileSystem& fs = *context.file_system;
  // READDIR resumes after the client's cookie too: the short listing of the
  // file-system interface always starts at the first entry, so a directory
  // needing more than one page would never be listed to its end.
  auto listed = co_await fs.readdir(dir.id, req.cookie, req.hint);
  if (!listed) {
    QP_LOG(nfs_log(), err, "readdir error {} --> {} ", xid, listed.error());
    co_return put_status(reply, xid, listed.error(), post_op_attr(dir.attr));
  }
  co_return write_listing(reply, xid, dir, *listed, req, fs);
}

}  // namespace

HandlerResult nfsproc3_readdir(uint32_t xid, XdrReader& args, XdrWriter& reply,
                               const RPCContext& context) {
  READDIR3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_readdir({},{}) ", xid, debug_string(a));
  ListingRequest req{"readdir", std::move(a.dir), a.cookie, a.cookieverf != cookieverf3{},
                     listing_budget(a.count), std::nullopt, a.count / 16u, false};
  auto r = co_await list_directory(xid, std::move(req), reply, context);
  co_return r;
}

HandlerResult nfsproc3_readdirplus(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                   const RPCContext& context) {
  READDIRPLUS3args a;
  ORVOLAN_CO_TRY(XDR::deserialize(args, a));
  QP_LOG(nfs_log(), debug, "nfsproc3_readdirplus({},{}) ", xid, debug_string(a));
  ListingRequest req{"readdirplus", std::move(a.dir), a.cookie, a.cookieverf != cookieverf3{},
                     listing_budget(a.maxcount), uint64_t{a.dircount}, a.dircount / 16u, true};
  auto r = co_await list_directory(xid, std::move(req), reply, context);
  co_return r;
}

}  // namespace quillport
