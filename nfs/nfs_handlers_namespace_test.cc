// CREATE, MKDIR, SYMLINK, REMOVE/RMDIR and RENAME.
#include "nfs/nfs_handlers.h"

#include <gtest/gtest.h>

#include "nfs/testing/harness.h"
#include "nfs/testing/wire.h"

namespace quillport {
namespace {

using testing::Bytes;
using testing::encode;
using testing::FsOp;
using testing::Harness;
using testing::MemFs;
using testing::ReplyReader;

// Each constant turns a procedure enumerator into the plain number that h.nfs takes as its
// procedure argument.
constexpr uint32_t kCreate = static_cast<uint32_t>(NFSProgram::NFSPROC3_CREATE);
constexpr uint32_t kMkdir = static_cast<uint32_t>(NFSProgram::NFSPROC3_MKDIR);
constexpr uint32_t kSymlink = static_cast<uint32_t>(NFSProgram::NFSPROC3_SYMLINK);
constexpr uint32_t kRemove = static_cast<uint32_t>(NFSProgram::NFSPROC3_REMOVE);
constexpr uint32_t kRmdir = static_cast<uint32_t>(NFSProgram::NFSPROC3_RMDIR);
constexpr uint32_t kRename = static_cast<uint32_t>(NFSProgram::NFSPROC3_RENAME);

// Wraps a view in a filename3 through nfsstring::from, so names can be written as literals inside
// encode calls.
filename3 fname(std::string_view s) { return nfsstring::from(s); }

// Decoded reply of CREATE, MKDIR and SYMLINK. The status starts as NFS3ERR_SERVERFAULT, so a reply
// that could not be read never passes as NFS3_OK.
struct Made {
  nfsstat3 status = nfsstat3::NFS3ERR_SERVERFAULT;
  post_op_fh3 handle;
  post_op_attr attributes;
  wcc_data dir_wcc;
};

// Reads the handle and attributes only when the status is NFS3_OK, and the directory wcc in every
// case. The checks on failed() and remaining() make a missing field or an extra trailing byte fail
// the test. When there is no reply, the default Made comes back after the first expectation has
// already failed.
Made parse_made(const IoResult<Bytes>& reply) {
  Made m;
  EXPECT_TRUE(reply);
  if (!reply) return m;
  ReplyReader r(*reply);
  EXPECT_TRUE(r.success_header());
  m.status = r.status();
  if (m.status == nfsstat3::NFS3_OK) {
    m.handle = r.get<post_op_fh3>();
    m.attributes = r.get<post_op_attr>();
  }
  m.dir_wcc = r.get<wcc_data>();
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.remaining(), 0u);
  return m;
}

// The createmode word 0 selects UNCHECKED, and an sattr3 follows it. The pre-op directory
// attributes are captured before the call so they can be compared with the wcc before member.
TEST(Create, UncheckedMakesTheFileWithItsAttributes) {
  Harness h;
  fattr3 before = *h.fs->attributes(MemFs::kRootId);
  sattr3 s;
  s.mode = 0600;
  Made m = parse_made(h.nfs(kCreate, encode(diropargs3{h.fh(MemFs::kRootId), fname("f")},
                                            uint32_t{0}, s)));
  ASSERT_EQ(m.status, nfsstat3::NFS3_OK);
  auto id = h.fs->find(MemFs::kRootId, "f");
  ASSERT_TRUE(id);
  EXPECT_EQ(m.handle, h.fh(*id));
  ASSERT_TRUE(m.attributes);
  EXPECT_EQ(m.attributes->mode, 0600u);
  // The before member must match the snapshot taken before the call, so the handler reads the
  // directory's attributes before it creates the file.
  EXPECT_EQ(m.dir_wcc.before, (wcc_attr{before.size, before.mtime, before.ctime}));
  EXPECT_EQ(m.dir_wcc.after, h.fs->attributes(MemFs::kRootId));
}

// Mode 1 is GUARDED. reset_calls keeps the add_file setup out of the count, so the zero create
// calls show the refusal came before the filesystem was asked to create.
TEST(Create, GuardedOfAnExistingNameIsExist) {
  Harness h;
  h.fs->add_file(MemFs::kRootId, "f");
  h.fs->reset_calls();
  Made m = parse_made(h.nfs(kCreate, encode(diropargs3{h.fh(MemFs::kRootId), fname("f")},
                                            uint32_t{1}, sattr3{})));
  EXPECT_EQ(m.status, nfsstat3::NFS3ERR_EXIST);
  EXPECT_TRUE(m.dir_wcc.before);
  EXPECT_TRUE(m.dir_wcc.after);
  EXPECT_EQ(h.fs->calls(FsOp::create), 0u);
}

// A lookup that fails with NFS3ERR_STALE, not only NFS3ERR_NOENT, still lets the guarded create
// run. The guard refuses only when the lookup succeeds.
TEST(Create, GuardedGoesOnWhenTheLookupFailsWithAnyStatus) {
  Harness h;
  h.fs->fail(FsOp::lookup, nfsstat3::NFS3ERR_STALE);
  Made m = parse_made(h.nfs(kCreate, encode(diropargs3{h.fh(MemFs::kRootId), fname("f")},
                                            uint32_t{1}, sattr3{})));
  EXPECT_EQ(m.status, nfsstat3::NFS3_OK);
  EXPECT_EQ(h.fs->calls(FsOp::create), 1u);
}

// Mode 2 is EXCLUSIVE, and an 8-byte verifier takes the place of the sattr3. The reply has a
// handle but no attributes, and the work goes to create_exclusive instead of create.
TEST(Create, ExclusiveAnswersAHandleWithoutAttributes) {
  Harness h;
  const createverf3 verf = {1, 2, 3, 4, 5, 6, 7, 8};
  Made m = parse_made(h.nfs(kCreate, encode(diropargs3{h.fh(MemFs::kRootId), fname("x")},
                                            uint32_t{2}, verf)));
  ASSERT_EQ(m.status, nfsstat3::NFS3_OK);
  EXPECT_EQ(m.handle, h.fh(*h.fs->find(MemFs::kRootId, "x")));
  EXPECT_EQ(m.attributes, std::nullopt);
  EXPECT_EQ(h.fs->calls(FsOp::create_exclusive), 1u);
  EXPECT_EQ(h.fs->calls(FsOp::create), 0u);
}

// A createmode of 3, outside the range 0 to 2, makes the call return an error with this message
// instead of a reply.
TEST(Create, BadModeOrAttributesAreDecodeErrors) {
  Harness h;
  auto bad_mode = h.nfs(kCreate, encode(diropargs3{h.fh(MemFs::kRootId), fname("x")}, uint32_t{3}));
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error().message, "Invalid value for createmode3");
  // A truncated sattr3 fails after the directory was looked at.
  auto short_attr = h.nfs(kCreate, encode(diropargs3{h.fh(MemFs::kRootId), fname("x")}, uint32_t{0}));
  // The getattr count of at least one shows that the directory was examined before the missing
  // sattr3 stopped decoding. Create is never reached.
  EXPECT_FALSE(short_attr);
  EXPECT_GE(h.fs->calls(FsOp::getattr), 1u);
  EXPECT_EQ(h.fs->calls(FsOp::create), 0u);
}

TEST(Create, EntryEventNamesTheMode) {
  struct Case {
    uint32_t mode;
    std::string_view shown;
  };
  const Case cases[] = {{0, "UNCHECKED"}, {1, "GUARDED"}, {2, "EXCLUSIVE"}};
  for (const Case& c : cases) {
    Harness h;
    const diropargs3 where{h.fh(MemFs::kRootId), fname("f")};
    // The argument after the mode must match it, a verifier for EXCLUSIVE and an sattr3 otherwise,
    // or decoding fails and the ASSERT below stops the loop.
    const Bytes args = c.mode == 2 ? encode(where, c.mode, createverf3{})
                                   : encode(where, c.mode, sattr3{});
    // The capture starts only after the harness is built, so it records just the debug messages
    // that this call logs to the "nfs_handlers" logger.
    testing::LogCapture events("nfs_handlers", spdlog::level::debug);
    ASSERT_TRUE(h.nfs(kCreate, args));
    // The expected text, including its trailing space, must equal one whole captured message,
    // because the find below compares messages exactly.
    const std::string expected =
        fmt::format("nfsproc3_create(7, {}, {}) ", debug_string(where), c.shown);
    const auto messages = events.messages();
    EXPECT_NE(std::ranges::find(messages, expected), messages.end()) << c.shown;
  }
}

TEST(Create, SecondGetattrFailingLeavesTheAfterMemberAbsent) {
  Harness h;
  // The directory's first getattr (pre-op, permission) succeeds, the one
  // after the change fails.
  h.fs->fail(FsOp::getattr, nfsstat3::NFS3ERR_IO, 1, 1);
  Made m = parse_made(h.nfs(kCreate, encode(diropargs3{h.fh(MemFs::kRootId), fname("f")},
                                            uint32_t{0}, sattr3{})));
  // The failed second getattr does not change the status. It only leaves the after member of the
  // directory wcc absent.
  EXPECT_EQ(m.status, nfsstat3::NFS3_OK);
  EXPECT_TRUE(m.dir_wcc.before);
  EXPECT_EQ(m.dir_wcc.after, std::nullopt);
}

// MKDIR takes just diropargs3 and an sattr3. The second call, with the same name, is refused as
// NFS3ERR_EXIST but still carries both wcc members.
TEST(Mkdir, PassesOnlyTheDirectoryAndTheName) {
  Harness h;
  sattr3 s;
  s.mode = 0700;
  Made m = parse_made(
      h.nfs(kMkdir, encode(diropargs3{h.fh(MemFs::kRootId), fname("sub")}, s)));
  ASSERT_EQ(m.status, nfsstat3::NFS3_OK);
  ASSERT_TRUE(m.attributes);
  EXPECT_EQ(m.attributes->ftype, ftype3::NF3DIR);
  EXPECT_EQ(m.attributes->mode, 0755u);  // the requested mode is not passed on
  Made again = parse_made(
      h.nfs(kMkdir, encode(diropargs3{h.fh(MemFs::kRootId), fname("sub")}, s)));
  EXPECT_EQ(again.status, nfsstat3::NFS3ERR_EXIST);
  EXPECT_TRUE(again.dir_wcc.before);
  EXPECT_TRUE(again.dir_wcc.after);
}

// The arguments are the place, an sattr3 and the target path. The size of 10 is the length of
// "some/where".
TEST(Symlink, MakesTheLink) {
  Harness h;
  Made m = parse_made(h.nfs(kSymlink, encode(diropargs3{h.fh(MemFs::kRootId), fname("l")},
                                             sattr3{}, fname("some/where"))));
  ASSERT_EQ(m.status, nfsstat3::NFS3_OK);
  ASSERT_TRUE(m.attributes);
  EXPECT_EQ(m.attributes->ftype, ftype3::NF3LNK);
  EXPECT_EQ(m.attributes->size, 10u);
}

// REMOVE and RMDIR both reach FsOp::remove, so one file and one directory removed give a count of
// 2. Each reply is the status followed by a single wcc_data and nothing more.
TEST(Remove, RemoveAndRmdirShareTheOperation) {
  Harness h;
  h.fs->add_file(MemFs::kRootId, "f");
  h.fs->add_dir(MemFs::kRootId, "d");
  for (auto [proc, name] : {std::pair{kRemove, "f"}, std::pair{kRmdir, "d"}}) {
    auto reply = h.nfs(proc, encode(diropargs3{h.fh(MemFs::kRootId), fname(name)}));
    ReplyReader r(*reply);
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
    wcc_data wcc = r.get<wcc_data>();
    EXPECT_TRUE(wcc.before);
    EXPECT_TRUE(wcc.after);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(h.fs->find(MemFs::kRootId, name));
  }
  EXPECT_EQ(h.fs->calls(FsOp::remove), 2u);
}

// A two-byte zero handle is answered with NFS3ERR_BADHANDLE and a wcc with both members absent.
// The procedure still gets a success header, not an RPC error.
TEST(Remove, RejectedDirectoryHandleAnswersAnEmptyWcc) {
  Harness h;
  ReplyReader r(*h.nfs(kRemove, encode(diropargs3{nfs_fh3{Bytes(2, 0)}, fname("f")})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_BADHANDLE);
  EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
  EXPECT_EQ(r.remaining(), 0u);
}

// The directory handle resolves, so a missing name still reports the directory's attributes from
// before and after the attempt.
TEST(Remove, FailureCarriesTheDirectoryWcc) {
  Harness h;
  ReplyReader r(*h.nfs(kRemove, encode(diropargs3{h.fh(MemFs::kRootId), fname("nothing")})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_NOENT);
  wcc_data wcc = r.get<wcc_data>();
  EXPECT_TRUE(wcc.before);
  EXPECT_TRUE(wcc.after);
}

// The reply carries the source directory's wcc first and the target's second. The same fileid f is
// found under its new name g in b, which shows that the node was moved and not copied.
TEST(Rename, MovesBetweenDirectoriesWithBothWccs) {
  Harness h;
  fileid3 a = h.fs->add_dir(MemFs::kRootId, "a");
  fileid3 b = h.fs->add_dir(MemFs::kRootId, "b");
  fileid3 f = h.fs->add_file(a, "f");
  ReplyReader r(*h.nfs(kRename, encode(diropargs3{h.fh(a), fname("f")},
                                       diropargs3{h.fh(b), fname("g")})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3_OK);
  wcc_data from = r.get<wcc_data>();
  wcc_data to = r.get<wcc_data>();
  EXPECT_EQ(from.after, h.fs->attributes(a));
  EXPECT_EQ(to.after, h.fs->attributes(b));
  EXPECT_TRUE(from.before && to.before);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(h.fs->find(b, "g"), f);
}

// A rejected target handle empties both wccs, even though the source handle and name are valid,
// and rename is never called.
TEST(Rename, RejectedTargetHandleAnswersTwoEmptyWccs) {
  Harness h;
  h.fs->add_file(MemFs::kRootId, "f");
  ReplyReader r(*h.nfs(kRename, encode(diropargs3{h.fh(MemFs::kRootId), fname("f")},
                                       diropargs3{nfs_fh3{Bytes(1, 0)}, fname("g")})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_BADHANDLE);
  EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
  EXPECT_EQ(r.get<wcc_data>(), wcc_data{});
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(h.fs->calls(FsOp::rename), 0u);
}

// Source and target are both the root. A missing source name yields NFS3ERR_NOENT, and all four
// wcc members are still present.
TEST(Rename, FailureCarriesBothWccs) {
  Harness h;
  ReplyReader r(*h.nfs(kRename, encode(diropargs3{h.fh(MemFs::kRootId), fname("none")},
                                       diropargs3{h.fh(MemFs::kRootId), fname("g")})));
  ASSERT_TRUE(r.success_header());
  EXPECT_EQ(r.status(), nfsstat3::NFS3ERR_NOENT);
  wcc_data from = r.get<wcc_data>();
  wcc_data to = r.get<wcc_data>();
  EXPECT_TRUE(from.before && from.after && to.before && to.after);
}

}  // namespace
}  // namespace quillport
