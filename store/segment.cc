#include "store/messages.h"
#include "store/segment.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "store/codec.h"
#include "store/fatal.h"
#include "store/spare_segment.h"
#include "util/try.h"

namespace orvostore {
namespace {

// Appends `id` unless it is already in `list`.
void add_once(std::vector<SegmentId>& list, SegmentId id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void erase_id(std::vector<SegmentId>& list, SegmentId id) { std::erase(list, id); }

}  // namespace

std::filesystem::path segment_path(const std::filesystem::path& dir, SegmentId id) {
  return dir / fmt::format("{:08x}.seg", id.value);
}

Result<void> sync_dir(FileSystem& fs, const std::filesystem::path& dir) { return fs.sync_dir(dir); }

// ---------------------------------------------------------------------------
// Segments

Segments::~Segments() {
  if (!maker_) return;
  {
    std::lock_guard guard(maker_->mutex);
    maker_->stop = true;
  }
  maker_->wake.notify_one();
  maker_->thread.join();
}

Segments::Segments(std::shared_ptr<FileSystem> fs, std::filesystem::path dir, uint64_t segment_limit,
                   size_t open_limit)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      segment_limit_(segment_limit),
      open_limit_(std::max<size_t>(1, open_limit)),
      next_(std::make_shared<NextSegment::Slot>(fs_, dir_)) {}

Segments::Segments(Segments&& other) noexcept
    : fs_(std::move(other.fs_)),
      dir_(std::move(other.dir_)),
      segment_limit_(other.segment_limit_),
      open_limit_(other.open_limit_),
      files_(std::move(other.files_)),
      close_hand_(other.close_hand_),
      buffer_(std::move(other.buffer_)),
      unsynced_(std::move(other.unsynced_)),
      barriered_(std::move(other.barriered_)),
      current_(other.current_),
      writeback_started_(other.writeback_started_),
      failure_(std::move(other.failure_)),
      in_flight_(std::move(other.in_flight_)),
      taken_(other.taken_),
      writeout_(std::move(other.writeout_)),
      next_(std::move(other.next_)),
      next_claimed_(other.next_claimed_),
      maker_(std::move(other.maker_)) {}

bool Segments::pinned(SegmentId id) const {
  return id == current_ || std::find(unsynced_.begin(), unsynced_.end(), id) != unsynced_.end() ||
         std::find(barriered_.begin(), barriered_.end(), id) != barriered_.end();
}

Result<FileRef> Segments::handle(Entry& entry) const {
  auto mark = [&] {
    if (!entry.used.load(std::memory_order_relaxed)) entry.used.store(true, std::memory_order_relaxed);
  };
  // Open already (the usual case): readers share the lock.
  handles_mutex_.lock_shared();
  FileRef open = entry.file;
  if (open) mark();
  handles_mutex_.unlock_shared();
  if (open) return open;

  std::lock_guard guard(handles_mutex_);
  mark();
  if (entry.file) return entry.file;  // opened by another reader meanwhile
  auto file = fs_->open(entry.path);
  ORVOLAN_TRY(file);
  entry.file = std::move(*file);
  FileRef opened = entry.file;
  close_idle_locked();
  return opened;
}

void Segments::close_idle() const {
  std::lock_guard guard(handles_mutex_);
  close_idle_locked();
}

void Segments::close_idle_locked() const {
  size_t idle = 0;
  for (const auto& [id, entry] : files_) {
    if (entry.file && !pinned(id)) ++idle;
  }
  if (idle <= open_limit_ || files_.empty()) return;
  // Second chance: from where the last pass stopped, an idle file read since
  // the pass last saw it is spared once; the others close. Two rounds clear
  // every mark, so this ends.
  auto it = files_.upper_bound(close_hand_);
  for (size_t looked = 0; idle > open_limit_ && looked <= 2 * files_.size(); ++looked, ++it) {
    if (it == files_.end()) it = files_.begin();
    auto& [id, entry] = *it;
    close_hand_ = id;
    if (!entry.file || pinned(id)) continue;
    if (entry.used.exchange(false, std::memory_order_relaxed)) continue;
    entry.file.reset();  // a reader still holding the handle keeps the file open until it is done
    --idle;
  }
}

size_t Segments::open_files() const {
  std::lock_guard guard(handles_mutex_);
  size_t n = 0;
  for (const auto& [id, entry] : files_) n += entry.file ? 1 : 0;
  return n;
}

Segments::Entry& Segments::current_entry() {
  auto it = files_.find(current_);
  if (it == files_.end()) fatal("the current segment has no file");
  return it->second;
}

const Segments::Entry& Segments::current_entry() const {
  auto it = files_.find(current_);
  if (it == files_.end()) fatal("the current segment has no file");
  return it->second;
}

Error Segments::broken_error() const {
  if (failure_) return *failure_;
  if (auto e = writeout_->error()) return *e;
  fatal("the log is not broken");
}

Position Segments::end() const {
  return Position{current_, current_entry().size + buffer_.size()};
}

uint64_t Segments::size(SegmentId segment) const {
  auto it = files_.find(segment);
  return it == files_.end() ? 0 : it->second.size;
}

Result<Location> Segments::append(RecordKind kind, Codec codec, const Hash& hash,
                                  std::span<const uint8_t> payload) {
  if (broken()) return fail(broken_error());
  if (payload.size() > UINT32_MAX) return fail(Error::io_errno(EFBIG));  // len is 32 bits
  return append(RecordHeader::make(kind, codec, hash, payload), payload);
}

Result<Location> Segments::append(const RecordHeader& made, std::span<const uint8_t> payload) {
  if (broken()) return fail(broken_error());
  if (payload.size() > UINT32_MAX || made.len != payload.size()) return fail(Error::io_errno(EFBIG));
  if (current_entry().size + buffer_.size() >= segment_limit_) {
    ORVOLAN_TRY(roll_over());
  }
  if (maker_) {
    if (auto next = claim_next()) {
      {
        std::lock_guard guard(maker_->mutex);
        maker_->wanted = std::move(*next);
      }
      maker_->wake.notify_one();
    }
  }
  const uint64_t offset = current_entry().size + buffer_.size();
  const auto header = made.encode();
  buffer_.insert(buffer_.end(), header.begin(), header.end());
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  return Location{current_, offset, uint32_t(payload.size()), made.codec};
}

std::vector<SegmentId> Segments::unsynced_before(SegmentId end) const {
  std::vector<SegmentId> ids;
  for (const SegmentId id : unsynced_) {
    if (id < end) add_once(ids, id);
  }
  for (const SegmentId id : barriered_) {
    if (id < end) add_once(ids, id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<void> Segments::sync_before(SegmentId end) {
  // The chunks taken so far must be in the files first.
  if (auto r = writeout_->wait(taken_); !r) return r;
  for (const SegmentId id : unsynced_before(end)) {
    auto it = files_.find(id);
    if (it == files_.end() || !it->second.file) fatal("an unsynced segment has no open file");
    if (auto r = it->second.file->sync(); !r) {
      // A failed sync may have dropped the pages: never retried.
      failure_ = r.error();
      return r;
    }
    erase_id(unsynced_, id);
    erase_id(barriered_, id);
  }
  return {};
}

Result<void> Segments::roll_over() {
  if (auto r = drain(); !r) return r;
  // The old segment is not synced here. Until a full sync covers it, it
  // stays listed as written (so it stays open, see handle()), and
  // take_unsynced has any flush sync it fully ahead of the later segments.
  // Only when no sync came for a few segments (each holds an open file) does
  // the roll-over sync them itself.
  const SegmentId next(current_.value + 1);
  if (unsynced_before(next).size() > std::clamp<size_t>(open_limit_ / 4, 1, kClosedUnsynced)) {
    ORVOLAN_TRY(sync_before(next));
    close_idle();
  }
  const auto path = segment_path(dir_, next);
  FileRef made;
  {
    // Held across the creation below too, so that a making meets either the
    // segment made or the roll-over done, and never creates it alongside.
    std::lock_guard guard(next_->mutex);  // waits for a making under way
    if (next_->file && next_->id == next) made = std::move(next_->file);
    next_->file.reset();
    if (!made) {
      auto file = fs_->create(path);
      ORVOLAN_TRY(file);
      if (auto r = fs_->sync_dir(dir_); !r) {
        // Leave no file behind, so that the next roll-over can create it again.
        (void)fs_->remove(path);
        return r;
      }
      made = std::move(*file);
    }
    next_->current = next;
  }
  files_.emplace(next, Entry(std::move(made), path));
  current_ = next;
  writeback_started_ = 0;
  return {};
}

Result<void> Segments::drain() {
  if (broken()) return fail(broken_error());
  if (buffer_.empty()) return {};
  Entry& cur = current_entry();
  if (auto r = cur.file->write_at(cur.size, buffer_); !r) {
    // The buffer and size stay as they were; the log refuses further writes
    // so the buffer is never written twice.
    failure_ = r.error();
    return r;
  }
  cur.size += buffer_.size();
  buffer_.clear();
  if (unsynced_.empty() || unsynced_.back() != current_) unsynced_.push_back(current_);
  if (const uint64_t whole = cur.size / kWritebackStep * kWritebackStep; whole > writeback_started_) {
    cur.file->start_writeback(writeback_started_, whole - writeback_started_);
    writeback_started_ = whole;
  }
  return {};
}

void Segments::offer_buffer(std::vector<uint8_t>& room) {
  if (room.capacity() <= buffer_.capacity()) return;
  room.assign(buffer_.begin(), buffer_.end());  // fits: no allocation
  buffer_.swap(room);
  room.clear();
}

Result<std::shared_ptr<const Chunk>> Segments::take_chunk() {
  if (broken()) return fail(broken_error());
  std::shared_ptr<Chunk> chunk;
  if (!buffer_.empty()) {
    Entry& cur = current_entry();
    chunk = std::make_shared<Chunk>();
    chunk->segment = current_;
    chunk->offset = cur.size;
    chunk->seq = ++taken_;
    chunk->file = cur.file;
    chunk->bytes = std::move(buffer_);
    buffer_.clear();
    cur.size += chunk->bytes.size();
    if (unsynced_.empty() || unsynced_.back() != current_) unsynced_.push_back(current_);
    if (const uint64_t whole = cur.size / kWritebackStep * kWritebackStep; whole > writeback_started_) {
      chunk->writeback_at = writeback_started_;
      chunk->writeback_len = whole - writeback_started_;
      writeback_started_ = whole;
    }
  }
  // Chunks known written are read from the file again. The bytes of one
  // that nobody holds any more become the buffer, so that the next
  // writer's records do not grow a new one under the lock.
  const uint64_t written = writeout_->written();
  while (!in_flight_.empty() && in_flight_.front()->seq <= written) {
    std::shared_ptr<Chunk> done = std::move(in_flight_.front());
    in_flight_.pop_front();
    // Its write ended before written() above said so; the taker only
    // drops its handle after that.
    if (done.use_count() == 1 && buffer_.empty() && done->bytes.capacity() > buffer_.capacity()) {
      buffer_ = std::move(done->bytes);
      buffer_.clear();
    }
  }
  if (!chunk) return std::shared_ptr<const Chunk>();
  in_flight_.push_back(chunk);
  return std::shared_ptr<const Chunk>(std::move(chunk));
}

Result<Segments::TakenChunk> Segments::take_chunk_for_writeout() {
  TakenChunk taken{writeout_, nullptr, 0};
  auto chunk = take_chunk();
  ORVOLAN_TRY(chunk);
  taken.chunk = std::move(*chunk);
  taken.upto = taken_;
  return taken;
}

Result<void> Segments::write_out(const Chunk* chunk, Writeout& writeout, uint64_t upto) {
  if (chunk != nullptr) {
    auto written = chunk->file->write_at(chunk->offset, chunk->bytes);
    writeout.finish(chunk->seq, written);
    if (written && chunk->writeback_len > 0) chunk->file->start_writeback(chunk->writeback_at, chunk->writeback_len);
  }
  return writeout.wait(upto);
}

std::vector<SegmentSync> Segments::take_unsynced(bool full) {
  std::vector<SegmentId> ids = std::move(barriered_);
  for (const SegmentId id : unsynced_) add_once(ids, id);
  std::sort(ids.begin(), ids.end());  // log order: closed segments first
  barriered_.clear();
  std::vector<SegmentSync> out;
  bool any_full = false;
  for (const SegmentId id : ids) {
    const bool written = std::find(unsynced_.begin(), unsynced_.end(), id) != unsynced_.end();
    // A closed segment is synced fully once and then never again: it takes
    // no more writes.
    const bool sync_fully = full || id != current_;
    if (!sync_fully) {
      barriered_.push_back(id);
      if (!written) continue;  // barriered already and not written since
    }
    auto it = files_.find(id);
    if (it == files_.end()) continue;
    // Written since its last full sync, so never closed since (see handle()).
    if (!it->second.file) fatal("an unsynced segment has no open file");
    out.push_back(SegmentSync{it->second.file, sync_fully});
    any_full = any_full || sync_fully;
  }
  unsynced_.clear();
  if (any_full) close_idle();  // the fully synced segments may close now
  return out;
}

Result<Pending> Segments::pending(SegmentId segment, uint64_t offset, uint64_t len) const {
  auto it = files_.find(segment);
  if (it == files_.end()) return fail(Error::corrupt(store_text::kMissingSegment));
  const uint64_t size = it->second.size;
  if (segment == current_ && offset >= size) {
    const uint64_t at = offset - size;
    if (at > buffer_.size() || len > buffer_.size() - at) {
      return fail(Error::corrupt(store_text::kPastSegmentEnd));
    }
    const auto begin = buffer_.begin() + ptrdiff_t(at);
    return Pending{Pending::Buffered{std::vector<uint8_t>(begin, begin + ptrdiff_t(len))}};
  }
  // A damaged location must not make the read allocate what it claims.
  if (offset > size || len > size - offset) return fail(Error::corrupt(store_text::kPastSegmentEnd));
  // Records of a chunk maybe still being written come from its bytes; those
  // of a chunk known written from the file, as any other.
  for (auto c = in_flight_.rbegin(); c != in_flight_.rend(); ++c) {
    const Chunk& chunk = **c;
    if (chunk.segment != segment || offset < chunk.offset) continue;
    const uint64_t at = offset - chunk.offset;
    if (at >= chunk.bytes.size() || chunk.seq <= writeout_->written()) break;
    if (len > chunk.bytes.size() - at) return fail(Error::corrupt(store_text::kPastSegmentEnd));
    const auto begin = chunk.bytes.begin() + ptrdiff_t(at);
    return Pending{Pending::Buffered{std::vector<uint8_t>(begin, begin + ptrdiff_t(len))}};
  }
  auto file = handle(it->second);
  ORVOLAN_TRY(file);
  return Pending{Pending::File{std::move(*file), offset, len}};
}

Result<void> Segments::remove(SegmentId segment) {
  if (segment == current_) fatal("the current segment is never removed");
  auto it = files_.find(segment);
  const auto path = it == files_.end() ? segment_path(dir_, segment) : it->second.path;
  if (it != files_.end()) files_.erase(it);
  erase_id(unsynced_, segment);
  erase_id(barriered_, segment);
  return fs_->remove(path);
}

}  // namespace orvostore
