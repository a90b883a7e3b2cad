/*
 * Serves the backend's device over NFS as a root directory holding one regular file, disk.img.
 * Reads, writes and commits of the disk file begin a trace entry, hand the backend call to the
 * blocking pool through run_job, and then end or abandon that entry. A fault on the pool becomes
 * NFS3ERR_IO. Attributes are rebuilt on each call from the fixed ids, the owner, the start time
 * and the backend's current length. File handles carry the id after an eight-byte tag and are
 * checked when decoded.
 */
#include "daemon/image_export.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "daemon/output.h"

namespace orvod {

using quillport::fattr3;
using quillport::fileid3;
using quillport::nfsstat3;
using quillport::NfsResult;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kHandleTag = "orvolan1";

std::unexpected<nfsstat3> fail(nfsstat3 s) { return std::unexpected(s); }

// Only NoSpace has its own NFS status; Io, and any value the switch does not name, falls through
// to NFS3ERR_IO.
nfsstat3 to_nfs(BackendStatus status) {
  switch (status) {
    case BackendStatus::NoSpace:
      return nfsstat3::NFS3ERR_NOSPC;
    case BackendStatus::Io:
      break;
  }
  return nfsstat3::NFS3ERR_IO;
}

// Runs backend work on the blocking pool. A job that stops with a fault is
// reported here and answers NFS3ERR_IO.
template <typename F>
awaitable<std::expected<std::invoke_result_t<F&>, nfsstat3>> run_job(BlockingExecutor pool, F job) {
  // The try covers both starting the job and waiting for it; after a caught fault, control falls
  // through to the NFS3ERR_IO return below.
  try {
    auto pending = run_blocking(pool, std::move(job));
    auto result = co_await std::move(pending);
    co_return result;
  } catch (const std::exception& e) {
    print_line(fmt::format("orvod: i/o error: {}", e.what()));
  }
  co_return std::unexpected(nfsstat3::NFS3ERR_IO);
}

}  // namespace

// A null trace is replaced by a default Trace, so trace_ is never null and is called without
// checks; a null warm set is kept and checked in read.
ImageExport::ImageExport(std::unique_ptr<Trace> trace, std::shared_ptr<Backend> backend,
                         std::shared_ptr<WarmSet> warm, quillport::nfstime3 start, uint32_t uid, uint32_t gid,
                         BlockingExecutor blocking)
    : trace_(trace ? std::move(trace) : std::make_unique<Trace>()),
      backend_(std::move(backend)),
      warm_(std::move(warm)),
      start_(start),
      uid_(uid),
      gid_(gid),
      blocking_(blocking) {}

NfsResult<fattr3> ImageExport::attributes(fileid3 id) const {
  fattr3 a;
  a.nlink = 1;
  a.uid = uid_;
  a.gid = gid_;
  a.fsid = kExportFsid;
  a.fileid = id;
  a.atime = a.mtime = a.ctime = start_;
  // The root needs no backend call, so its attributes succeed even when the backend cannot report
  // its length.
  if (id == kRootId) {
    a.ftype = quillport::ftype3::NF3DIR;
    a.mode = 0755;
    return a;
  }
  if (id != kDiskId) return fail(nfsstat3::NFS3ERR_STALE);
  auto len = backend_->len();
  if (!len) return fail(to_nfs(len.error()));
  a.ftype = quillport::ftype3::NF3REG;
  a.mode = 0644;
  // size and used are both the backend length: an 8 MiB device reports 8388608 for each.
  a.size = a.used = *len;
  return a;
}

quillport::FsCapability ImageExport::capabilities() { return quillport::FsCapability::ReadWrite; }

fileid3 ImageExport::root_dir() { return kRootId; }

awaitable<NfsResult<fileid3>> ImageExport::lookup(fileid3 dirid, quillport::filename3 name) {
  if (dirid != kRootId) co_return fail(nfsstat3::NFS3ERR_NOTDIR);
  // Both . and .. resolve to the root, which has no parent in this export.
  if (name == quillport::nfsstring::from(".") || name == quillport::nfsstring::from("..")) co_return kRootId;
  if (name == quillport::nfsstring::from("disk.img")) co_return kDiskId;
  co_return fail(nfsstat3::NFS3ERR_NOENT);
}

awaitable<NfsResult<fattr3>> ImageExport::getattr(fileid3 id) { co_return attributes(id); }

awaitable<NfsResult<fattr3>> ImageExport::setattr(fileid3 id, quillport::sattr3 setattr) {
  // Mode, owner and times are ignored; only the size can be asked for.
  if (!setattr.size) {
    // Without a size nothing is changed; the id is only checked and its current attributes
    // returned.
    if (id != kRootId && id != kDiskId) co_return fail(nfsstat3::NFS3ERR_STALE);
    co_return attributes(id);
  }
  if (id != kDiskId) co_return fail(nfsstat3::NFS3ERR_ISDIR);
  // A store-backed device has a fixed length: the same size succeeds as a no-op and any other size
  // is NFS3ERR_NOTSUPP. Only an image-file backend is resized.
  if (const auto* store = backend_->store()) {
    if (*setattr.size != store->len()) co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
    co_return attributes(id);
  }
  auto r = backend_->set_file_len(*setattr.size);
  if (!r) co_return fail(to_nfs(r.error()));
  co_return attributes(id);
}

awaitable<NfsResult<std::pair<orvolan::UninitBytes, bool>>> ImageExport::read(fileid3 id, uint64_t offset,
                                                                               uint32_t count) {
  // Every id but the disk file, unknown ids included, answers NFS3ERR_ISDIR.
  if (id != kDiskId) co_return fail(nfsstat3::NFS3ERR_ISDIR);
  auto started = trace_->begin();
  // A count beyond what FSINFO advertises would make the daemon allocate up
  // to 4 GiB per call; such a READ gets a short reply instead.
  const uint32_t asked = std::min(count, kMaxReadBytes);
  // Even a finished read-ahead is taken on the pool: whether the store still
  // answers reads is asked under its lock, which a write or the checkpoint
  // may hold, and this thread serves every other call of its lane.
  //
  // A large read is cut into parts that the backend's helpers read at once;
  // they are woken now, while the pool's thread wakes for the job.
  backend_->expect_read(asked);
  // The lambda holds its own shared_ptr to the backend, so the backend stays alive while the pool
  // runs the job.
  auto job = [backend = backend_, offset, asked] { return backend->read(offset, asked, true); };
  auto pending = run_job(blocking_, std::move(job));
  auto result = co_await std::move(pending);
  // The outer result fails only when run_job caught a fault; the trace entry is then abandoned and
  // the warm set is not told.
  if (!result) {
    trace_->abandon();
    co_return fail(result.error());
  }
  trace_->end(started, 'R', offset, count);
  if (warm_) warm_->note_read(offset, count);
  // The trace entry ends before the inner result is checked, so a READ that the backend failed is
  // still recorded with op R.
  if (!*result) co_return fail(to_nfs(result->error()));
  co_return std::move(**result);
}

awaitable<NfsResult<fattr3>> ImageExport::write(fileid3 id, uint64_t offset, std::vector<uint8_t> data) {
  if (id != kDiskId) co_return fail(nfsstat3::NFS3ERR_ISDIR);
  auto started = trace_->begin();
  // The length is taken before data is moved into the job, because data cannot be read after the
  // move.
  const auto length = static_cast<uint32_t>(data.size());
  auto job = [backend = backend_, offset, data = std::move(data)] { return backend->write(offset, data); };
  auto pending = run_job(blocking_, std::move(job));
  auto result = co_await std::move(pending);
  if (!result || !*result) {
    trace_->abandon();
    // A caught fault already carries an NFS status; a backend error goes through to_nfs.
    co_return fail(result ? to_nfs(result->error()) : result.error());
  }
  trace_->end(started, 'W', offset, length);
  // The attributes are fetched after the write, so a write that grew the file reports the new
  // size.
  co_return attributes(kDiskId);
}

awaitable<NfsResult<std::pair<fileid3, fattr3>>> ImageExport::create(fileid3, quillport::filename3,
                                                                      quillport::sattr3) {
  co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
}

awaitable<NfsResult<fileid3>> ImageExport::create_exclusive(fileid3, quillport::filename3) {
  co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
}

awaitable<NfsResult<std::pair<fileid3, fattr3>>> ImageExport::mkdir(fileid3, quillport::filename3) {
  co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
}

awaitable<NfsResult<void>> ImageExport::remove(fileid3, quillport::filename3) {
  co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
}

awaitable<NfsResult<void>> ImageExport::rename(fileid3, quillport::filename3, fileid3, quillport::filename3) {
  co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
}

awaitable<NfsResult<quillport::ReadDirResult>> ImageExport::readdir(fileid3 dirid, fileid3 start_after,
                                                                     size_t /*max_entries*/) {
  if (dirid != kRootId) co_return fail(nfsstat3::NFS3ERR_NOTDIR);
  quillport::ReadDirResult r;
  r.end = true;
  // disk.img is the only entry, so a cookie of 2 or more leaves nothing to list; 0 or 1 returns
  // it, and the listing is always marked as ended.
  if (start_after >= kDiskId) co_return r;
  auto attr = attributes(kDiskId);
  // If the backend cannot report its length, the whole listing fails rather than listing the entry
  // without attributes.
  if (!attr) co_return fail(attr.error());
  r.entries.push_back(quillport::DirEntry{kDiskId, quillport::nfsstring::from("disk.img"), *attr});
  co_return r;
}

awaitable<NfsResult<std::pair<fileid3, fattr3>>> ImageExport::symlink(fileid3, quillport::filename3,
                                                                       quillport::nfspath3, quillport::sattr3) {
  co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
}

awaitable<NfsResult<quillport::nfspath3>> ImageExport::readlink(fileid3) {
  co_return fail(nfsstat3::NFS3ERR_NOTSUPP);
}

// Both backends offer unstable writes: the store makes them durable at
// COMMIT, and so does the image file, which is synced there.
bool ImageExport::unstable_writes() { return true; }

// COMMIT and stable WRITE share commit_traced; the op letter picks both the trace tag and the kind
// of flush, and only the stable write records an offset and length.
awaitable<NfsResult<void>> ImageExport::commit(fileid3 id) { return commit_traced(id, 'C', 0, 0); }

awaitable<NfsResult<void>> ImageExport::commit_stable_write(fileid3 id, uint64_t offset, uint32_t count) {
  return commit_traced(id, 'S', offset, count);
}

awaitable<NfsResult<void>> ImageExport::commit_traced(fileid3 id, char op, uint64_t offset, uint32_t length) {
  // Only the disk file is flushed; any other id succeeds at once, with no trace entry.
  if (id != kDiskId) co_return NfsResult<void>{};
  auto started = trace_->begin();
  // durable is true only for 'C', so a stable write asks the backend for the lighter flush.
  const bool durable = op == 'C';
  auto job = [backend = backend_, durable] { return backend->flush(durable); };
  auto pending = run_job(blocking_, std::move(job));
  auto result = co_await std::move(pending);
  if (!result || !*result) {
    trace_->abandon();
    co_return fail(result ? to_nfs(result->error()) : result.error());
  }
  trace_->end(started, op, offset, length);
  co_return NfsResult<void>{};
}

awaitable<NfsResult<quillport::fsinfo3>> ImageExport::fsinfo(fileid3 root_fileid) {
  NfsResult<quillport::fsinfo3> info = co_await NFSFileSystem::fsinfo(root_fileid);
  if (info) {
    // Raises maxfilesize to at least the device length; if the length fails, the interface's
    // default stays.
    if (auto len = backend_->len(); len) info->maxfilesize = std::max(info->maxfilesize, *len);
  }
  co_return info;
}

// The handle is the eight-byte tag, then the id least significant byte first: id 2 gives the tag
// followed by 02 00 00 00 00 00 00 00, 16 bytes in all.
quillport::nfs_fh3 ImageExport::id_to_fh(fileid3 id) {
  quillport::nfs_fh3 fh;
  fh.data.assign(kHandleTag.begin(), kHandleTag.end());
  for (int i = 0; i < 8; ++i) fh.data.push_back(static_cast<uint8_t>(id >> (8 * i)));
  return fh;
}

NfsResult<fileid3> ImageExport::fh_to_id(const quillport::nfs_fh3& fh) {
  // The size check comes first, so the memcmp and the reads of bytes 8 to 15 stay in range.
  if (fh.data.size() != 16 || std::memcmp(fh.data.data(), kHandleTag.data(), 8) != 0)
    return fail(nfsstat3::NFS3ERR_BADHANDLE);
  fileid3 id = 0;
  // Reads bytes 15 down to 8, shifting left each time, which undoes the byte order id_to_fh
  // writes.
  for (int i = 7; i >= 0; --i) id = (id << 8) | fh.data[8 + i];
  // A well-formed handle that names any other id is stale rather than bad.
  if (id != kRootId && id != kDiskId) return fail(nfsstat3::NFS3ERR_STALE);
  return id;
}

quillport::writeverf3 ImageExport::serverid() {
  const uint64_t g = quillport::get_generation_number();
  quillport::writeverf3 v{};
  // The write verifier is the generation number's eight bytes, least significant first.
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(g >> (8 * i));
  return v;
}

}  // namespace orvod
