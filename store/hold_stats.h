// Hold times of the store's main lock, for the store's benchmark and its
// own diagnosis.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvostore {

// How long the main lock is held, by what holds it: a histogram of hold
// times, the count, total and longest hold per holder, and how long each
// holder waited for the lock. Recording costs two clock reads per
// exclusive hold; shared holds (readers) are not timed.
class HoldStats {
 public:
  enum Site : uint8_t {
    kWrite,            // Store::write: lookups, appends, tree updates, light commit
    kFlush,            // Store::flush and the syncs' bookkeeping around the file syncs
    kFullCommit,       // the checkpoint's full commit
    kCheckpointTake,   // the checkpoint takes its synced delta
    kCheckpointEnd,    // one step of dropping the checkpointed overlay entries
    kOther,
    // Not holds of the main lock, timed the same way: the checkpoint's file
    // syncs, its database write, and writers waiting for the backlog (held
    // back at its budget, or paced on the way there). They
    // stay out of the histogram.
    kCheckpointSync,
    kDatabaseWrite,
    kBacklogWait,
    kPaceWait,
    kSites
  };
  static constexpr Site kFirstUnlocked = kCheckpointSync;
  // Upper bounds of the histogram's buckets in milliseconds; the last
  // bucket takes everything above.
  static constexpr std::array<double, 8> kBucketsMs{0.5, 1, 2, 5, 10, 20, 50, 100};

  struct Totals {
    std::array<uint64_t, kBucketsMs.size() + 1> buckets{};
    std::array<uint64_t, kSites> count{};
    std::array<double, kSites> max_ms{};
    std::array<double, kSites> total_ms{};
    std::array<double, kSites> max_wait_ms{};  // longest wait for the lock
    std::array<double, kSites> total_wait_ms{};
  };

  // Where the last Store::write of the calling thread spent its time, for
  // the benchmark's breakdown of slow writes: waiting for its turn among
  // writers, then for the main lock, holding it, and waiting for the
  // backlog (summed over the write's runs).
  struct WriteTrace {
    int64_t gate_ns = 0;
    int64_t lock_ns = 0;
    int64_t hold_ns = 0;
    int64_t backlog_ns = 0;  // held back at the budget
    int64_t pace_ns = 0;     // slowed down on the way to it
    int64_t prepare_ns = 0;   // before the lock: hashing, the database's answers, compression
    int64_t writeout_ns = 0;  // after it: its records, and those before them, into the segment
  };
  static WriteTrace& last_write() {
    thread_local WriteTrace trace;
    return trace;
  }

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static const char* name(Site site);

  void record(Site site, int64_t ns);
  // Time spent waiting to take the main lock.
  void record_wait(Site site, int64_t ns);
  // A copy of the counters, read one by one while holders go on recording.
  Totals totals() const;
  void reset();

 private:
  std::array<std::atomic<uint64_t>, kBucketsMs.size() + 1> buckets_{};
  std::array<std::atomic<uint64_t>, kSites> count_{};
  std::array<std::atomic<int64_t>, kSites> max_ns_{};
  std::array<std::atomic<int64_t>, kSites> total_ns_{};
  std::array<std::atomic<int64_t>, kSites> max_wait_ns_{};
  std::array<std::atomic<int64_t>, kSites> total_wait_ns_{};
};

}  // namespace orvostore
