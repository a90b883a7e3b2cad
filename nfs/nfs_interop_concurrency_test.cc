// Many calls at once through real clients: libnfs pipelines the WRITEs of one
// large pwrite, and several clients work side by side.
#include <fcntl.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "nfs/testing/libnfs_client.h"
#include "nfs/testing/memfs.h"
#include "nfs/testing/server.h"

namespace quillport {
namespace {

using testing::FsOp;
using testing::LibnfsMount;
using testing::MemFs;
using testing::TestServer;

// Fills the buffer with the low byte of one 32-bit mt19937 draw per byte, so the same size and
// seed always give the same bytes and different seeds give different contents.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  std::mt19937 rng(seed);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// An 8 MiB pwrite through libnfs is expected to reach the server as several WRITEs of at most 1
// MiB each, with more than one running at a time, none flushed on its own, and one COMMIT, and the
// file must then read back unchanged.
TEST(InteropConcurrency, LargePwriteIsParallelUnstableWritesAndOneCommit) {
  auto fs = std::make_shared<MemFs>();
  // Writes wait for a second one to be running (at most 5 s), so overlap
  // shows whatever the speed of the build.
  fs->set_write_rendezvous(2, std::chrono::seconds(5));
  fileid3 f = fs->add_file(MemFs::kRootId, "data.bin");
  TestServer server(fs);
  ASSERT_TRUE(server.ok()) << server.error();
  LibnfsMount m(server.url("/"));
  ASSERT_TRUE(m.ok()) << m.error();

  // 8 << 20 is 8388608 bytes, so with WRITEs capped at 1048576 bytes the pwrite needs at least
  // eight of them.
  const std::vector<uint8_t> content = pattern(8 << 20, 5);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(m.get(), "/data.bin", O_WRONLY, &fh), 0) << m.error();
  // Counters are reset after the open, so the counts checked below start with the pwrite and not
  // with the lookups done by the open.
  fs->reset_calls();
  ASSERT_EQ(nfs_pwrite(m.get(), fh, 0, content.size(), content.data()),
            static_cast<int>(content.size()))
      << m.error();
  // The close comes before the checks because the single COMMIT counted below is expected to have
  // arrived by then.
  ASSERT_EQ(nfs_close(m.get(), fh), 0) << m.error();

  auto writes = fs->write_log();
  size_t total = 0;
  for (const auto& w : writes) {
    EXPECT_EQ(w.id, f);
    EXPECT_LE(w.size, 1048576u);
    total += w.size;
  }
  EXPECT_EQ(total, content.size());
  EXPECT_GT(writes.size(), 1u);
  // More than one write in flight can only be seen here because of the rendezvous set above.
  EXPECT_GT(fs->max_writes_in_flight(), 1u);
  // Unstable: nothing flushed per write; one COMMIT made them durable.
  EXPECT_EQ(fs->calls(FsOp::commit_stable_write), 0u);
  EXPECT_EQ(fs->calls(FsOp::commit), 1u);
  EXPECT_TRUE(*fs->contents(f) == content);

  std::vector<uint8_t> back(content.size());
  ASSERT_EQ(nfs_open(m.get(), "/data.bin", O_RDONLY, &fh), 0);
  size_t got = 0;
  // A pread may return fewer bytes than asked for, so the loop reads from the offset reached so
  // far until all 8 MiB are back, and it fails on a result of zero or less.
  while (got < back.size()) {
    int n = nfs_pread(m.get(), fh, got, back.size() - got, back.data() + got);
    ASSERT_GT(n, 0) << m.error();
    got += static_cast<size_t>(n);
  }
  nfs_close(m.get(), fh);
  EXPECT_TRUE(back == content);
}

TEST(InteropConcurrency, SeveralClientsWorkSideBySide) {
  auto fs = std::make_shared<MemFs>();
  TestServer server(fs);
  ASSERT_TRUE(server.ok()) << server.error();
  constexpr int kClients = 6;
  constexpr int kFilesEach = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // Each thread has its own mount and its own directory. Failures are counted in the shared
    // atomic and checked after the join instead of being asserted inside the threads.
    clients.emplace_back([&, c] {
      LibnfsMount m(server.url("/"));
      if (!m.ok()) {
        failures++;
        return;
      }
      std::string dir = "/client" + std::to_string(c);
      if (nfs_mkdir(m.get(), dir.c_str()) != 0) failures++;
      for (int i = 0; i < kFilesEach; ++i) {
        std::string path = dir + "/f" + std::to_string(i);
        // Sizes step by 977 bytes, for example i = 7 gives 106839 bytes. The seed c * 100 + i is
        // distinct for every client and file because i stays below 8.
        std::vector<uint8_t> data = pattern(100000 + 977 * i, c * 100 + i);
        nfsfh* fh = nullptr;
        if (nfs_creat(m.get(), path.c_str(), 0644, &fh) != 0) {
          failures++;
          continue;
        }
        if (nfs_pwrite(m.get(), fh, 0, data.size(), data.data()) != static_cast<int>(data.size())) {
          failures++;
        }
        nfs_close(m.get(), fh);
        std::vector<uint8_t> back(data.size());
        if (nfs_open(m.get(), path.c_str(), O_RDONLY, &fh) != 0) {
          failures++;
          continue;
        }
        // A single pread is expected to return the whole file.
        if (nfs_pread(m.get(), fh, 0, back.size(), back.data()) != static_cast<int>(back.size()) ||
            back != data) {
          failures++;
        }
        nfs_close(m.get(), fh);
      }
      nfsdir* d = nullptr;
      if (nfs_opendir(m.get(), dir.c_str(), &d) != 0) {
        failures++;
        return;
      }
      int listed = 0;
      while (nfsdirent* e = nfs_readdir(m.get(), d)) {
        // Only names starting with "f" are counted, which leaves "." and ".." out, so exactly
        // kFilesEach names must match.
        if (std::string_view(e->name).starts_with("f")) listed++;
      }
      nfs_closedir(m.get(), d);
      if (listed != kFilesEach) failures++;
      std::string renamed = dir + "/renamed";
      // f0 is renamed and the new name is then unlinked, so afterwards f0 is gone and f1 remains.
      // The loop below checks this directly in MemFs.
      if (nfs_rename(m.get(), (dir + "/f0").c_str(), renamed.c_str()) != 0) failures++;
      if (nfs_unlink(m.get(), renamed.c_str()) != 0) failures++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int c = 0; c < kClients; ++c) {
    auto dir = fs->find(MemFs::kRootId, "client" + std::to_string(c));
    ASSERT_TRUE(dir);
    EXPECT_FALSE(fs->find(*dir, "f0"));
    EXPECT_TRUE(fs->find(*dir, "f1"));
  }
}

}  // namespace
}  // namespace quillport
