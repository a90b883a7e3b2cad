// The drive end to end: the same work through ~/Orvolan (the real agent, in
// the drive sandbox) and, as the baseline in the same run, on the same file
// system made on a loop device over a plain file on the same disk. Prints the
// figures and their ratios; asserts nothing. Needs root (loop devices,
// mounts, dropping the page cache).
//
//   build/plain/bench/drive_bench [--gib N] [--files N]
//
// Goals: writes and reads at least 0.5 of the baseline; a second copy of the
// same data grows the store by under 10 % of the first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "linux/standin.h"
#include "linux/testing/drive_sandbox.h"

namespace {

namespace fs = std::filesystem;
using orvolan::testing::disk_usage;
using orvolan::testing::DriveSandbox;
using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1 << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The store's size once its checkpoint thread has written what the last
// writes added to the metadata database (it runs every second): the size
// when two samples a second apart agree, or after 15 s.
uint64_t settled_usage(const fs::path& store) {
  uint64_t last = disk_usage(store);
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t now = disk_usage(store);
    if (now == last) break;
    last = now;
  }
  return last;
}

bool syncfs_of(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

void drop_caches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
}

// Incompressible blocks, each made unique by a counter in its first bytes.
struct UniqueData {
  std::vector<char> buf = std::vector<char>(kMiB);
  uint64_t counter = 0;
  UniqueData() {
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < buf.size(); i += 8) {
      const uint64_t x = rng();
      std::memcpy(buf.data() + i, &x, 8);
    }
  }
  const char* next() {
    for (size_t off = 0; off < buf.size(); off += 4096) {
      ++counter;
      std::memcpy(buf.data() + off, &counter, sizeof counter);
    }
    return buf.data();
  }
};

struct Figures {
  double write_mib_s = 0, read_mib_s = 0, copy_files_s = 0;
};

// Sequential 1 MiB writes of `bytes` with a final sync, then the same read
// back with cold caches.
bool big_file(const fs::path& dir, uint64_t bytes, Figures& f) {
  const fs::path file = dir / "big";
  UniqueData data;
  auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  for (uint64_t done = 0; done < bytes; done += kMiB)
    if (::write(fd, data.next(), kMiB) != static_cast<ssize_t>(kMiB)) return ::close(fd), false;
  if (::fsync(fd) != 0) return ::close(fd), false;
  ::close(fd);
  if (!syncfs_of(dir)) return false;
  f.write_mib_s = double(bytes) / kMiB / seconds_since(t0);

  drop_caches();
  std::vector<char> buf(kMiB);
  t0 = Clock::now();
  const int rfd = ::open(file.c_str(), O_RDONLY);
  if (rfd < 0) return false;
  uint64_t got = 0;
  for (ssize_t n; (n = ::read(rfd, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(n);
  ::close(rfd);
  f.read_mib_s = double(got) / kMiB / seconds_since(t0);
  return got == bytes;
}

// A tree of `files` small files (1 to 16 KiB, unique content) in 100 folders.
void make_tree(const fs::path& dir, int files) {
  std::mt19937_64 rng(7);
  UniqueData data;
  for (int i = 0; i < files; ++i) {
    const fs::path f = dir / fmt::format("d{:02}", i % 100) / fmt::format("f{}", i);
    if (i < 100) fs::create_directories(f.parent_path());
    const size_t size = 1024 + rng() % (15 * 1024);
    std::ofstream(f, std::ios::binary).write(data.next(), static_cast<std::streamsize>(size));
  }
}

double copy_tree(const fs::path& src, const fs::path& dst, int files) {
  const auto t0 = Clock::now();
  fs::copy(src, dst, fs::copy_options::recursive);
  syncfs_of(dst);
  return files / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t gib = 2;
  int files = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--gib") gib = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--files") files = std::stoi(argv[i + 1]);
  }
  if (!orvolan::testing::private_namespaces_error().empty()) {
    fmt::print(stderr, "drive_bench: {}\n", orvolan::testing::private_namespaces_error());
    return 1;
  }
  auto drive = DriveSandbox::start();
  if (!drive) {
    fmt::print(stderr, "drive_bench: the drive did not start: {}\n", drive.error());
    return 1;
  }
  DriveSandbox& d = **drive;
  const fs::path work = d.home().parent_path() / "bench";
  const fs::path src = work / "tree";
  make_tree(src, files);

  // The baseline: the same file system, made and mounted by the same
  // stand-in, on a loop device over a plain file on the same disk.
  const fs::path base_img = work / "base.img", base_mp = work / "base";
  fs::create_directories(base_mp);
  { std::ofstream(base_img).close(); }
  fs::resize_file(base_img, uint64_t{1} << 43);
  namespace standin = orvolan::standin;
  const std::string diskutil = (d.path_env().substr(0, d.path_env().find(':')) + "/diskutil");
  auto attached = standin::run({diskutil, "image", "attach", "--noMount", base_img.string()});
  const std::string dev = attached.out.substr(0, attached.out.find('\n'));
  if (!attached.ok || !standin::run({diskutil, "eraseDisk", "APFS", "Orvolan", "GPT", dev}).ok ||
      !standin::run({diskutil, "eject", dev}).ok ||
      !standin::run({diskutil, "image", "attach", "--mountPoint", base_mp.string(), base_img.string()}).ok) {
    fmt::print(stderr, "drive_bench: cannot make the baseline file system\n");
    return 1;
  }

  Figures drv, base;
  const uint64_t bytes = gib << 30;
  bool ok = big_file(base_mp, bytes, base);
  base.copy_files_s = copy_tree(src, base_mp / "tree", files);
  ok = big_file(d.mount_point(), bytes, drv) && ok;

  // What a second copy of the same data costs the store.
  const uint64_t s0 = settled_usage(d.store_dir());
  drv.copy_files_s = copy_tree(src, d.mount_point() / "tree", files);
  const uint64_t s1 = settled_usage(d.store_dir());
  copy_tree(src, d.mount_point() / "tree2", files);
  const uint64_t s2 = settled_usage(d.store_dir());
  const auto t0 = Clock::now();
  fs::copy(d.mount_point() / "big", d.mount_point() / "big2");
  syncfs_of(d.mount_point());
  const double big_copy_s = seconds_since(t0);
  const uint64_t s3 = settled_usage(d.store_dir());

  for (const auto& l : standin::loops())
    if (l.backing == base_img.string()) (void)standin::run({diskutil, "eject", l.device});
  fs::remove_all(work);

  fmt::print("drive_bench: {} GiB sequential, {} small files{}\n", gib, files, ok ? "" : " (some step FAILED)");
  fmt::print("{:<34} {:>12} {:>12} {:>8}   goal\n", "", "drive", "baseline", "ratio");
  fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f}   >= 0.5\n", "write 1 MiB + sync (MiB/s)", drv.write_mib_s,
             base.write_mib_s, drv.write_mib_s / base.write_mib_s);
  fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f}   >= 0.5\n", "read back cold (MiB/s)", drv.read_mib_s,
             base.read_mib_s, drv.read_mib_s / base.read_mib_s);
  fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f}\n", "copy small files + sync (files/s)", drv.copy_files_s,
             base.copy_files_s, drv.copy_files_s / base.copy_files_s);
  const double first = double(s1 - s0), second = double(s2 - s1), big_second = double(s3 - s2);
  fmt::print("store growth, small-file tree: first copy {:.1f} MiB, second copy {:.1f} MiB ({:.1f} %, goal < 10 %)\n",
             first / kMiB, second / kMiB, 100 * second / first);
  fmt::print("store growth, second copy of the {} GiB file: {:.1f} MiB ({:.1f} % of it, goal < 10 %) in {:.1f} s\n",
             gib, big_second / kMiB, 100 * big_second / double(bytes), big_copy_s);
  return 0;
}
