#include "linux/mount_nfs/mount_nfs_fs.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace mount_nfs {
namespace {

constexpr double kAttrTimeout = 1.0;

Bridge& bridge(fuse_req_t req) { return *static_cast<Bridge*>(fuse_req_userdata(req)); }

// A directory being listed: the server's cookie verifier between calls.
struct DirHandle {
  Verifier cookieverf{};
};

}  // namespace

Bridge::Bridge(NfsClient& client, FileHandle root) : client_(client) {
  ino_of(root);
  committer_ = std::thread([this] { committer(); });
  for (size_t i = 0; i < kReadAheadThreads; ++i) fetchers_.emplace_back([this] { fetcher(); });
}

Bridge::~Bridge() {
  {
    std::lock_guard lock(kept_mu_);
    stopping_ = true;
  }
  kept_cv_.notify_all();
  if (committer_.joinable()) committer_.join();
  stop_fetchers();
}

void Bridge::fetch(File& f, const ReadAhead::ChunkRef& c, std::optional<Clock::time_point> give_up) {
  std::vector<uint8_t> data;
  bool eof = false;
  auto r = client_.read(
      f.fh, c->offset, static_cast<uint32_t>(ReadAhead::kChunk),
      [&](std::span<const uint8_t> got, bool end) {
        data.assign(got.begin(), got.end());
        eof = end;
      },
      give_up);
  f.ahead.complete(c, r.has_value(), std::move(data), eof);
}

void Bridge::ask_ahead(File& f, const std::vector<ReadAhead::ChunkRef>& chunks) {
  if (chunks.empty()) return;
  {
    std::lock_guard lock(fetch_mu_);
    if (!fetch_stopping_) {
      for (const auto& c : chunks) fetch_jobs_.push_back({&f, c});
      fetch_cv_.notify_all();
      return;
    }
  }
  // Stopping: no fetcher takes them, so no reader may wait for them.
  for (const auto& c : chunks) f.ahead.complete(c, false, {}, false);
}

void Bridge::fetcher() {
  for (;;) {
    FetchJob job;
    {
      std::unique_lock lock(fetch_mu_);
      fetch_cv_.wait(lock, [&] { return fetch_stopping_ || !fetch_jobs_.empty(); });
      if (fetch_stopping_) return;
      job = std::move(fetch_jobs_.front());
      fetch_jobs_.pop_front();
    }
    // A chunk read ahead is worth little once it is late: past this, the
    // reader waiting for it (if any) reads for itself, as long as it takes.
    fetch(*job.file, job.chunk, Clock::now() + std::chrono::seconds(10));
  }
}

void Bridge::stop_fetchers() {
  std::deque<FetchJob> left;
  {
    std::lock_guard lock(fetch_mu_);
    fetch_stopping_ = true;
    left.swap(fetch_jobs_);
  }
  fetch_cv_.notify_all();
  for (auto& t : fetchers_)
    if (t.joinable()) t.join();
  for (auto& job : left) job.file->ahead.complete(job.chunk, false, {}, false);
}

Bridge::File& Bridge::file(fuse_ino_t ino) {
  std::lock_guard lock(inodes_mu_);
  return *files_.at(ino - 1);
}

fuse_ino_t Bridge::ino_of(const FileHandle& fh) {
  std::lock_guard lock(inodes_mu_);
  auto it = by_handle_.find(fh);
  if (it != by_handle_.end()) return it->second;
  auto f = std::make_unique<File>(ahead_budget_);
  f->fh = fh;
  files_.push_back(std::move(f));
  const fuse_ino_t ino = files_.size();
  by_handle_.emplace(fh, ino);
  return ino;
}

uint64_t Bridge::kept_bytes() {
  std::lock_guard lock(inodes_mu_);
  uint64_t total = 0;
  for (const auto& f : files_) total += f->log.bytes();
  return total;
}

std::expected<void, int> Bridge::commit(File& f, std::optional<Clock::time_point> give_up) {
  std::lock_guard serial(f.commit_mu);
  for (;;) {
    if (!f.log.has_answered()) return {};
    const uint64_t mark = f.log.mark();
    auto verf = client_.commit(f.fh, give_up);
    if (!verf) return std::unexpected(verf.error());
    const bool stale = f.log.committed(mark, *verf);
    kept_cv_.notify_all();  // writers waiting for room
    if (!stale) return {};
    // The server answered some of these writes with another verifier: it
    // restarted since and may have lost them. Send them again; the next
    // round's COMMIT must cover them.
    std::unique_lock exclusive(f.resend_mu);
    auto ranges = f.log.stale(*verf);
    uint64_t bytes = 0;
    for (const auto& r : ranges) bytes += r.data.size();
    log_event("server restarted; sending " + std::to_string(bytes) + " uncommitted bytes again");
    for (const auto& r : ranges) {
      for (size_t done = 0; done < r.data.size();) {
        const size_t n = std::min<size_t>(r.data.size() - done, kMaxTransfer);
        const std::span<const uint8_t> piece(r.data.data() + done, n);
        const uint64_t ticket = f.log.begin(r.offset + done, piece);
        auto w = client_.write(f.fh, r.offset + done, piece, false, give_up);
        // Chunks read ahead from the restarted server lack this data.
        f.ahead.invalidate(r.offset + done, r.offset + done + n);
        if (!w) {
          f.log.failed(ticket);
          return std::unexpected(w.error());
        }
        f.log.answered(ticket, w->stable ? std::nullopt : std::optional(w->verf));
        done += n;
      }
    }
  }
}

void Bridge::committer() {
  auto last_round = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(kept_mu_);
      kept_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || commit_wanted_; });
      if (stopping_) return;
      commit_wanted_ = false;
    }
    // Past the limit at once; otherwise now and then, as writeback would,
    // so that data written without a later fsync does not stay with the
    // server uncommitted for long.
    const bool due = Clock::now() - last_round >= kCommitEvery;
    if (kept_bytes() < kCommitAfterBytes && !due) continue;
    last_round = Clock::now();
    std::vector<File*> files;
    {
      std::lock_guard lock(inodes_mu_);
      for (const auto& f : files_)
        if (f->log.bytes() > 0) files.push_back(f.get());
    }
    for (File* f : files) {
      if (auto r = commit(*f, std::nullopt); !r) log_event(std::string("background commit failed: ") + std::strerror(r.error()));
    }
  }
}

bool Bridge::finish(Clock::time_point give_up) {
  {
    std::lock_guard lock(kept_mu_);
    stopping_ = true;
  }
  kept_cv_.notify_all();
  if (committer_.joinable()) committer_.join();
  stop_fetchers();
  std::vector<File*> files;
  {
    std::lock_guard lock(inodes_mu_);
    for (const auto& f : files_) files.push_back(f.get());
  }
  bool ok = true;
  for (File* f : files) {
    if (auto r = commit(*f, give_up); !r) {
      log_event("could not commit " + std::to_string(f->log.bytes()) + " bytes before exiting: " +
                std::strerror(r.error()));
      ok = false;
    }
  }
  return ok;
}

void Bridge::op_init(void*, fuse_conn_info* conn) {
  conn->max_write = kMaxTransfer;
  conn->max_read = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  // The kernel gathers small writes (a loop device writes page by page)
  // into large WRITEs, and fsync still writes back and then commits.
  if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
}

void Bridge::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Bridge& b = bridge(req);
  auto r = b.client_.lookup(b.file(parent).fh, name);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  fuse_entry_param e{};
  e.ino = b.ino_of(r->first);
  e.attr = r->second;
  e.attr.st_ino = e.ino;
  e.attr_timeout = kAttrTimeout;
  e.entry_timeout = kAttrTimeout;
  fuse_reply_entry(req, &e);
}

void Bridge::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Bridge& b = bridge(req);
  auto st = b.client_.getattr(b.file(ino).fh);
  if (!st) {
    fuse_reply_err(req, st.error());
    return;
  }
  st->st_ino = ino;
  fuse_reply_attr(req, &*st, kAttrTimeout);
}

void Bridge::op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Bridge& b = bridge(req);
  AttrChange c;
  if (to_set & FUSE_SET_ATTR_MODE) c.mode = attr->st_mode & 07777;
  if (to_set & FUSE_SET_ATTR_UID) c.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) c.gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_SIZE) c.size = static_cast<uint64_t>(attr->st_size);
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) c.atime = timespec{0, UTIME_NOW};
  else if (to_set & FUSE_SET_ATTR_ATIME) c.atime = attr->st_atim;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) c.mtime = timespec{0, UTIME_NOW};
  else if (to_set & FUSE_SET_ATTR_MTIME) c.mtime = attr->st_mtim;
  File& f = b.file(ino);
  // A new size changes what a read there answers, and where the file ends.
  if (c.size) f.ahead.invalidate(0, UINT64_MAX);
  auto st = b.client_.setattr(f.fh, c);
  if (c.size) f.ahead.invalidate(0, UINT64_MAX);
  if (!st) {
    fuse_reply_err(req, st.error());
    return;
  }
  st->st_ino = ino;
  fuse_reply_attr(req, &*st, kAttrTimeout);
}

void Bridge::op_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // Only this mount writes the file, so what the kernel has cached stays
  // true between opens.
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void Bridge::op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  Bridge& b = bridge(req);
  File& f = b.file(ino);
  // One buffer per FUSE thread, kept from request to request: a fresh one
  // per READ was zeroed and faulted in page by page each time.
  thread_local std::vector<uint8_t> kept(kMaxTransfer);
  const std::span<uint8_t> buf(kept.data(), std::min<size_t>(size, kMaxTransfer));
  const uint64_t at = static_cast<uint64_t>(off);

  // A sequential reader is served from chunks read ahead, and asks for
  // more as it goes; the chunks it finds missing it reads itself.
  const ReadAhead::Plan plan = f.ahead.plan(at, buf.size());
  b.ask_ahead(f, plan.ahead);
  for (const auto& c : plan.fetch_now) b.fetch(f, c, std::nullopt);
  thread_local std::vector<iovec> pieces;
  if (f.ahead.gather(plan, at, buf.size(), pieces)) {
    size_t got = 0;
    for (const auto& p : pieces) got += p.iov_len;
    if (!f.log.holds_any(at, got)) {
      fuse_reply_iov(req, pieces.data(), static_cast<int>(pieces.size()));
      return;
    }
    size_t done = 0;
    for (const auto& p : pieces) {
      std::memcpy(buf.data() + done, p.iov_base, p.iov_len);
      done += p.iov_len;
    }
    f.log.overlay(at, buf.first(got));
    fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), got);
    return;
  }

  // Mostly one READ brings all that was asked for (or all up to the end)
  // and this mount has nothing uncommitted there: the answer goes to the
  // kernel straight from the reply, without a copy through `kept` (that
  // copy was about a fifth of this process's work in a large cold read).
  bool replied = false;
  auto first = b.client_.read(f.fh, at, static_cast<uint32_t>(buf.size()), [&](std::span<const uint8_t> data, bool eof) {
    if ((eof || data.size() == buf.size()) && !f.log.holds_any(at, data.size())) {
      fuse_reply_buf(req, reinterpret_cast<const char*>(data.data()), data.size());
      replied = true;
    } else {
      std::memcpy(buf.data(), data.data(), data.size());
    }
  });
  if (replied) return;
  if (!first) {
    fuse_reply_err(req, first.error());
    return;
  }
  size_t done = first->count;
  while (done < buf.size() && !first->eof && first->count > 0) {
    auto r = b.client_.read(f.fh, static_cast<uint64_t>(off) + done, std::span(buf).subspan(done));
    if (!r) {
      fuse_reply_err(req, r.error());
      return;
    }
    done += r->count;
    if (r->eof || r->count == 0) break;
  }
  const std::span<uint8_t> got = buf.first(done);
  // What this mount wrote and the server has not committed wins over what
  // the server returns: after a restart the server may have lost it.
  f.log.overlay(static_cast<uint64_t>(off), got);
  fuse_reply_buf(req, reinterpret_cast<const char*>(got.data()), got.size());
}

void Bridge::op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info*) {
  Bridge& b = bridge(req);
  File& f = b.file(ino);
  {
    // Too much kept for resending: wait for the committer to shed it.
    std::unique_lock lock(b.kept_mu_);
    while (!b.stopping_ && b.kept_bytes() >= kWritersWaitBytes) {
      b.commit_wanted_ = true;
      b.kept_cv_.notify_all();
      b.kept_cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  std::shared_lock shared(f.resend_mu);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), size);
  const uint64_t at = static_cast<uint64_t>(off);
  // Chunks read ahead before the server has this write, or while it goes
  // on, go (see ReadAhead); meanwhile the log holds what it writes.
  f.ahead.invalidate(at, at + size);
  const uint64_t ticket = f.log.begin(at, bytes);
  auto w = b.client_.write(f.fh, at, bytes, false);
  f.ahead.invalidate(at, at + size);
  if (!w) {
    f.log.failed(ticket);
    fuse_reply_err(req, w.error());
    return;
  }
  f.log.answered(ticket, w->stable ? std::nullopt : std::optional(w->verf));
  shared.unlock();
  if (!w->stable && b.kept_bytes() >= kCommitAfterBytes) {
    std::lock_guard lock(b.kept_mu_);
    b.commit_wanted_ = true;
    b.kept_cv_.notify_all();
  }
  fuse_reply_write(req, size);
}

void Bridge::op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Bridge& b = bridge(req);
  auto r = b.commit(b.file(ino), std::nullopt);
  fuse_reply_err(req, r ? 0 : r.error());
}

void Bridge::op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  Bridge& b = bridge(req);
  auto r = b.commit(b.file(ino), std::nullopt);
  fuse_reply_err(req, r ? 0 : r.error());
}

void Bridge::op_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void Bridge::op_opendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fi->fh = reinterpret_cast<uint64_t>(new DirHandle);
  fuse_reply_open(req, fi);
}

void Bridge::op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  Bridge& b = bridge(req);
  auto* dir = reinterpret_cast<DirHandle*>(fi->fh);
  auto page = b.client_.readdir(b.file(ino).fh, static_cast<uint64_t>(off), dir->cookieverf);
  if (!page) {
    fuse_reply_err(req, page.error());
    return;
  }
  dir->cookieverf = page->cookieverf;
  std::vector<char> out(size);
  size_t used = 0;
  for (const auto& e : page->entries) {
    struct stat st {};
    st.st_ino = e.fileid;
    const size_t need = fuse_add_direntry(req, out.data() + used, size - used, e.name.c_str(), &st,
                                          static_cast<off_t>(e.cookie));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, out.data(), used);
}

void Bridge::op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void Bridge::op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs s {};
  s.f_bsize = 4096;
  s.f_frsize = 4096;
  s.f_namemax = 255;
  fuse_reply_statfs(req, &s);
}

const fuse_lowlevel_ops& Bridge::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_flush;
    o.fsync = op_fsync;
    o.release = op_release;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.releasedir = op_releasedir;
    o.statfs = op_statfs;
    return o;
  }();
  return ops;
}

}  // namespace mount_nfs
