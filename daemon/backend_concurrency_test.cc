// The store backend's read-ahead against writes running at the same time:
// no read answers a block older than the last write to it that returned
// before the read began. Also run under ThreadSanitizer.
#include "daemon/backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/test_support.h"

namespace orvod {
namespace {

using testing::ScratchDir;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kSize = 6 << 20;
constexpr uint64_t kBlocks = kSize / kBlock;
constexpr uint32_t kMiB = 1 << 20;

// Each block holds its version in its first 8 bytes, the rest zeros.
uint64_t version_of(const uint8_t* block) {
  uint64_t v = 0;
  std::memcpy(&v, block, sizeof v);
  return v;
}

// One thread reads the device front to back, over and over, in 1 MiB reads
// (read ahead), each taking the read-ahead of its range or reading; another
// rewrites runs of blocks with ever higher versions. Every block a read
// answers must be at least at the version its last returned write had when
// the read began.
TEST(BackendStoreConcurrency, ReadsNeverAnswerBlocksOlderThanAReturnedWrite) {
  ScratchDir d;
  auto s = orvostore::Store::create(d / "store", kSize);
  ASSERT_TRUE(s) << s.error().message();
  auto b = Backend::from_store(std::move(*s));
  std::vector<std::atomic<uint64_t>> written(kBlocks);  // version whose write returned
  std::atomic<bool> stop{false};

  std::thread writer([&] {
    uint64_t version = 1;
    uint64_t at = 7;
    std::vector<uint8_t> run;
    while (!stop.load()) {
      // Runs of 1 to 40 blocks, spread over the device.
      const uint64_t first = at % kBlocks;
      const uint64_t n = std::min<uint64_t>(1 + version % 40, kBlocks - first);
      run.assign(n * kBlock, 0);
      for (uint64_t i = 0; i < n; ++i) std::memcpy(run.data() + i * kBlock, &version, sizeof version);
      ASSERT_TRUE(b->write(first * kBlock, run));
      for (uint64_t i = 0; i < n; ++i) written[first + i].store(version, std::memory_order_release);
      ++version;
      at += 1097;  // blocks: the runs wander over the whole device
    }
  });

  std::vector<uint64_t> before(kMiB / kBlock);
  for (int round = 0; round < 12; ++round) {
    for (uint64_t offset = 0; offset < kSize; offset += kMiB) {
      // As a client's gap between reads: the read-ahead mostly finishes,
      // and writes land after it.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      const uint64_t first = offset / kBlock;
      for (size_t i = 0; i < before.size(); ++i) before[i] = written[first + i].load(std::memory_order_acquire);
      auto got = b->read(offset, kMiB, true);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->first.size(), kMiB);
      for (size_t i = 0; i < before.size(); ++i) {
        ASSERT_GE(version_of(got->first.data() + i * kBlock), before[i])
            << "block " << first + i << " in round " << round;
      }
    }
  }
  stop.store(true);
  writer.join();
}

}  // namespace
}  // namespace orvod
