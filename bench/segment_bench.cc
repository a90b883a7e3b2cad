// The segment log's hot paths: checksums and hashing of one block, appends
// with one drain per batch, coalesced reads, and the recovery scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "store/codec.h"
#include "store/segment.h"
#include "util/testing/temp_dir.h"

namespace orvostore {
namespace {

namespace fs = std::filesystem;


// Builds 4096 bytes that depend only on `seed`, so equal seeds give equal blocks and different
// seeds give different hashes.
std::vector<uint8_t> block(uint32_t seed) {
  std::vector<uint8_t> b(4096);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((seed * 2654435761u + i * 31) >> 3);
  return b;
}

void BM_Crc32cBlock(benchmark::State& state) {
  const auto b = block(1);
  for (auto _ : state) benchmark::DoNotOptimize(crc32c(b));
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Crc32cBlock);

void BM_Blake3Block(benchmark::State& state) {
  const auto b = block(1);
  for (auto _ : state) benchmark::DoNotOptimize(blake3(b));
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Blake3Block);

// Appends `range(0)` block records and one commit, then drains: one store write.
void BM_AppendAndDrain(benchmark::State& state) {
  const orvolan::testing::TempDir temp("segment_bench");
  const fs::path& dir = temp.path();
  // Recovery of an empty folder gives an empty log to append to; the other benchmarks start the
  // same way.
  auto rec = Segments::recover(posix_file_system(), dir / "segments", 0, SegmentId(1));
  if (!rec) std::abort();
  Segments& s = rec->segments;
  const auto b = block(7);
  const Hash h = blake3(b);
  const std::vector<uint8_t> commit(64, 1);
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (!s.append(RecordKind::Block, Codec::Raw, h, b)) std::abort();
    }
    // Each iteration ends with one commit record and one drain, so range 32 measures 32 blocks per
    // drain against range 1's single block.
    if (!s.append(RecordKind::Commit, Codec::Raw, blake3(commit), commit) || !s.drain()) std::abort();
  }
  // 4148 bytes per block record is the 4096-byte payload plus 52 bytes of record header, the same
  // 52 the fetch below adds; the commit records are not counted.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 4148);
  fs::remove_all(dir);
}
// Bounded so a run writes at most about 130 MiB of temporary segments.
BENCHMARK(BM_AppendAndDrain)->Arg(1)->Iterations(20000);
// At 4148 bytes per record, 32 × 1000 records come to about 127 MiB.
BENCHMARK(BM_AppendAndDrain)->Arg(32)->Iterations(1000);

// Reads 32 adjacent records with fetch_all (one read).
void BM_FetchAllAdjacent(benchmark::State& state) {
  const orvolan::testing::TempDir temp("segment_bench");
  const fs::path& dir = temp.path();
  auto rec = Segments::recover(posix_file_system(), dir / "segments", 0, SegmentId(1));
  if (!rec) std::abort();
  Segments& s = rec->segments;
  std::vector<Location> locs;
  for (uint32_t i = 0; i < 32; ++i) {
    const auto b = block(i);
    locs.push_back(*s.append(RecordKind::Block, Codec::Raw, blake3(b), b));
  }
  if (!s.drain()) std::abort();
  std::vector<Pending> list;
  // Each pending read spans one record's header and payload (len + 52). The 32 records were
  // appended back to back, so the spans touch and fetch_all can serve them together.
  for (const auto& l : locs) list.push_back(*s.pending(l.segment, l.offset, l.len + 52));
  for (auto _ : state) benchmark::DoNotOptimize(Pending::fetch_all(list));
  state.SetBytesProcessed(int64_t(state.iterations()) * 32 * 4148);
  fs::remove_all(dir);
}
BENCHMARK(BM_FetchAllAdjacent);

// Recovery of a 64 MiB segment of blocks with a commit every 32 blocks.
void BM_RecoverScan(benchmark::State& state) {
  const orvolan::testing::TempDir temp("segment_bench");
  const fs::path& dir = temp.path();
  {
    // This scope closes the writing log before the timed recoveries open the folder again.
    auto rec = Segments::recover(posix_file_system(), dir / "segments", 0, SegmentId(1));
    if (!rec) std::abort();
    const std::vector<uint8_t> commit(64, 1);
    // 16384 records of 4148 bytes make about 65 MB. A commit follows every 32nd block (i = 31, 63,
    // …), so 16384 / 32 = 512 commits, which the recovery below checks.
    for (uint32_t i = 0; i < 16384; ++i) {
      const auto b = block(i);
      if (!rec->segments.append(RecordKind::Block, Codec::Raw, blake3(b), b)) std::abort();
      if (i % 32 == 31) {
        if (!rec->segments.append(RecordKind::Commit, Codec::Raw, blake3(commit), commit)) std::abort();
        if (!rec->segments.drain()) std::abort();
      }
    }
  }
  for (auto _ : state) {
    // Each iteration scans the whole segment again from the files on disk.
    auto rec = Segments::recover(posix_file_system(), dir / "segments", 0, SegmentId(1));
    if (!rec || rec->commits.size() != 512) std::abort();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 16384 * 4148);
  fs::remove_all(dir);
}
BENCHMARK(BM_RecoverScan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace orvostore

BENCHMARK_MAIN();
