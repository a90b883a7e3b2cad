// The store's reader-writer lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "util/thread_annotations.h"

#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) ORVOLAN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) ORVOLAN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif

namespace orvostore {

// The slot of the calling thread among `slots`: threads are numbered in the
// order they first ask, so up to `slots` threads each have one of their own.
inline size_t thread_slot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % slots;
}

// A reader-writer lock that prefers writers: once a writer waits, new
// readers wait behind it, so a steady stream of reads never starves writes
// or the checkpoint.
//
// Readers count themselves in one of several slots, chosen by thread and
// each on a cache line of its own, so readers on different threads share no
// line that they write: taking the lock shared costs one uncontended atomic
// add and a read of the writer flag. A writer raises the flag and waits
// until every slot has drained; it pays for the readers' cheapness by
// looking at every slot.
class CAPABILITY("mutex") RwMutex {
 public:
  RwMutex() = default;
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock() ACQUIRE() {
    writers_.lock();
    writing_.store(1, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      for (uint32_t n = slot.readers.load(std::memory_order_seq_cst); n != 0;
           n = slot.readers.load(std::memory_order_seq_cst)) {
        slot.readers.wait(n, std::memory_order_seq_cst);
      }
    }
  }

  void unlock() RELEASE() {
    writing_.store(0, std::memory_order_seq_cst);
    writing_.notify_all();
    writers_.unlock();
  }

  void lock_shared() ACQUIRE_SHARED() {
    Slot& slot = slots_[thread_slot(kSlots)];
    for (;;) {
      slot.readers.fetch_add(1, std::memory_order_seq_cst);
      if (writing_.load(std::memory_order_seq_cst) == 0) return;
      // A writer holds or waits for the lock: step back until it is done.
      leave(slot);
      writing_.wait(1, std::memory_order_seq_cst);
    }
  }

  // On the thread that took it shared.
  void unlock_shared() RELEASE_SHARED() { leave(slots_[thread_slot(kSlots)]); }

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };

  void leave(Slot& slot) {
    // The last reader of a slot wakes a writer waiting for it to drain.
    if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writing_.load(std::memory_order_seq_cst) != 0) {
      slot.readers.notify_all();
    }
  }

  std::array<Slot, kSlots> slots_{};
  alignas(64) std::atomic<uint32_t> writing_{0};  // 1 while a writer holds or waits for the lock
  std::mutex writers_;                             // one writer at a time
};

}  // namespace orvostore
