#include "store/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/codec.h"
#include "store/delta.h"
#include "store/meta.h"
#include "store/objects.h"
#include "store/segment.h"
#include "store/shared.h"
#include "store/store_internal.h"
#include "store/tree.h"
#include "util/try.h"
#include "util/utf8.h"

namespace orvostore {

namespace {

// Reads and writes are cut into runs of at most this many bytes, each under
// one hold of the main lock and (for writes) with its own commit. This bounds
// what a huge call encodes or copies ahead, and keeps every light commit
// record far below the 32-bit record length.
constexpr uint64_t kChunkBytes = uint64_t{8} << 20;

// The largest payload a record's 32-bit length field can describe.
constexpr uint64_t kMaxRecordPayload = UINT32_MAX;

// Commit payloads up to this size keep their buffer for the next commit:
// the full commits of a busy second of writes.
constexpr size_t kKeptPayloadBytes = size_t{16} << 20;

bool in_range(uint64_t offset, uint64_t len, uint64_t device) {
  return len <= device && offset <= device - len;
}

bool all_zero(std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The length of the next run starting at `at`, ending at a multiple of
// kChunkBytes so whole blocks stay whole.
uint64_t chunk_len(uint64_t at, uint64_t remaining) {
  return std::min(remaining, kChunkBytes - at % kChunkBytes);
}

// One block's share of an access.
struct Piece {
  uint64_t block = 0;
  uint32_t in = 0;   // offset inside the block
  uint32_t len = 0;
  size_t at = 0;     // offset inside the caller's buffer
};

std::vector<Piece> split(uint64_t offset, uint64_t len) {
  std::vector<Piece> pieces;
  pieces.reserve(len / kBlockSize + 2);
  for (uint64_t done = 0; done < len;) {
    uint64_t here = offset + done;
    uint32_t in = uint32_t(offset_in_block(here));
    uint32_t n = uint32_t(std::min<uint64_t>(kBlockSize - in, len - done));
    pieces.push_back(Piece{block_of(here), in, n, size_t(done)});
    done += n;
  }
  return pieces;
}

Result<ObjectId> store_block(Core& core, const Encoded& encoded) {
  auto stored = core.store_encoded(RecordKind::Block, encoded);
  ORVOLAN_TRY(stored);
  return stored->first;
}

// Under the main lock: the new id of a block that the write covers only in
// part, from its old content (read with the hash check) patched.
Result<ObjectId> patch_block(Inner& inner, const Piece& piece, const uint8_t* src) {
  auto old = inner.tree.get(inner.core, piece.block);
  ORVOLAN_TRY(old);
  std::vector<uint8_t> content(kBlockSize, 0);
  if (*old != 0) {
    auto bytes = inner.core.read_object(*old);
    ORVOLAN_TRY(bytes);
    if (bytes->size() != kBlockSize) return fail(Error::corrupt("undecodable payload"));
    content = std::move(*bytes);
  }
  std::memcpy(content.data() + piece.in, src + piece.at, piece.len);
  if (all_zero(content)) return ObjectId{0};
  return store_block(inner.core, Encoded::of(content));
}

// `added`: the objects the run put into the overlay, which the writer's
// pacing is measured by.
Result<void> write_run(Shared& shared, uint64_t offset, std::span<const uint8_t> data, size_t& added) {
  const int64_t prepare_start = HoldStats::now_ns();
  // Hash and compress whole blocks before taking the lock.
  const std::vector<Piece> pieces = split(offset, data.size());
  constexpr int32_t kZero = -1;
  constexpr int32_t kPartial = -2;
  std::vector<int32_t> prepared_at(pieces.size(), kPartial);  // else the index into `prepared`
  std::vector<const uint8_t*> whole;
  whole.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (p.len != kBlockSize) continue;
    const uint8_t* block = data.data() + p.at;
    if (all_zero(std::span(block, kBlockSize))) {
      prepared_at[i] = kZero;
    } else {
      prepared_at[i] = int32_t(whole.size());
      whole.push_back(block);
    }
  }
  PreparedBlocks prepared(whole);
  // The database's answers for the blocks' contents, also before the lock:
  // under it only the overlay is looked at (when the answers still stand),
  // and content the database holds is not compressed at all. A failed
  // lookup here only leaves the whole lookup to the lock.
  std::optional<CommittedIds> committed;
  std::vector<bool> held_already;
  if (!whole.empty() && shared.database) {
    if (auto found = find_committed(*shared.database, RecordKind::Block, prepared.hashes()); found) {
      committed = std::move(*found);
      held_already.resize(whole.size());
      for (size_t i = 0; i < whole.size(); ++i) held_already[i] = committed->ids[i].has_value();
    }
  }
  prepared.encode(committed ? &held_already : nullptr);
  // Map nodes for every block entry, allocated here rather than under the
  // lock. Declared before the lock so that what is left over is freed after
  // it is released.
  const size_t likely_new = whole.size() - size_t(std::count(held_already.begin(), held_already.end(), true));
  DeltaSpares spares;
  spares.make(pieces.size());
  // Likewise the commit's own maps, sized for this write.
  Delta fresh_commit;
  fresh_commit.objects.reserve(likely_new);
  fresh_commit.hashes.reserve(likely_new);
  std::vector<ObjectId> ids(pieces.size());
  HoldStats::last_write().prepare_ns += HoldStats::now_ns() - prepare_start;

  auto held = shared.lock(HoldStats::kWrite);
  ORVOLAN_TRY(held);
  Inner& inner = **held;
  const bool answers_stand = committed && inner.core.meta.checkpoint_position <= committed->position;
  const size_t overlay_before = inner.core.meta.overlay_delta.objects.size();
  {
    Delta& commit = inner.core.meta.commit_delta;
    if (commit.empty()) {
      std::swap(commit, fresh_commit);
    } else {
      // Left over by a failed write: room for this write's entries in one
      // step each, not by rehashing along the way.
      commit.objects.reserve(commit.objects.size() + likely_new);
      commit.hashes.reserve(commit.hashes.size() + likely_new);
    }
    std::vector<ObjectId>& orphans = inner.core.orphans;
    if (orphans.capacity() < orphans.size() + likely_new) {
      orphans.reserve(std::max(2 * orphans.capacity(), orphans.size() + likely_new));
    }
  }
  {
    // The overlay's index slots for this write's dedup keys and for the ids
    // its new blocks will get, loaded together ahead of the lookups.
    const Delta& overlay = inner.core.meta.overlay_delta;
    for (const Hash& hash : prepared.hashes()) overlay.hashes.prefetch(dedup_key(RecordKind::Block, hash));
    const ObjectId next = inner.core.meta.next_id();
    for (size_t i = 0; i < likely_new; ++i) overlay.objects.prefetch(next + i);
  }
  Result<void> result;
  size_t stored = 0;
  for (; stored < pieces.size(); ++stored) {
    const size_t i = stored;
    Result<ObjectId> id = ObjectId{0};
    if (prepared_at[i] >= 0) {
      const size_t at = size_t(prepared_at[i]);
      auto put = inner.core.store_prepared(prepared, at, answers_stand ? &committed->ids[at] : nullptr);
      id = put ? Result<ObjectId>(put->first) : Result<ObjectId>(fail(put.error()));
    } else if (prepared_at[i] == kPartial) {
      id = patch_block(inner, pieces[i], data.data());
    }
    if (!id) {
      result = fail(id.error());
      break;
    }
    ids[i] = *id;
  }
  // The tree entries in one pass per leaf; what was stored before a failure
  // stays and goes out with the next commit.
  if (stored > 0) {
    size_t set = 0;
    const uint64_t first = pieces.front().block;
    if (auto r = inner.tree.set_run(inner.core, first, std::span(ids).first(stored), set); !r) result = r;
    inner.core.meta.set_blocks(first, std::span(ids).first(set), &spares);
  }
  if (!result) {
    // Only a failed write-out of the segment buffer (at a roll-over) poisons.
    if (inner.core.segments.broken()) inner.poisoned = true;
    return result;
  }
  auto seq = inner.prepare(false);
  ORVOLAN_TRY(seq);
  const size_t overlay_after = inner.core.meta.overlay_delta.objects.size();
  added = overlay_after > overlay_before ? overlay_after - overlay_before : 0;
  shared.note_backlog(inner);
  // The records go to the segment after the lock is released; the write is
  // acknowledged once they and every record before them are written. Once
  // taken, the chunk must be written: later writers wait for it.
  std::shared_ptr<Writeout> writeout = inner.core.segments.writeout();
  auto chunk = inner.core.segments.take_chunk();
  if (!chunk) {
    inner.poisoned = true;
    return fail(std::move(chunk.error()));
  }
  const uint64_t upto = inner.core.segments.taken();
  held->unlock();
  const int64_t writeout_start = HoldStats::now_ns();
  auto written = Segments::write_out(chunk->get(), *writeout, upto);
  HoldStats::last_write().writeout_ns += HoldStats::now_ns() - writeout_start;
  if (!written) {
    shared.poison();
    return written;
  }
  return {};
}

// What one read keeps between its lookups and its fetch. Each thread keeps
// one, so that a read allocates nothing once its thread has read before.
struct ReadScratch {
  struct Kept {
    Piece piece;
    Object object;
    Pending pending;
    size_t record_at = SIZE_MAX;  // in `records`; SIZE_MAX: read straight into the caller's buffer
  };
  // Past this many bytes held, a read gives its buffers back when done.
  static constexpr size_t kKeepBytes = size_t{1} << 20;

  std::vector<ObjectId> ids;  // of the run's blocks
  std::vector<ObjectId> stored;  // the ids of the blocks that are not holes
  std::vector<std::pair<Object, Pending>> located;  // theirs, in order
  Core::LocateRoom room;
  std::vector<Kept> kept;
  std::vector<Pending::Target> targets;
  std::vector<std::array<uint8_t, kRecordHeaderSize>> headers;  // of records read straight through
  std::unique_ptr<uint8_t[]> records;  // records read whole: compressed, or for part of a block
  size_t records_size = 0;

  uint8_t* reserve(size_t bytes) {
    if (bytes > records_size) {
      records = std::make_unique_for_overwrite<uint8_t[]>(bytes);
      records_size = bytes;
    }
    return records.get();
  }
  // Drops the handles (so idle segment files can close) and, past
  // kKeepBytes, the memory.
  void done() {
    ids.clear();
    stored.clear();
    located.clear();
    kept.clear();
    targets.clear();
    headers.clear();
    if (records_size > kKeepBytes) {
      records.reset();
      records_size = 0;
    }
    if (kept.capacity() * sizeof(Kept) > kKeepBytes) {
      ids.shrink_to_fit();
      stored.shrink_to_fit();
      located.shrink_to_fit();
      room = Core::LocateRoom{};
      kept.shrink_to_fit();
      targets.shrink_to_fit();
      headers.shrink_to_fit();
    }
  }
};

ReadScratch& read_scratch() {
  thread_local ReadScratch scratch;
  return scratch;
}

Result<void> read_run(Shared& shared, uint64_t offset, std::span<uint8_t> out) {
  ReadScratch& s = read_scratch();
  struct Done {
    ReadScratch& s;
    ~Done() { s.done(); }
  } done{s};
  {
    // Shared: readers look up concurrently; writers and the checkpoint wait.
    auto held = shared.lock_shared();
    ORVOLAN_TRY(held);
    Inner& inner = **held;
    const uint64_t first = block_of(offset);
    s.ids.resize(out.empty() ? 0 : block_of(offset + out.size() - 1) - first + 1);
    ORVOLAN_TRY(inner.tree.get_run(inner.core, first, s.ids));
    for (uint64_t at = 0; at < out.size();) {
      const uint64_t here = offset + at;
      const uint32_t in = uint32_t(offset_in_block(here));
      const uint32_t n = uint32_t(std::min<uint64_t>(kBlockSize - in, out.size() - at));
      const Piece p{block_of(here), in, n, size_t(at)};
      at += n;
      const ObjectId id = s.ids[p.block - first];
      if (id == 0) {
        std::memset(out.data() + p.at, 0, p.len);
        continue;
      }
      s.stored.push_back(id);
      s.kept.push_back(ReadScratch::Kept{p, Object{}, Pending{}});
    }
    ORVOLAN_TRY(inner.core.locate_all(s.stored, s.located, s.room));
    for (size_t i = 0; i < s.kept.size(); ++i) {
      s.kept[i].object = s.located[i].first;
      s.kept[i].pending = std::move(s.located[i].second);
    }
  }
  // With no lock held: a whole raw block is read straight into the caller's
  // buffer, its header apart; any other record whole, into the scratch. A
  // read of one record goes whole into the scratch too and is copied out:
  // the system fills one buffer enough faster than two to pay for copying
  // one block (measured), which stops paying for runs of records.
  size_t whole = 0;
  size_t straight = 0;
  const bool run = s.kept.size() > 1;
  for (ReadScratch::Kept& k : s.kept) {
    if (run && k.piece.len == kBlockSize && k.object.location.codec == Codec::Raw &&
        k.pending.size() == kRecordHeaderSize + kBlockSize) {
      ++straight;
    } else {
      k.record_at = whole;
      whole += k.pending.size();
    }
  }
  uint8_t* records = s.reserve(whole);
  s.headers.resize(straight);
  size_t header = 0;
  for (ReadScratch::Kept& k : s.kept) {
    if (k.record_at == SIZE_MAX) {
      s.targets.push_back({&k.pending, s.headers[header++], out.subspan(k.piece.at, kBlockSize)});
    } else {
      s.targets.push_back({&k.pending, std::span(records + k.record_at, k.pending.size()), {}});
    }
  }
  ORVOLAN_TRY(Pending::fetch_into(s.targets));
  header = 0;
  for (const ReadScratch::Kept& k : s.kept) {
    const Piece& p = k.piece;
    if (k.record_at == SIZE_MAX) {
      ORVOLAN_TRY(open_record_into(s.headers[header++], out.subspan(p.at, kBlockSize), k.object,
                                   out.subspan(p.at, kBlockSize)));
      continue;
    }
    const std::span<const uint8_t> record(records + k.record_at, k.pending.size());
    const auto head = record.first(std::min(record.size(), kRecordHeaderSize));
    const auto payload = record.subspan(head.size());
    if (p.len == kBlockSize) {
      ORVOLAN_TRY(open_record_into(head, payload, k.object, out.subspan(p.at, kBlockSize)));
    } else {
      std::array<uint8_t, kBlockSize> block;
      ORVOLAN_TRY(open_record_into(head, payload, k.object, block));
      std::memcpy(out.data() + p.at, block.data() + p.in, p.len);
    }
  }
  return {};
}

// An allocation failure is the one exception the store's code can meet; it
// leaves the store's lock broken (see Guarded) and reaches the caller as Io.
template <typename F>
Result<void> no_throw(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
  }
}

bool is_missing(const Error& e) {
  return e.is(Error::Kind::Io) && e.source() == std::errc::no_such_file_or_directory;
}

}  // namespace

// ---------------------------------------------------------------------------
// Directory lock

Result<DirLock> DirLock::acquire(const std::filesystem::path& dir) {
  // The lock is outside the file seam: it guards the directory itself, the
  // same on the real file system and under the fault double (which keeps its
  // files on disk).
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io_errno(errno));
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(Error::io(std::error_code(err, std::generic_category()),
                            fmt::format("the store at {} is already open", dir.string())));
    }
    return fail(Error::io_errno(err));
  }
  return DirLock(fd);
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

// ---------------------------------------------------------------------------
// Hold times

const char* HoldStats::name(Site site) {
  switch (site) {
    case kWrite: return "write";
    case kFlush: return "flush";
    case kFullCommit: return "full commit";
    case kCheckpointTake: return "checkpoint take";
    case kCheckpointEnd: return "checkpoint end step";
    case kOther: return "other";
    case kCheckpointSync: return "(checkpoint sync, unlocked)";
    case kDatabaseWrite: return "(database write, unlocked)";
    case kBacklogWait: return "(backlog wait, unlocked)";
    case kPaceWait: return "(backlog pacing, unlocked)";
    case kSites: break;
  }
  return "?";
}

namespace {
void raise_max(std::atomic<int64_t>& max, int64_t ns) {
  for (int64_t seen = max.load(std::memory_order_relaxed);
       ns > seen && !max.compare_exchange_weak(seen, ns, std::memory_order_relaxed);) {
  }
}
}  // namespace

void HoldStats::record(Site site, int64_t ns) {
  if (site >= kSites) return;
  if (site == kWrite) last_write().hold_ns += ns;
  if (site == kBacklogWait) last_write().backlog_ns += ns;
  if (site == kPaceWait) last_write().pace_ns += ns;
  count_[site].fetch_add(1, std::memory_order_relaxed);
  total_ns_[site].fetch_add(ns, std::memory_order_relaxed);
  raise_max(max_ns_[site], ns);
  if (site >= kFirstUnlocked) return;
  const double ms = double(ns) / 1e6;
  size_t bucket = 0;
  while (bucket < kBucketsMs.size() && ms > kBucketsMs[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
}

void HoldStats::record_wait(Site site, int64_t ns) {
  if (site >= kSites) return;
  total_wait_ns_[site].fetch_add(ns, std::memory_order_relaxed);
  raise_max(max_wait_ns_[site], ns);
}

HoldStats::Snapshot HoldStats::snapshot() const {
  Snapshot out;
  for (size_t i = 0; i < buckets_.size(); ++i) out.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < kSites; ++i) {
    out.count[i] = count_[i].load(std::memory_order_relaxed);
    out.max_ms[i] = double(max_ns_[i].load(std::memory_order_relaxed)) / 1e6;
    out.total_ms[i] = double(total_ns_[i].load(std::memory_order_relaxed)) / 1e6;
    out.max_wait_ms[i] = double(max_wait_ns_[i].load(std::memory_order_relaxed)) / 1e6;
    out.total_wait_ms[i] = double(total_wait_ns_[i].load(std::memory_order_relaxed)) / 1e6;
  }
  return out;
}

void HoldStats::reset() {
  for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < kSites; ++i) {
    count_[i].store(0, std::memory_order_relaxed);
    max_ns_[i].store(0, std::memory_order_relaxed);
    total_ns_[i].store(0, std::memory_order_relaxed);
    max_wait_ns_[i].store(0, std::memory_order_relaxed);
    total_wait_ns_[i].store(0, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// Shared and its locks

Shared::Shared(Tree tree, Core core, DirLock lock)
    : dir_lock(std::move(lock)), inner(std::move(tree), std::move(core)) {}

Result<Guarded<Inner>::Lock> Shared::lock(HoldStats::Site site) {
  const int64_t start = HoldStats::now_ns();
  FifoGate* gate = nullptr;
  int64_t entered = start;
  if (site == HoldStats::kWrite) {
    gate = &writer_gate;
    gate->enter();
    entered = HoldStats::now_ns();
  }
  auto held = inner.lock(&hold_stats, site, gate);
  const int64_t locked = HoldStats::now_ns();
  hold_stats.record_wait(site, locked - start);
  if (site == HoldStats::kWrite) {
    HoldStats::WriteTrace& trace = HoldStats::last_write();
    trace.gate_ns += entered - start;
    trace.lock_ns += locked - entered;
  }
  ORVOLAN_TRY(held);
  if ((*held)->poisoned) return fail(Error::poisoned());
  return std::move(*held);
}

Result<Guarded<Inner>::SharedLock> Shared::lock_shared() {
  auto held = inner.lock_shared();
  ORVOLAN_TRY(held);
  if ((*held)->poisoned) return fail(Error::poisoned());
  return std::move(*held);
}

void Shared::poison() {
  auto held = inner.lock();
  // A broken lock already refuses every caller.
  if (held) (*held)->poisoned = true;
}

Result<uint64_t> Inner::prepare(bool full) {
  if (poisoned) return fail(Error::poisoned());
  auto seq = prepare_unpoisoned(full);
  if (!seq) poisoned = true;
  return seq;
}

Result<uint64_t> Inner::prepare_unpoisoned(bool full) {
  Meta& meta = core.meta;
  if (full) {
    // Each entry of a node stored for the first time gets its row back with
    // one more reference (in commit_rows): room for them at once. Nearly
    // every dirty node is new.
    size_t entries = tree.dirty().size();
    for (const auto& [key, node] : tree.dirty()) {
      entries += kNodeEntries - size_t(std::count(node.begin(), node.end(), ObjectId{0}));
    }
    meta.commit_rows.reserve(meta.commit_rows.size() + entries);
    core.begin_full_commit();
    struct End {
      Core& core;
      ~End() { core.end_full_commit(); }
    } end{core};
    auto materialized = tree.materialize(core);
    ORVOLAN_TRY(materialized);
    auto normal = [](std::optional<ObjectId> id) { return id == ObjectId{0} ? std::nullopt : id; };
    std::optional<ObjectId> root = normal(*materialized);
    std::optional<ObjectId> old = normal(meta.head);
    if (root != old) {
      if (root) {
        ORVOLAN_TRY(core.incref(*root));
      }
      if (old) {
        ORVOLAN_TRY(release_root(*old));
      }
      meta.set_head(root);
    }
    ORVOLAN_TRY(core.free_orphans());
  }
  ObjectRows rows = meta.take_commit_rows();
  std::optional<Delta> delta = meta.take_commit();
  if (!delta) {
    if (rows.empty()) return commit_seq;
    delta.emplace();
  }
  std::vector<uint8_t>& payload = commit_payload;
  payload.clear();
  Delta::encode_rows(rows, payload);
  delta->encode_to(payload);
  // A rare huge commit does not pin its memory for good.
  struct Trim {
    std::vector<uint8_t>& payload;
    ~Trim() {
      if (payload.capacity() > kKeptPayloadBytes) std::vector<uint8_t>().swap(payload);
    }
  } trim{payload};
  // A record's length is 32 bits; a longer commit is refused, never cut.
  if (payload.size() > kMaxRecordPayload - kRecordHeaderSize) {
    return fail(Error::io(std::make_error_code(std::errc::file_too_large), "commit record too large"));
  }
  auto appended = core.segments.append(RecordKind::Commit, Codec::Raw, blake3(payload), payload);
  ORVOLAN_TRY(appended);
  ++commit_seq;
  meta.unsynced.push_back(Unsynced{commit_seq, std::move(*delta), core.segments.end(), std::move(rows)});
  return commit_seq;
}

Result<void> Shared::sync_commits(SyncState& state, bool durable, uint64_t limit) {
  std::vector<SegmentSync> files;
  std::shared_ptr<const Chunk> own_chunk;  // the rest of the buffer
  uint64_t chunks = 0;                     // the last chunk taken
  std::shared_ptr<Writeout> writeout;
  uint64_t upto = 0;
  {
    auto held = lock(HoldStats::kFlush);
    ORVOLAN_TRY(held);
    Inner& in = **held;
    writeout = in.core.segments.writeout();
    auto chunk = in.core.segments.take_chunk();
    if (!chunk) {
      in.poisoned = true;
      return fail(std::move(chunk.error()));
    }
    own_chunk = std::move(*chunk);
    chunks = in.core.segments.taken();
    try {
      files = in.core.segments.take_unsynced(durable);
    } catch (...) {
      // A chunk taken is waited for until it is written or failed.
      if (own_chunk) {
        writeout->finish(own_chunk->seq, fail(Error::io(std::make_error_code(std::errc::not_enough_memory))));
      }
      throw;
    }
    upto = std::min(in.commit_seq, limit);  // also covers commits other threads made meanwhile
  }
  // Without the main lock: reads and writes go on while the files sync,
  // once every chunk taken up to here is in them.
  if (auto written = Segments::write_out(own_chunk.get(), *writeout, chunks); !written) {
    poison();
    return written;
  }
  if (auto synced = run_syncs(files); !synced) {
    poison();
    return synced;
  }
  {
    auto held = lock(HoldStats::kFlush);
    ORVOLAN_TRY(held);
    (*held)->core.meta.mark_synced(upto);  // merged by the next checkpoint, with no lock held
  }
  state.barrier_seq = std::max(state.barrier_seq, upto);
  if (durable) state.durable_seq = upto;
  return {};
}

// ---------------------------------------------------------------------------
// Opening and creating

Result<Store> open_store(const std::filesystem::path& path, StoreOptions options) {
  const auto db_path = path / "meta.db";
  auto open_db = [&] { return options.open_kv ? options.open_kv(db_path) : open_kv_store(db_path); };
  auto lock = DirLock::acquire(path);
  if (!lock) {
    // No directory to lock is no database to open either: report it the way
    // the database does, so that a missing store reads as the metadata
    // failure it is and not as a bare system error.
    const int err = lock.error().source().value();
    if (lock.error().is(Error::Kind::Io) && (err == ENOENT || err == ENOTDIR)) {
      ORVOLAN_TRY(open_db());
    }
    return fail(std::move(lock.error()));
  }

  auto db = open_db();
  ORVOLAN_TRY(db);
  auto meta = Meta::open(std::move(*db));
  ORVOLAN_TRY(meta);

  const Position checkpoint = meta->checkpoint_position;
  auto recovered = Segments::recover(options.fs, path / "segments", checkpoint.offset, checkpoint.segment,
                                     options.segment_limit, options.open_segments);
  ORVOLAN_TRY(recovered);
  ORVOLAN_TRY(recovered->segments.make_ahead_in_background());

  auto height = tree_height(meta->blocks());
  ORVOLAN_TRY(height);
  Tree tree(*height, meta->head);
  Core core(std::move(*meta), std::move(recovered->segments), NodeCache::kDefaultBytes,
            options.location_slots.value_or(LocationCache::kDefaultSlots));

  // Replay the commits found after the checkpoint, in log order.
  for (const Segments::Commit& commit : recovered->commits) {
    auto delta = Delta::decode(commit.payload);
    ORVOLAN_TRY(delta);
    for (const auto& [id, object] : delta->objects) {
      if (object && object->kind == RecordKind::Block && object->refs == 0) core.orphans.push_back(id);
    }
    // Delta::decode does not know the device; a block entry past it can only
    // come from damage, and would otherwise land in another block's slot.
    if (!delta->blocks.empty() && delta->blocks.rbegin()->first >= core.meta.blocks()) {
      return fail(Error::corrupt("commit record names a block outside the device"));
    }
    if (delta->head) tree.reset(*delta->head);
    core.meta.replay(*delta, commit.end);
    for (const auto& [block, id] : delta->blocks) {
      ORVOLAN_TRY(tree.set(core, block, id));
    }
  }

  std::vector<SegmentId> gone;
  for (const auto& [segment, bytes] : core.meta.live) {
    if (core.segments.contains(segment)) continue;
    if (bytes > 0) return fail(Error::corrupt("a segment holding live objects is missing"));
    gone.push_back(segment);
  }
  for (SegmentId segment : gone) core.meta.drop_segment(segment);

  // The overlay holds what the last checkpoint has not covered yet, up to
  // about twice the backlog budget while a checkpoint runs. Sized for that
  // now, it does not rehash its whole content under the main lock as it
  // first grows (a millisecond or more per doubling past 64k entries).
  const size_t overlay_room = 2 * options.backlog_objects.value_or(Shared::kBacklogObjects);
  core.meta.overlay_delta.objects.reserve(overlay_room);
  core.meta.overlay_delta.hashes.reserve(overlay_room);

  const uint64_t len = core.meta.blocks() << kBlockShift;
  std::shared_ptr<KvStore> database = core.meta.db();
  auto shared = std::make_shared<Shared>(std::move(tree), std::move(core), std::move(*lock));
  shared->database = std::move(database);
  if (options.backlog_objects) shared->backlog_limit = *options.backlog_objects;
  std::thread thread;
  if (options.checkpoint_thread) {
    try {
      thread = std::thread([shared] {
        try {
          shared->run_checkpoints();
        } catch (...) {
          // A fault ends the thread; the store's locks record it (a broken
          // lock refuses later callers) and dropping the store ignores it.
        }
      });
    } catch (const std::system_error& e) {
      return fail(Error::io(e.code()));
    }
    shared->throttle = true;
    // "orvostore-checkpoint" is longer than the 15 characters Linux allows;
    // naming is best effort.
    (void)pthread_setname_np(thread.native_handle(), "orvostore-ckpt");
  }
  return StoreAccess::make(std::move(shared), std::move(thread), len);
}

Result<Store> create_store(const std::filesystem::path& path_in, uint64_t size, StoreOptions options) {
  auto blocks = blocks_for_size(size);
  ORVOLAN_TRY(blocks);

  std::filesystem::path path = path_in;
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();  // "a/b/" is "a/b"
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument),
                          "a store path needs a final component"));
  }

  FileSystem& fs = *options.fs;
  if (auto listed = fs.list(path); listed) {
    if (!listed->empty()) return fail(Error::already_exists());
  } else if (!is_missing(listed.error())) {
    return fail(std::move(listed.error()));
  }

  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path staging = parent / fmt::format(".{}.creating", orvolan::lossy_utf8(name));
  ORVOLAN_TRY(fs.remove_all(staging));
  ORVOLAN_TRY(fs.create_dirs(staging));
  ORVOLAN_TRY(Meta::create(staging / "meta.db", *blocks));
  // Synced before the rename makes it visible.
  ORVOLAN_TRY(sync_dir(fs, staging));
  ORVOLAN_TRY(fs.rename(staging, path));
  ORVOLAN_TRY(sync_dir(fs, parent));
  return open_store(path, std::move(options));
}

// ---------------------------------------------------------------------------
// Flush

namespace {

Result<void> flush_all(Shared& shared, bool durable) {
  uint64_t seq = 0;
  {
    auto held = shared.lock(HoldStats::kFlush);
    ORVOLAN_TRY(held);
    auto prepared = (*held)->prepare(false);
    ORVOLAN_TRY(prepared);
    seq = *prepared;
  }
  // Held to the end: flushes run one after another.
  auto sync = shared.sync.lock();
  ORVOLAN_TRY(sync);
  if (seq <= (durable ? (*sync)->durable_seq : (*sync)->barrier_seq)) return {};
  return shared.sync_commits(**sync, durable);
}

}  // namespace

// ---------------------------------------------------------------------------
// Store

Store::Store(std::shared_ptr<Shared> shared, std::thread checkpoint_thread, uint64_t len)
    : shared_(std::move(shared)), checkpoint_thread_(std::move(checkpoint_thread)), len_(len) {}

Store::Store(Store&& other) noexcept
    : shared_(std::move(other.shared_)), checkpoint_thread_(std::move(other.checkpoint_thread_)), len_(other.len_) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    checkpoint_thread_ = std::move(other.checkpoint_thread_);
    len_ = other.len_;
  }
  return *this;
}

Store::~Store() { stop(); }

void Store::stop() {
  if (shared_) shared_->request_stop();
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
  shared_.reset();
}

std::expected<Store, Error> Store::create(const std::filesystem::path& path, uint64_t size) {
  return create_store(path, size, StoreOptions{});
}

std::expected<Store, Error> Store::open(const std::filesystem::path& path) { return open_store(path, StoreOptions{}); }

std::expected<void, Error> Store::read(uint64_t offset, std::span<std::byte> buffer) const {
  if (!shared_) return fail(Error::poisoned());  // a moved-from store
  if (!in_range(offset, buffer.size(), len_)) {
    // Poisoned answers first.
    ORVOLAN_TRY(shared_->lock());
    return fail(Error::out_of_range());
  }
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  return no_throw([&]() -> Result<void> {
    uint64_t done = 0;
    do {
      uint64_t n = chunk_len(offset + done, out.size() - done);
      if (auto r = read_run(*shared_, offset + done, out.subspan(done, n)); !r) return r;
      done += n;
    } while (done < out.size());
    return {};
  });
}

std::expected<void, Error> Store::write(uint64_t offset, std::span<const std::byte> bytes) const {
  if (!shared_) return fail(Error::poisoned());
  // Before any splitting or encoding: a huge length must cost nothing.
  if (!in_range(offset, bytes.size(), len_)) {
    ORVOLAN_TRY(shared_->lock());
    return fail(Error::out_of_range());
  }
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  HoldStats::last_write() = {};
  return no_throw([&]() -> Result<void> {
    uint64_t done = 0;
    do {  // at least once: a write of nothing still commits what is pending
      uint64_t n = chunk_len(offset + done, data.size() - done);
      size_t added = 0;
      if (auto r = write_run(*shared_, offset + done, data.subspan(done, n), added); !r) return r;
      shared_->wait_for_backlog(added);  // no lock held
      done += n;
    } while (done < data.size());
    return {};
  });
}

std::expected<void, Error> Store::flush(bool durable) const {
  if (!shared_) return fail(Error::poisoned());
  return no_throw([&] { return flush_all(*shared_, durable); });
}

uint64_t Store::len() const {
  // Fixed at open: never waits for the main lock, which the checkpoint holds
  // across its full sync.
  return len_;
}

// ---------------------------------------------------------------------------
// Inside access

Result<void> checkpoint_now(const Store& store) { return StoreAccess::shared(store).checkpoint(); }

HoldStats& hold_stats(const Store& store) { return StoreAccess::shared(store).hold_stats; }

bool is_poisoned(const Store& store) {
  auto held = StoreAccess::shared(store).inner.lock();
  return !held || (*held)->poisoned;
}

}  // namespace orvostore
