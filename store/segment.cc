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
#include "util/try.h"

namespace orvostore {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "orvostore: %s\n", message);
  std::abort();
}

constexpr size_t kHeaderCrcSpan = 48;

// The segment number of a directory entry, or nullopt when the entry is not
// a segment: a UTF-8 name ending in ".seg" whose stem is a non-empty
// hexadecimal number (either case) that fits in 32 bits.
std::optional<SegmentId> parse_segment_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".seg";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  uint64_t value = 0;
  for (const char c : stem) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return std::nullopt;  // also every non-ASCII, so every invalid UTF-8, name
    }
    value = value * 16 + digit;
    if (value > UINT32_MAX) return std::nullopt;
  }
  return SegmentId(uint32_t(value));
}

// Reads a segment for the recovery scan in windows of at least kScanWindow
// bytes, so that a scan holds neither a whole segment in memory nor touches
// fresh pages for each one.
class ScanWindow {
 public:
  static constexpr uint64_t kScanWindow = uint64_t(4) << 20;

  ScanWindow(File& file, uint64_t size, std::vector<uint8_t>& buffer)
      : file_(file), size_(size), buf_(buffer) {
    buf_.clear();
  }

  // The bytes from `offset` (below the size) on: at least the whole record
  // its header announces, or else everything up to the end of the file, as
  // verify_record expects.
  Result<std::span<const uint8_t>> from(uint64_t offset) {
    ORVOLAN_TRY(cover(offset, kRecordHeaderSize));
    const auto head = view(offset);
    if (head.size() >= kRecordHeaderSize) {
      const uint64_t need = kRecordHeaderSize + uint64_t(le::get32(&head[8]));
      ORVOLAN_TRY(cover(offset, need));
    }
    return view(offset);
  }

 private:
  Result<void> cover(uint64_t offset, uint64_t need) {
    const uint64_t end = std::min(size_, offset + need);
    if (!buf_.empty() && offset >= base_ && end <= base_ + buf_.size()) return {};
    buf_.resize(std::min(size_ - offset, std::max(need, kScanWindow)));
    base_ = offset;
    if (auto r = file_.read_at(offset, buf_); !r) {
      buf_.clear();
      return r;
    }
    return {};
  }

  std::span<const uint8_t> view(uint64_t offset) const {
    return std::span<const uint8_t>(buf_).subspan(offset - base_);
  }

  File& file_;
  const uint64_t size_;
  std::vector<uint8_t>& buf_;
  uint64_t base_ = 0;
};

// Appends `id` unless it is already in `list`.
void add_once(std::vector<SegmentId>& list, SegmentId id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void erase_id(std::vector<SegmentId>& list, SegmentId id) { std::erase(list, id); }

}  // namespace

// ---------------------------------------------------------------------------
// Records

RecordHeader RecordHeader::make(RecordKind kind, Codec codec, const Hash& hash,
                                std::span<const uint8_t> payload) {
  RecordHeader h;
  h.kind = kind;
  h.codec = codec;
  h.len = uint32_t(payload.size());
  h.hash = hash;
  h.payload_crc = crc32c(payload);
  const auto bytes = h.encode();
  h.header_crc = crc32c(std::span(bytes).first(kHeaderCrcSpan));
  return h;
}

std::array<uint8_t, kRecordHeaderSize> RecordHeader::encode() const {
  std::array<uint8_t, kRecordHeaderSize> b{};
  le::put32(&b[0], magic);
  b[4] = uint8_t(kind);
  b[5] = uint8_t(codec);
  le::put16(&b[6], reserved);
  le::put32(&b[8], len);
  std::copy(hash.begin(), hash.end(), b.begin() + 12);
  le::put32(&b[44], payload_crc);
  le::put32(&b[48], header_crc);
  return b;
}

Result<VerifiedRecord> verify_record(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRecordHeaderSize) return fail(Error::corrupt("record header checksum mismatch"));
  return verify_record_parts(bytes.first(kRecordHeaderSize), bytes.subspan(kRecordHeaderSize));
}

Result<VerifiedRecord> verify_record_parts(std::span<const uint8_t> bytes, std::span<const uint8_t> payload) {
  if (bytes.size() < kRecordHeaderSize || le::get32(&bytes[0]) != kRecordMagic ||
      le::get32(&bytes[48]) != crc32c(bytes.first(kHeaderCrcSpan))) {
    return fail(Error::corrupt("record header checksum mismatch"));
  }
  if (bytes[4] > uint8_t(RecordKind::Commit)) return fail(Error::newer_format("unknown record kind"));
  if (bytes[5] > uint8_t(Codec::Lz4)) return fail(Error::newer_format("unknown codec"));
  VerifiedRecord r;
  r.header.magic = kRecordMagic;
  r.header.kind = RecordKind(bytes[4]);
  r.header.codec = Codec(bytes[5]);
  r.header.reserved = le::get16(&bytes[6]);
  r.header.len = le::get32(&bytes[8]);
  std::copy_n(&bytes[12], r.header.hash.size(), r.header.hash.begin());
  r.header.payload_crc = le::get32(&bytes[44]);
  r.header.header_crc = le::get32(&bytes[48]);
  if (payload.size() < r.header.len) return fail(Error::corrupt("record shorter than its header says"));
  r.payload = payload.first(r.header.len);
  if (crc32c(r.payload) != r.header.payload_crc) {
    return fail(Error::corrupt("record payload checksum mismatch"));
  }
  return r;
}

std::filesystem::path segment_path(const std::filesystem::path& dir, SegmentId id) {
  return dir / fmt::format("{:08x}.seg", id.value);
}

Result<void> sync_dir(FileSystem& fs, const std::filesystem::path& dir) { return fs.sync_dir(dir); }

// ---------------------------------------------------------------------------
// Pending reads

Result<std::vector<uint8_t>> Pending::fetch() const {
  if (const auto* b = std::get_if<Buffered>(&source)) return b->bytes;
  const auto& f = std::get<File>(source);
  std::vector<uint8_t> out(f.len);
  ORVOLAN_TRY(f.file->read_at(f.offset, out));
  return out;
}

uint64_t Pending::size() const {
  if (const auto* b = std::get_if<Buffered>(&source)) return b->bytes.size();
  return std::get<File>(source).len;
}

Result<void> Pending::fetch_into(std::span<const Target> targets) {
  // Parts of one read, gathered a batch at a time.
  constexpr size_t kBatch = 256;
  std::array<std::span<uint8_t>, 2 * kBatch> parts;
  size_t i = 0;
  while (i < targets.size()) {
    const Target& t = targets[i];
    if (t.first.size() + t.second.size() != t.pending->size()) fatal("a fetch target of the wrong size");
    if (const auto* b = std::get_if<Buffered>(&t.pending->source)) {
      std::copy_n(b->bytes.data(), t.first.size(), t.first.data());
      std::copy_n(b->bytes.data() + t.first.size(), t.second.size(), t.second.data());
      ++i;
      continue;
    }
    const auto& first = std::get<File>(t.pending->source);
    size_t n = 0;
    size_t j = i;
    uint64_t end = first.offset;
    while (j < targets.size() && j - i < kBatch) {
      const auto* next = std::get_if<File>(&targets[j].pending->source);
      if (next == nullptr || next->file != first.file || next->offset != end) break;
      if (targets[j].first.size() + targets[j].second.size() != next->len) {
        fatal("a fetch target of the wrong size");
      }
      parts[n++] = targets[j].first;
      parts[n++] = targets[j].second;
      end += next->len;
      ++j;
    }
    ORVOLAN_TRY(first.file->read_parts_at(first.offset, std::span(parts.data(), n)));
    i = j;
  }
  return {};
}

Result<std::vector<std::vector<uint8_t>>> Pending::fetch_all(std::span<const Pending> list) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(list.size());
  size_t i = 0;
  while (i < list.size()) {
    const auto* first = std::get_if<File>(&list[i].source);
    if (first == nullptr) {
      out.push_back(std::get<Buffered>(list[i].source).bytes);
      ++i;
      continue;
    }
    // Extend the run while the next entry continues on the same handle.
    size_t j = i + 1;
    uint64_t end = first->offset + first->len;
    while (j < list.size()) {
      const auto* next = std::get_if<File>(&list[j].source);
      if (next == nullptr || next->file != first->file || next->offset != end) break;
      end += next->len;
      ++j;
    }
    std::vector<uint8_t> run(end - first->offset);
    ORVOLAN_TRY(first->file->read_at(first->offset, run));
    if (j == i + 1) {
      out.push_back(std::move(run));
    } else {
      size_t at = 0;
      for (size_t k = i; k < j; ++k) {
        const auto len = std::get<File>(list[k].source).len;
        out.emplace_back(run.begin() + ptrdiff_t(at), run.begin() + ptrdiff_t(at + len));
        at += len;
      }
    }
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Segments

Result<void> run_syncs(std::span<const SegmentSync> syncs) {
  for (const SegmentSync& s : syncs) {
    ORVOLAN_TRY(s.full ? s.file->sync() : s.file->barrier());
  }
  return {};
}

void Writeout::finish(uint64_t seq, const Result<void>& written) {
  {
    std::lock_guard guard(mutex_);
    if (!written) {
      if (seq < failed_seq_) {
        failed_seq_ = seq;
        error_ = written.error();
      }
      failed_.store(true, std::memory_order_release);
    } else if (seq == written_ + 1) {
      written_ = seq;
      // Chunks that finished ahead of this one follow on.
      std::sort(ahead_.begin(), ahead_.end());
      size_t used = 0;
      while (used < ahead_.size() && ahead_[used] == written_ + 1) written_ = ahead_[used++];
      ahead_.erase(ahead_.begin(), ahead_.begin() + ptrdiff_t(used));
      written_seen_.store(written_, std::memory_order_release);
    } else {
      ahead_.push_back(seq);
    }
  }
  finished_.notify_all();
}

Result<void> Writeout::wait(uint64_t upto) {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return written_ >= upto || failed_seq_ <= upto; });
  // A failure at or before `upto` leaves a gap that nothing after it may
  // be acknowledged past; a failure after it does not concern the caller.
  if (failed_seq_ <= upto && written_ < upto) return fail(*error_);
  return {};
}

std::optional<Error> Writeout::error() const {
  std::lock_guard guard(mutex_);
  return error_;
}

struct Segments::NextSegment::Slot {
  Slot(std::shared_ptr<FileSystem> fs_, std::filesystem::path dir_) : fs(std::move(fs_)), dir(std::move(dir_)) {}
  const std::shared_ptr<FileSystem> fs;
  const std::filesystem::path dir;
  // Held across the making, so that a roll-over meeting it waits for it
  // rather than creating the same file.
  std::mutex mutex;
  SegmentId id{0};  // of `file`; 0: none made
  FileRef file;
  SegmentId current{0};  // the last segment a roll-over moved to
};

void Segments::NextSegment::make() {
  std::lock_guard guard(slot_->mutex);
  // Made already, or the roll-over came first and made it itself.
  if ((slot_->file && slot_->id == id_) || id_ <= slot_->current) return;
  const auto path = segment_path(slot_->dir, id_);
  auto file = slot_->fs->create(path);
  if (!file) return;  // the roll-over tries again and reports it
  if (!slot_->fs->sync_dir(slot_->dir)) {
    (void)slot_->fs->remove(path);  // so that the roll-over can create it
    return;
  }
  slot_->id = id_;
  slot_->file = std::move(*file);
}

struct Segments::Maker {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<NextSegment> wanted;  // guarded by mutex
  bool stop = false;                  // guarded by mutex
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || wanted.has_value(); });
      if (stop) return;
      NextSegment next = std::move(*wanted);
      wanted.reset();
      lock.unlock();
      next.make();
      lock.lock();
    }
  }
};

Result<void> Segments::make_ahead_in_background() {
  if (maker_) return {};
  auto maker = std::make_unique<Maker>();
  try {
    maker->thread = std::thread([m = maker.get()] { m->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::io(e.code()));
  }
  maker_ = std::move(maker);
  return {};
}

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

std::optional<Segments::NextSegment> Segments::claim_next() {
  const SegmentId next(current_.value + 1);
  if (broken() || next_claimed_ >= next || current_entry().size + buffer_.size() < segment_limit_ / kMakeAheadFrom) {
    return std::nullopt;
  }
  next_claimed_ = next;
  NextSegment out;
  out.slot_ = next_;
  out.id_ = next;
  return out;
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
  if (const uint64_t whole = cur.size / kWritebackChunk * kWritebackChunk; whole > writeback_started_) {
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
    if (const uint64_t whole = cur.size / kWritebackChunk * kWritebackChunk; whole > writeback_started_) {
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
  if (it == files_.end()) return fail(Error::corrupt("location names a missing segment"));
  const uint64_t size = it->second.size;
  if (segment == current_ && offset >= size) {
    const uint64_t at = offset - size;
    if (at > buffer_.size() || len > buffer_.size() - at) {
      return fail(Error::corrupt("location past segment end"));
    }
    const auto begin = buffer_.begin() + ptrdiff_t(at);
    return Pending{Pending::Buffered{std::vector<uint8_t>(begin, begin + ptrdiff_t(len))}};
  }
  // A damaged location must not make the read allocate what it claims.
  if (offset > size || len > size - offset) return fail(Error::corrupt("location past segment end"));
  // Records of a chunk maybe still being written come from its bytes; those
  // of a chunk known written from the file, as any other.
  for (auto c = in_flight_.rbegin(); c != in_flight_.rend(); ++c) {
    const Chunk& chunk = **c;
    if (chunk.segment != segment || offset < chunk.offset) continue;
    const uint64_t at = offset - chunk.offset;
    if (at >= chunk.bytes.size() || chunk.seq <= writeout_->written()) break;
    if (len > chunk.bytes.size() - at) return fail(Error::corrupt("location past segment end"));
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

// ---------------------------------------------------------------------------
// Recovery

Result<Segments::Recovered> Segments::recover(std::shared_ptr<FileSystem> fs,
                                              const std::filesystem::path& dir,
                                              uint64_t checkpoint_offset,
                                              SegmentId checkpoint_segment,
                                              uint64_t segment_limit, size_t open_limit) {
  Segments segs(fs, dir, segment_limit, open_limit);

  ORVOLAN_TRY(fs->create_dirs(dir));
  // The directory's own entry must survive a power loss as well.
  if (dir.has_parent_path()) {
    ORVOLAN_TRY(fs->sync_dir(dir.parent_path()));
  }

  auto names = fs->list(dir);
  ORVOLAN_TRY(names);
  for (const auto& name : *names) {
    const auto id = parse_segment_name(name);
    if (!id) continue;
    const auto path = dir / name;
    if (segs.files_.contains(*id)) {
      // "1.seg" and "00000001.seg" (or two spellings of one hex number) would
      // be one segment twice; which of them is the log cannot be told.
      return fail(Error::corrupt("two segment files have the same number"));
    }
    segs.files_.emplace(*id, Entry(nullptr, path));
  }
  // One file open at a time: a store may hold more segments than the process
  // may open files.
  for (auto& [id, entry] : segs.files_) {
    auto file = fs->open(entry.path);
    ORVOLAN_TRY(file);
    auto len = (*file)->length();
    ORVOLAN_TRY(len);
    entry.size = *len;
  }

  auto ckpt = segs.files_.find(checkpoint_segment);
  if (ckpt == segs.files_.end() && checkpoint_offset > 0) {
    return fail(Error::corrupt("a segment holding live objects is missing"));
  }
  if (ckpt != segs.files_.end() && ckpt->second.size < checkpoint_offset) {
    return fail(Error::corrupt("segment shorter than the checkpoint"));
  }

  // Scan. Nothing on disk changes before the scan has finished, so a
  // NewerFormat failure leaves every file as it was.
  Position last{checkpoint_segment, checkpoint_offset};
  std::vector<Commit> commits;
  std::vector<uint8_t> scan_buffer;  // reused from segment to segment
  for (auto it = segs.files_.lower_bound(checkpoint_segment); it != segs.files_.end(); ++it) {
    const auto& [id, entry] = *it;
    auto file = fs->open(entry.path);
    ORVOLAN_TRY(file);
    ScanWindow window(**file, entry.size, scan_buffer);
    uint64_t at = id == checkpoint_segment ? checkpoint_offset : 0;
    bool ended = false;
    while (at < entry.size) {
      auto bytes = window.from(at);
      ORVOLAN_TRY(bytes);
      auto rec = verify_record(*bytes);
      if (!rec) {
        if (rec.error().is(Error::Kind::NewerFormat)) return fail(std::move(rec.error()));
        ended = true;
        break;
      }
      const auto& h = rec->header;
      if (h.kind == RecordKind::Commit && blake3(rec->payload) != h.hash) {
        ended = true;
        break;
      }
      at += kRecordHeaderSize + h.len;
      if (h.kind == RecordKind::Commit) {
        last = Position{id, at};
        commits.push_back(Commit{std::vector<uint8_t>(rec->payload.begin(), rec->payload.end()), last});
      }
    }
    if (ended) break;
    // A roll-over leaves the closed segment at least segment_limit long, and
    // does not sync it: a shorter one with a successor lost its tail to a
    // power loss while write-back reached the next one. The log ends here;
    // the successors' commits follow the hole and are cut like a torn tail.
    if (entry.size < segment_limit && std::next(it) != segs.files_.end()) break;
  }

  // Cut back to `last`. Later segments go first, newest first, and their
  // removal is made durable before last's segment is cut: a crash part-way
  // then never leaves a later segment's commits behind a cut (or missing)
  // earlier one.
  std::vector<SegmentId> later;
  for (auto it = segs.files_.upper_bound(last.segment); it != segs.files_.end(); ++it) {
    later.push_back(it->first);
  }
  for (auto id = later.rbegin(); id != later.rend(); ++id) {
    ORVOLAN_TRY(fs->remove(segs.files_.at(*id).path));
    segs.files_.erase(*id);
  }
  if (!later.empty()) {
    ORVOLAN_TRY(fs->sync_dir(dir));
  }

  if (auto it = segs.files_.find(last.segment); it == segs.files_.end()) {
    // Only the checkpoint's own segment at offset 0 can be missing here (a new
    // store): any commit found lies in an existing file.
    const auto path = segment_path(dir, last.segment);
    auto file = fs->create(path);
    ORVOLAN_TRY(file);
    segs.files_.emplace(last.segment, Entry(std::move(*file), path));
  } else {
    auto file = fs->open(it->second.path);
    ORVOLAN_TRY(file);
    if (it->second.size != last.offset) {
      ORVOLAN_TRY((*file)->set_length(last.offset));
      it->second.size = last.offset;
    }
    it->second.file = std::move(*file);  // the current segment stays open
  }

  // The returned commits count as durable, yet they may sit only in the
  // page cache (the process ended, the machine did not): sync every kept
  // segment from the checkpoint's on.
  for (auto it = segs.files_.lower_bound(checkpoint_segment); it != segs.files_.end(); ++it) {
    FileRef file = it->second.file;
    if (!file) {
      auto opened = fs->open(it->second.path);
      ORVOLAN_TRY(opened);
      file = std::move(*opened);
    }
    ORVOLAN_TRY(file->sync());
  }
  ORVOLAN_TRY(fs->sync_dir(dir));

  segs.current_ = last.segment;
  segs.writeback_started_ = segs.files_.at(last.segment).size;  // synced just above
  return Recovered{std::move(segs), std::move(commits)};
}

}  // namespace orvostore
