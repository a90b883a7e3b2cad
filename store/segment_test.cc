#include "store/segment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "store/codec.h"
#include "store/testing/fault_file.h"
#include "util/testing/temp_dir.h"
#include "util/read_file.h"

namespace orvostore {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Op = FaultFileSystem::Op;

using orvolan::testing::TempDir;

Bytes file_bytes(const fs::path& p) {
  const std::string text = orvolan::read_file(p.string());
  return Bytes(text.begin(), text.end());
}

void append_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes payload_of(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// One encoded record, header and payload.
Bytes record(RecordKind kind, Codec codec, const Bytes& payload, const Hash& hash) {
  const auto h = RecordHeader::make(kind, codec, hash, payload).encode();
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes commit_record(const Bytes& payload) {
  return record(RecordKind::Commit, Codec::Raw, payload, blake3(payload));
}
Bytes block_record(uint8_t fill) {
  const Bytes block(4096, fill);
  return record(RecordKind::Block, Codec::Raw, block, blake3(block));
}

// Rewrites the header checksum after a test changed header bytes 0..47.
void reseal(Bytes& rec) {
  le::put32(&rec[48], crc32c(std::span(rec).first(48)));
}

Bytes numbered(int n) { return payload_of(size_t(20 + n * 13 % 50), uint8_t(n)); }

Result<Location> append_commit(Segments& s, const Bytes& payload) {
  return s.append(RecordKind::Commit, Codec::Raw, blake3(payload), payload);
}
Result<Location> append_block(Segments& s, uint8_t fill) {
  const Bytes block(4096, fill);
  return s.append(RecordKind::Block, Codec::Raw, blake3(block), block);
}

std::vector<Bytes> payloads(const std::vector<Segments::Commit>& commits) {
  std::vector<Bytes> out;
  for (const auto& c : commits) out.push_back(c.payload);
  return out;
}

std::map<std::string, Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = file_bytes(e.path());
  return out;
}

class SegmentsTest : public ::testing::Test {
 protected:
  fs::path seg_dir() const { return tmp_.path() / "segments"; }
  fs::path seg(uint32_t id) const { return segment_path(seg_dir(), SegmentId(id)); }

  Segments open(uint64_t ckpt_offset = 0, uint32_t ckpt_segment = 1,
                uint64_t limit = kSegmentLimit) {
    auto r = Segments::recover(fs_, seg_dir(), ckpt_offset, SegmentId(ckpt_segment), limit);
    if (!r) ADD_FAILURE() << r.error().message();
    commits_ = std::move(r->commits);
    return std::move(r->segments);
  }

  Result<Segments::Recovered> recover(uint64_t ckpt_offset = 0, uint32_t ckpt_segment = 1) {
    return Segments::recover(fs_, seg_dir(), ckpt_offset, SegmentId(ckpt_segment));
  }

  TempDir tmp_;
  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::vector<Segments::Commit> commits_;
};

// ---------------------------------------------------------------------------
// Records

TEST(RecordTest, HeaderLayout) {
  Hash hash;
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = uint8_t(0xA0 + i);
  const Bytes payload = {1, 2, 3, 4, 5};
  const auto h = RecordHeader::make(RecordKind::Node, Codec::Lz4, hash, payload);
  const auto b = h.encode();
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{'1', 'V', 'R', 'O'}));
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], 1);
  EXPECT_EQ(le::get16(&b[6]), 0);
  EXPECT_EQ(le::get32(&b[8]), 5u);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), b.begin() + 12));
  EXPECT_EQ(le::get32(&b[44]), crc32c(payload));
  EXPECT_EQ(le::get32(&b[48]), crc32c(std::span(b).first(48)));
}

TEST(RecordTest, VerifyAcceptsARecordAndIgnoresReservedAndHash) {
  Bytes rec = block_record(9);
  rec[6] = 0xFF;  // reserved
  rec[12] ^= 1;   // hash
  reseal(rec);
  rec.push_back(0xEE);  // bytes after the record are not its business
  auto r = verify_record(rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header.kind, RecordKind::Block);
  EXPECT_EQ(r->header.len, 4096u);
  EXPECT_EQ(r->header.reserved, 0x00FF);
  EXPECT_EQ(r->payload.size(), 4096u);
  EXPECT_EQ(r->payload.data(), rec.data() + 52);
}

TEST(RecordTest, VerifyFailuresInOrder) {
  const Bytes good = commit_record(payload_of(40, 3));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    Error::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"short header", [](Bytes& b) { b.resize(51); }, Error::Kind::Corrupt,
       "corrupt store: record header checksum mismatch"},
      {"bad magic", [](Bytes& b) { b[0] = 'X'; reseal(b); }, Error::Kind::Corrupt,
       "corrupt store: record header checksum mismatch"},
      {"bad header crc", [](Bytes& b) { b[8] ^= 1; }, Error::Kind::Corrupt,
       "corrupt store: record header checksum mismatch"},
      {"kind 3 before codec 2 and a short payload",
       [](Bytes& b) { b[4] = 3; b[5] = 2; reseal(b); b.resize(60); }, Error::Kind::NewerFormat,
       "written by a newer version: unknown record kind"},
      {"codec 2 before a short payload", [](Bytes& b) { b[5] = 2; reseal(b); b.resize(60); },
       Error::Kind::NewerFormat, "written by a newer version: unknown codec"},
      {"short payload", [](Bytes& b) { b.pop_back(); }, Error::Kind::Corrupt,
       "corrupt store: record shorter than its header says"},
      {"flipped payload byte", [](Bytes& b) { b[70] ^= 0x10; }, Error::Kind::Corrupt,
       "corrupt store: record payload checksum mismatch"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    auto r = verify_record(b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(RecordTest, SegmentPath) {
  EXPECT_EQ(segment_path("/s", SegmentId(1)), fs::path("/s/00000001.seg"));
  EXPECT_EQ(segment_path("/s", SegmentId(0xDEADBEEF)), fs::path("/s/deadbeef.seg"));
}

// ---------------------------------------------------------------------------
// Appending and reading

TEST_F(SegmentsTest, NewDirectoryGetsAnEmptyFirstSegment) {
  Segments s = open();
  EXPECT_TRUE(commits_.empty());
  EXPECT_EQ(s.current(), SegmentId(1));
  EXPECT_EQ(fs::file_size(seg(1)), 0u);
  EXPECT_EQ(s.end(), (Position{SegmentId(1), 0}));
  EXPECT_GE(fs_->calls(Op::SyncDir), 1u);
  struct stat st;
  ASSERT_EQ(::stat(seg(1).c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SegmentsTest, AppendsGoThroughTheBufferAndOneWrite) {
  Segments s = open();
  const Bytes c = payload_of(10, 1);
  auto a = append_block(s, 1);
  auto b = append_commit(s, c);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (Location{SegmentId(1), 0, 4096, Codec::Raw}));
  EXPECT_EQ(*b, (Location{SegmentId(1), 4148, 10, Codec::Raw}));
  EXPECT_EQ(s.end(), (Position{SegmentId(1), 4148 + 62}));
  EXPECT_EQ(fs::file_size(seg(1)), 0u);

  // Before the drain the record comes from the buffer.
  auto p = s.pending(SegmentId(1), 4148, 62);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::holds_alternative<Pending::Buffered>(p->source));
  EXPECT_EQ(*p->fetch(), commit_record(c));

  fs_->reset_calls();
  ASSERT_TRUE(s.drain());
  EXPECT_EQ(fs_->calls(Op::Write), 1u);
  EXPECT_EQ(s.buffered(), 0u);
  EXPECT_EQ(s.size(SegmentId(1)), 4148u + 62);
  Bytes expect = block_record(1);
  const Bytes cr = commit_record(c);
  expect.insert(expect.end(), cr.begin(), cr.end());
  EXPECT_EQ(file_bytes(seg(1)), expect);

  p = s.pending(SegmentId(1), 4148, 62);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::holds_alternative<Pending::File>(p->source));
  EXPECT_EQ(*p->fetch(), cr);

  // An empty drain writes nothing.
  ASSERT_TRUE(s.drain());
  EXPECT_EQ(fs_->calls(Op::Write), 1u);
}

TEST_F(SegmentsTest, PendingErrors) {
  Segments s = open();
  ASSERT_TRUE(append_commit(s, payload_of(8, 0)));
  auto missing = s.pending(SegmentId(2), 0, 60);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "corrupt store: location names a missing segment");
  for (const auto& [offset, len] : {std::pair<uint64_t, uint64_t>{0, 61}, {1, 60}, {61, 0},
                                    {UINT64_MAX, 2}, {10, UINT64_MAX}}) {
    auto past = s.pending(SegmentId(1), offset, len);
    ASSERT_FALSE(past) << offset << "+" << len;
    EXPECT_EQ(past.error().message(), "corrupt store: location past segment end");
  }
  ASSERT_TRUE(s.drain());
  // In the file the same bound holds, before anything is allocated or read.
  for (const auto& [offset, len] : {std::pair<uint64_t, uint64_t>{30, 60}, {0, 61}, {61, 0},
                                    {0, 0xFFFFFFFFull + 52}, {UINT64_MAX, 2}}) {
    auto beyond = s.pending(SegmentId(1), offset, len);
    ASSERT_FALSE(beyond) << offset << "+" << len;
    EXPECT_EQ(beyond.error().message(), "corrupt store: location past segment end");
  }
  auto whole = s.pending(SegmentId(1), 0, 60);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::holds_alternative<Pending::File>(whole->source));
}

TEST_F(SegmentsTest, FetchAllReadsAdjacentRecordsAtOnce) {
  Segments s = open();
  std::vector<Location> locs;
  for (uint8_t i = 1; i <= 5; ++i) locs.push_back(*append_block(s, i));
  ASSERT_TRUE(s.drain());
  const Location buffered = *append_block(s, 6);

  auto pend = [&](const Location& l) { return *s.pending(l.segment, l.offset, l.len + 52); };
  // 1, 2, 3 back to back: one read. Then 5 (a gap after 3), the buffered 6,
  // and 4 (before 5: not a continuation).
  std::vector<Pending> list = {pend(locs[0]), pend(locs[1]), pend(locs[2]), pend(locs[4]),
                               pend(buffered), pend(locs[3])};
  fs_->reset_calls();
  auto got = Pending::fetch_all(list);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fs_->calls(Op::Read), 3u);
  const uint8_t fills[] = {1, 2, 3, 5, 6, 4};
  ASSERT_EQ(got->size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ((*got)[i], block_record(fills[i])) << i;

  fs_->reset_calls();
  ASSERT_TRUE(Pending::fetch_all(std::span(list).first(3)));
  EXPECT_EQ(fs_->calls(Op::Read), 1u);

  fs_->inject(Op::Read, EIO);
  auto failed = Pending::fetch_all(list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Io);
}

TEST_F(SegmentsTest, FetchPastTheFileEndIsIo) {
  Segments s = open();
  ASSERT_TRUE(append_block(s, 1));
  ASSERT_TRUE(s.drain());
  // The file lost its tail underneath: the location is within the size
  // known, the bytes are not there.
  std::filesystem::resize_file(seg(1), 2000);
  auto p = s.pending(SegmentId(1), 100, 4048);
  ASSERT_TRUE(p);
  auto r = p->fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

TEST_F(SegmentsTest, TakeUnsyncedTracksBothKindsOfSync) {
  Segments s = open(0, 1, 5000);
  ASSERT_TRUE(append_block(s, 1));
  ASSERT_TRUE(s.drain());
  ASSERT_TRUE(append_block(s, 2));  // fills segment 1
  ASSERT_TRUE(s.drain());
  EXPECT_EQ(s.take_unsynced(false).size(), 1u);
  EXPECT_TRUE(s.take_unsynced(false).empty());
  EXPECT_EQ(s.take_unsynced(true).size(), 1u);  // the barriered one
  EXPECT_TRUE(s.take_unsynced(true).empty());

  // Segment 1 was fully synced and is not written again: after rolling over
  // it needs nothing more.
  ASSERT_TRUE(append_block(s, 3));
  EXPECT_EQ(s.current(), SegmentId(2));
  ASSERT_TRUE(s.drain());
  auto files = s.take_unsynced(false);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].full);
  ASSERT_TRUE(append_block(s, 4));
  ASSERT_TRUE(s.drain());
  // Barriered 2, then unsynced 2 again: listed once.
  auto again = s.take_unsynced(true);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].file, files[0].file);
  EXPECT_TRUE(again[0].full);
}

TEST_F(SegmentsTest, AClosedSegmentIsFullySyncedByTheFirstSyncAfterItsRollOver) {
  // Segment 1 is filled, then synced as `before` says ('b': a barrier, 'f': a
  // full sync), then the log rolls over to segment 2. The first barrier after
  // that fully syncs segment 1 unless a full sync covered it already.
  struct Case {
    std::string before;
    bool segment_1_listed;
  };
  for (const Case& c : {Case{"", true}, Case{"b", true}, Case{"f", false}, Case{"bf", false},
                       Case{"fb", false}}) {
    TempDir tmp;
    auto ffs = std::make_shared<FaultFileSystem>();
    auto rec = Segments::recover(ffs, tmp.path() / "segments", 0, SegmentId(1), 5000);
    ASSERT_TRUE(rec);
    Segments& s = rec->segments;
    ASSERT_TRUE(append_block(s, 1));
    ASSERT_TRUE(append_block(s, 2));  // fills segment 1
    ASSERT_TRUE(s.drain());
    for (const char k : c.before) ASSERT_TRUE(run_syncs(s.take_unsynced(k == 'f')));
    ASSERT_TRUE(append_block(s, 3));  // rolls over
    ASSERT_TRUE(s.drain());
    ASSERT_EQ(s.current(), SegmentId(2));
    auto files = s.take_unsynced(false);
    ASSERT_EQ(files.size(), c.segment_1_listed ? 2u : 1u) << c.before;
    if (c.segment_1_listed) {
      EXPECT_TRUE(files[0].full) << c.before;
    }
    EXPECT_FALSE(files.back().full) << c.before;
    ASSERT_TRUE(run_syncs(files));
    // Then segment 1 needs nothing more; segment 2 a full sync after its
    // barrier.
    auto full = s.take_unsynced(true);
    ASSERT_EQ(full.size(), 1u) << c.before;
    EXPECT_EQ(full[0].file, files.back().file);
  }
}

TEST_F(SegmentsTest, RollOverAtTheLimit) {
  // Two block records and a commit make 8368 bytes; the limit lies inside
  // the commit.
  Segments s = open(0, 1, 8300);
  ASSERT_TRUE(append_block(s, 1));
  ASSERT_TRUE(append_block(s, 2));
  const Bytes commit = payload_of(20, 5);
  auto c = append_commit(s, commit);
  ASSERT_TRUE(c);
  // Below the limit before it: still segment 1.
  EXPECT_EQ(*c, (Location{SegmentId(1), 8296, 20, Codec::Raw}));
  EXPECT_EQ(s.current(), SegmentId(1));

  fs_->reset_calls();
  auto third = append_block(s, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (Location{SegmentId(2), 0, 4096, Codec::Raw}));
  EXPECT_EQ(s.current(), SegmentId(2));
  // The buffer went to segment 1 in one write; with no spare made ahead the
  // new segment was created and its directory synced. Segment 1 is not
  // synced: the next sync syncs it fully.
  EXPECT_EQ(fs::file_size(seg(1)), 8368u);
  EXPECT_EQ(s.size(SegmentId(1)), 8368u);
  EXPECT_EQ(fs_->calls(Op::Write), 1u);
  EXPECT_EQ(fs_->calls(Op::Sync), 0u);
  EXPECT_EQ(fs_->calls(Op::Create), 1u);
  EXPECT_EQ(fs_->calls(Op::SyncDir), 1u);
  EXPECT_EQ(fs::file_size(seg(2)), 0u);
  auto files = s.take_unsynced(false);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].full);
  auto p = s.pending(SegmentId(1), 8296, 72);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->fetch(), commit_record(commit));
  EXPECT_EQ(s.end(), (Position{SegmentId(2), 4148}));
}

TEST_F(SegmentsTest, ARollOverSyncsClosedSegmentsOnlyWhenTooManyWaitForASync) {
  // An open limit of 8 lets two closed segments wait; every block fills one.
  auto rec = Segments::recover(fs_, seg_dir(), 0, SegmentId(1), 100, 8);
  ASSERT_TRUE(rec);
  Segments& s = rec->segments;
  fs_->reset_calls();
  std::vector<uint64_t> syncs;
  for (uint8_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(append_block(s, i));
    ASSERT_TRUE(s.drain());
    syncs.push_back(fs_->calls(Op::Sync));
  }
  // The fourth append rolls over from segment 3 and finds segments 1..3
  // waiting: it syncs them. Segments 4 and 5 are still within the bound.
  EXPECT_EQ(syncs, (std::vector<uint64_t>{0, 0, 0, 3, 3, 3}));
  auto files = s.take_unsynced(false);
  ASSERT_EQ(files.size(), 3u);  // segments 4 and 5, closed, then 6
  EXPECT_TRUE(files[0].full);
  EXPECT_TRUE(files[1].full);
  EXPECT_FALSE(files[2].full);
}

TEST_F(SegmentsTest, ASpareMadeAheadIsTakenByTheRollOver) {
  Segments s = open(0, 1, 8300);
  EXPECT_FALSE(s.claim_next());  // nothing written yet
  ASSERT_TRUE(append_block(s, 1));
  auto next = s.claim_next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(s.claim_next());  // claimed once
  fs_->reset_calls();
  next->make();
  EXPECT_EQ(fs_->calls(Op::Create), 1u);
  EXPECT_EQ(fs_->calls(Op::SyncDir), 1u);
  EXPECT_TRUE(fs::exists(seg(2)));
  EXPECT_EQ(s.current(), SegmentId(1));
  next->make();  // made already
  EXPECT_EQ(fs_->calls(Op::Create), 1u);

  ASSERT_TRUE(append_block(s, 2));
  ASSERT_TRUE(append_commit(s, payload_of(20, 5)));  // reaches the limit
  fs_->reset_calls();
  auto third = append_block(s, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->segment, SegmentId(2));
  // The roll-over itself only wrote out the buffer.
  EXPECT_EQ(fs_->calls(Op::Write), 1u);
  EXPECT_EQ(fs_->calls(Op::Create), 0u);
  EXPECT_EQ(fs_->calls(Op::SyncDir), 0u);
  EXPECT_EQ(fs_->calls(Op::Sync), 0u);
  ASSERT_TRUE(s.drain());
  auto p = s.pending(SegmentId(2), 0, 4148);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->fetch(), block_record(3));
}

TEST_F(SegmentsTest, AFailedSpareLeavesTheRollOverToCreateTheSegment) {
  for (const Op op : {Op::Create, Op::SyncDir}) {
    TempDir tmp;
    auto ffs = std::make_shared<FaultFileSystem>();
    const auto dir = tmp.path() / "segments";
    auto rec = Segments::recover(ffs, dir, 0, SegmentId(1), 100);
    ASSERT_TRUE(rec);
    Segments& s = rec->segments;
    ASSERT_TRUE(append_block(s, 1));  // past the limit
    auto next = s.claim_next();
    ASSERT_TRUE(next);
    ffs->inject(op, EIO, 0, 1);
    next->make();
    EXPECT_FALSE(fs::exists(segment_path(dir, SegmentId(2)))) << int(op);
    auto r = append_block(s, 2);
    ASSERT_TRUE(r) << int(op);
    EXPECT_EQ(r->segment, SegmentId(2));
    EXPECT_FALSE(s.broken());
  }
}

TEST_F(SegmentsTest, FailedDrainKeepsTheBufferAndBreaksTheLog) {
  Segments s = open();
  ASSERT_TRUE(append_commit(s, payload_of(30, 1)));
  fs_->inject(Op::Write, ENOSPC, 0, 1);
  auto r = s.drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "i/o: No space left on device");
  EXPECT_TRUE(s.broken());
  EXPECT_EQ(s.buffered(), 82u);
  EXPECT_EQ(s.size(SegmentId(1)), 0u);
  // The buffer is never written a second time, nor is anything appended.
  fs_->reset_calls();
  EXPECT_FALSE(s.drain());
  EXPECT_FALSE(append_block(s, 1));
  EXPECT_EQ(fs_->calls(Op::Write), 0u);
  EXPECT_EQ(s.buffered(), 82u);
}

TEST_F(SegmentsTest, OfferedBufferKeepsTheRecordsAndTakesTheAppends) {
  Segments s = open();
  const Bytes a = payload_of(30, 1);
  const Bytes b = payload_of(40, 2);
  auto at_a = append_commit(s, a);
  ASSERT_TRUE(at_a);
  // A room no larger than the buffer is left alone.
  std::vector<uint8_t> small;
  s.offer_buffer(small);
  EXPECT_EQ(s.buffered(), 82u);
  EXPECT_EQ(small.capacity(), 0u);

  std::vector<uint8_t> room(1 << 16);
  room.clear();
  const uint8_t* offered = room.data();
  s.offer_buffer(room);
  EXPECT_TRUE(room.empty());
  EXPECT_EQ(s.buffered(), 82u);
  auto at_b = append_commit(s, b);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->offset, 82u);
  auto p = s.pending(SegmentId(1), at_a->offset, 82);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->fetch(), commit_record(a));
  auto chunk = s.take_chunk();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->bytes.data(), offered);  // the appends went into the room
  ASSERT_TRUE(Segments::write_out(chunk->get(), *s.writeout(), s.taken()));
  Bytes expect = commit_record(a);
  const Bytes rb = commit_record(b);
  expect.insert(expect.end(), rb.begin(), rb.end());
  EXPECT_EQ(file_bytes(seg(1)), expect);
}

TEST_F(SegmentsTest, ChunksWrittenInAnyOrderAreAcknowledgedInLogOrder) {
  Segments s = open();
  const Bytes a = payload_of(30, 1);
  const Bytes b = payload_of(40, 2);
  auto at_a = append_commit(s, a);
  ASSERT_TRUE(at_a);
  auto first = s.take_chunk();
  ASSERT_TRUE(first && *first);
  auto at_b = append_commit(s, b);
  ASSERT_TRUE(at_b);
  auto second = s.take_chunk();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(s.taken(), 2u);
  EXPECT_EQ((*second)->offset, 82u);
  // Taken chunks count as written for the log's end, not for the file.
  EXPECT_EQ(s.buffered(), 0u);
  EXPECT_EQ(s.size(SegmentId(1)), 82u + 92);
  EXPECT_EQ(fs::file_size(seg(1)), 0u);
  // Their records come from memory.
  auto p = s.pending(SegmentId(1), at_a->offset, 82);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::holds_alternative<Pending::Buffered>(p->source));
  EXPECT_EQ(*p->fetch(), commit_record(a));

  Writeout& out = *s.writeout();
  ASSERT_TRUE(Segments::write_out(second->get(), out, 0));
  EXPECT_EQ(out.written(), 0u);  // the first is still out
  p = s.pending(SegmentId(1), at_b->offset, 92);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::holds_alternative<Pending::Buffered>(p->source));
  ASSERT_TRUE(Segments::write_out(first->get(), out, 2));
  EXPECT_EQ(out.written(), 2u);
  Bytes expect = commit_record(a);
  const Bytes rb = commit_record(b);
  expect.insert(expect.end(), rb.begin(), rb.end());
  EXPECT_EQ(file_bytes(seg(1)), expect);
  // Known written: read from the file.
  p = s.pending(SegmentId(1), at_b->offset, 92);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::holds_alternative<Pending::File>(p->source));
  EXPECT_EQ(*p->fetch(), rb);
  // An empty buffer makes no chunk.
  auto none = s.take_chunk();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(s.taken(), 2u);
  EXPECT_EQ(s.take_unsynced(false).size(), 1u);
}

TEST_F(SegmentsTest, AnEarlierChunkLostFailsTheLaterOneWrittenAndBreaksTheLog) {
  // Commit 0 is drained; commit 1 goes out as the first chunk, commit 2 as
  // the second. The second is written, then the first fails.
  {
    Segments s = open();
    ASSERT_TRUE(append_commit(s, numbered(0)));
    ASSERT_TRUE(s.drain());
    ASSERT_TRUE(append_commit(s, numbered(1)));
    auto first = s.take_chunk();
    ASSERT_TRUE(append_commit(s, numbered(2)));
    auto second = s.take_chunk();
    ASSERT_TRUE(first && *first && second && *second);
    fs_->inject(Op::Write, ENOSPC, 1, 1);
    Writeout& out = *s.writeout();
    ASSERT_TRUE(Segments::write_out(second->get(), out, 0));
    auto failed = Segments::write_out(first->get(), out, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "i/o: No space left on device");
    // The second was written, yet it is never acknowledged.
    auto later = out.wait(2);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "i/o: No space left on device");
    EXPECT_TRUE(out.wait(0));  // what came before the failure stands
    EXPECT_TRUE(s.broken());
    fs_->clear_faults();
    fs_->reset_calls();
    EXPECT_FALSE(append_block(s, 1));
    EXPECT_FALSE(s.drain());
    EXPECT_FALSE(s.take_chunk());
    EXPECT_EQ(fs_->calls(Op::Write), 0u);
  }
  // The process ends: the file holds the second chunk behind a gap, which
  // recovery stops at.
  EXPECT_GT(fs::file_size(seg(1)), commit_record(numbered(0)).size());
  auto r = recover();
  ASSERT_TRUE(r);
  EXPECT_EQ(payloads(r->commits), std::vector<Bytes>{numbered(0)});
  EXPECT_EQ(fs::file_size(seg(1)), commit_record(numbered(0)).size());
}

TEST_F(SegmentsTest, RollOverFailures) {
  struct Case {
    Op op;
    bool breaks;  // the log can no longer be trusted to write
  };
  for (const Case c : {Case{Op::Write, true}, Case{Op::Create, false}, Case{Op::SyncDir, false}}) {
    TempDir tmp;
    auto ffs = std::make_shared<FaultFileSystem>();
    auto rec = Segments::recover(ffs, tmp.path() / "segments", 0, SegmentId(1), 100);
    ASSERT_TRUE(rec);
    Segments& s = rec->segments;
    ASSERT_TRUE(append_block(s, 1));  // past the limit
    ffs->inject(c.op, EIO, 0, 1);
    auto r = append_block(s, 2);
    ASSERT_FALSE(r) << int(c.op);
    EXPECT_EQ(r.error().message(), "i/o: Input/output error");
    EXPECT_EQ(s.broken(), c.breaks) << int(c.op);
    EXPECT_EQ(s.current(), SegmentId(1));
    EXPECT_EQ(s.buffered(), c.op == Op::Write ? 4148u : 0u);
    EXPECT_FALSE(fs::exists(segment_path(tmp.path() / "segments", SegmentId(2))));
    // Unless broken, the next append rolls over after all.
    auto again = append_block(s, 2);
    EXPECT_EQ(again.has_value(), !c.breaks) << int(c.op);
    if (again) {
      EXPECT_EQ(again->segment, SegmentId(2));
    }
  }
}

TEST_F(SegmentsTest, RemoveDropsASegment) {
  Segments s = open(0, 1, 100);
  ASSERT_TRUE(append_block(s, 1));
  ASSERT_TRUE(s.drain());
  ASSERT_TRUE(append_block(s, 2));  // rolls over to 2
  ASSERT_TRUE(s.drain());
  auto p = s.pending(SegmentId(1), 0, 4148);
  ASSERT_TRUE(p);
  ASSERT_TRUE(s.remove(SegmentId(1)));
  EXPECT_FALSE(fs::exists(seg(1)));
  EXPECT_FALSE(s.contains(SegmentId(1)));
  EXPECT_EQ(s.pending(SegmentId(1), 0, 4148).error().message(),
            "corrupt store: location names a missing segment");
  EXPECT_EQ(s.take_unsynced(true).size(), 1u);
  // A reader that holds the handle can still read.
  EXPECT_EQ(*p->fetch(), block_record(1));
  EXPECT_DEATH((void)s.remove(SegmentId(2)), "the current segment is never removed");
}

// ---------------------------------------------------------------------------
// Recovery

// Two commits, A and B, in segment 1 with blocks between them; returns the
// end of B.
uint64_t write_two_commits(const fs::path& path) {
  Bytes log = commit_record(payload_of(30, 1));
  Bytes b = block_record(7);
  log.insert(log.end(), b.begin(), b.end());
  b = commit_record(payload_of(50, 2));
  log.insert(log.end(), b.begin(), b.end());
  fs::create_directories(path.parent_path());
  append_bytes(path, log);
  return log.size();
}

TEST_F(SegmentsTest, RecoveryCutsBackToTheLastCommit) {
  const Bytes later_commit = commit_record(payload_of(10, 9));
  Bytes bad_hash_commit = commit_record(payload_of(10, 9));
  bad_hash_commit[20] ^= 1;
  reseal(bad_hash_commit);
  Bytes flipped = later_commit;
  flipped[60] ^= 4;
  struct Case {
    const char* name;
    Bytes tail;
    bool damaged = true;  // an intact commit behind it is not reached
  };
  const Case cases[] = {
      {"torn header", Bytes(later_commit.begin(), later_commit.begin() + 30)},
      {"torn payload", Bytes(later_commit.begin(), later_commit.end() - 1)},
      {"flipped payload byte", flipped},
      {"garbage", Bytes(300, 0x5A)},
      {"zeros", Bytes(4096, 0)},
      {"intact blocks without a commit", [] {
         Bytes b = block_record(1);
         Bytes c = block_record(2);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(), false},
      {"commit whose hash differs from its payload", bad_hash_commit},
  };
  for (const auto& c : cases) {
    fs::remove_all(seg_dir());
    const uint64_t end = write_two_commits(seg(1));
    append_bytes(seg(1), c.tail);
    if (c.damaged) append_bytes(seg(1), later_commit);
    // A later segment goes as well: with an intact commit behind the damage,
    // with only intact blocks otherwise.
    append_bytes(seg(2), c.damaged ? later_commit : block_record(5));
    Segments s = open();
    EXPECT_EQ(payloads(commits_), (std::vector<Bytes>{payload_of(30, 1), payload_of(50, 2)}))
        << c.name;
    ASSERT_EQ(commits_.size(), 2u);
    EXPECT_EQ(commits_[0].end, (Position{SegmentId(1), 82}));
    EXPECT_EQ(commits_[1].end, (Position{SegmentId(1), end}));
    EXPECT_EQ(fs::file_size(seg(1)), end) << c.name;
    EXPECT_FALSE(fs::exists(seg(2))) << c.name;
    EXPECT_EQ(s.current(), SegmentId(1));
    EXPECT_EQ(s.end(), (Position{SegmentId(1), end}));
    // Appends continue at the end of the last commit.
    EXPECT_EQ(append_block(s, 3)->offset, end);
  }
}

TEST_F(SegmentsTest, RecoveryScansFromTheCheckpointAcrossSegments) {
  // Segment 1: commit A (82 bytes). Segment 2: garbage before the checkpoint
  // offset, then commit B. Segment 3: commit C.
  fs::create_directories(seg_dir());
  append_bytes(seg(1), commit_record(payload_of(30, 1)));
  append_bytes(seg(2), Bytes(100, 0xFF));
  append_bytes(seg(2), commit_record(payload_of(5, 2)));
  append_bytes(seg(3), commit_record(payload_of(6, 3)));
  const auto before1 = file_bytes(seg(1));
  Segments s = open(100, 2, /*limit=*/150);  // segment 2 (158 bytes) is a full one
  EXPECT_EQ(payloads(commits_), (std::vector<Bytes>{payload_of(5, 2), payload_of(6, 3)}));
  EXPECT_EQ(commits_.back().end, (Position{SegmentId(3), 58}));
  EXPECT_EQ(s.current(), SegmentId(3));
  EXPECT_EQ(file_bytes(seg(1)), before1);  // before the checkpoint: kept, not scanned
  EXPECT_TRUE(s.contains(SegmentId(1)));
}

// A roll-over leaves a segment at least the limit long: a shorter one with a
// successor lost its tail, and the log ends with it, however intact the
// successor's commits are.
TEST_F(SegmentsTest, RecoveryEndsTheLogAtASegmentShorterThanTheLimit) {
  fs::create_directories(seg_dir());
  append_bytes(seg(1), commit_record(payload_of(30, 1)));  // 82 bytes
  append_bytes(seg(2), commit_record(payload_of(5, 2)));
  const auto before1 = file_bytes(seg(1));
  Segments s = open(0, 1, /*limit=*/100);
  EXPECT_EQ(payloads(commits_), (std::vector<Bytes>{payload_of(30, 1)}));
  EXPECT_EQ(s.current(), SegmentId(1));
  EXPECT_EQ(file_bytes(seg(1)), before1);
  EXPECT_FALSE(fs::exists(seg(2)));
}

TEST_F(SegmentsTest, RecoveryScansLargeSegmentsAndLargeRecords) {
  // More than one read window's worth of records, and a commit larger than a
  // window, straddling window ends.
  std::vector<Bytes> expect;
  uint64_t end = 0;
  {
    Segments s = open();
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(append_block(s, uint8_t(i)));
    expect.push_back(payload_of(33, 1));
    expect.push_back(payload_of(5 << 20, 2));
    for (const auto& p : expect) ASSERT_TRUE(append_commit(s, p));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(append_block(s, uint8_t(i)));
    expect.push_back(payload_of(40, 3));
    ASSERT_TRUE(append_commit(s, expect.back()));
    ASSERT_TRUE(s.drain());
    end = s.end().offset;
  }
  Bytes torn = block_record(1);
  torn.resize(torn.size() - 5);
  append_bytes(seg(1), torn);
  Segments s = open();
  EXPECT_EQ(payloads(commits_), expect);
  EXPECT_EQ(fs::file_size(seg(1)), end);
}

TEST_F(SegmentsTest, RecoveryWithNothingAfterTheCheckpointKeepsIt) {
  fs::create_directories(seg_dir());
  append_bytes(seg(1), commit_record(payload_of(30, 1)));
  append_bytes(seg(1), block_record(1));  // after the checkpoint, without a commit
  Segments s = open(82, 1);
  EXPECT_TRUE(commits_.empty());
  EXPECT_EQ(fs::file_size(seg(1)), 82u);
  EXPECT_EQ(s.end(), (Position{SegmentId(1), 82}));
}

TEST_F(SegmentsTest, UnknownKindOrCodecLeavesEveryFileAsItWas) {
  for (const auto& [byte, value, message] :
       {std::tuple{4, 3, "written by a newer version: unknown record kind"},
        std::tuple{5, 2, "written by a newer version: unknown codec"}}) {
    fs::remove_all(seg_dir());
    write_two_commits(seg(1));
    Bytes rec = commit_record(payload_of(10, 4));
    rec[byte] = uint8_t(value);
    reseal(rec);
    append_bytes(seg(1), rec);
    append_bytes(seg(1), Bytes(17, 1));  // garbage a cut would remove
    append_bytes(seg(2), Bytes(5, 2));
    const auto before = snapshot(seg_dir());
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::NewerFormat);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(snapshot(seg_dir()), before);
  }
}

TEST_F(SegmentsTest, RecoveryIgnoresEntriesThatAreNotSegments) {
  fs::create_directories(seg_dir());
  const char* others[] = {".seg", "xyz.seg", "1x.seg", "100000000.seg", "00000002.seg.tmp",
                          "00000002", "\xff\xfe.seg"};
  for (const char* name : others) append_bytes(seg_dir() / name, commit_record(payload_of(3, 1)));
  // A nine-digit name whose value fits in 32 bits, in upper case, is segment 2.
  append_bytes(seg_dir() / "00000000A.seg", Bytes(10, 0));
  Segments s = open();
  EXPECT_TRUE(commits_.empty());
  for (const char* name : others) EXPECT_TRUE(fs::exists(seg_dir() / name)) << name;
  EXPECT_FALSE(fs::exists(seg_dir() / "00000000A.seg"));  // segment 10, after the last commit
  EXPECT_TRUE(fs::exists(seg(1)));
}

TEST_F(SegmentsTest, TwoNamesForOneSegmentAreCorrupt) {
  fs::create_directories(seg_dir());
  append_bytes(seg(1), {});
  append_bytes(seg_dir() / "1.seg", {});
  auto r = recover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt store: two segment files have the same number");
}

TEST_F(SegmentsTest, MissingCheckpointSegmentIsCorruptUnlessEmpty) {
  fs::create_directories(seg_dir());
  append_bytes(seg(1), commit_record(payload_of(30, 1)));
  auto r = recover(20, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt store: a segment holding live objects is missing");
  EXPECT_FALSE(fs::exists(seg(2)));
  // At offset 0 nothing was in it yet: it is created.
  Segments s = open(0, 2);
  EXPECT_TRUE(fs::exists(seg(2)));
  EXPECT_EQ(s.current(), SegmentId(2));
}

TEST_F(SegmentsTest, SegmentShorterThanTheCheckpointIsCorrupt) {
  fs::create_directories(seg_dir());
  append_bytes(seg(1), commit_record(payload_of(30, 1)));
  auto r = recover(100, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt store: segment shorter than the checkpoint");
  EXPECT_EQ(fs::file_size(seg(1)), 82u);
}

TEST_F(SegmentsTest, RecoveryFailuresAreIo) {
  for (const Op op : {Op::CreateDirs, Op::List, Op::Open, Op::Length, Op::Read, Op::Remove,
                      Op::SetLength, Op::Sync, Op::SyncDir}) {
    fs::remove_all(seg_dir());
    write_two_commits(seg(1));
    append_bytes(seg(1), Bytes(3, 0));
    append_bytes(seg(2), Bytes(3, 0));
    fs_->clear_faults();
    fs_->inject(op, EACCES);
    auto r = recover();
    ASSERT_FALSE(r) << int(op);
    EXPECT_EQ(r.error().message(), "i/o: Permission denied") << int(op);
  }
  fs_->clear_faults();
  fs::remove_all(seg_dir());
  fs_->inject(Op::Create, EACCES);
  EXPECT_EQ(recover().error().message(), "i/o: Permission denied");
}

// ---------------------------------------------------------------------------
// Power loss

// A commit payload that names its sequence number.

TEST(PowerLossTest, RecoverySyncsWhatItReturns) {
  // The process ends (no sync) and a second open finds the commits in the
  // page cache. It must make them durable before returning them.
  TempDir tmp;
  auto ffs = std::make_shared<FaultFileSystem>();
  const auto dir = tmp.path() / "segments";
  {
    auto r = Segments::recover(ffs, dir, 0, SegmentId(1), 5000);
    ASSERT_TRUE(r);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(append_block(r->segments, uint8_t(i)));
      ASSERT_TRUE(append_commit(r->segments, numbered(i)));
      ASSERT_TRUE(r->segments.drain());
    }
    EXPECT_EQ(r->segments.current(), SegmentId(2));
  }
  auto second = Segments::recover(ffs, dir, 0, SegmentId(1), 5000);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->commits.size(), 3u);
  ASSERT_TRUE(ffs->crash());
  auto third = Segments::recover(ffs, dir, 0, SegmentId(1), 5000);
  ASSERT_TRUE(third);
  EXPECT_EQ(payloads(third->commits), payloads(second->commits));
}

// Runs a fixed workload of appends, drains, barriers and full syncs with
// roll-overs in between, and stops before step `stop`. Returns the commits
// appended and how many of them a sync covered.
struct Workload {
  std::vector<Bytes> appended;
  std::vector<SegmentId> segment;  // of each appended commit
  size_t drained = 0;
  size_t durable = 0;
  bool failed = false;
};

Workload run_workload(Segments& s, size_t stop, bool barrier_durable) {
  // 'w': a block and a commit, then a drain; 'b': barrier; 'f': full sync.
  const std::string steps = "wwbwfwwwwbwwfwbww";
  Workload w;
  for (size_t i = 0; i < steps.size() && i < stop; ++i) {
    if (steps[i] == 'w') {
      const int n = int(w.appended.size());
      if (!append_block(s, uint8_t(n))) {
        w.failed = true;
        return w;
      }
      auto at = append_commit(s, numbered(n));
      if (!at) {
        w.failed = true;
        return w;
      }
      w.appended.push_back(numbered(n));
      w.segment.push_back(at->segment);
      if (!s.drain()) {
        w.failed = true;
        return w;
      }
      w.drained = w.appended.size();
    } else {
      const bool full = steps[i] == 'f';
      if (!run_syncs(s.take_unsynced(full))) {
        w.failed = true;
        return w;
      }
      if (full || barrier_durable) {
        w.durable = w.drained;
      } else {
        // A barrier that is no sync still fully syncs the closed segments.
        while (w.durable < w.drained && w.segment[w.durable] < s.current()) ++w.durable;
      }
    }
  }
  return w;
}

TEST(PowerLossTest, RecoveryAfterACrashReturnsExactlyTheSyncedCommits) {
  for (const bool barrier_durable : {true, false}) {
    for (size_t stop = 0; stop <= 17; ++stop) {
      TempDir tmp;
      auto ffs = std::make_shared<FaultFileSystem>();
      ffs->set_barrier_durable(barrier_durable);
      const auto dir = tmp.path() / "segments";
      Workload w;
      {
        auto r = Segments::recover(ffs, dir, 0, SegmentId(1), 9000);
        ASSERT_TRUE(r);
        w = run_workload(r->segments, stop, barrier_durable);
        ASSERT_FALSE(w.failed);
      }
      ASSERT_TRUE(ffs->crash());
      auto r = Segments::recover(ffs, dir, 0, SegmentId(1), 9000);
      ASSERT_TRUE(r) << r.error().message();
      const std::vector<Bytes> expect(w.appended.begin(), w.appended.begin() + ptrdiff_t(w.durable));
      EXPECT_EQ(payloads(r->commits), expect) << "stop " << stop << " barrier " << barrier_durable;
      // Recovered commits stay after another crash.
      ASSERT_TRUE(ffs->crash());
      auto again = Segments::recover(ffs, dir, 0, SegmentId(1), 9000);
      ASSERT_TRUE(again);
      EXPECT_EQ(payloads(again->commits), expect) << "stop " << stop;
    }
  }
}

TEST(PowerLossTest, PowerLostAtAnyCallKeepsAPrefixOfTheLog) {
  // The power goes at file call k of the workload (that call and all after it
  // do nothing): recovery finds every commit a sync covered, and never one
  // that was not appended and drained.
  for (uint64_t k = 0;; ++k) {
    ASSERT_LT(k, 1000u);
    TempDir tmp;
    auto ffs = std::make_shared<FaultFileSystem>();
    const auto dir = tmp.path() / "segments";
    Workload w;
    bool finished = false;
    {
      ffs->inject_any(EIO, k);
      auto r = Segments::recover(ffs, dir, 0, SegmentId(1), 9000);
      if (r) {
        w = run_workload(r->segments, SIZE_MAX, true);
        finished = !w.failed;
      }
    }
    ffs->clear_faults();
    ASSERT_TRUE(ffs->crash());
    auto r = Segments::recover(ffs, dir, 0, SegmentId(1), 9000);
    ASSERT_TRUE(r) << "call " << k << ": " << r.error().message();
    const auto got = payloads(r->commits);
    EXPECT_GE(got.size(), w.durable) << "call " << k;
    EXPECT_LE(got.size(), w.drained) << "call " << k;
    for (size_t i = 0; i < got.size() && i < w.appended.size(); ++i) {
      EXPECT_EQ(got[i], w.appended[i]) << "call " << k;
    }
    if (finished) break;
  }
}

TEST(PowerLossTest, PowerLostDuringRecoveryLosesNoCommit) {
  // Segment 1 ends in a torn record and segment 2 holds commits that follow
  // it; recovery cuts 1 and deletes 2. Whatever call the power goes at, the
  // next recovery returns the same commits.
  for (uint64_t k = 0;; ++k) {
    ASSERT_LT(k, 100u);
    TempDir tmp;
    const auto dir = tmp.path() / "segments";
    const uint64_t end = write_two_commits(segment_path(dir, SegmentId(1)));
    append_bytes(segment_path(dir, SegmentId(1)), Bytes(20, 1));
    append_bytes(segment_path(dir, SegmentId(2)), commit_record(payload_of(10, 9)));
    append_bytes(segment_path(dir, SegmentId(3)), commit_record(payload_of(11, 9)));
    auto ffs = std::make_shared<FaultFileSystem>();
    ffs->inject_any(EIO, k);
    const bool done = Segments::recover(ffs, dir, 0, SegmentId(1)).has_value();
    ffs->clear_faults();
    ASSERT_TRUE(ffs->crash());
    auto r = Segments::recover(ffs, dir, 0, SegmentId(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(payloads(r->commits), (std::vector<Bytes>{payload_of(30, 1), payload_of(50, 2)}))
        << "call " << k;
    EXPECT_EQ(fs::file_size(segment_path(dir, SegmentId(1))), end);
    if (done) break;
  }
}

TEST(PowerLossTest, ASpareLeftByACrashIsDeletedByRecovery) {
  TempDir tmp;
  auto ffs = std::make_shared<FaultFileSystem>();
  const auto dir = tmp.path() / "segments";
  {
    auto r = Segments::recover(ffs, dir, 0, SegmentId(1), 5000);
    ASSERT_TRUE(r);
    Segments& s = r->segments;
    ASSERT_TRUE(append_block(s, 1));
    ASSERT_TRUE(append_commit(s, numbered(1)));
    ASSERT_TRUE(s.drain());
    auto next = s.claim_next();
    ASSERT_TRUE(next);
    next->make();
    ASSERT_TRUE(run_syncs(s.take_unsynced(true)));
  }
  ASSERT_TRUE(ffs->crash());
  EXPECT_TRUE(fs::exists(segment_path(dir, SegmentId(2))));  // its directory entry was synced
  auto r = Segments::recover(ffs, dir, 0, SegmentId(1), 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(payloads(r->commits), std::vector<Bytes>{numbered(1)});
  EXPECT_EQ(r->segments.current(), SegmentId(1));
  EXPECT_FALSE(fs::exists(segment_path(dir, SegmentId(2))));
  // The next roll-over makes it again.
  ASSERT_TRUE(append_block(r->segments, 2));
  auto third = append_block(r->segments, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->segment, SegmentId(2));
}

}  // namespace
}  // namespace orvostore
