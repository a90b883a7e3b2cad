#include "linux/mount_nfs/mount_nfs_writes.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace mount_nfs {
namespace {

const Verifier kV1{1, 1, 1, 1, 1, 1, 1, 1};
const Verifier kV2{2, 2, 2, 2, 2, 2, 2, 2};

std::vector<uint8_t> bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// What the log would put over a server that lost everything (zeros).
std::vector<uint8_t> seen(const WriteLog& log, uint64_t offset, size_t n) {
  std::vector<uint8_t> buf(n, 0);
  log.overlay(offset, buf);
  return buf;
}

TEST(WriteLog, ACommitWithTheWritesVerifierForgetsThem) {
  WriteLog log;
  const auto t = log.begin(0, bytes(100, 7));
  EXPECT_FALSE(log.has_answered());  // in flight: no commit covers it yet
  log.answered(t, kV1);
  EXPECT_TRUE(log.has_answered());
  EXPECT_EQ(log.bytes(), 100u);
  const auto mark = log.mark();
  EXPECT_FALSE(log.committed(mark, kV1));
  EXPECT_EQ(log.bytes(), 0u);
  EXPECT_FALSE(log.has_answered());
}

TEST(WriteLog, StableAnswersAndFailuresKeepNothing) {
  WriteLog log;
  log.answered(log.begin(0, bytes(10, 1)), std::nullopt);
  log.failed(log.begin(20, bytes(10, 2)));
  EXPECT_EQ(log.bytes(), 0u);
}

TEST(WriteLog, AnotherVerifierMeansSendingAgainWithTheNewestData) {
  WriteLog log;
  log.answered(log.begin(0, bytes(100, 1)), kV1);
  log.answered(log.begin(50, bytes(100, 2)), kV1);  // overwrites 50..100, extends to 150
  const auto mark = log.mark();
  EXPECT_TRUE(log.committed(mark, kV2));  // the server restarted
  auto stale = log.stale(kV2);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].offset, 0u);
  EXPECT_EQ(stale[0].data, bytes(50, 1));
  EXPECT_EQ(stale[1].offset, 50u);
  EXPECT_EQ(stale[1].data, bytes(100, 2));
  // Sent again and answered with the new verifier: the next commit covers all.
  for (const auto& r : stale) log.answered(log.begin(r.offset, r.data), kV2);
  EXPECT_TRUE(log.stale(kV2).empty());
  EXPECT_FALSE(log.committed(log.mark(), kV2));
  EXPECT_EQ(log.bytes(), 0u);
}

TEST(WriteLog, WritesAnsweredAfterTheMarkAreNotCoveredByThatCommit) {
  WriteLog log;
  log.answered(log.begin(0, bytes(10, 1)), kV1);
  const auto mark = log.mark();
  const auto late = log.begin(100, bytes(10, 2));
  log.answered(late, kV1);
  EXPECT_FALSE(log.committed(mark, kV1));
  EXPECT_EQ(log.bytes(), 10u);
  EXPECT_EQ(seen(log, 100, 10), bytes(10, 2));
}

TEST(WriteLog, AnOlderAnswerDoesNotClaimWhatANewerWriteReplaced) {
  WriteLog log;
  const auto older = log.begin(0, bytes(100, 1));
  const auto newer = log.begin(20, bytes(10, 2));  // in flight over the middle of the older one
  log.answered(older, kV1);
  log.committed(log.mark(), kV1);  // covers 0..20 and 30..100
  EXPECT_EQ(log.bytes(), 10u);     // the newer write is still unanswered
  EXPECT_FALSE(log.has_answered());
  log.answered(newer, kV1);
  EXPECT_EQ(seen(log, 0, 40), [] {
    auto v = bytes(40, 0);
    std::fill(v.begin() + 20, v.begin() + 30, 2);
    return v;
  }());
}

TEST(WriteLog, OverlayMatchesAModelOfRandomOverlappingWrites) {
  std::mt19937 rng(5);
  WriteLog log;
  std::vector<uint8_t> model(1 << 16, 0);
  for (int i = 0; i < 500; ++i) {
    const uint64_t off = rng() % (model.size() - 4096);
    const size_t n = 1 + rng() % 4096;
    auto data = bytes(n, static_cast<uint8_t>(1 + rng() % 255));
    std::memcpy(model.data() + off, data.data(), n);
    const auto t = log.begin(off, data);
    if (rng() % 2) log.answered(t, rng() % 2 ? kV1 : kV2);
  }
  EXPECT_EQ(seen(log, 0, model.size()), model);
  EXPECT_EQ(seen(log, 1000, 3000), std::vector<uint8_t>(model.begin() + 1000, model.begin() + 4000));
  // What holds_any answers for a window is whether the overlay would touch
  // it, also for windows that only graze a range or end right before one.
  for (int i = 0; i < 2000; ++i) {
    const uint64_t off = rng() % model.size();
    const uint64_t n = rng() % 3 ? rng() % 64 : rng() % 8192;
    const auto from = model.begin() + static_cast<ptrdiff_t>(off);
    const auto to = model.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(off + n, model.size()));
    EXPECT_EQ(log.holds_any(off, n), std::any_of(from, to, [](uint8_t b) { return b != 0; })) << off << " +" << n;
  }
  // Never more counted than the device holds: ranges do not overlap.
  EXPECT_LE(log.bytes(), model.size());
  EXPECT_EQ(log.bytes(), uint64_t(std::count_if(model.begin(), model.end(), [](uint8_t b) { return b != 0; })));
}

}  // namespace
}  // namespace mount_nfs
