// The checkpoint: about once a second a full commit, fully synced, whose
// synced state is then copied into the metadata database with no store lock
// held, so recovery replays only what came after it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "store/meta.h"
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

}  // namespace orvostore
