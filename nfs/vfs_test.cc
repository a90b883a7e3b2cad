/*
 * Tests the provided NFSFileSystem bodies against a stub tree, and tests get_generation_number
 * across two processes. TreeFs answers lookup from a map of (directory, name) pairs and answers
 * readdir from a canned result. It logs each call's arguments, so a test can check exactly which
 * calls a provided body made. Its other operations return fixed errors or success. The generation
 * test runs its own executable again to get the value that a later process computes.
 */
#include "nfs/vfs.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "nfs/testing/wire.h"

namespace quillport {
namespace {

using testing::run_sync;

// A tree of directories by name, recording the calls the provided bodies make.
class TreeFs : public NFSFileSystem {
 public:
  // Maps (directory id, component name) to the child's id. A missing key makes lookup answer
  // NFS3ERR_NOENT.
  std::map<std::pair<fileid3, std::string>, fileid3> names;
  // Records every lookup call in order, failing ones included.
  std::vector<std::pair<fileid3, std::string>> lookups;
  std::vector<std::tuple<fileid3, fileid3, size_t>> readdirs;
  // Returned as it is by every readdir call. A test may set it to an error to check that errors
  // pass through.
  NfsResult<ReadDirResult> readdir_answer = ReadDirResult{};
  // When true, getattr answers NFS3ERR_STALE, which lets a test check that fsinfo still succeeds.
  bool getattr_fails = false;

  FsCapability capabilities() override { return FsCapability::ReadOnly; }
  fileid3 root_dir() override { return 1; }
  boost::asio::awaitable<NfsResult<fileid3>> lookup(fileid3 dirid, filename3 name) override {
    std::string n(name.bytes.begin(), name.bytes.end());
    lookups.emplace_back(dirid, n);
    auto it = names.find({dirid, n});
    if (it == names.end()) co_return std::unexpected(nfsstat3::NFS3ERR_NOENT);
    co_return it->second;
  }
  boost::asio::awaitable<NfsResult<fattr3>> getattr(fileid3 id) override {
    if (getattr_fails) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
    fattr3 a;
    a.ftype = ftype3::NF3DIR;
    a.fileid = id;
    co_return a;
  }
  boost::asio::awaitable<NfsResult<fattr3>> setattr(fileid3, sattr3) override { co_return std::unexpected(nfsstat3::NFS3ERR_ROFS); }
  boost::asio::awaitable<NfsResult<std::pair<orvolan::UninitBytes, bool>>> read(fileid3, uint64_t, uint32_t) override {
    co_return std::unexpected(nfsstat3::NFS3ERR_IO);
  }
  boost::asio::awaitable<NfsResult<fattr3>> write(fileid3, uint64_t, std::vector<uint8_t>) override {
    co_return std::unexpected(nfsstat3::NFS3ERR_ROFS);
  }
  boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> create(fileid3, filename3, sattr3) override {
    co_return std::unexpected(nfsstat3::NFS3ERR_ROFS);
  }
  boost::asio::awaitable<NfsResult<fileid3>> create_exclusive(fileid3, filename3) override {
    co_return std::unexpected(nfsstat3::NFS3ERR_ROFS);
  }
  boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> mkdir(fileid3, filename3) override {
    co_return std::unexpected(nfsstat3::NFS3ERR_ROFS);
  }
  boost::asio::awaitable<NfsResult<void>> remove(fileid3, filename3) override { co_return std::unexpected(nfsstat3::NFS3ERR_ROFS); }
  boost::asio::awaitable<NfsResult<void>> rename(fileid3, filename3, fileid3, filename3) override {
    co_return std::unexpected(nfsstat3::NFS3ERR_ROFS);
  }
  boost::asio::awaitable<NfsResult<ReadDirResult>> readdir(fileid3 dirid, fileid3 start_after, size_t max) override {
    readdirs.emplace_back(dirid, start_after, max);
    co_return readdir_answer;
  }
  boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> symlink(fileid3, filename3, nfspath3, sattr3) override {
    co_return std::unexpected(nfsstat3::NFS3ERR_ROFS);
  }
  boost::asio::awaitable<NfsResult<nfspath3>> readlink(fileid3) override { co_return std::unexpected(nfsstat3::NFS3ERR_INVAL); }
  bool unstable_writes() override { return false; }
  boost::asio::awaitable<NfsResult<void>> commit(fileid3) override { co_return NfsResult<void>{}; }
  boost::asio::awaitable<NfsResult<void>> commit_stable_write(fileid3, uint64_t, uint32_t) override {
    co_return NfsResult<void>{};
  }
  // The handle is eight copies of the id's low byte, and fh_to_id reads the first one, so ids 0 to
  // 255 map back to themselves.
  nfs_fh3 id_to_fh(fileid3 id) override { return {std::vector<uint8_t>(8, static_cast<uint8_t>(id))}; }
  NfsResult<fileid3> fh_to_id(const nfs_fh3& fh) override {
    if (fh.data.size() != 8) return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
    return fh.data[0];
  }
  writeverf3 serverid() override { return {}; }
};

std::vector<uint8_t> path(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PathToId, WalksComponentsFromTheRoot) {
  struct Case {
    const char* path;
    NfsResult<fileid3> expected;
    std::vector<std::pair<fileid3, std::string>> lookups;
  } cases[] = {
      {"", 1, {}},
      {"/", 1, {}},
      {"//", 1, {}},
      {"/a", 2, {{1, "a"}}},
      {"/a//b/", 3, {{1, "a"}, {2, "b"}}},
      {"a/b", 3, {{1, "a"}, {2, "b"}}},
      {"/x/b", std::unexpected(nfsstat3::NFS3ERR_NOENT), {{1, "x"}}},
      {"/a/./b", std::unexpected(nfsstat3::NFS3ERR_NOENT), {{1, "a"}, {2, "."}}},
  };
  // Each case gets a fresh TreeFs so the lookup log starts empty. "/x/b" shows that the walk stops
  // at the first failing lookup. "/a/./b" shows that "." is looked up as an ordinary name.
  for (const Case& c : cases) {
    TreeFs fs;
    // Root 1 holds "a" (id 2), which holds "b" (id 3). No other names exist.
    fs.names = {{{1, "a"}, 2}, {{2, "b"}, 3}};
    auto got = run_sync(fs.path_to_id(path(c.path)));
    EXPECT_EQ(got, c.expected) << c.path;
    EXPECT_EQ(fs.lookups, c.lookups) << c.path;
  }
}

TEST(FsInfo, ProvidedBodyHasTheConstantLimits) {
  for (bool fails : {false, true}) {
    TreeFs fs;
    fs.getattr_fails = fails;
    auto info = run_sync(fs.fsinfo(1));
    ASSERT_TRUE(info) << "fsinfo never fails";
    EXPECT_EQ(info->obj_attributes.has_value(), !fails);
    EXPECT_EQ(info->rtmax, 1048576u);
    // This is 124 * 1024, unlike the 1048576 of the other sizes.
    EXPECT_EQ(info->rtpref, 126976u);
    EXPECT_EQ(info->rtmult, 1048576u);
    EXPECT_EQ(info->wtmax, 1048576u);
    EXPECT_EQ(info->wtpref, 1048576u);
    EXPECT_EQ(info->wtmult, 1048576u);
    EXPECT_EQ(info->dtpref, 1048576u);
    // This is 128 * 1024^3.
    EXPECT_EQ(info->maxfilesize, 137438953472ull);
    EXPECT_EQ(info->time_delta, (nfstime3{0, 1000000}));
    // The OR of FSF3_SYMLINK, FSF3_HOMOGENEOUS and FSF3_CANSETTIME, whose RFC 1813 values are
    // 0x02, 0x08 and 0x10.
    EXPECT_EQ(info->properties, 0x1au);
  }
}

TEST(ReadDirSimple, StartsAtTheFirstEntryAndDropsAttributes) {
  TreeFs fs;
  ReadDirResult full;
  full.entries.push_back({5, nfsstring::from("a"), fattr3{}});
  full.entries.push_back({6, nfsstring::from("b"), fattr3{}});
  full.end = true;
  fs.readdir_answer = full;
  auto got = run_sync(fs.readdir_simple(2, 7));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entries,
            (std::vector<DirEntrySimple>{{5, nfsstring::from("a")}, {6, nfsstring::from("b")}}));
  EXPECT_TRUE(got->end);
  // readdir_simple(2, 7) must have called readdir(2, 0, 7) exactly once: start-after is 0 and the
  // count passes straight through.
  EXPECT_EQ(fs.readdirs, (std::vector<std::tuple<fileid3, fileid3, size_t>>{{2, 0, 7}}));

  fs.readdir_answer = std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
  // The error from readdir reaches the caller unchanged.
  EXPECT_EQ(run_sync(fs.readdir_simple(2, 7)), std::unexpected(nfsstat3::NFS3ERR_NOTDIR));
}

TEST(GenerationNumber, FixedForTheProcessAndLaterInTheNext) {
  const char* print = std::getenv("QUILLPORT_PRINT_GENERATION");
  // In the child run the test only prints the value and returns, so the parent process can parse
  // it.
  if (print != nullptr) {
    std::printf("generation=%llu\n", static_cast<unsigned long long>(get_generation_number()));
    return;
  }
  const uint64_t first = get_generation_number();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The value was taken at or before now_ms.
  EXPECT_LE(first, static_cast<uint64_t>(now_ms));
  // After 5 ms a recomputed value would differ, so equality here shows that the value is cached.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(get_generation_number(), first);

  // A later process answers a larger value.
  char exe[4096];
  // readlink does not write a terminator. One byte is left free for the terminator set below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The single quotes keep a path that contains spaces as one shell word. The filter runs only
  // this test in the child.
  std::string cmd = std::string("QUILLPORT_PRINT_GENERATION=1 '") + exe +
                    "' --gtest_filter=GenerationNumber.*";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  unsigned long long later = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // Lines that don't match leave `later` unchanged, so it stays 0 and the check below fails if
    // the child printed no value.
    std::sscanf(line, "generation=%llu", &later);
  }
  ::pclose(p);
  // The child starts after the 5 ms sleep, so its clock reading is later than `first`.
  EXPECT_GT(later, first);
}

}  // namespace
}  // namespace quillport
