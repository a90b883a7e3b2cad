/*
 * Tests the warm list. Decoding keeps whole 8-byte numbers and ignores a trailing piece. WarmSet
 * notes the chunks reads touch in first-touch order, without repeats and up to 4096. save writes
 * this run's chunks first, then the earlier list's, atomically. replay_runs merges runs, and
 * replay reads chunks and honours a stop token.
 */
#include "daemon/warm.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/test_support.h"

namespace orvod {
namespace {

using testing::le64s;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

TEST(WarmLoad, TrailingPieceIsIgnoredAndMissingFileIsEmpty) {
  ScratchDir d;
  auto bytes = le64s({5, 0x0102030405060708});
  // Four extra bytes form a trailing piece shorter than a number.
  bytes.insert(bytes.end(), {1, 2, 3, 4});
  write_file(d / "warm.list", bytes);
  EXPECT_EQ(warm::load(d / "warm.list"), (std::vector<uint64_t>{5, 0x0102030405060708}));
  EXPECT_TRUE(warm::load(d / "missing").empty());
  // The directory opens, but the read fails, so load returns empty.
  EXPECT_TRUE(warm::load(d.path()).empty());  // a directory cannot be read as a list
}

TEST(WarmSet, NotesChunksInFirstTouchOrder) {
  ScratchDir d;
  auto w = WarmSet::open(d.path());
  // The second read of chunk 7 is not noted again.
  for (uint64_t chunk : {7, 3, 7, 4}) w.note_read(chunk * kWarmChunkSize, 100);
  EXPECT_EQ(w.current(), (std::vector<uint64_t>{7, 3, 4}));
}

TEST(WarmSet, ReadSpanningChunksAndZeroCounts) {
  ScratchDir d;
  auto w = WarmSet::open(d.path());
  // first = 0 and end = (32767+2+32767)>>15 = 2.
  w.note_read(kWarmChunkSize - 1, 2);  // straddles chunks 0 and 1
  w.note_read(5 * kWarmChunkSize, 0);  // at a boundary: nothing
  // end = (9*32768+1+32767)>>15 = 10, so the zero-length read still marks chunk 9.
  w.note_read(9 * kWarmChunkSize + 1, 0);  // inside a chunk: that chunk
  // first is (2^64-11)>>15 = 2^49-1; end would pass 2^49 and is clamped to it, giving that one
  // chunk.
  w.note_read(UINT64_MAX - 10, UINT32_MAX);  // near the top: no wrap-around
  EXPECT_EQ(w.current(), (std::vector<uint64_t>{0, 1, 9, UINT64_MAX >> kWarmChunkShift}));
}

TEST(WarmSet, StopsAtTheLimit) {
  ScratchDir d;
  auto w = WarmSet::open(d.path());
  // 2^32-1 bytes from offset 0 cover 2^17 chunks; only chunks 0 to 4095 fit, and the next read
  // finds the list full.
  w.note_read(0, UINT32_MAX);  // 131072 chunks asked for
  w.note_read(uint64_t{1} << 40, 1);
  auto cur = w.current();
  ASSERT_EQ(cur.size(), kWarmListLimit);
  EXPECT_EQ(cur.back(), kWarmListLimit - 1);
}

TEST(WarmSet, SaveMergesCurrentThenPreviousByteExact) {
  ScratchDir d;
  write_file(d / "warm.list", le64s({1, 2, 3}));
  auto w = WarmSet::open(d.path());
  EXPECT_EQ(w.previous(), (std::vector<uint64_t>{1, 2, 3}));
  w.note_read(3 * kWarmChunkSize, 1);
  w.note_read(9 * kWarmChunkSize, 1);
  ASSERT_TRUE(w.save());
  // Current 3 and 9 come first; previous 1 and 2 follow, and 3 is skipped as already written.
  EXPECT_EQ(read_file(d / "warm.list"), le64s({3, 9, 1, 2}));
  EXPECT_FALSE(std::filesystem::exists(d / "warm.list.tmp"));
}

TEST(WarmSet, FirstSaveRewritesAnUnchangedList) {
  ScratchDir d;
  write_file(d / "warm.list", le64s({4, 4, 8}));
  auto w = WarmSet::open(d.path());
  ASSERT_TRUE(w.save());
  // Written as it was, repeated numbers included.
  EXPECT_EQ(read_file(d / "warm.list"), le64s({4, 4, 8}));
}

// One current chunk plus 4095 of the 5000 previous numbers fill the limit, ending at 100000+4094.
TEST(WarmSet, SaveKeepsAtMost4096) {
  ScratchDir d;
  std::vector<uint64_t> prev;
  for (uint64_t i = 0; i < 5000; ++i) prev.push_back(100000 + i);
  write_file(d / "warm.list", le64s(prev));
  auto w = WarmSet::open(d.path());
  w.note_read(0, 1);
  ASSERT_TRUE(w.save());
  auto saved = warm::load(d / "warm.list");
  ASSERT_EQ(saved.size(), kWarmListLimit);
  EXPECT_EQ(saved[0], 0u);
  EXPECT_EQ(saved[1], 100000u);
  EXPECT_EQ(saved.back(), 100000u + kWarmListLimit - 2);
}

TEST(WarmSet, FailedSaveLeavesTheOldList) {
  ScratchDir d;
  write_file(d / "warm.list", le64s({1}));
  auto w = WarmSet::open(d.path());
  w.note_read(5 * kWarmChunkSize, 1);
  // The temporary name is taken by a directory: creating it fails.
  std::filesystem::create_directory(d / "warm.list.tmp");
  auto r = w.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(d / "warm.list"), le64s({1}));
}

TEST(WarmReplay, RunsMergeUpTo1MiB) {
  std::vector<uint64_t> chunks;
  // Chunks 100 down to 68; once sorted, the first 32 fill one 1 MiB run and 100 starts the next.
  for (uint64_t i = 0; i < 33; ++i) chunks.push_back(100 - i);  // unsorted on purpose
  auto runs = warm::replay_runs(chunks);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::pair<uint64_t, uint64_t>{68 * kWarmChunkSize, 1 << 20}));
  EXPECT_EQ(runs[1], (std::pair<uint64_t, uint64_t>{100 * kWarmChunkSize, kWarmChunkSize}));
  // A repeated number starts a new run at the same offset.
  runs = warm::replay_runs({2, 2, 3});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::pair<uint64_t, uint64_t>{2 * kWarmChunkSize, kWarmChunkSize}));
  EXPECT_EQ(runs[1], (std::pair<uint64_t, uint64_t>{2 * kWarmChunkSize, 2 * kWarmChunkSize}));
}

TEST(WarmReplay, ReadsTheListedChunks) {
  ScratchDir d;
  std::vector<uint8_t> device(10 * kWarmChunkSize, 7);
  write_file(d / "device", device);
  // Chunk 9 is the device's last; chunk 50 lies past its end and counts nothing.
  write_file(d / "warm.list", le64s({9, 0, 1, 50}));
  auto r = warm::replay(d.path(), d / "device");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3 * kWarmChunkSize);
}

TEST(WarmReplay, AStoppedReplayStartsNoFurtherRead) {
  ScratchDir d;
  write_file(d / "device", std::vector<uint8_t>(10 * kWarmChunkSize, 7));
  write_file(d / "warm.list", le64s({0, 2, 4, 6}));
  std::stop_source stop;
  // Stop is requested before replay begins, so every thread skips its first claim and reads
  // nothing.
  stop.request_stop();
  EXPECT_EQ(warm::replay(d.path(), d / "device", stop.get_token()), 0u);
  EXPECT_EQ(warm::replay(d.path(), d / "device", std::stop_source().get_token()), 4 * kWarmChunkSize);
}

TEST(WarmReplay, EmptyListReadsNothingAndMissingDeviceFails) {
  ScratchDir d;
  write_file(d / "device", std::vector<uint8_t>(4096));
  // No warm.list exists, so the list is empty; the device still opens and 0 bytes are read.
  EXPECT_EQ(warm::replay(d.path(), d / "device"), 0u);
  // The list loads empty first; opening the device then fails with ENOENT.
  auto r = warm::replay(d.path(), d / "no-such-device");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace orvod
