// The checkpoint: about once a second a full commit, fully synced, whose
// synced state is then copied into the metadata database with no store lock
// held, so recovery replays only what came after it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "store/hash_runs.h"
#include "store/meta.h"
#include "store/meta_layout.h"
#include "store/shared.h"
#include "util/try.h"

namespace orvostore {

namespace {
// Overlay entries looked at per hold of the main lock at a checkpoint's end.
constexpr size_t kOverlayStep = 4096;
// How long the checkpoint's end waits at most for a writer's turn between
// two steps.
constexpr std::chrono::milliseconds kStepYield{20};
// Room made ahead for a full commit's bytes: the last one's and a half
// more, but never more than this (a rare huge commit grows under the lock
// rather than make every later checkpoint fill that much memory).
constexpr size_t kRoomBytes = size_t{16} << 20;

// A row's entry in a commit record: tag, id, row.
constexpr size_t kRowEntryBytes = 1 + 8 + kObjectRowSize;

size_t room_bytes(size_t last) { return std::min(last + last / 2, kRoomBytes); }
}  // namespace

Result<void> Shared::checkpoint() {
  std::lock_guard exclusive(checkpoint_lock_);  // held to the end

  std::optional<CheckpointWork> work;
  // Room for the rows the full commit's new nodes give a reference, as many
  // as the last one's and a quarter more, its memory touched here: fresh
  // pages would each cost a fault under the main lock. Left over, it is
  // freed with no lock held. Before the first full commit, the overlay's
  // size stands in for the last one's figures: nearly every object in it
  // is new, and each new block's row gets a reference from its new leaf.
  if (!full_committed_) {
    full_commit_rows_ = backlog_.load();
    full_commit_buffered_ = full_commit_payload_ = full_commit_rows_ * kRowEntryBytes;
  }
  ObjectRows rows(full_commit_rows_ + full_commit_rows_ / 4);
  rows.clear();
  // The same for the segment buffer, which takes the new nodes and the
  // commit record, and for the record's payload: grown under the lock, they
  // cost a fault per fresh page and a copy per doubling, tens of
  // milliseconds on a busy machine for a few MiB.
  std::vector<uint8_t> buffer_room(room_bytes(full_commit_buffered_));
  buffer_room.clear();
  std::vector<uint8_t> payload_room(room_bytes(full_commit_payload_));
  payload_room.clear();
  {
    auto sync_held = sync.lock();  // held until the work is taken: no flush interleaves
    ORVOLAN_TRY(sync_held);
    SyncState& state = **sync_held;
    uint64_t seq = 0;
    {
      auto held = lock(HoldStats::kFullCommit);
      ORVOLAN_TRY(held);
      Inner& inner = **held;
      Meta& meta = inner.core.meta;
      if (meta.commit_rows.empty()) meta.commit_rows.swap(rows);
      inner.core.segments.offer_buffer(buffer_room);
      if (inner.commit_payload.capacity() < payload_room.capacity()) inner.commit_payload.swap(payload_room);
      const uint64_t before = inner.commit_seq;
      auto prepared = inner.prepare(true);  // a failure has poisoned the store
      ORVOLAN_TRY(prepared);
      seq = *prepared;
      if (seq != before) {
        full_committed_ = true;
        full_commit_rows_ = meta.unsynced.back().rows.size();
        full_commit_buffered_ = inner.core.segments.buffered();
        full_commit_payload_ = inner.commit_payload.size();
      }
    }
    // What the rooms got back in exchange goes with the main lock released.
    std::vector<uint8_t>().swap(buffer_room);
    std::vector<uint8_t>().swap(payload_room);
    // Light commits that writers make after the full commit may be synced
    // too, but they stay out of this checkpoint: it must end with the full
    // commit, whose head carries every block entry before it (the database
    // gets the tree only through the head).
    if (state.durable_seq < seq) {
      const int64_t start = HoldStats::now_ns();
      auto synced = sync_commits(state, true, seq);
      hold_stats.record(HoldStats::kCheckpointSync, HoldStats::now_ns() - start);
      if (!synced) return synced;
    }
    auto held = lock(HoldStats::kCheckpointTake);
    ORVOLAN_TRY(held);
    work = (*held)->core.meta.begin_checkpoint();
    if (!work) return {};  // nothing synced since the last checkpoint
  }

  // No store lock: readers, writers and flushes go on while the synced
  // commits are merged and the database transaction runs.
  work->merge_parts();
  // Between its transactions the read view moves on: a view left open on an
  // older state would keep the database from reusing the pages replaced
  // since, and the file would grow by all the pages the checkpoint changes.
  const std::function<void()> part_committed = [this] {
    if (auto held = inner.lock(); held) (*held)->core.meta.drop_read_view();
  };
  const int64_t write_start = HoldStats::now_ns();
  auto written = write_checkpoint(*work->db, work->delta, work->position.offset, work->position.segment,
                                  part_committed);
  hold_stats.record(HoldStats::kDatabaseWrite, HoldStats::now_ns() - write_start);
  if (!written) {
    // The database stays at the previous checkpoint; the handed-out delta is
    // gone, so nothing more may be committed until a reopen replays the log.
    poison();
    return written;
  }

  std::optional<Meta::CheckpointEnd> end;
  {
    auto held = lock(HoldStats::kCheckpointEnd);
    ORVOLAN_TRY(held);
    Inner& inner = **held;
    end.emplace(inner.core.meta, work->delta, work->position);
    if (auto retired = inner.core.retire_checkpointed(); !retired) {
      inner.poisoned = true;
      return retired;
    }
  }
  // The overlay shrinks by the checkpointed entries a few thousand at a time,
  // so that readers and writers wait for no more than one step. What stays
  // meanwhile equals the database and changes no lookup.
  for (bool done = false; !done;) {
    {
      auto held = lock(HoldStats::kCheckpointEnd);
      ORVOLAN_TRY(held);
      // The rows leaving the overlay go to the location cache: data just
      // written is what is most likely read next, and reading it must not
      // go to the database once per block.
      LocationCache& locations = (**held).core.locations;
      done = end->step(kOverlayStep, [&](ObjectId id, const Object& object) { locations.put(id, object); });
      note_backlog(**held);  // writers held back go on as soon as it is small enough
    }
    // Steps and writes take turns: taking the lock again at once would win
    // it over the writer waiting for it (which must first wake up) step
    // after step, and the steps would stall writers as one long hold.
    if (!done) writer_gate.let_one_through(kStepYield);
  }
  return {};
}

void Shared::run_checkpoints() {
  orvolan::MutexLock stop(stop_mutex_);
  while (!stop_) {
    // Writers held back by the backlog ask for the next checkpoint at once.
    stop_signal_.wait_for(stop, std::chrono::seconds(1),
                          [this]() REQUIRES(stop_mutex_) { return stop_ || hurry_; });
    if (stop_) break;
    hurry_ = false;
    stop.unlock();
    Result<void> done;
    try {
      done = checkpoint();
    } catch (const std::bad_alloc&) {
      // Thrown where no store lock records it (merging, sorting, the
      // database write): the synced work it took is lost, so nothing more
      // may be committed, as after a failed database write.
      poison();
      done = fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
    if (!done) {
      fmt::print(stderr, "orvostore: checkpoint failed: {}\n", done.error().message());
    }
    stop.lock();
  }
}

void Shared::request_stop() {
  {
    orvolan::MutexLock stop(stop_mutex_);
    stop_ = true;
  }
  stop_signal_.notify_all();
  throttle = false;
  {
    std::lock_guard lock(backlog_mutex_);
  }
  backlog_signal_.notify_all();
}

void Shared::note_backlog(const Inner& inner) {
  const size_t now = inner.core.meta.overlay_objects();
  const size_t before = backlog_.exchange(now);
  // Writers held back at the budget, or paced above half of it, go on as
  // soon as the overlay is below where they wait.
  const auto crossed = [&](size_t mark) { return before > mark && now <= mark; };
  if (crossed(backlog_limit) || crossed(backlog_limit / 2)) {
    {
      std::lock_guard lock(backlog_mutex_);  // a waiter between its check and its wait sees this
    }
    backlog_signal_.notify_all();
  }
}

void Shared::hurry_checkpoint() {
  {
    orvolan::MutexLock stop(stop_mutex_);
    if (hurry_) return;
    hurry_ = true;
  }
  stop_signal_.notify_all();
}

std::chrono::nanoseconds Shared::pace_delay(size_t backlog, size_t limit, size_t added) {
  const size_t soft = limit / 2;
  if (backlog <= soft || added == 0) return {};
  // With the cube of how far the overlay is from half the budget to the
  // budget: small while there is room, steep near the budget.
  const double over = double(std::min(backlog, limit) - soft) / double(limit - soft);
  constexpr double kObjectsPerMiB = double(1 << 20) / double(kBlockSize);
  const double ns = double(kPaceAtLimit.count()) * over * over * over * double(added) / kObjectsPerMiB;
  return std::chrono::nanoseconds(int64_t(ns));
}

void Shared::wait_for_backlog(size_t added) {
  if (!throttle) return;
  const size_t now = backlog_;
  // Half way to the budget the next checkpoint starts at once, so that it
  // is done before writers reach the budget while it keeps up with them.
  if (now > backlog_limit / 2) hurry_checkpoint();
  thread_local std::chrono::nanoseconds owed{0};  // pacing delays too short to sleep yet
  if (now <= backlog_limit / 2) {
    owed = {};
    return;
  }
  const int64_t start = HoldStats::now_ns();
  if (now > backlog_limit) {
    owed = {};
    std::unique_lock lock(backlog_mutex_);
    backlog_signal_.wait_for(lock, kBacklogWait, [this] { return !throttle || backlog_ <= backlog_limit; });
    hold_stats.record(HoldStats::kBacklogWait, HoldStats::now_ns() - start);
    return;
  }
  owed += pace_delay(now, backlog_limit, added);
  if (owed < kPaceSlice) return;
  const auto delay = std::exchange(owed, {});
  std::unique_lock lock(backlog_mutex_);
  // Ends early when the checkpoint brings the overlay below half the budget.
  backlog_signal_.wait_for(lock, delay, [this] { return !throttle || backlog_ <= backlog_limit / 2; });
  hold_stats.record(HoldStats::kPaceWait, HoldStats::now_ns() - start);
}

// ---------------------------------------------------------------------------
// The metadata's side: what a checkpoint takes, and what it leaves behind

std::optional<CheckpointWork> Meta::begin_checkpoint() {
  const bool parts_empty =
      std::all_of(synced_parts.begin(), synced_parts.end(), [](const SyncedPart& p) { return p.empty(); });
  if (synced_delta.empty() && parts_empty && synced_position == checkpoint_position) return std::nullopt;
  return CheckpointWork{std::exchange(synced_delta, Delta{}), db_, synced_position,
                        std::exchange(synced_parts, {})};
}

void Meta::end_checkpoint(const Delta& checkpointed, Position position) {
  CheckpointEnd end(*this, checkpointed, position);
  while (!end.step(SIZE_MAX)) {
  }
}

Meta::CheckpointEnd::CheckpointEnd(Meta& meta, const Delta& checkpointed, Position position)
    : meta_(meta),
      delta_(checkpointed),
      object_(checkpointed.objects.begin()),
      hash_(checkpointed.hashes.begin()),
      live_(checkpointed.live.begin()) {
  meta.checkpoint_position = position;
  meta.drop_read_view();
  Delta& overlay = meta.overlay_delta;
  if (overlay.head == checkpointed.head) overlay.head.reset();
  if (overlay.next_id == checkpointed.next_id) overlay.next_id.reset();
  if (overlay.snapshots == checkpointed.snapshots) overlay.snapshots.reset();
}

bool Meta::CheckpointEnd::step(size_t limit, const std::function<void(ObjectId, const Object&)>& dropped) {
  Delta& overlay = meta_.overlay_delta;
  size_t done = 0;
  auto drop = [&](auto& map, auto& at, const auto& end, auto&& removed) {
    for (; at != end && done < limit; ++at, ++done) {
      const auto& [key, value] = *at;
      auto it = map.find(key);
      if (it == map.end() || !(it->second == value)) continue;  // changed since: the overlay keeps it
      // Erasing from the flat maps of objects and hashes frees nothing.
      map.erase(it);
      removed(key, value);
    }
    return at == end;
  };
  auto object_dropped = [&](ObjectId id, const std::optional<Object>& object) {
    if (object && dropped) dropped(id, *object);
  };
  auto nothing = [](const auto&, const auto&) {};
  return drop(overlay.objects, object_, delta_.objects.end(), object_dropped) &&
         drop(overlay.hashes, hash_, delta_.hashes.end(), nothing) &&
         drop(overlay.live, live_, delta_.live.end(), nothing);
}

// ---------------------------------------------------------------------------
// The checkpoint's write into the database

using namespace meta_layout;

namespace {

// The write transactions of one checkpoint. Rows are counted by cost: a row
// that may land on any page (a hash key put into an existing run, a change
// of an existing object) costs kScattered, an appended row (which fills
// pages one after another, about 55 to a page) costs 1. A transaction takes rows up to the cost of
// kCheckpointBatch scattered ones. Each commits durably; the one that ends
// the checkpoint holds the "meta" keys, so the checkpoint position moves
// only once every row is in.
class CheckpointWriter {
 public:
  static constexpr size_t kScattered = 16;
  static constexpr size_t kBudget = kCheckpointBatch * kScattered;

  CheckpointWriter(KvStore& db, const std::function<void()>& part_committed)
      : db_(db), part_committed_(part_committed) {}

  // The transaction for the next row of `cost`.
  Result<KvWriteTransaction*> for_row(size_t cost) {
    if (txn_ && used_ + cost > kBudget) {
      ORVOLAN_TRY(commit_part());
    }
    if (!txn_) {
      ORVOLAN_TRY(begin());
    }
    used_ += cost;
    return txn_.get();
  }

  // The transaction that ends the checkpoint.
  Result<KvWriteTransaction*> last() {
    if (!txn_) ORVOLAN_TRY(begin());
    return txn_.get();
  }

  KvTable objects() const { return objects_; }
  KvTable hashes() const { return hashes_; }

 private:
  Result<void> begin() {
    auto txn = db_.begin_write();
    ORVOLAN_TRY(txn);
    txn_ = std::move(*txn);
    used_ = 0;
    auto objects = txn_->open_table(kObjectsTable);
    ORVOLAN_TRY(objects);
    auto hashes = txn_->open_table(kHashesTable);
    ORVOLAN_TRY(hashes);
    objects_ = *objects;
    hashes_ = *hashes;
    return {};
  }

  Result<void> commit_part() {
    auto r = txn_->commit();
    txn_.reset();
    ORVOLAN_TRY(r);
    if (part_committed_) part_committed_();
    return {};
  }

  KvStore& db_;
  const std::function<void()>& part_committed_;
  std::unique_ptr<KvWriteTransaction> txn_;
  size_t used_ = 0;
  KvTable objects_{};
  KvTable hashes_{};
};

}  // namespace

Result<void> write_checkpoint(KvStore& db, const Delta& delta, uint64_t offset, SegmentId segment,
                              const std::function<void()>& part_committed) {
  CheckpointWriter writer(db, part_committed);

  // The delta's entries are copied out once, side by side, and sorted there:
  // walking the hash maps' nodes (and looking entries up in them) costs a
  // cache miss per entry, about as much as the database's own work per row.
  //
  // Ids only grow, so the rows of new objects go in ascending order after
  // every stored key: appended, they fill their pages completely (puts of
  // rising keys leave every page half full).
  std::vector<std::pair<ObjectId, const std::optional<Object>*>> objects;
  objects.reserve(delta.objects.size());
  for (const auto& [id, object] : delta.objects) objects.emplace_back(id, &object);
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Hash keys are random: in key order, each transaction's rows cover one
  // stretch of the table, so the checkpoint changes every page of it about
  // once, however many transactions it takes; in the delta's order each
  // transaction would change pages all over the table, most of them again.
  // Removed keys (the contents of freed objects) are as random and go in
  // key order too, in the last transaction.
  std::vector<std::pair<DedupKey, std::optional<ObjectId>>> hashes(delta.hashes.begin(), delta.hashes.end());
  std::sort(hashes.begin(), hashes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Removals wait for the last transaction: until the checkpoint position
  // moves, the database must still hold every object of the state at the old
  // position, because the next open replays the commits after it over that
  // state (the old head's nodes, say, are loaded before a replayed commit
  // frees them). Puts and appends ahead of the position are harmless: every
  // key they touch is in a replayed commit, whose overlay answers first.
  const size_t scattered = CheckpointWriter::kScattered;
  std::optional<ObjectId> stored_last;
  if (!objects.empty()) {
    auto txn = writer.for_row(0);
    ORVOLAN_TRY(txn);
    auto last = (*txn)->last_key(writer.objects());
    ORVOLAN_TRY(last);
    if (*last) {
      auto id = decode_id_key(**last);
      ORVOLAN_TRY(id);
      stored_last = *id;
    }
  }
  for (const auto& [id, object] : objects) {
    if (!*object) continue;
    const bool appended = !stored_last || id > *stored_last;
    auto txn = writer.for_row(appended ? 1 : scattered);
    ORVOLAN_TRY(txn);
    auto key = id_key(id);
    ObjectRow row = encode_object_row(**object);
    Result<void> r;
    if (appended) {
      r = (*txn)->append(writer.objects(), key, row);
      stored_last = id;
    } else {
      r = (*txn)->put(writer.objects(), key, row);
    }
    ORVOLAN_TRY(r);
  }
  // The keys, removed ones with id 0, go into a run: a new one, appended
  // and so full pages, or for a few keys the newest run while it is small.
  if (!hashes.empty()) {
    auto txn = writer.for_row(0);
    ORVOLAN_TRY(txn);
    auto meta = (*txn)->open_table(kMetaTable);
    ORVOLAN_TRY(meta);
    auto slots = list_runs(**txn, *meta);
    ORVOLAN_TRY(slots);
    const CheckpointRun into = run_for_checkpoint(*slots, hashes.size());
    KvTable run = writer.hashes();  // every slot taken or read by a merge: "hashes" takes them, only slower
    const bool append = into.fresh;
    if (into.fresh) {
      auto table = (*txn)->open_table(run_table(*into.slot));
      ORVOLAN_TRY(table);
      run = *table;
      const uint64_t generation = slots->runs.empty() ? 1 : slots->runs.front().generation + 1;
      ORVOLAN_TRY((*txn)->append(run, kGenerationKey, u64_value(generation)));
    } else if (into.slot) {
      for (const HashRun& r : slots->runs) {
        if (r.slot == *into.slot) run = r.table;
      }
    }
    for (const auto& [key, id] : hashes) {
      if (!id && run.handle == writer.hashes().handle) continue;  // removed from "hashes" below
      auto t = writer.for_row(append ? 1 : scattered);
      ORVOLAN_TRY(t);
      const auto value = u64_value(id.value_or(0));
      ORVOLAN_TRY(append ? (*t)->append(run, key, value) : (*t)->put(run, key, value));
    }
  }

  auto txn_or = writer.last();
  ORVOLAN_TRY(txn_or);
  KvWriteTransaction& txn = **txn_or;
  for (const auto& [id, object] : objects) {
    if (*object) continue;
    ORVOLAN_TRY(txn.remove(writer.objects(), id_key(id)));
  }
  for (const auto& [key, id] : hashes) {
    if (id) continue;
    ORVOLAN_TRY(txn.remove(writer.hashes(), key));
  }

  auto live = txn.open_table(kLiveTable);
  ORVOLAN_TRY(live);
  for (const auto& [seg, value] : delta.live) {
    auto key = segment_key(seg);
    auto r = value ? txn.put(*live, key, u64_value(*value)) : txn.remove(*live, key);
    ORVOLAN_TRY(r);
  }

  if (delta.snapshots) {
    auto snapshots = txn.open_table(kSnapshotsTable);
    ORVOLAN_TRY(snapshots);
    std::vector<std::vector<uint8_t>> old;
    auto r = txn.for_each(*snapshots, [&](KvBytes key, KvBytes) -> Result<void> {
      old.emplace_back(key.begin(), key.end());
      return {};
    });
    ORVOLAN_TRY(r);
    for (const auto& key : old) {
      if (r = txn.remove(*snapshots, key); !r) return r;
    }
    for (const auto& [name, root] : *delta.snapshots) {
      if (r = txn.put(*snapshots, text(name), u64_value(root.value_or(0))); !r) return r;
    }
  }

  auto meta = txn.open_table(kMetaTable);
  ORVOLAN_TRY(meta);
  if (delta.head) {
    ORVOLAN_TRY(txn.put(*meta, text(kHeadKey), u64_value(delta.head->value_or(0))));
  }
  if (delta.next_id) {
    ORVOLAN_TRY(txn.put(*meta, text(kNextIdKey), u64_value(*delta.next_id)));
  }
  ORVOLAN_TRY(txn.put(*meta, text(kCkptSegmentKey), u64_value(segment.value)));
  ORVOLAN_TRY(txn.put(*meta, text(kCkptOffsetKey), u64_value(offset)));
  ORVOLAN_TRY(txn.commit());
  if (part_committed) part_committed();
  return merge_hash_runs(db, merge_budget(hashes.size()), part_committed);
}

}  // namespace orvostore
