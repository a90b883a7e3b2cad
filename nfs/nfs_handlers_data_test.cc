// READ, WRITE and COMMIT.
#include "nfs/nfs_handlers.h"

#include <gtest/gtest.h>

#include "nfs/testing/harness.h"

namespace quillport {
namespace {

using testing::Bytes;
using testing::encode;
using testing::FsOp;
using testing::Harness;
using testing::MemFs;
using testing::ReplyReader;
using testing::WriteRecord;

// Procedure numbers used for the calls made through h.nfs.
constexpr uint32_t kRead = static_cast<uint32_t>(NFSProgram::NFSPROC3_READ);
constexpr uint32_t kWrite = static_cast<uint32_t>(NFSProgram::NFSPROC3_WRITE);
constexpr uint32_t kCommit = static_cast<uint32_t>(NFSProgram::NFSPROC3_COMMIT);

// A fixed verifier lets the tests check it is returned unchanged.
const writeverf3 kVerifier = {1, 2, 3, 4, 5, 6, 7, 8};

// Encodes WRITE3args. count defaults to the data length; passing a different count builds the
// mismatch case.
Bytes write_args(Harness& h, fileid3 f, uint64_t offset, uint32_t stable, const Bytes& data,
                 std::optional<uint32_t> count = std::nullopt) {
  return encode(h.fh(f), offset, count.value_or(static_cast<uint32_t>(data.size())), stable, data);
}

// With unstable_writes off, every stable value answers FILE_SYNC without a separate flush, so an
// injected flush fault has no effect. With it on, stable 0 answers UNSTABLE, and any other value
// (7 and 0xFFFFFFFF included) flushes once. A failed write skips the flush.
TEST(Write, StabilityTable) {
  enum class Fault { None, Write, StableFlush };
  struct Case {
    bool unstable_writes;
    uint32_t stable;
    Fault fault;
    nfsstat3 status;
    stable_how committed;  // when NFS3_OK
    bool flushes;          // commit_stable_write is called
  };
  const Case cases[] = {
      {false, 0, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, false},
      {false, 1, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, false},
      {false, 2, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, false},
      {false, 7, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, false},
      {false, 2, Fault::StableFlush, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, false},
      {false, 2, Fault::Write, nfsstat3::NFS3ERR_NOSPC, {}, false},
      {true, 0, Fault::None, nfsstat3::NFS3_OK, stable_how::UNSTABLE, false},
      {true, 0, Fault::StableFlush, nfsstat3::NFS3_OK, stable_how::UNSTABLE, false},
      {true, 0, Fault::Write, nfsstat3::NFS3ERR_NOSPC, {}, false},
      {true, 1, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, true},
      {true, 2, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, true},
      {true, 7, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, true},
      {true, 0xFFFFFFFF, Fault::None, nfsstat3::NFS3_OK, stable_how::FILE_SYNC, true},
      {true, 1, Fault::StableFlush, nfsstat3::NFS3ERR_IO, {}, true},
      {true, 2, Fault::Write, nfsstat3::NFS3ERR_NOSPC, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("unstable_writes {} stable {} fault {}", c.unstable_writes, c.stable,
                             static_cast<int>(c.fault)));
    Harness h;
    h.fs->set_unstable_writes(c.unstable_writes);
    h.fs->set_serverid(kVerifier);
    fileid3 f = h.fs->add_file(MemFs::kRootId, "f", Bytes(100, 0));
    fattr3 before = *h.fs->attributes(f);
    if (c.fault == Fault::Write) h.fs->fail(FsOp::write, nfsstat3::NFS3ERR_NOSPC);
    if (c.fault == Fault::StableFlush) h.fs->fail(FsOp::commit_stable_write, nfsstat3::NFS3ERR_IO);
    const Bytes data = {9, 9, 9, 9, 9};
    ReplyReader r(*h.nfs(kWrite, write_args(h, f, 96, c.stable, data)));
    ASSERT_TRUE(r.success_header());
    ASSERT_EQ(r.status(), c.status);
    wcc_data wcc = r.get<wcc_data>();
    if (c.status == nfsstat3::NFS3_OK) {
      EXPECT_EQ(wcc.before, (wcc_attr{100, before.mtime, before.ctime}));
      ASSERT_TRUE(wcc.after);
      // Five bytes written at offset 96 into a 100-byte file extend it to 96 + 5 = 101.
      EXPECT_EQ(wcc.after->size, 101u);
      EXPECT_EQ(r.u32(), 5u);
      EXPECT_EQ(r.u32(), static_cast<uint32_t>(c.committed));
      EXPECT_EQ(r.get<writeverf3>(), kVerifier);
    } else {
      EXPECT_EQ(wcc, wcc_data{});
    }
    EXPECT_EQ(r.remaining(), 0u);
    auto flushes = h.fs->stable_write_log();
    if (c.flushes) {
      ASSERT_EQ(flushes.size(), 1u);
      EXPECT_EQ(flushes[0].id, f);
      EXPECT_EQ(flushes[0].offset, 96u);
      EXPECT_EQ(flushes[0].size, 5u);
    } else {
      EXPECT_TRUE(flushes.empty());
    }
  }
}

TEST(Write, CountDifferentFromTheDataIsGarbageArgs) {
  Harness h;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f");
  h.fs->reset_calls();
  // 4095 bytes sent with a claimed count of 4096. The reply is only the 24-byte accepted header
  // with accept_stat 4 (GARBAGE_ARGS), and the file system is never called.
  auto reply = h.nfs(kWrite, write_args(h, f, 0, 0, Bytes(4095, 1), 4096));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 24u);
  ReplyReader r(*reply);
  EXPECT_EQ(r.accept_stat(), 4u);
  EXPECT_EQ(h.fs->calls(FsOp::fh_to_id), 0u);
  EXPECT_EQ(h.fs->calls(FsOp::write), 0u);
}

TEST(Read, ShortReadsAndEof) {
  Harness h;
  Bytes content(3 * 1048576 + 5);
  // Byte i holds i*7 truncated to 8 bits, so the first returned byte shows the read started at the
  // requested offset.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f", content);
  struct Case {
    uint64_t offset;
    uint32_t count;
    uint32_t answered;
    bool eof;
  };
  // The file is 3145733 bytes long. Reading from 2097157 leaves exactly 1048576 bytes, a full
  // rtmax read that also reaches eof. Reading 100 bytes past the end answers 0 bytes with eof set.
  const Case cases[] = {
      {0, 4096, 4096, false},
      {content.size() - 10, 4096, 10, true},
      {0, 0xFFFFFFFF, 1048576, false},  // at most rtmax
      {0, 1048577, 1048576, false},
      {2 * 1048576 + 5, 0xFFFFFFFF, 1048576, true},
      {content.size() + 100, 10, 0, true},
  };
  for (const Case& c : cases) {
    ReplyReader r(*h.nfs(kRead, encode(h.fh(f), c.offset, c.count)));
    ASSERT_TRUE(r.success_header());
    ASSERT_EQ(r.status(), nfsstat3::NFS3_OK);
    EXPECT_TRUE(r.get<post_op_attr>().has_value());
    EXPECT_EQ(r.u32(), c.answered) << c.offset << " " << c.count;
    EXPECT_EQ(r.get<bool>(), c.eof) << c.offset << " " << c.count;
    Bytes data = r.opaque();
    ASSERT_EQ(data.size(), c.answered);
    if (c.answered) {
      EXPECT_EQ(data[0], content[c.offset]);
    }
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// The failure body carries the attributes open_object fetched before the failed read.
TEST(Read, FailuresCarryTheAttributesTakenBefore) {
  Harness h;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f", Bytes(10, 1));
  h.fs->fail(FsOp::read, nfsstat3::NFS3ERR_IO);
  ReplyReader r(*h.nfs(kRead, encode(h.fh(f), uint64_t{0}, uint32_t{10})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_IO);
  EXPECT_EQ(r.get<post_op_attr>(), h.fs->attributes(f));
  EXPECT_EQ(r.remaining(), 0u);
}

// The range 100 to 110 lies past the end of a 10-byte file, yet COMMIT succeeds because it flushes
// the whole file.
TEST(Commit, WholeFileAndTheSameVerifierAsWrite) {
  Harness h;
  h.fs->set_serverid(kVerifier);
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f", Bytes(10, 1));
  ReplyReader w(*h.nfs(kWrite, write_args(h, f, 0, 0, Bytes{1})));
  ASSERT_TRUE(w.success_header());
  ASSERT_EQ(w.status(), nfsstat3::NFS3_OK);
  w.get<wcc_data>();
  w.u32();
  w.u32();
  writeverf3 write_verf = w.get<writeverf3>();

  ReplyReader r(*h.nfs(kCommit, encode(h.fh(f), uint64_t{100}, uint32_t{10})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
  wcc_data wcc = r.get<wcc_data>();
  EXPECT_EQ(wcc.before, std::nullopt);
  EXPECT_EQ(wcc.after, h.fs->attributes(f));
  EXPECT_EQ(r.get<writeverf3>(), write_verf);
  EXPECT_EQ(write_verf, kVerifier);
  EXPECT_EQ(h.fs->calls(FsOp::commit), 1u);
}

// A failed flush answers its status with an empty wcc and no verifier.
TEST(Commit, FailureAnswersStatusAndEmptyWcc) {
  Harness h;
  fileid3 f = h.fs->add_file(MemFs::kRootId, "f");
  h.fs->fail(FsOp::commit, nfsstat3::NFS3ERR_IO);
  ReplyReader r(*h.nfs(kCommit, encode(h.fh(f), uint64_t{0}, uint32_t{0})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_IO);
  EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace quillport
