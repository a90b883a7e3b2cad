// The checkpoint's full commit under the main lock, by itself: one writer
// writes N MiB of unique 1 MiB writes (fresh: to blocks never written;
// overwrite: over the same N MiB again), then one checkpoint runs; the hold
// of its full commit is read from the store's hold times. No checkpoint
// thread runs, so each full commit covers exactly the N MiB.
//
// Run: build/plain/bench/full_commit_bench [MiB per round, default 100]
// [rounds, default 8]. Prints min, median and max hold per kind of round.
// The files go to a temporary directory under TMPDIR (default /tmp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_internal.h"
#include "store/testing/workload.h"

namespace {

using orvostore::HoldStats;

constexpr uint64_t kMiB = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 8;
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: full_commit_bench [MiB per round] [rounds]\n");
    return 2;
  }
  orvostore::testing::TempDir dir;
  orvostore::StoreOptions options;
  options.checkpoint_thread = false;
  auto store = orvostore::create_store(dir.path() / "store", uint64_t{1} << 43, options);
  if (!store) {
    std::fprintf(stderr, "create: %s\n", store.error().message().c_str());
    return 1;
  }
  std::vector<std::byte> buf(kMiB);
  uint64_t counter = 0;
  // Every 4 KiB block unique, and hardly compressible either way.
  auto next = [&] {
    for (size_t at = 0; at < buf.size(); at += 4096) {
      const uint64_t c = ++counter;
      std::memset(buf.data() + at, int(c * 131), 4096);
      std::memcpy(buf.data() + at, &c, sizeof c);
    }
  };
  // Round 0 of the overwrites writes the span first, so it is left out.
  for (const bool overwrite : {false, true}) {
    std::vector<double> held;
    for (int r = 0; r <= rounds; ++r) {
      const uint64_t base = overwrite ? 0 : uint64_t(r + 1) << 36;
      for (uint64_t i = 0; i < mib; ++i) {
        next();
        if (!store->write(base + i * kMiB, buf)) return 1;
      }
      if (!store->flush(true)) return 1;
      orvostore::hold_stats(*store).reset();
      if (!orvostore::checkpoint_now(*store)) return 1;
      if (r > 0) held.push_back(orvostore::hold_stats(*store).totals().max_ms[HoldStats::kFullCommit]);
    }
    std::sort(held.begin(), held.end());
    std::printf("full commit of %llu MiB %-9s  hold ms: min %7.2f  median %7.2f  max %7.2f  (%d rounds)\n",
                (unsigned long long)mib, overwrite ? "overwrite" : "fresh", held.front(), held[held.size() / 2],
                held.back(), rounds);
  }
  return 0;
}
