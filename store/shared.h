// The state behind an open Store, shared by its callers and its checkpoint
// thread, and the locks that guard it.
//
// Lock order: checkpoint_lock, then sync, then inner. `inner` is never held
// while `sync` is being taken. The stop mutex is independent of the three.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "store/dir_lock.h"
#include "store/hold_stats.h"
#include "store/objects.h"
#include "store/rw_mutex.h"
#include "store/tree.h"
#include "store/types.h"
#include "util/mutex.h"

namespace orvostore {

// Admits threads one at a time in the order they came. In front of the main
// lock for writers: the reader-writer lock alone lets a waiting writer lose
// the race to each new one, so with several writers keeping the lock busy one
// of them could wait for many holds in a row. The checkpoint does not queue
// here: it meets at most one writer at the lock.
class FifoGate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_++;
    if (serving_ == ticket) return;
    // Each waiter sleeps on its own condition, so that a turn wakes only the
    // thread whose turn it is, not every queued writer (which would then
    // compete for the CPU with the one holding the main lock).
    Waiter self{ticket, {}};
    waiting_.push_back(&self);
    self.turn.wait(lock, [&] { return serving_ == ticket; });
    waiting_.pop_front();  // the first in line: tickets queue in order
  }
  void leave() {
    std::lock_guard lock(mutex_);
    ++serving_;
    // Notified under the mutex: the waiter owns `turn` and returns (ending
    // it) as soon as it sees its turn, which it cannot before we unlock.
    if (!waiting_.empty() && waiting_.front()->ticket == serving_) waiting_.front()->turn.notify_one();
    if (yielding_ > 0) passed_.notify_all();
  }
  // Threads that asked for a turn and are not yet through (the one inside
  // included).
  uint64_t queued() {
    std::lock_guard lock(mutex_);
    return next_ - serving_;
  }
  // For a thread that takes the lock behind the gate repeatedly without
  // queueing here: when a thread has its turn (waiting for the lock or
  // holding it), waits until that turn has ended, at most `limit`, so that
  // the caller does not win every race for the lock against a waiter that
  // has to wake up first.
  void let_one_through(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    if (next_ == serving_) return;
    const uint64_t past = serving_ + 1;
    ++yielding_;
    passed_.wait_for(lock, limit, [&] { return serving_ >= past; });
    --yielding_;
  }
  // Threads inside let_one_through.
  int yielding() {
    std::lock_guard lock(mutex_);
    return yielding_;
  }

 private:
  struct Waiter {
    uint64_t ticket;
    std::condition_variable turn;
  };
  std::mutex mutex_;
  std::deque<Waiter*> waiting_;  // in ticket order
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
  std::condition_variable passed_;  // a turn ended, for let_one_through
  int yielding_ = 0;                // threads in let_one_through
};

// A lock over a value that remembers being broken: a holder that unwinds
// (an exception while the lock is held) may have left the value half
// changed, so every later taker is refused with Error::Poisoned.
//
// lock() is exclusive. lock_shared() lets several readers in at once; they
// may only call what is safe to run concurrently (see Shared::lock_shared)
// and change nothing of the value itself, so a reader that unwinds leaves
// nothing half changed and does not break the lock.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          unwinding_(other.unwinding_),
          stats_(other.stats_),
          site_(other.site_),
          start_ns_(other.start_ns_),
          gate_(std::exchange(other.gate_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() { unlock(); }

    // The lock is handed around at run time, which the analysis cannot follow.
    T* operator->() const NO_THREAD_SAFETY_ANALYSIS { return &owner_->value_; }
    T& operator*() const NO_THREAD_SAFETY_ANALYSIS { return owner_->value_; }
    void unlock() NO_THREAD_SAFETY_ANALYSIS {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > unwinding_) owner_->broken_ = true;
      std::exchange(owner_, nullptr)->mutex_.unlock();
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
      if (stats_ != nullptr) stats_->record(site_, HoldStats::now_ns() - start_ns_);
    }

   private:
    friend class Guarded;
    Lock(Guarded* owner, HoldStats* stats, HoldStats::Site site, FifoGate* gate)
        : owner_(owner),
          unwinding_(std::uncaught_exceptions()),
          stats_(stats),
          site_(site),
          start_ns_(stats != nullptr ? HoldStats::now_ns() : 0),
          gate_(gate) {}
    Guarded* owner_;
    int unwinding_;
    HoldStats* stats_;
    HoldStats::Site site_;
    int64_t start_ns_;
    FifoGate* gate_;  // entered before the lock; left after it
  };

  class SharedLock {
   public:
    SharedLock(SharedLock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    SharedLock& operator=(SharedLock&&) = delete;
    ~SharedLock() { unlock(); }

    // The lock is handed around at run time, which the analysis cannot follow.
    T* operator->() const NO_THREAD_SAFETY_ANALYSIS { return &owner_->value_; }
    T& operator*() const NO_THREAD_SAFETY_ANALYSIS { return owner_->value_; }
    void unlock() NO_THREAD_SAFETY_ANALYSIS {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->mutex_.unlock_shared();
    }

   private:
    friend class Guarded;
    explicit SharedLock(Guarded* owner) : owner_(owner) {}
    Guarded* owner_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Poisoned when a holder unwound through the lock. With `stats`, the hold
  // is timed and recorded there under `site`. With `gate`, which the caller
  // has entered, the lock leaves it when it unlocks (also when refused).
  Result<Lock> lock(HoldStats* stats = nullptr, HoldStats::Site site = HoldStats::kOther,
                    FifoGate* gate = nullptr) NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
    Lock held(this, stats, site, gate);
    if (broken_) return fail(Error::poisoned());
    return held;
  }

  Result<SharedLock> lock_shared() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock_shared();
    SharedLock held(this);
    if (broken_) return fail(Error::poisoned());
    return held;
  }

 private:
  RwMutex mutex_;
  bool broken_ GUARDED_BY(mutex_) = false;
  T value_ GUARDED_BY(mutex_);
};

struct SyncState {
  uint64_t barrier_seq = 0;  // highest commit covered by a barrier or a full sync
  uint64_t durable_seq = 0;  // highest commit covered by a full sync
};

struct Inner {
  Inner(Tree tree_, Core core_) : tree(std::move(tree_)), core(std::move(core_)) {}

  // Makes a commit record of everything changed since the last one and
  // appends it (not drained). full: first stores the dirty tree nodes, moves
  // the head and frees what no longer has a reference. Returns the sequence
  // number of the last commit; unchanged when there was nothing to commit.
  // Any failure poisons the store.
  Result<uint64_t> prepare(bool full);
  // Drops the head's reference to `root`; the tree must have no dirty nodes.
  Result<void> release_root(ObjectId root) { return core.release_root(tree, root); }

  Tree tree;
  Core core;
  // The last commit record's payload, kept for the next one: the fresh
  // memory of a new buffer costs a page fault per page under this lock, a
  // millisecond or more for a full commit's.
  std::vector<uint8_t> commit_payload;
  uint64_t commit_seq = 0;  // commit records appended since open
  bool poisoned = false;

 private:
  Result<uint64_t> prepare_unpoisoned(bool full);
};

class Shared {
 public:
  Shared(Tree tree, Core core, DirLock dir_lock);

  // The main lock; Poisoned when it is broken or the store is poisoned. The
  // hold is recorded in hold_stats under `site`. Writers (kWrite) take it in
  // the order they came (writer_gate).
  Result<Guarded<Inner>::Lock> lock(HoldStats::Site site = HoldStats::kOther);
  // The main lock shared with other readers, for Store::read's lookups:
  // Tree::get and Core::locate, which are safe to run concurrently with each
  // other (the node cache, the database's read view and the segment handles
  // lock for themselves) but never with a change, which takes lock().
  Result<Guarded<Inner>::SharedLock> lock_shared();
  // With `sync` held: writes out the segment buffer, syncs every segment
  // written since (durable: full sync; otherwise a write barrier) without the
  // main lock, and marks the commits made up to then, but none after `limit`,
  // synced. A failure poisons the store.
  Result<void> sync_commits(SyncState& sync, bool durable, uint64_t limit = UINT64_MAX);
  // Marks the store poisoned; a no-op when the main lock is broken (which
  // refuses every caller already).
  void poison();

  // One checkpoint: a full commit, fully synced, then written into the
  // metadata database without the store locks. The main lock is not held
  // across the sync, so writers and readers stall only for the full commit.
  Result<void> checkpoint();
  // The checkpoint thread's body: a checkpoint about every second until
  // request_stop().
  void run_checkpoints();
  void request_stop();

  // Writers outpacing the checkpoint: the overlay (every change not yet in
  // the database) would grow with the data written. Past half of
  // kBacklogObjects objects in it, the checkpoint thread runs its next
  // checkpoint without waiting for the rest of its second, and each writer
  // is slowed down after its write, without any store lock, by a delay per
  // object it added that grows with the overlay: from nothing at half the
  // budget, with the cube of the way from there to the budget, to
  // kPaceAtLimit per MiB of new data at the budget. The writers' rate so
  // settles where the checkpoints drain the overlay, with every write a
  // little slower instead of some stopping for a whole checkpoint.
  // Past the budget itself, the bound on memory, a writer waits until a
  // checkpoint shrinks it, the store stops, or kBacklogWait passes.
  static constexpr size_t kBacklogObjects = size_t{1} << 16;  // about 256 MiB of new data
  static constexpr std::chrono::milliseconds kBacklogWait{1000};
  static constexpr std::chrono::nanoseconds kPaceAtLimit = std::chrono::milliseconds(40);
  // Delays shorter than this add up per thread and are slept together.
  static constexpr std::chrono::nanoseconds kPaceSlice = std::chrono::microseconds(500);
  // Under the main lock: publishes the overlay's size.
  void note_backlog(const Inner& inner);
  // Without any lock, after a write that added `added` objects to the
  // overlay: hurries the checkpoint, paces or holds back the writer (see
  // above).
  void wait_for_backlog(size_t added);
  // The pacing delay for `added` objects with `backlog` objects in the
  // overlay and a budget of `limit`.
  static std::chrono::nanoseconds pace_delay(size_t backlog, size_t limit, size_t added);
  // Wakes the checkpoint thread for its next checkpoint now.
  void hurry_checkpoint();
  // Set before the checkpoint thread starts; without one nobody would wake
  // a waiting writer.
  std::atomic<bool> throttle{false};
  // kBacklogObjects, or a test's smaller budget; fixed before the checkpoint
  // thread starts.
  size_t backlog_limit = kBacklogObjects;

  HoldStats hold_stats;
  FifoGate writer_gate;  // Store::write's turn at the main lock

  // Declared first, so released last: after every file of the store closed.
  DirLock dir_lock;
  // The metadata database, fixed at open: writers look up the dedup keys of
  // their blocks in it (find_committed) before taking the main lock.
  std::shared_ptr<KvStore> database;
  Guarded<SyncState> sync;  // serialises syncs
  Guarded<Inner> inner;     // the main store lock

 private:
  // Serialises checkpoints; taken before sync. It guards no data, so a holder
  // that unwinds leaves nothing half changed (the store locks record that).
  std::mutex checkpoint_lock_;
  // Rows the last full commit kept in commit_rows, a guess at the next
  // one's; likewise the segment buffer's bytes after it and its record's
  // payload. Until the first full commit they are guessed from the overlay.
  // Used by the holder of checkpoint_lock_ only.
  bool full_committed_ = false;
  size_t full_commit_rows_ = 0;
  size_t full_commit_buffered_ = 0;
  size_t full_commit_payload_ = 0;

  orvolan::Mutex stop_mutex_;
  bool stop_ GUARDED_BY(stop_mutex_) = false;
  bool hurry_ GUARDED_BY(stop_mutex_) = false;  // a writer waits for a checkpoint
  std::condition_variable_any stop_signal_;

  std::atomic<size_t> backlog_{0};  // objects in the overlay, as last published
  std::mutex backlog_mutex_;        // pairs with backlog_signal_
  std::condition_variable backlog_signal_;
};

}  // namespace orvostore
