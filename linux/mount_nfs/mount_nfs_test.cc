// The mount_nfs stand-in end to end: the real program mounting a real orvod
// serving a store, in a private mount namespace, with real loop devices and
// btrfs on the mirrored image, and orvod killed with SIGKILL.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "edge/command.h"
#include "linux/mount_nfs/mount_nfs_testing.h"
#include "util/testing/loopback_listener.h"

namespace mount_nfs::testing {
namespace {

class MountNfs : public MountFixture {};

TEST_F(MountNfs, MirrorsTheExportAndFsyncedDataSurvivesKill9) {
  serve(store());
  const pid_t server = mount();
  std::string line;
  ASSERT_TRUE(mounted_at(mnt(), &line));
  EXPECT_NE(line.find(" - fuse.nfs 127.0.0.1:/ "), std::string::npos) << line;
  struct stat st {};
  ASSERT_EQ(::stat(image().c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kStoreSize);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(mnt())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"disk.img"});

  // Buffered writes, unaligned, then fsync: in the store.
  Aligned a(3 * kMiB + 4096), b(5 * kMiB);
  fill_random(a.data(), a.size, 1);
  fill_random(b.data(), b.size, 2);
  {
    const int fd = ::open(image().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, a.data(), a.size, 12345), ssize_t(a.size));
    ASSERT_EQ(::pwrite(fd, b.data(), b.size, 100 * kMiB), ssize_t(b.size));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  kill_daemon();
  serve(store());
  EXPECT_TRUE(server_holds(12345, a));
  EXPECT_TRUE(server_holds(100 * kMiB, b));
  // The mount reconnects to the new daemon.
  EXPECT_TRUE(read_direct_equals(100 * kMiB, b));

  // A call made while no daemon runs waits for the next one.
  kill_daemon();
  auto pending = std::async(std::launch::async, [&] { return read_direct_equals(100 * kMiB, b); });
  serve(store());
  EXPECT_TRUE(pending.get());
  Aligned c(kMiB);
  fill_random(c.data(), c.size, 3);
  EXPECT_TRUE(write_direct(200 * kMiB, c, true));
  EXPECT_TRUE(server_holds(200 * kMiB, c));

  EXPECT_EQ(unmount(server), 0);
  EXPECT_FALSE(mounted_at(mnt()));
  EXPECT_EQ(new_children(), std::set<pid_t>{daemon_->pid()});
}

TEST_F(MountNfs, UnstableWritesThatTheServerLostAreSentAgainBeforeFsyncSucceeds) {
  serve(store());
  const pid_t server = mount();
  // The daemon will die and come back without the data: on a new, empty
  // store.
  const auto fresh = dir_ / "fresh";
  create_store(fresh);
  HeldDaemon next({"--store", fresh.string(), "127.0.0.1:" + std::to_string(port_)}, dir_ / "next.err");

  Aligned data(8 * kMiB);
  fill_random(data.data(), data.size, 4);
  const int fd = ::open(image().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size, 64 * kMiB), ssize_t(data.size));  // answered UNSTABLE
  kill_daemon();
  ASSERT_TRUE(next.go()) << read_text(dir_ / "next.err");
  // Reads see what this mount wrote, although the server does not have it
  // (unless the periodic commit has already sent it again).
  Aligned got(data.size);
  ASSERT_EQ(::pread(fd, got.data(), got.size, 64 * kMiB), ssize_t(got.size));
  EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size), 0);
  // fsync notices the new verifier and sends the data again before it
  // succeeds.
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_TRUE(server_holds(64 * kMiB, data));
  ::close(fd);
  next.kill();
  serve(fresh);
  EXPECT_TRUE(server_holds(64 * kMiB, data));
  EXPECT_EQ(unmount(server), 0);
}

// Writes ahead of a sequential reader, over chunks the bridge has read
// ahead or is reading: the reader gets what was written, fsynced (gone from
// what the mount keeps uncommitted) or not.
TEST_F(MountNfs, ASequentialReaderSeesWhatIsWrittenAheadOfIt) {
  serve(store());
  const pid_t server = mount();
  constexpr uint64_t kSpan = 24 * kMiB;
  Aligned expected(kSpan);
  fill_random(expected.data(), expected.size, 30);
  ASSERT_TRUE(write_direct(0, expected, true));
  struct Case {
    uint64_t offset, size;
    bool fsync;
  };
  const std::vector<Case> cases = {
      {5 * kMiB, kMiB, true},                    // a whole chunk
      {7 * kMiB - 4096, 8192, true},             // across two chunks
      {9 * kMiB + 12288, 4096, false},           // inside one, not synced
      {11 * kMiB - 4096, 2 * kMiB + 8192, false},  // over three, not synced
      {20 * kMiB, 3 * kMiB, true},               // past the window, when written
  };
  const int rfd = ::open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  const int wfd = ::open(image().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  ASSERT_GE(wfd, 0);
  Aligned got(kMiB);
  uint64_t at = 0;
  auto read_to = [&](uint64_t end) {
    for (; at < end; at += kMiB) {
      ASSERT_EQ(::pread(rfd, got.data(), kMiB, static_cast<off_t>(at)), ssize_t(kMiB)) << at;
      ASSERT_EQ(std::memcmp(got.data(), expected.data() + at, kMiB), 0) << "at " << at;
    }
  };
  read_to(4 * kMiB);  // the stream is known: chunks ahead of it are asked for
  std::this_thread::sleep_for(100ms);  // and most of them answered
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Aligned data(c.size);
    fill_random(data.data(), data.size, 40 + i);
    ASSERT_EQ(::pwrite(wfd, data.data(), c.size, static_cast<off_t>(c.offset)), ssize_t(c.size)) << i;
    if (c.fsync) {
      ASSERT_EQ(::fsync(wfd), 0);
    }
    std::memcpy(expected.data() + c.offset, data.data(), c.size);
  }
  read_to(kSpan);
  ::close(wfd);
  ::close(rfd);
  EXPECT_TRUE(server_holds(0, expected));
  EXPECT_EQ(unmount(server), 0);
}

// The start times of the trace's lines of one operation, from byte `from` on.
std::vector<uint64_t> starts(const std::filesystem::path& trace, char op, size_t from = 0) {
  std::vector<uint64_t> out;
  const std::string text = read_text(trace);
  std::istringstream in(text.substr(std::min(from, text.size())));
  std::string line;
  while (std::getline(in, line)) {
    uint64_t start = 0, end = 0, depth = 0;
    char o = 0;
    if (std::sscanf(line.c_str(), "%lu %lu %lu %c", &start, &end, &depth, &o) == 4 && o == op) out.push_back(start);
  }
  return out;
}

bool wait_for_commit(const std::filesystem::path& trace, size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (starts(trace, 'C', from).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return !starts(trace, 'C', from).empty();
}

TEST_F(MountNfs, CommitsOnItsOwnPastALimitAndNowAndThen) {
  const auto trace = dir_ / "trace";
  serve(store(), {{"ORVOD_TRACE", trace.string()}});
  const pid_t server = mount();
  const int fd = ::open(image().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);  // open: a close would commit
  ASSERT_GE(fd, 0);
  // A little, never synced: committed within seconds all the same.
  Aligned data(8 * kMiB);
  fill_random(data.data(), data.size, 9);
  ASSERT_EQ(::pwrite(fd, data.data(), kMiB, 0), ssize_t(kMiB));
  EXPECT_TRUE(wait_for_commit(trace)) << read_text(trace);
  // Much: a commit starts while the writes still go on, once 64 MiB are
  // uncommitted.
  const size_t from = read_text(trace).size();
  for (uint64_t i = 0; i < 24; ++i) {  // 192 MiB
    fill_random(data.data(), data.size, 10 + i);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size, static_cast<off_t>(i * data.size)), ssize_t(data.size));
  }
  ASSERT_TRUE(wait_for_commit(trace, from)) << read_text(trace).substr(0, 2000);
  const auto writes = starts(trace, 'W', from);
  ASSERT_FALSE(writes.empty());
  EXPECT_LT(starts(trace, 'C', from).front(), writes.back());
  ::close(fd);
  EXPECT_EQ(unmount(server), 0);
}

// As with the system's NFS client, once umount returns nothing of the mount
// is left running: the bridge has finished before the stand-in answers.
TEST_F(MountNfs, UmountReturnsOnceTheBridgeHasEnded) {
  serve(store());
  const pid_t server = mount();
  Aligned data(4 * kMiB);
  fill_random(data.data(), data.size, 21);
  ASSERT_TRUE(write_direct(0, data, false));
  const Ran r = run({std::string(ORVOLAN_BINARY_DIR) + "/linux/bin/umount", mnt().string()});
  ASSERT_EQ(r.code, 0) << r.output;
  int st = 0;
  EXPECT_EQ(::waitpid(server, &st, WNOHANG), server);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(mounted_at(mnt()));
  kill_daemon();
  serve(store());
  EXPECT_TRUE(server_holds(0, data));
}

TEST_F(MountNfs, BtrfsOnALoopDeviceOverTheImageKeepsSyncedFilesThroughKill9AndRemounts) {
  serve(store());
  pid_t server = mount();
  const auto vol = dir_ / "vol";
  std::filesystem::create_directories(vol);
  std::string dev = attach_loop();
  ASSERT_EQ(run({"/sbin/mkfs.btrfs", "-q", "-L", "Orvolan", dev}).code, 0);
  ASSERT_EQ(run({"/usr/bin/mount", dev, vol.string()}).code, 0);
  auto put = [&](const std::string& name, size_t size, uint64_t seed) {
    std::vector<uint8_t> data(size);
    fill_random(data.data(), data.size(), seed);
    orvod::testing::write_file(vol / name, data);
    EXPECT_EQ(run({"/usr/bin/sync", "-f", (vol / name).string()}).code, 0);
    return data;
  };
  const auto first = put("first", 16 * kMiB, 5);
  // The daemon dies under the mounted volume and comes back; the volume
  // goes on working.
  kill_daemon();
  serve(store());
  const auto second = put("second", 4 * kMiB, 6);
  ASSERT_EQ(run({"/usr/bin/umount", vol.string()}).code, 0);
  detach_loop(dev);
  EXPECT_EQ(unmount(server), 0);

  kill_daemon();
  serve(store());
  server = mount();
  dev = attach_loop();
  ASSERT_EQ(run({"/usr/bin/mount", dev, vol.string()}).code, 0);
  EXPECT_TRUE(orvod::testing::read_file(vol / "first") == first);
  EXPECT_TRUE(orvod::testing::read_file(vol / "second") == second);
  ASSERT_EQ(run({"/usr/bin/umount", vol.string()}).code, 0);
  detach_loop(dev);
  EXPECT_EQ(unmount(server), 0);
}

TEST_F(MountNfs, FailsWithAnErrorAndLeavesNothingBehind) {
  struct Case {
    std::vector<std::string> args;
    std::string output_starts;
  };
  const std::string p = std::to_string(port_);  // nothing listens there
  const std::string o = "vers=3,tcp,port=" + p + ",mountport=" + p;
  const std::vector<Case> cases = {
      {{mount_nfs_binary(), "-o", o, "127.0.0.1:/", mnt().string()},
       "mount_nfs: can't mount / from 127.0.0.1 onto " + mnt().string() + ": "},
      {{mount_nfs_binary(), "-o", o, "127.0.0.1:/", (dir_ / "missing").string()},
       "mount_nfs: " + (dir_ / "missing").string() + ": No such file or directory\n"},
      {{mount_nfs_binary(), "-o", "vers=4", "127.0.0.1:/", mnt().string()},
       "mount_nfs: NFS version 4 is not supported (vers=3 is)\n"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const Ran r = run(c.args);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(r.output.starts_with(c.output_starts)) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  }
  // A server that answers, but not for this path.
  serve(store());
  const Ran r = run({mount_nfs_binary(), "-o", o, "127.0.0.1:/nothing", mnt().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "mount_nfs: can't mount /nothing from 127.0.0.1 onto " + mnt().string() +
                          ": No such file or directory\n");
  EXPECT_FALSE(mounted_at(mnt()));
  EXPECT_EQ(new_children(), std::set<pid_t>{daemon_->pid()});
}

// A mount stopped while it still waits for the server (the daemon's stop
// kills the process group of the command) leaves no process behind: the
// serving child stays in the group until its mount is live.
TEST_F(MountNfs, AStoppedMountLeavesNoProcessBehind) {
  // A server that takes the connection and never answers.
  orvolan::testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string p = std::to_string(listener.port());

  std::stop_source stop;
  std::thread stopper([&] {
    const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);  // the mount is under way
    stop.request_stop();
    if (conn >= 0) ::close(conn);
  });
  auto r = orvod::system_runner()->run(
      {mount_nfs_binary(), {"-o", "vers=3,tcp,port=" + p + ",mountport=" + p, "127.0.0.1:/", mnt().string()}},
      {.stop = stop.get_token()});
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, orvod::CommandOutcome::End::Stopped);
  // Killed ones come here to be reaped (this process is their subreaper);
  // one still alive stays.
  for (pid_t pid : new_children()) ::waitpid(pid, nullptr, WNOHANG);
  EXPECT_EQ(new_children(), std::set<pid_t>{});
  EXPECT_FALSE(mounted_at(mnt()));
}

}  // namespace
}  // namespace mount_nfs::testing
