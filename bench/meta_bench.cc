// Costs of the metadata path: encoding and decoding a commit, lookups through
// the overlay and the read view, and one checkpoint transaction (of new
// blocks, and of overwrites that free as many as they add).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/delta.h"
#include "store/meta.h"
#include "util/testing/temp_dir.h"

namespace orvostore {
namespace {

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

}  // namespace
}  // namespace orvostore

BENCHMARK_MAIN();
