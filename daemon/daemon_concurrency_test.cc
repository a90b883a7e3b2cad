// The warm set, the trace and the backend under concurrent callers, as NFS
// calls use them.
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/backend.h"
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

// Large reads cut into parts for the backend's helper threads, from several
// callers at once (so that some find the helpers busy) while a writer
// rewrites one region: every read outside that region sees what was written.
TEST(DaemonConcurrency, CutReadsFromSeveralCallersWhileWriting) {
  constexpr uint64_t kSize = 8 << 20;
  ScratchDir d;
  auto s = orvostore::Store::create(d / "store", kSize);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<uint8_t> device(kSize);
  for (size_t i = 0; i < device.size(); ++i) device[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
  ASSERT_TRUE(s->write(0, std::as_bytes(std::span(device))));
  auto b = Backend::from_store(std::move(*s));
  constexpr uint64_t kRewritten = 7 << 20;  // [7 MiB, 8 MiB) changes while read
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    std::vector<uint8_t> block(1 << 20);
    for (int i = 0; i < 20 && !stop.load(); ++i) {
      std::fill(block.begin(), block.end(), static_cast<uint8_t>(i));
      if (!b->write(kRewritten, block)) ++wrong;
    }
  });
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&, t] {
        for (int k = 0; k < 12; ++k) {
          const uint64_t offset = (uint64_t(k * 4 + t) * 4096 + uint64_t(t) * 100) % (6 << 20);
          auto r = b->read(offset, 1 << 20, true);
          if (!r || r->first.size() != (1u << 20) ||
              !std::equal(r->first.begin(), r->first.end(), device.begin() + offset))
            ++wrong;
        }
      });
  }
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Callers that wake the helpers ahead of their reads, some of them with no
// read following (the helpers then give up looking and sleep again), and
// callers that do not: every read sees what was written. A backend dropped
// while its helpers look for a job stops them.
TEST(DaemonConcurrency, ReadsAfterWakingTheHelpersAheadReadWhatWasWritten) {
  constexpr uint64_t kSize = 4 << 20;
  ScratchDir d;
  auto s = orvostore::Store::create(d / "store", kSize);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<uint8_t> device(kSize);
  for (size_t i = 0; i < device.size(); ++i) device[i] = static_cast<uint8_t>(i * 29 + (i >> 12));
  ASSERT_TRUE(s->write(0, std::as_bytes(std::span(device))));
  auto b = Backend::from_store(std::move(*s));
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 3; ++t)
      readers.emplace_back([&, t] {
        for (int k = 0; k < 16; ++k) {
          if (t != 0) b->expect_read(1 << 20);
          if (t == 2 && k % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the standby runs out
            continue;
          }
          const uint64_t offset = (uint64_t(k) * 3 + uint64_t(t)) * 40960 % (3 << 20);
          auto r = b->read(offset, 1 << 20, true);
          if (!r || r->first.size() != (1u << 20) ||
              !std::equal(r->first.begin(), r->first.end(), device.begin() + offset))
            ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
  b->expect_read(1 << 20);
  b.reset();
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
