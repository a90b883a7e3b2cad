// The store's reader-writer lock: writers exclude readers and each other,
// readers run together, with more threads than the lock has reader slots (so
// threads share slots).
#include "store/rw_mutex.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvostore {
namespace {

TEST(RwMutex, WritersExcludeReadersAndEachOtherAcrossSharedSlots) {
  RwMutex mutex;
  // Two halves a writer changes one after the other; a reader must never see
  // them differ. Relaxed atomics: only the lock orders them.
  std::atomic<uint64_t> first{0}, second{0};
  std::atomic<int> writers_in{0}, readers_in{0};
  std::atomic<int> torn{0}, overlaps{0};
  constexpr int kWriters = 3, kReaders = 37, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        mutex.lock();
        if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) overlaps.fetch_add(1);
        first.store(first.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        second.store(second.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        writers_in.fetch_sub(1);
        mutex.unlock();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        mutex.lock_shared();
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) overlaps.fetch_add(1);
        if (first.load(std::memory_order_relaxed) != second.load(std::memory_order_relaxed)) torn.fetch_add(1);
        readers_in.fetch_sub(1);
        mutex.unlock_shared();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first.load(), uint64_t(kWriters) * kRounds);
  EXPECT_EQ(second.load(), first.load());
}

}  // namespace
}  // namespace orvostore
