// The drive end to end: the same work through ~/Orvolan (the real agent, in
// the drive sandbox) and, as the baselines in the same run, on the same file
// system made on a loop device over a plain file on the same disk, and for
// writes the store itself taking the same data (1 MiB writes, then a full
// flush) in a directory on the same disk. The large-file figures are taken
// in rounds, the three targets one after the other in each, and the ratios
// are those of one round; the medians are printed last. Asserts nothing.
// Needs root (loop devices, mounts, dropping the page cache).
//
//   build/plain/bench/drive_bench [--gib N] [--files N] [--rounds N] [--reads N]
//                                 [--writes N] [--orvod PATH --standins DIR]
//
// --reads N reads the last round's two files back cold N times more, the
// drive's and the image's one after the other, in turns first (cold reads
// swing most on a shared machine: the ratio of each pair, and their median).
// --writes N writes N more files of fresh blocks to the drive and the same
// blocks to the store, in pairs as the reads (a shared disk's write speed
// swings by several times within a minute).
//
// On a virtual machine the page cache grows slowly into memory it has not
// used before (a plain buffered write of new files was seen at 400 MB/s
// there, and at 1.3 to 2.9 GB/s into pages just freed). The drive's writes
// fill two caches, the volume's and the store's segments', the store's own
// one, so the first 8 GiB or so of a fresh run (the rounds, the first pairs)
// show the drive at a fraction of the store; the pairs after show the rest.
//
// --orvod and --standins run the drive with another build's daemon and
// stand-ins (a copy of an earlier build's daemon/orvod and linux/bin), to
// compare builds on the same machine one after the other.
//
// Goals: large-file writes with a final fsync at least 0.8 of the store's
// own, cold reads at least 0.8 of the plain image's; a second copy of the
// same data grows the store by under 10 % of the first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "linux/standin.h"
#include "linux/testing/drive_sandbox.h"
#include "page_cache.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using orvolan::bench::evict;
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

// Incompressible blocks, each made unique by a counter in its first bytes;
// blocks made from different `first` counters differ while the ranges do
// not meet.
struct UniqueData {
  std::vector<char> buf = std::vector<char>(kMiB);
  uint64_t counter = 0;
  explicit UniqueData(uint64_t first = 0) : counter(first) {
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

// Reads `file` in 1 MiB reads with it and `under` (what holds its bytes
// below the volume) dropped from the page cache; MiB/s, 0 when it did not
// read `bytes`.
double cold_read(const fs::path& file, uint64_t bytes, const std::vector<fs::path>& under) {
  std::vector<fs::path> cold = under;
  cold.push_back(file);
  evict(cold);
  std::vector<char> buf(kMiB);
  const auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  uint64_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(n);
  ::close(fd);
  return got == bytes ? double(got) / kMiB / seconds_since(t0) : 0;
}

// Sequential 1 MiB writes of `bytes` to `file` with a final fsync and a sync
// of its file system; MiB/s, 0 on a failure.
double write_big(const fs::path& file, uint64_t bytes, uint64_t first_block) {
  UniqueData data(first_block);
  const auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  for (uint64_t done = 0; done < bytes; done += kMiB)
    if (::write(fd, data.next(), kMiB) != static_cast<ssize_t>(kMiB)) return ::close(fd), 0;
  if (::fsync(fd) != 0) return ::close(fd), 0;
  ::close(fd);
  if (!syncfs_of(file.parent_path())) return 0;
  return double(bytes) / kMiB / seconds_since(t0);
}

// write_big of a file "big" in `dir`, then the same read back cold.
bool big_file(const fs::path& dir, uint64_t bytes, uint64_t first_block, const std::vector<fs::path>& under,
              Figures& f) {
  const fs::path file = dir / "big";
  f.write_mib_s = write_big(file, bytes, first_block);
  if (f.write_mib_s == 0) return false;
  f.read_mib_s = cold_read(file, bytes, under);
  return f.read_mib_s > 0;
}

// The same writes as big_file's, to `store` at `offset` (1 MiB writes, then
// a full flush), as the daemon makes them of the WRITEs and the COMMIT that
// reach it; MiB/s, 0 on a failure. The store is kept across rounds, so that
// it holds about as much as the drive's when it is measured.
double store_writes(const orvostore::Store& store, uint64_t offset, uint64_t bytes, uint64_t first_block) {
  UniqueData data(first_block);
  const auto t0 = Clock::now();
  for (uint64_t done = 0; done < bytes; done += kMiB)
    if (!store.write(offset + done, std::as_bytes(std::span(data.next(), kMiB)))) return 0;
  if (!store.flush(true)) return 0;
  return double(bytes) / kMiB / seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Figures taken in pairs, the drive's and a baseline's one right after the
// other, the drive first on even turns (a shared disk's speed swings within
// a minute): each pair's ratio, and their medians at the end.
struct Pairs {
  std::vector<double> drive, base, ratio;

  // Takes and prints turn `turn`; false when either side failed.
  template <class Drive, class Base>
  bool measure(int turn, const char* what, const char* base_name, Drive on_drive, Base on_base) {
    double dv = 0, bv = 0;
    if (turn % 2 == 0) {
      dv = on_drive();
      bv = on_base();
    } else {
      bv = on_base();
      dv = on_drive();
    }
    drive.push_back(dv), base.push_back(bv), ratio.push_back(bv > 0 ? dv / bv : 0);
    fmt::print("{:<5} {:<3} {:>12.1f} {:>13.1f} {:>9.2f}   ({} first)\n", what, turn + 1, dv, bv, ratio.back(),
               turn % 2 == 0 ? "drive" : base_name);
    return dv > 0 && bv > 0;
  }
};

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
  int rounds = 3;
  int reads = 0;
  int writes = 0;
  orvolan::testing::DriveOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--gib") gib = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--files") files = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    if (std::string(argv[i]) == "--reads") reads = std::max(0, std::stoi(argv[i + 1]));
    if (std::string(argv[i]) == "--writes") writes = std::max(0, std::stoi(argv[i + 1]));
    // Another build's daemon and stand-ins, to compare with this one's.
    if (std::string(argv[i]) == "--orvod") options.orvod = argv[i + 1];
    if (std::string(argv[i]) == "--standins") options.standin_dir = argv[i + 1];
  }
  if (!orvolan::testing::private_namespaces_error().empty()) {
    fmt::print(stderr, "drive_bench: {}\n", orvolan::testing::private_namespaces_error());
    return 1;
  }
  auto drive = DriveSandbox::start(options);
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
  // Each round writes blocks of its own, so that the store deduplicates
  // none of them against an earlier round's.
  const uint64_t round_blocks = bytes / 4096;
  std::vector<double> write_ratio, read_ratio, drv_w, drv_r, base_w, base_r, store_w;
  bool ok = true;
  std::optional<orvostore::Store> store;
  if (auto made = orvostore::Store::create(work / "store", uint64_t{1} << 43); made) {
    store.emplace(std::move(*made));
  } else {
    fmt::print(stderr, "drive_bench: cannot make the store: {}\n", made.error().message());
    return 1;
  }
  fmt::print("{:<6} {:>14} {:>14} {:>14} {:>9}   {:>13} {:>13} {:>9}\n", "round", "drive write", "store write",
             "image write", "d/store", "drive read", "image read", "d/image");
  for (int r = 0; r < rounds; ++r) {
    const uint64_t first = 2 * uint64_t(r) * round_blocks + (uint64_t{1} << 40);
    const double sw = store_writes(*store, uint64_t(r) * bytes, bytes, first);
    ok = big_file(base_mp, bytes, first + round_blocks, {base_img}, base) && ok;
    ok = big_file(d.mount_point(), bytes, first, {d.store_dir() / "segments"}, drv) && ok;
    ok = sw > 0 && ok;
    drv_w.push_back(drv.write_mib_s), drv_r.push_back(drv.read_mib_s), base_w.push_back(base.write_mib_s);
    base_r.push_back(base.read_mib_s), store_w.push_back(sw);
    write_ratio.push_back(drv.write_mib_s / sw), read_ratio.push_back(drv.read_mib_s / base.read_mib_s);
    fmt::print("{:<6} {:>14.1f} {:>14.1f} {:>14.1f} {:>9.2f}   {:>13.1f} {:>13.1f} {:>9.2f}\n", r + 1,
               drv.write_mib_s, sw, base.write_mib_s, write_ratio.back(), drv.read_mib_s, base.read_mib_s,
               read_ratio.back());
  }
  // More writes in pairs: a file of fresh blocks on the drive (the one
  // before it deleted) and the same blocks to the store, in turns first.
  Pairs writes_in_pairs;
  for (int r = 0; r < writes; ++r) {
    const uint64_t first = 2 * uint64_t(rounds + r) * round_blocks + (uint64_t{1} << 40);
    const fs::path file = d.mount_point() / "written";
    std::error_code ec;
    fs::remove(file, ec);
    const auto drive = [&] { return write_big(file, bytes, first); };
    const auto own = [&] { return store_writes(*store, uint64_t(rounds + r) * bytes, bytes, first); };
    ok = writes_in_pairs.measure(r, "write", "store", drive, own) && ok;
  }
  store.reset();
  Pairs reads_in_pairs;
  for (int r = 0; r < reads; ++r) {
    const auto drive = [&] { return cold_read(d.mount_point() / "big", bytes, {d.store_dir() / "segments"}); };
    const auto image = [&] { return cold_read(base_mp / "big", bytes, {base_img}); };
    ok = reads_in_pairs.measure(r, "read", "image", drive, image) && ok;
  }
  drv.write_mib_s = median(drv_w), drv.read_mib_s = median(drv_r), base.write_mib_s = median(base_w);
  base.read_mib_s = median(base_r);
  base.copy_files_s = copy_tree(src, base_mp / "tree", files);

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
  fmt::print("medians of {} rounds (MiB/s): drive write {:.1f}, store write {:.1f}, image write {:.1f}, "
             "drive read {:.1f}, image read {:.1f}\n",
             rounds, drv.write_mib_s, median(store_w), base.write_mib_s, drv.read_mib_s, base.read_mib_s);
  fmt::print("{:<34} {:>12} {:>12} {:>8}   goal\n", "", "drive", "baseline", "ratio");
  fmt::print("{:<34} {:>12} {:>12} {:>8.2f}   >= 0.8\n", "write 1 MiB + fsync, of the store's", "", "",
             median(write_ratio));
  if (writes > 0)
    fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f}   >= 0.8 (medians of {} pairs)\n",
               "write + fsync, in pairs", median(writes_in_pairs.drive), median(writes_in_pairs.base),
               median(writes_in_pairs.ratio), writes);
  fmt::print("{:<34} {:>12} {:>12} {:>8.2f}\n", "write 1 MiB + fsync, of the image's", "", "",
             drv.write_mib_s / base.write_mib_s);
  fmt::print("{:<34} {:>12} {:>12} {:>8.2f}   >= 0.8\n", "read back cold, of the image's", "", "",
             median(read_ratio));
  if (reads > 0)
    fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f}   >= 0.8 (medians of {} pairs)\n", "read back cold, in pairs",
               median(reads_in_pairs.drive), median(reads_in_pairs.base), median(reads_in_pairs.ratio), reads);
  fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f}\n", "copy small files + sync (files/s)", drv.copy_files_s,
             base.copy_files_s, drv.copy_files_s / base.copy_files_s);
  const double first = double(s1 - s0), second = double(s2 - s1), big_second = double(s3 - s2);
  fmt::print("store growth, small-file tree: first copy {:.1f} MiB, second copy {:.1f} MiB ({:.1f} %, goal < 10 %)\n",
             first / kMiB, second / kMiB, 100 * second / first);
  fmt::print("store growth, second copy of the {} GiB file: {:.1f} MiB ({:.1f} % of it, goal < 10 %) in {:.1f} s\n",
             gib, big_second / kMiB, 100 * big_second / double(bytes), big_copy_s);
  return 0;
}
