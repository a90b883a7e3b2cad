// mount_nfs under concurrent use: the log of uncommitted writes from many
// threads, and many writers, readers and fsyncs through a real mount at once
// (the mount process of the sanitizer build is instrumented too, and stops
// on the first report).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux/mount_nfs/mount_nfs_testing.h"
#include "linux/mount_nfs/mount_nfs_writes.h"

namespace mount_nfs::testing {
namespace {

TEST(WriteLogConcurrency, WritersAndACommitterLeaveNothingOnceAllIsCommitted) {
  WriteLog log;
  const Verifier v{7, 7, 7, 7, 7, 7, 7, 7};
  std::atomic<bool> done{false};
  std::thread committer([&] {
    std::vector<uint8_t> buf(64 << 10);
    while (!done.load()) {
      const auto mark = log.mark();
      log.committed(mark, v);
      log.stale(v);
      log.overlay(0, buf);
      log.has_answered();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<uint8_t> data(4096, static_cast<uint8_t>(t + 1));
      for (int i = 0; i < 3000; ++i) {
        // Each thread's own region, and one that all of them share.
        const uint64_t base = i % 2 ? 1 << 20 : (t + 2) << 20;
        const auto ticket = log.begin(base + rng() % (60 << 10), std::span(data).first(1 + rng() % 4096));
        if (rng() % 8 == 0)
          log.failed(ticket);
        else
          log.answered(ticket, v);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  committer.join();
  EXPECT_FALSE(log.committed(log.mark(), v));
  EXPECT_EQ(log.bytes(), 0u);
}

class MountNfsConcurrency : public MountFixture {};

TEST_F(MountNfsConcurrency, ParallelWritersReadersAndFsyncs) {
  serve(store());
  const pid_t server = mount();
  constexpr int kWriters = 8;
  constexpr size_t kChunks = 4;
  std::vector<std::unique_ptr<Aligned>> chunks;
  for (int i = 0; i < kWriters * int(kChunks); ++i) {
    chunks.push_back(std::make_unique<Aligned>(kMiB));
    fill_random(chunks.back()->data(), kMiB, 100 + i);
  }
  auto offset = [](int writer, size_t chunk) { return (uint64_t(writer) * 8 + chunk) * kMiB; };
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const int fd = ::open(image().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
      if (fd < 0) {
        ++failures;
        return;
      }
      for (size_t c = 0; c < kChunks; ++c) {
        const auto& buf = *chunks[w * kChunks + c];
        if (::pwrite(fd, buf.data(), kMiB, static_cast<off_t>(offset(w, c))) != ssize_t(kMiB)) ++failures;
        if (c % 2 == 1 && ::fsync(fd) != 0) ++failures;
      }
      ::close(fd);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      Aligned buf(kMiB);
      const int fd = ::open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
      for (uint64_t i = 0; fd >= 0 && writing.load() && i < 1000; ++i)
        if (::pread(fd, buf.data(), kMiB, static_cast<off_t>((i % 64) * kMiB)) != ssize_t(kMiB)) ++failures;
      if (fd >= 0) ::close(fd);
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  // Every writer closed its descriptor, and a close commits.
  for (int w = 0; w < kWriters; ++w)
    for (size_t c = 0; c < kChunks; ++c) EXPECT_TRUE(server_holds(offset(w, c), *chunks[w * kChunks + c])) << w << " " << c;
  EXPECT_EQ(unmount(server), 0);
}

// A writer rewrites blocks over and over (fsyncing now and then) while a
// reader reads them in order, again and again, so that the bridge reads
// ahead of it: no page the reader gets is older than the last write of it
// that had returned before the read began.
TEST_F(MountNfsConcurrency, ASequentialReaderNeverGetsDataOlderThanAFinishedWrite) {
  serve(store());
  const pid_t server = mount();
  constexpr uint64_t kBlocks = 24;
  constexpr uint64_t kPage = 4096;
  // Every page of a block says which block and which version it is.
  auto fill = [](Aligned& buf, uint64_t block, uint64_t version) {
    for (uint64_t p = 0; p < kMiB; p += kPage) {
      const uint64_t tag[2] = {block, version};
      std::memcpy(buf.data() + p, tag, sizeof tag);
    }
  };
  Aligned buf(kMiB);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    fill(buf, b, 0);
    ASSERT_TRUE(write_direct(b * kMiB, buf, false));
  }
  std::vector<std::atomic<uint64_t>> published(kBlocks);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    Aligned out(kMiB);
    const int fd = ::open(image().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    std::mt19937 rng(5);
    for (uint64_t v = 1; fd >= 0 && v <= 150; ++v) {
      const uint64_t b = rng() % kBlocks;
      fill(out, b, v);
      if (::pwrite(fd, out.data(), kMiB, static_cast<off_t>(b * kMiB)) != ssize_t(kMiB)) ++failures;
      if (v % 8 == 0 && ::fsync(fd) != 0) ++failures;
      published[b] = v;
    }
    if (fd >= 0) ::close(fd);
    done = true;
  });
  uint64_t reads = 0;
  const int fd = ::open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Aligned got(kMiB);
  while (!done.load() || reads < 4 * kBlocks) {
    const uint64_t b = reads++ % kBlocks;
    const uint64_t least = published[b].load();
    if (::pread(fd, got.data(), kMiB, static_cast<off_t>(b * kMiB)) != ssize_t(kMiB)) {
      ++failures;
      continue;
    }
    for (uint64_t p = 0; p < kMiB; p += kPage) {
      uint64_t tag[2];
      std::memcpy(tag, got.data() + p, sizeof tag);
      if (tag[0] != b || tag[1] < least) {
        ADD_FAILURE() << "block " << b << " page " << p / kPage << ": block " << tag[0] << " version " << tag[1]
                      << ", written " << least;
        break;
      }
    }
  }
  writer.join();
  ::close(fd);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unmount(server), 0);
}

}  // namespace
}  // namespace mount_nfs::testing
