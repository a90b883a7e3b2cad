// The write-out order: chunks of the segment buffer written by their takers
// after the main lock is released, acknowledged in log order; and the syncs
// that follow them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "store/file.h"
#include "store/types.h"

namespace orvostore {

// One file for a flush or checkpoint to sync; `full`: a full sync, else a
// write barrier.
struct SegmentSync {
  FileRef file;
  bool full = false;
  bool operator==(const SegmentSync&) const = default;
};

// Runs the syncs in order, each after the one before it returned; stops at
// the first failure.
Result<void> run_syncs(std::span<const SegmentSync> syncs);

// Records taken out of the segment buffer under the main lock, to be written
// at their place in the segment by the taker after it released the lock
// (Segments::write_out). Immutable once taken; readers of its records take
// them from here while it is not known written.
struct Chunk {
  SegmentId segment;
  uint64_t offset = 0;  // in the segment
  uint64_t seq = 0;     // chunks are numbered in log order from 1
  FileRef file;
  std::vector<uint8_t> bytes;
  // The write-back to start once written (File::start_writeback).
  uint64_t writeback_at = 0;
  uint64_t writeback_len = 0;
};

// Which chunks are written. Chunks of different takers are written at once
// and finish in any order; a write is acknowledged only once every chunk
// before its own is written, and a failed chunk fails itself and every
// later one for good. Thread-safe.
class Writeout {
 public:
  // Records the end of chunk `seq`'s write.
  void finish(uint64_t seq, const Result<void>& written);
  // Waits until every chunk up to `upto` is written; the first failure is
  // returned if one of them failed.
  Result<void> wait(uint64_t upto);
  // Every chunk up to this one is written (and the bytes are in the file
  // for any read that follows).
  uint64_t written() const { return written_seen_.load(std::memory_order_acquire); }
  // A chunk failed: the log is broken.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::optional<Error> error() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  uint64_t written_ = 0;           // guarded by mutex_
  std::vector<uint64_t> ahead_;    // written beyond written_ + 1; guarded by mutex_
  uint64_t failed_seq_ = UINT64_MAX;  // the first failed chunk; guarded by mutex_
  std::optional<Error> error_;        // its failure; guarded by mutex_
  std::atomic<uint64_t> written_seen_{0};  // written_, for readers without the mutex
  std::atomic<bool> failed_{false};
};

}  // namespace orvostore
