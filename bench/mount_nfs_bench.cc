// The mount_nfs bridge against libnfs talking to the same orvod directly:
// sequential 1 MiB writes with a final commit or fsync, then reading it all
// back with the caches dropped; then the same through a loop device and
// btrfs on "disk.img" inside the mount. Prints figures, asserts nothing.
// Needs root (mount namespace, FUSE, loop devices).
//
//   build/plain/bench/mount_nfs_bench [MiB per run, default 1024]
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/test_support.h"
#include "page_cache.h"

namespace {

using orvod::testing::Daemon;
using orvod::testing::free_port;
using orvod::testing::NfsDisk;
using orvod::testing::ScratchDir;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1 << 20;

std::filesystem::path build_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Incompressible, and unique per block and per run, so the store cannot
// deduplicate any of it.
struct Source {
  explicit Source(uint64_t seed) : rng(seed), buf(kMiB) {}
  const std::vector<uint8_t>& next() {
    for (size_t i = 0; i < buf.size(); i += 8) {
      const uint64_t x = rng();
      std::memcpy(buf.data() + i, &x, 8);
    }
    return buf;
  }
  std::mt19937_64 rng;
  std::vector<uint8_t> buf;
};

double mbps(uint64_t bytes, Clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

struct Figures {
  double write = 0, read = 0;
};

// 1 MiB WRITEs from `base`, then a COMMIT; then READs with `under` (what
// holds the bytes below: the store's segments) dropped from the page cache.
Figures libnfs_direct(uint16_t port, uint64_t base, size_t mib, const std::vector<std::filesystem::path>& under) {
  Figures f;
  NfsDisk disk(port);
  if (!disk.ok()) {
    fmt::print(stderr, "libnfs: {}\n", disk.error());
    return f;
  }
  Source src(base);
  auto t0 = Clock::now();
  for (size_t i = 0; i < mib; ++i)
    if (!disk.write(base + i * kMiB, src.next())) return f;
  if (!disk.commit()) return f;
  f.write = mbps(mib * kMiB, Clock::now() - t0);
  orvolan::bench::evict(under);
  t0 = Clock::now();
  for (size_t i = 0; i < mib; ++i)
    if (!disk.read(base + i * kMiB, kMiB)) return f;
  f.read = mbps(mib * kMiB, Clock::now() - t0);
  return f;
}

// 1 MiB pwrite calls on `path` from `base`, then fsync; then preads with
// `path` and `under` (what holds its bytes below) dropped from the page cache.
Figures through_file(const std::string& path, uint64_t base, size_t mib, int flags,
                     std::vector<std::filesystem::path> under) {
  Figures f;
  const int fd = ::open(path.c_str(), O_RDWR | flags, 0644);
  if (fd < 0) {
    fmt::print(stderr, "{}: {}\n", path, std::strerror(errno));
    return f;
  }
  Source src(base + 1);
  auto t0 = Clock::now();
  for (size_t i = 0; i < mib; ++i)
    if (::pwrite(fd, src.next().data(), kMiB, static_cast<off_t>(base + i * kMiB)) != ssize_t(kMiB)) {
      ::close(fd);
      return f;
    }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return f;
  }
  f.write = mbps(mib * kMiB, Clock::now() - t0);
  under.push_back(path);
  orvolan::bench::evict(under);
  std::vector<uint8_t> buf(kMiB);
  t0 = Clock::now();
  for (size_t i = 0; i < mib; ++i)
    if (::pread(fd, buf.data(), kMiB, static_cast<off_t>(base + i * kMiB)) != ssize_t(kMiB)) break;
  f.read = mbps(mib * kMiB, Clock::now() - t0);
  ::close(fd);
  return f;
}

void print(const std::string& name, const Figures& f, const Figures& base) {
  fmt::print("{:<34} write {:7.1f} MB/s ({:4.2f} of libnfs)   read {:7.1f} MB/s ({:4.2f} of libnfs)\n", name,
             f.write, base.write > 0 ? f.write / base.write : 0, f.read, base.read > 0 ? f.read / base.read : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fmt::print(stderr, "needs root: a private mount namespace: {}\n", std::strerror(errno));
    return 1;
  }
  ScratchDir dir;
  const auto store = dir / "store";
  const uint64_t device = 64ull << 30;
  {
    Daemon create({"--create-store", store.string(), std::to_string(device)}, dir / "create.err");
    if (create.exit_code() != 0) {
      fmt::print(stderr, "{}\n", create.err());
      return 1;
    }
  }
  const uint16_t port = free_port();
  Daemon orvod({"--store", store.string(), "127.0.0.1:" + std::to_string(port)}, dir / "orvod.err");
  if (!orvod.wait_for_output("orvod serving")) {
    fmt::print(stderr, "{}\n", orvod.err());
    return 1;
  }
  fmt::print("{} MiB per run, orvod on 127.0.0.1:{}\n", mib, port);

  const auto segments = store / "segments";
  const Figures base = libnfs_direct(port, 0, mib, {segments});
  print("libnfs direct (1 call at a time)", base, base);

  const auto mnt = dir / "mnt";
  const auto vol = dir / "vol";
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(vol);
  const auto mount_nfs = (build_dir() / "linux" / "bin" / "mount_nfs").string();
  const std::string p = std::to_string(port);
  if (run(mount_nfs + " -o vers=3,tcp,port=" + p + ",mountport=" + p + " 127.0.0.1:/ " + mnt.string()) != 0)
    return 1;
  const auto img = (mnt / "disk.img").string();
  print("mount_nfs, disk.img", through_file(img, 16ull << 30, mib, 0, {segments}), base);
  print("mount_nfs, disk.img, O_DIRECT", through_file(img, 32ull << 30, mib, O_DIRECT, {segments}), base);

  const std::string loop = capture("losetup --find --show " + img);
  if (loop.starts_with("/dev/loop")) {
    if (run("mkfs.btrfs -q -f " + loop + " >/dev/null && mount " + loop + " " + vol.string()) == 0) {
      const Figures f = through_file((vol / "big").string(), 0, mib, O_CREAT, {img, segments});
      print("mount_nfs, loop device, btrfs", f, base);
      run("umount " + vol.string());
    }
    run("losetup -d " + loop);
  }
  run("fusermount3 -u " + mnt.string());
  return 0;
}
