#include "linux/mount_nfs/mount_nfs_readahead.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mount_nfs {
namespace {

constexpr uint64_t C = ReadAhead::kChunk;

// A file of `size` bytes whose byte at i is (i / 4096 + version) % 251.
std::vector<uint8_t> content(uint64_t offset, uint64_t size, uint64_t file_size, uint8_t version = 0) {
  std::vector<uint8_t> out;
  for (uint64_t i = offset; i < std::min(offset + size, file_size); ++i)
    out.push_back(static_cast<uint8_t>((i / 4096 + version) % 251));
  return out;
}

// Answers the chunks of a plan as a server holding `file_size` bytes would.
void serve(ReadAhead& ra, const std::vector<ReadAhead::ChunkRef>& chunks, uint64_t file_size, uint8_t version = 0) {
  for (const auto& c : chunks) {
    auto data = content(c->offset, C, file_size, version);
    ra.complete(c, true, data, c->offset + C >= file_size);
  }
}

std::vector<uint8_t> joined(const std::vector<iovec>& pieces) {
  std::vector<uint8_t> out;
  for (const auto& p : pieces) out.insert(out.end(), static_cast<uint8_t*>(p.iov_base), static_cast<uint8_t*>(p.iov_base) + p.iov_len);
  return out;
}

// Reads [offset, offset + size) as the bridge does: fetches what the plan
// says at once (the background ones too), then gathers. Empty when the
// read would go to the server directly.
std::vector<uint8_t> read(ReadAhead& ra, uint64_t offset, uint64_t size, uint64_t file_size, uint8_t version = 0) {
  const auto plan = ra.plan(offset, size);
  serve(ra, plan.fetch_now, file_size, version);
  serve(ra, plan.ahead, file_size, version);
  std::vector<iovec> pieces;
  if (!ra.gather(plan, offset, size, pieces)) return {};
  return joined(pieces);
}

TEST(ReadAhead, ASequentialReaderIsServedFromChunksAskedForAheadWithinItsLimit) {
  ReadAhead::Budget budget(1 << 30);
  ReadAhead ra(budget);
  const uint64_t size = 64 * C;
  // The first two reads go to the server; from the third on, the stream
  // is known.
  EXPECT_TRUE(ra.plan(0, C).cover.empty());
  EXPECT_TRUE(ra.plan(C, C).cover.empty());
  const auto third = ra.plan(2 * C, C);
  ASSERT_EQ(third.cover.size(), 1u);
  EXPECT_EQ(third.fetch_now.size(), 1u);
  EXPECT_EQ(third.ahead.size(), ReadAhead::kAhead);
  EXPECT_EQ(third.ahead.front()->offset, 3 * C);
  serve(ra, third.fetch_now, size);
  serve(ra, third.ahead, size);
  std::vector<iovec> pieces;
  ASSERT_TRUE(ra.gather(third, 2 * C, C, pieces));
  EXPECT_EQ(joined(pieces), content(2 * C, C, size));
  // From here on every read finds its chunk waiting and asks for one more.
  for (uint64_t at = 3 * C; at < 40 * C; at += C) {
    const auto plan = ra.plan(at, C);
    ASSERT_EQ(plan.cover.size(), 1u) << at;
    EXPECT_TRUE(plan.fetch_now.empty()) << at;
    EXPECT_EQ(plan.ahead.size(), 1u) << at;
    serve(ra, plan.ahead, size);
    ASSERT_TRUE(ra.gather(plan, at, C, pieces));
    EXPECT_EQ(joined(pieces), content(at, C, size)) << at;
    EXPECT_LE(ra.chunks(), ReadAhead::kMaxChunks);
  }
  EXPECT_EQ(ra.chunks(), ReadAhead::kAhead);  // what was read went
}

TEST(ReadAhead, ReadsThatFollowNoStreamAreLeftToTheServer) {
  ReadAhead::Budget budget(1 << 30);
  ReadAhead ra(budget);
  for (uint64_t at : {uint64_t(700) * C, 3 * C, 400 * C, 90 * C, 5000 * C, 17 * C}) {
    const auto plan = ra.plan(at, 64 << 10);
    EXPECT_TRUE(plan.cover.empty()) << at;
    EXPECT_TRUE(plan.ahead.empty()) << at;
  }
  EXPECT_EQ(ra.chunks(), 0u);
}

TEST(ReadAhead, UnalignedReadsAndTheEndOfTheFile) {
  ReadAhead::Budget budget(1 << 30);
  ReadAhead ra(budget);
  const uint64_t size = 10 * C + 12345;
  // 768 KiB reads: most of them span two chunks.
  const uint64_t step = 768 << 10;
  std::vector<uint8_t> all;
  for (uint64_t at = 0; at < size; at += step) {
    auto got = read(ra, at, step, size);
    if (got.empty() && at < 2 * step) got = content(at, step, size);  // the first two: from the server
    ASSERT_EQ(got, content(at, step, size)) << at;
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(all, content(0, size, size));
}

TEST(ReadAhead, AWriteDropsTheChunksItMeetsDoneOrInFlight) {
  ReadAhead::Budget budget(1 << 30);
  ReadAhead ra(budget);
  const uint64_t size = 64 * C;
  ra.plan(0, C);
  ra.plan(C, C);
  const auto plan = ra.plan(2 * C, C);
  ASSERT_EQ(plan.ahead.size(), ReadAhead::kAhead);  // chunks 3 .. 10
  serve(ra, plan.fetch_now, size);
  // Chunks 3 and 4 answered, the rest still out.
  serve(ra, {plan.ahead[0], plan.ahead[1]}, size);
  // A write over the end of chunk 4 and the start of 5.
  ra.invalidate(5 * C - 10, 5 * C + 10);
  // Chunk 5's old answer arrives after the write: thrown away.
  serve(ra, {plan.ahead[2]}, size);
  serve(ra, {plan.ahead.begin() + 3, plan.ahead.end()}, size);
  std::vector<iovec> pieces;
  ASSERT_TRUE(ra.gather(plan, 2 * C, C, pieces));
  // Chunk 3 stays; 4 and 5 are asked for again, and bring the new data.
  auto p3 = ra.plan(3 * C, C);
  ASSERT_EQ(p3.cover.size(), 1u);
  EXPECT_TRUE(p3.fetch_now.empty());
  ASSERT_GE(p3.ahead.size(), 2u);
  EXPECT_EQ(p3.ahead[0]->offset, 4 * C);
  EXPECT_EQ(p3.ahead[1]->offset, 5 * C);
  serve(ra, p3.ahead, size, 1);
  ASSERT_TRUE(ra.gather(p3, 3 * C, C, pieces));
  EXPECT_EQ(joined(pieces), content(3 * C, C, size));
  for (uint64_t at : {4 * C, 5 * C}) {
    auto p = ra.plan(at, C);
    serve(ra, p.ahead, size, 1);
    ASSERT_TRUE(ra.gather(p, at, C, pieces));
    EXPECT_EQ(joined(pieces), content(at, C, size, 1)) << at;
  }
}

TEST(ReadAhead, AReaderWaitingForAChunkThatIsDroppedReadsForItself) {
  ReadAhead::Budget budget(1 << 30);
  ReadAhead ra(budget);
  ra.plan(0, C);
  ra.plan(C, C);
  const auto first = ra.plan(2 * C, C);
  serve(ra, first.fetch_now, 64 * C);
  const auto plan = ra.plan(3 * C, C);  // its chunk is in flight
  ASSERT_EQ(plan.cover.size(), 1u);
  EXPECT_TRUE(plan.fetch_now.empty());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ra.invalidate(3 * C + 5, 3 * C + 6);
  });
  std::vector<iovec> pieces;
  EXPECT_FALSE(ra.gather(plan, 3 * C, C, pieces));
  writer.join();
  // A failed READ is the same.
  const auto next = ra.plan(4 * C, C);
  ASSERT_EQ(next.cover.size(), 1u);
  ra.complete(next.cover[0], false, {}, false);
  EXPECT_FALSE(ra.gather(next, 4 * C, C, pieces));
}

TEST(ReadAhead, TheEndOfTheFileHoldsOnlyUntilTheNextWrite) {
  ReadAhead::Budget budget(1 << 30);
  ReadAhead ra(budget);
  const uint64_t size = 5 * C + 100;
  ra.plan(0, C);
  ra.plan(C, C);
  auto plan = ra.plan(2 * C, C);
  serve(ra, plan.fetch_now, size);
  serve(ra, plan.ahead, size);  // chunk 5 ends the file
  std::vector<iovec> pieces;
  ASSERT_TRUE(ra.gather(plan, 2 * C, C, pieces));
  // A write far past the end (the file grows) meets no chunk, yet the end
  // that chunk 5 saw is gone.
  ra.invalidate(100 * C, 100 * C + 1);
  for (uint64_t at : {3 * C, 4 * C}) {
    auto p = ra.plan(at, C);
    ASSERT_TRUE(ra.gather(p, at, C, pieces)) << at;
  }
  auto last = ra.plan(5 * C, C);
  ASSERT_EQ(last.fetch_now.size(), 1u);  // read again
  serve(ra, last.fetch_now, 100 * C + 1);
  ASSERT_TRUE(ra.gather(last, 5 * C, C, pieces));
  EXPECT_EQ(joined(pieces).size(), C);
}

TEST(ReadAhead, ChunksStayWithinTheBudgetOfAllFiles) {
  ReadAhead::Budget budget{int64_t(12 * C)};
  {
    ReadAhead a(budget), b(budget);
    for (uint64_t at = 0; at < 3 * C; at += C) read(a, at, C, 1 << 30);
    EXPECT_EQ(a.chunks(), ReadAhead::kAhead);
    EXPECT_EQ(budget.left.load(), int64_t(4 * C));
    // The second reader gets what is left: three chunks ahead.
    for (uint64_t at = 0; at < 3 * C; at += C) read(b, at, C, 1 << 30);
    EXPECT_EQ(b.chunks(), 3u);
    EXPECT_EQ(budget.left.load(), int64_t(C));
    const auto plan = b.plan(3 * C, C);
    ASSERT_FALSE(plan.cover.empty());
    EXPECT_EQ(plan.ahead.size(), 1u);
    EXPECT_EQ(budget.left.load(), 0);
    // With nothing left, a third reader reads for itself.
    ReadAhead c(budget);
    for (uint64_t at = 0; at < 3 * C; at += C) EXPECT_TRUE(c.plan(at, C).cover.empty()) << at;
    serve(b, plan.ahead, 1 << 30);
    std::vector<iovec> pieces;
    EXPECT_TRUE(b.gather(plan, 3 * C, C, pieces));
    EXPECT_EQ(budget.left.load(), int64_t(C));
  }
  EXPECT_EQ(budget.left.load(), int64_t(12 * C));
}

// Chunks that readers leave partly unread (a file system on an image skips
// what lies between a file's extents) give way to the stream once the file
// has its fill, least recently used first, wherever they lie.
TEST(ReadAhead, ChunksLeftPartlyUnreadGiveWayToTheStream) {
  ReadAhead::Budget budget(1 << 30);
  ReadAhead ra(budget);
  const uint64_t size = 1024 * C;
  // Each read skips the last 4 KiB of its chunk.
  for (uint64_t at = 0; at < 60 * C; at += C) {
    auto got = read(ra, at, C - 4096, size);
    if (at >= 2 * C) {
      ASSERT_EQ(got, content(at, C - 4096, size)) << at;
    }
    ASSERT_LE(ra.chunks(), ReadAhead::kMaxChunks);
  }
  // A stream of metadata far below the data keeps going too.
  for (uint64_t at = 0; at < 32 * 4096; at += 4096) {
    auto got = read(ra, at, 4096, size);
    if (at >= 2 * 4096) {
      ASSERT_EQ(got, content(at, 4096, size)) << at;
    }
  }
  for (uint64_t at = 60 * C; at < 80 * C; at += C)
    ASSERT_EQ(read(ra, at, C - 4096, size), content(at, C - 4096, size)) << at;
}

// A read of two chunks with room for only one leaves neither behind in
// flight (readers after it would wait for it forever).
TEST(ReadAhead, AReadWithoutRoomForAllItsChunksTakesNone) {
  ReadAhead::Budget budget{int64_t(C)};
  ReadAhead ra(budget);
  ra.plan(0, C);
  ra.plan(C, C);
  const auto plan = ra.plan(2 * C + 4096, C);
  EXPECT_TRUE(plan.cover.empty());
  EXPECT_TRUE(plan.fetch_now.empty());
  EXPECT_EQ(ra.chunks(), 0u);
  EXPECT_EQ(budget.left.load(), int64_t(C));
  // The next one fits, and is served.
  EXPECT_EQ(read(ra, 3 * C + 4096, C - 4096, 64 * C), content(3 * C + 4096, C - 4096, 64 * C));
}

}  // namespace
}  // namespace mount_nfs
