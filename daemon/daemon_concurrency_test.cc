// The warm set and the trace under concurrent callers, as NFS calls use them.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/test_support.h"
#include "daemon/trace.h"
#include "daemon/warm.h"

namespace orvod {
namespace {

using testing::ScratchDir;

TEST(DaemonConcurrency, WarmSetNotesEachChunkOnceWhileSaving) {
  ScratchDir d;
  auto w = WarmSet::open(d.path());
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 50 && !done.load(); ++i) ASSERT_TRUE(w.save());
  });
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t)
      readers.emplace_back([&w, t] {
        for (uint64_t i = 0; i < 2000; ++i) w.note_read(((i * 7 + t) % 3000) * kWarmChunkSize, 4096);
      });
  }
  done = true;
  saver.join();
  auto cur = w.current();
  EXPECT_EQ(cur.size(), 3000u);
  std::sort(cur.begin(), cur.end());
  EXPECT_EQ(std::adjacent_find(cur.begin(), cur.end()), cur.end());
  ASSERT_TRUE(w.save());
  EXPECT_EQ(warm::load(d / "warm.list").size(), 3000u);
}

TEST(DaemonConcurrency, TraceLinesNeverInterleave) {
  ScratchDir d;
  auto t = Trace::to_file(d / "trace");
  ASSERT_TRUE(t);
  constexpr int kThreads = 8, kOps = 500;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kThreads; ++i)
      workers.emplace_back([&trace = **t, i] {
        for (int k = 0; k < kOps; ++k) {
          auto s = trace.begin();
          trace.end(s, "RWCS"[k % 4], uint64_t(i) << 32 | k, 4096);
        }
      });
  }
  EXPECT_EQ((*t)->inflight(), 0u);
  std::istringstream in(testing::read_text(d / "trace"));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::istringstream f(line);
    uint64_t start, end, offset;
    uint32_t depth, length;
    char op;
    ASSERT_TRUE(f >> start >> end >> depth >> op >> offset >> length) << line;
    EXPECT_GE(depth, 1u);
    EXPECT_LE(depth, uint32_t(kThreads));
    EXPECT_EQ(length, 4096u);
  }
  EXPECT_EQ(lines, kThreads * kOps);
}

}  // namespace
}  // namespace orvod
