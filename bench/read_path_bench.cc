// One reader's 1 MiB sequential reads of a store through the daemon's
// backend, as an NFS READ at queue depth 1 makes them: cut into parts for the
// helper threads (with and without the helpers woken ahead, after a pause
// long enough for them to fall asleep), whole, and through the store alone.
// Each pass reads the region once; the first pass after opening finds every
// cache cold, as the first read of freshly written data does. Prints wall
// time per call (median, fastest), CPU time per call of the whole process,
// and page faults per call.
//
//   build/plain/bench/read_path_bench [STORE_DIR] [--passes N]
//
// Without STORE_DIR a store is made in a temporary folder and 256 MiB are
// written to it, of random bytes with a 16-byte stamp every 512 bytes (as
// nfsprobe writes them: blocks compress by a few bytes), then it is reopened.
// With STORE_DIR (a store written beforehand, for instance through orvod) its
// first 256 MiB are read.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/backend.h"
#include "store/store.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSpan = 256 * kMiB;

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Usage {
  double cpu_s;
  long faults;
};

Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Usage{double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
               u.ru_minflt + u.ru_majflt};
}

// One pass over the span; `pause_us` between calls (not counted).
template <typename F>
void pass(const char* name, int pause_us, F&& one) {
  std::vector<double> lat;
  double cpu = 0;
  long faults = 0;
  for (uint64_t at = 0; at < kSpan; at += kMiB) {
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    const Usage u0 = usage();
    const double t0 = now_s();
    if (!one(at)) {
      fmt::print(stderr, "{}: read failed at {}\n", name, at);
      std::exit(1);
    }
    lat.push_back(now_s() - t0);
    const Usage u1 = usage();
    cpu += u1.cpu_s - u0.cpu_s;
    faults += u1.faults - u0.faults;
  }
  std::sort(lat.begin(), lat.end());
  const double n = double(lat.size());
  fmt::print("{:<22} p50 {:6.0f} us  min {:6.0f} us  cpu {:6.0f} us/call  faults {:5.1f}/call\n", name,
             lat[lat.size() / 2] * 1e6, lat[0] * 1e6, cpu / n * 1e6, double(faults) / n);
}

bool write_stamped(const std::filesystem::path& dir) {
  auto store = orvostore::Store::create(dir, uint64_t{1} << 30);
  if (!store) {
    fmt::print(stderr, "create: {}\n", store.error().message());
    return false;
  }
  std::mt19937_64 rng(7);
  std::vector<uint64_t> words(kMiB / 8);
  for (uint64_t at = 0; at < kSpan; at += kMiB) {
    for (auto& w : words) w = rng();
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    for (size_t s = 0; s < kMiB; s += 512) {
      const uint64_t offset = at + s;
      std::memcpy(bytes + s, &offset, 8);
      std::memset(bytes + s + 8, 0x5A, 8);
    }
    if (!store->write(at, std::as_bytes(std::span(words)))) return false;
  }
  return bool(store->flush(true));
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int passes = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--passes" && i + 1 < argc) {
      passes = std::atoi(argv[++i]);
    } else {
      dir = argv[i];
    }
  }
  std::filesystem::path temp;
  if (dir.empty()) {
    temp = std::filesystem::temp_directory_path() / fmt::format("read_path_bench.{}", getpid());
    std::filesystem::create_directories(temp);
    dir = (temp / "store").string();
    if (!write_stamped(dir)) return 1;
  }
  struct Mode {
    const char* name;
    int pause_us;
    bool standby;
    bool split;
  };
  // The pause lets the helpers fall asleep, as the gap between two reads at
  // depth 1 does; a timed 50 us before the read stands for the pool's
  // wake-up, which the helpers woken ahead overlap.
  const Mode modes[] = {
      {"cut, after a pause", 400, false, true},
      {"cut, helpers woken", 400, true, true},
      {"whole, after a pause", 400, false, false},
      {"cut, back to back", 0, false, true},
      {"whole, back to back", 0, false, false},
  };
  for (const Mode& m : modes) {
    // Reopened for each mode: its first pass finds the caches cold.
    auto store = orvostore::Store::open(dir);
    if (!store) {
      fmt::print(stderr, "open: {}\n", store.error().message());
      return 1;
    }
    auto backend = orvod::Backend::from_store(std::move(*store));
    for (int p = 0; p < passes; ++p) {
      const std::string name = fmt::format("{} {}", m.name, p == 0 ? "(cold)" : "");
      pass(name.c_str(), m.pause_us, [&](uint64_t at) {
        if (m.pause_us > 0) {
          // The lane's hand-off to the pool, and the pool's wake-up: 50 us.
          if (m.standby) backend->expect_read(uint32_t(kMiB));
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return bool(backend->read(at, uint32_t(kMiB), m.split));
      });
    }
  }
  if (!temp.empty()) std::filesystem::remove_all(temp);
  return 0;
}
