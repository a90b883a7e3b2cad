// Costs of the metadata path: encoding and decoding a commit, lookups through
// the overlay and the read view, one checkpoint transaction (of new blocks,
// and of overwrites that free as many as they add), and the checkpoints of
// a store filling up to 48 GiB (BM_CheckpointAsTheStoreFills, which prints
// its own table of ratios).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process_io.h"
#include "store/delta.h"
#include "store/meta.h"
#include "util/testing/temp_dir.h"

namespace orvostore {
namespace {

using orvolan::bench::bytes_written;

namespace fs = std::filesystem;

Hash hash_of(uint64_t n) {
  Hash h{};
  // Spread like a content hash: the leading bytes differ between keys.
  uint64_t x = n * 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < h.size(); ++i, x = x * 6364136223846793005ull + 1442695040888963407ull) h[i] = uint8_t(x >> 56);
  return h;
}

Object object_of(uint64_t n) {
  return Object{hash_of(n), RecordKind::Block, 1, Location{SegmentId(1), n * 4148, 4096, Codec::Raw}};
}

// A light commit of `blocks` new blocks, as one write of blocks × 4 KiB makes.
Delta light_commit(uint64_t first, uint64_t blocks) {
  Delta d;
  for (uint64_t i = 0; i < blocks; ++i) {
    d.objects[first + i] = object_of(first + i);
    d.hashes[dedup_key(RecordKind::Block, hash_of(first + i))] = first + i;
    d.blocks[first + i] = first + i;
  }
  d.live[SegmentId(1)] = (first + blocks) * 4148;
  d.next_id = first + blocks;
  return d;
}

struct TempDb {
  TempDb() {
    if (!Meta::create(dir / "meta.db", 1u << 31)) std::abort();
  }
  orvolan::testing::TempDir temp{"meta_bench"};
  fs::path dir = temp.path();
};

void BM_DeltaEncode(benchmark::State& state) {
  Delta d = light_commit(1, uint64_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(d.encode());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeltaEncode)->Arg(1)->Arg(256);

void BM_DeltaDecode(benchmark::State& state) {
  auto bytes = light_commit(1, uint64_t(state.range(0))).encode();
  for (auto _ : state) benchmark::DoNotOptimize(Delta::decode(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_DeltaDecode)->Arg(1)->Arg(256);

// Lookups of keys stored in the database (hits) and of absent keys (misses),
// with the overlay empty, as right after a checkpoint.
void BM_FindInReadView(benchmark::State& state) {
  TempDb db;
  constexpr uint64_t kStored = 100'000;
  auto opened = Meta::open(db.dir / "meta.db");
  if (!opened) std::abort();
  Meta& m = *opened;
  for (uint64_t first = 1; first <= kStored; first += 10'000) {
    Delta d = light_commit(first, 10'000);
    if (!write_checkpoint(*m.db(), d, 0, SegmentId(1))) std::abort();
  }
  m.end_checkpoint(Delta{}, m.checkpoint_position);  // a new view sees the rows
  const bool hit = state.range(0) == 1;
  uint64_t n = 0;
  for (auto _ : state) {
    uint64_t key = hit ? 1 + n % kStored : kStored + 1 + n;
    auto found = m.find(RecordKind::Block, hash_of(key));
    if (!found || found->has_value() != hit) std::abort();
    ++n;
  }
  state.SetLabel(hit ? "hit" : "miss");
}
BENCHMARK(BM_FindInReadView)->Arg(1)->Arg(0);

// One checkpoint of a second's worth of light commits of `blocks` blocks.
void BM_WriteCheckpoint(benchmark::State& state) {
  TempDb db;
  auto opened = Meta::open(db.dir / "meta.db");
  if (!opened) std::abort();
  uint64_t first = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Delta d = light_commit(first, uint64_t(state.range(0)));
    first += uint64_t(state.range(0));
    state.ResumeTiming();
    if (!write_checkpoint(*opened->db(), d, first, SegmentId(1))) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteCheckpoint)->Arg(256)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

// One checkpoint of overwrites: `blocks` new blocks, and the blocks of the
// checkpoint before the last one freed (their rows and hash keys removed), so
// the tables keep their size as a device written over and over does.
void BM_WriteCheckpointOverwrite(benchmark::State& state) {
  TempDb db;
  auto opened = Meta::open(db.dir / "meta.db");
  if (!opened) std::abort();
  const uint64_t blocks = uint64_t(state.range(0));
  uint64_t first = 1;
  // Tables of a few checkpoints' worth before the timing starts.
  for (int i = 0; i < 4; ++i, first += blocks) {
    if (!write_checkpoint(*opened->db(), light_commit(first, blocks), first, SegmentId(1))) std::abort();
  }
  for (auto _ : state) {
    state.PauseTiming();
    Delta d = light_commit(first, blocks);
    for (uint64_t old = first - 4 * blocks; old < first - 3 * blocks; ++old) {
      d.objects[old] = std::nullopt;
      d.hashes[dedup_key(RecordKind::Block, hash_of(old))] = std::nullopt;
    }
    first += blocks;
    state.ResumeTiming();
    if (!write_checkpoint(*opened->db(), d, first, SegmentId(1))) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteCheckpointOverwrite)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

// One database filled the way a store fills: checkpoints of a second's
// worth of new unique blocks (kBatch, 256 MiB) one after another, each
// timed and its bytes counted, from empty to 48 GiB stored. Printed per
// stretch (up to 6, 12, 24 and 48 GiB): the mean and the longest checkpoint,
// the database's bytes per block, and the time of looking up kBatch absent
// contents (what every new block costs a writer), side by side, with ratios
// against the first stretch.
void BM_CheckpointAsTheStoreFills(benchmark::State& state) {
  constexpr uint64_t kBatch = 1u << 16;
  const std::vector<uint64_t> stretches_gib = {6, 12, 24, 48};
  struct Row {
    uint64_t gib;
    double ms;
    double max_ms;
    double bytes_per_block;
    double find_ms;
    double db_mib;
  };
  for (auto _ : state) {
    std::vector<Row> rows;
    TempDb db;
    auto opened = Meta::open(db.dir / "meta.db");
    if (!opened) std::abort();
    KvStore& kv = *opened->db();
    uint64_t first = 1;
    for (uint64_t gib : stretches_gib) {
      const uint64_t stored = gib << 18;  // 4 KiB blocks
      double total_s = 0, max_s = 0;
      uint64_t blocks = 0;
      const uint64_t before = bytes_written();
      while (first <= stored) {
        const Delta d = light_commit(first, kBatch);
        const auto t0 = std::chrono::steady_clock::now();
        if (!write_checkpoint(kv, d, first, SegmentId(1))) std::abort();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total_s += s;
        max_s = std::max(max_s, s);
        first += kBatch;
        blocks += kBatch;
      }
      const double bytes = double(bytes_written() - before);
      std::vector<Hash> absent;
      for (uint64_t i = 0; i < kBatch; ++i) absent.push_back(hash_of(first + kBatch + i));
      const auto t0 = std::chrono::steady_clock::now();
      auto found = find_committed(kv, RecordKind::Block, absent);
      if (!found) std::abort();
      const double find_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double checkpoints = double(blocks / kBatch);
      rows.push_back(Row{gib, total_s * 1000 / checkpoints, max_s * 1000, bytes / double(blocks), find_s * 1000,
                         double(fs::file_size(db.dir / "meta.db")) / double(1 << 20)});
    }
    fmt::print("\n{:>10} {:>14} {:>10} {:>15} {:>13} {:>11} {:>8} {:>8} {:>8}\n", "stored to", "ms/checkpoint",
               "max ms", "db bytes/block", "disk B per B", "find ms", "time x", "bytes x", "find x");
    for (const Row& r : rows) {
      // Disk bytes per byte of unique data: the record (52-byte header and
      // 4096 bytes of incompressible data) plus the database's share.
      fmt::print("{:>6} GiB {:>14.1f} {:>10.0f} {:>15.0f} {:>13.3f} {:>11.1f} {:>8.2f} {:>8.2f} {:>8.2f}   (meta.db {:.0f} MiB)\n",
                 r.gib, r.ms, r.max_ms, r.bytes_per_block, (4148.0 + r.bytes_per_block) / 4096.0, r.find_ms,
                 r.ms / rows[0].ms, r.bytes_per_block / rows[0].bytes_per_block, r.find_ms / rows[0].find_ms,
                 r.db_mib);
    }
  }
}
BENCHMARK(BM_CheckpointAsTheStoreFills)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvostore

BENCHMARK_MAIN();
