// Helpers of the mount_nfs end-to-end tests: the real program mounting a
// real orvod in a private mount namespace, and the cleanup that leaves no
// mount, loop device or process behind.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/test_support.h"

namespace mount_nfs::testing {

using orvod::testing::Daemon;
using orvod::testing::free_port;
using orvod::testing::NfsDisk;
using orvod::testing::read_text;
using orvod::testing::ScratchDir;
using namespace std::chrono_literals;

inline constexpr uint64_t kStoreSize = 1ull << 30;
inline constexpr size_t kMiB = 1 << 20;

// Every mount of these tests lives in a mount namespace of this process's
// own, and processes orphaned here (the detached mount process) become its
// children, so that they can be waited for and cleaned up.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
};
inline const ::testing::Environment* const g_private_mounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

inline std::string mount_nfs_binary() { return std::string(ORVOLAN_BINARY_DIR) + "/linux/bin/mount_nfs"; }

struct Ran {
  int code = -1;  // exit code; -1 when it did not end in time
  std::string output;  // standard output and standard error
};

// Runs a program with its output captured until the output closes and the
// program ends, or `limit` passes.
inline Ran run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
  std::vector<char*> argv;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  Ran r;
  if (rc != 0) {
    ::close(fds[0]);
    r.output = "cannot start " + args[0];
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return r;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return r;
}

// This process's children (the detached mount processes among them).
inline std::set<pid_t> children() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
      out.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

inline bool mounted_at(const std::filesystem::path& dir, std::string* line = nullptr) {
  const std::string info = read_text("/proc/self/mountinfo");
  size_t start = 0;
  while (start < info.size()) {
    size_t end = info.find('\n', start);
    if (end == std::string::npos) end = info.size();
    const std::string l = info.substr(start, end - start);
    if (l.find(" " + dir.string() + " ") != std::string::npos) {
      if (line) *line = l;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Buffers for O_DIRECT, which reaches the server on every call.
struct Aligned {
  explicit Aligned(size_t n) : size(n), p(static_cast<uint8_t*>(std::aligned_alloc(4096, n)), &std::free) {}
  uint8_t* data() const { return p.get(); }
  size_t size;
  std::unique_ptr<uint8_t, decltype(&std::free)> p;
};

inline void fill_random(uint8_t* p, size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(p + i, &x, std::min<size_t>(8, n - i));
  }
}

class MountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = children();
    port_ = free_port();
    std::filesystem::create_directories(mnt());
    create_store(store());
  }

  void TearDown() override {
    for (const auto& dev : loops_) run({"/usr/sbin/losetup", "-d", dev}, 20s);
    if (mounted_at(dir_ / "vol")) run({"/usr/bin/umount", "-l", (dir_ / "vol").string()}, 20s);
    if (mounted_at(mnt())) run({"/usr/bin/fusermount3", "-u", "-z", mnt().string()}, 20s);
    daemon_.reset();
    // A mount process that did not end with its mount is stopped here.
    for (pid_t pid : new_children()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Children that this test started and that still run (or wait to be
  // reaped).
  std::set<pid_t> new_children() const {
    std::set<pid_t> out;
    for (pid_t pid : children())
      if (!before_.contains(pid)) out.insert(pid);
    return out;
  }

  std::filesystem::path mnt() const { return dir_ / "mnt"; }
  std::filesystem::path store() const { return dir_ / "store"; }
  std::filesystem::path image() const { return mnt() / "disk.img"; }

  void create_store(const std::filesystem::path& at) {
    Daemon create({"--create-store", at.string(), std::to_string(kStoreSize)}, dir_ / "create.err");
    ASSERT_EQ(create.exit_code(), 0) << create.err();
  }

  // orvod serving `at` on the test's port, the same in every run.
  void serve(const std::filesystem::path& at, std::map<std::string, std::optional<std::string>> env = {}) {
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--store", at.string(), "127.0.0.1:" + std::to_string(port_)},
        dir_ / ("orvod" + std::to_string(runs_++) + ".err"), env);
    ASSERT_TRUE(daemon_->wait_for_output("orvod serving")) << daemon_->err();
  }

  void kill_daemon() {
    daemon_->signal(SIGKILL);
    EXPECT_EQ(daemon_->exit_code(), -SIGKILL);
    daemon_.reset();
  }

  std::vector<std::string> mount_command() const {
    const std::string p = std::to_string(port_);
    return {mount_nfs_binary(), "-o", "vers=3,tcp,port=" + p + ",mountport=" + p + ",nolocks,noresvport,nobrowse",
            "127.0.0.1:/", mnt().string()};
  }

  // Mounts, and answers the detached process that serves the mount.
  pid_t mount() {
    const auto before = children();
    const Ran r = run(mount_command());
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "");
    for (pid_t pid : new_children())
      if (!before.contains(pid) && (!daemon_ || pid != daemon_->pid())) return pid;
    ADD_FAILURE() << "no mount process";
    return -1;
  }

  // Unmounts and waits for the mount process to end; its exit code.
  int unmount(pid_t server) {
    const Ran r = run({"/usr/bin/fusermount3", "-u", mnt().string()});
    EXPECT_EQ(r.code, 0) << r.output;
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(server, &st, WNOHANG) == server) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the mount process did not end";
    return -1;
  }

  std::string attach_loop() {
    const Ran r = run({"/usr/sbin/losetup", "--find", "--show", image().string()});
    EXPECT_EQ(r.code, 0) << r.output;
    std::string dev = r.output.substr(0, r.output.find('\n'));
    loops_.push_back(dev);
    return dev;
  }
  // Detaches `dev` and waits until it has let go of the image: a device
  // still open somewhere (a probe of the file system just unmounted from
  // it) is only marked to clear itself, and holds the image open, and so
  // the mount busy, until that last user closes it.
  void detach_loop(const std::string& dev) {
    EXPECT_EQ(run({"/usr/sbin/losetup", "-d", dev}).code, 0);
    std::erase(loops_, dev);
    const std::string backing = "/sys/block/" + std::filesystem::path(dev).filename().string() + "/loop/backing_file";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(backing) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(backing)) << dev << " still serves the image";
  }

  // O_DIRECT transfers through the mount.
  bool write_direct(uint64_t offset, const Aligned& buf, bool sync) {
    const int fd = ::open(image().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, buf.data(), buf.size, static_cast<off_t>(offset)) == ssize_t(buf.size);
    if (sync) ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
  }
  bool read_direct_equals(uint64_t offset, const Aligned& expected) {
    Aligned got(expected.size);
    const int fd = ::open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::pread(fd, got.data(), got.size, static_cast<off_t>(offset)) == ssize_t(got.size);
    ::close(fd);
    return ok && std::memcmp(got.data(), expected.data(), got.size) == 0;
  }
  // What the server itself holds, read with libnfs.
  bool server_holds(uint64_t offset, const Aligned& expected) {
    NfsDisk disk(port_);
    if (!disk.ok()) return false;
    auto got = disk.read(offset, expected.size);
    return got && got->size() == expected.size && std::memcmp(got->data(), expected.data(), expected.size) == 0;
  }

  ScratchDir dir_;
  uint16_t port_ = 0;
  int runs_ = 0;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> loops_;
  std::set<pid_t> before_;
};

// orvod started now but held before it runs until `go`: a process started
// later would get (or, closing on exec, flush) the descriptors open at that
// time, and a flush commits, which waits for the server, as on any hard NFS
// mount.
class HeldDaemon {
 public:
  HeldDaemon(const std::vector<std::string>& args, const std::filesystem::path& err) : err_(err) {
    std::vector<std::string> a{"/bin/sh", "-c", "read go && exec \"$0\" \"$@\"", orvod::testing::orvod_binary()};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    go_ = fds[1];
  }
  ~HeldDaemon() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool go() {
    if (::write(go_, "\n", 1) != 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_text(err_).find("orvod serving") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int go_ = -1;
};

}  // namespace mount_nfs::testing
