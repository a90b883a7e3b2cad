// Costs of the object layer's per-block work: encoding a written block (run
// outside the store lock), opening a fetched record with and without the
// content hash, and node-cache hits and misses.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "store/codec.h"
#include "store/objects.h"
#include "store/segment.h"

namespace orvostore {
namespace {

std::vector<uint8_t> block(bool compressible) {
  std::vector<uint8_t> b(kBlockSize);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < b.size(); ++i) b[i] = compressible ? uint8_t(i / 64) : uint8_t(rng());
  return b;
}

void BM_EncodedOf(benchmark::State& state) {
  const auto b = block(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(Encoded::of(b));
  state.SetBytesProcessed(int64_t(state.iterations() * kBlockSize));
}
BENCHMARK(BM_EncodedOf)->Arg(0)->Arg(1)->ArgNames({"compressible"});

// The whole blocks of one 1 MiB write, as Store::write prepares them before
// taking its lock; against Encoded::of one block at a time.
void BM_PreparedBlocks(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> blocks;
  for (int i = 0; i < 256; ++i) {
    auto b = block(state.range(0) != 0);
    b[0] = uint8_t(i);
    blocks.push_back(std::move(b));
  }
  std::vector<const uint8_t*> ptrs;
  for (const auto& b : blocks) ptrs.push_back(b.data());
  for (auto _ : state) {
    PreparedBlocks prepared(ptrs);
    prepared.encode();
    benchmark::DoNotOptimize(prepared.item(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 256 * kBlockSize));
}
BENCHMARK(BM_PreparedBlocks)->Arg(0)->Arg(1)->ArgNames({"compressible"});

void BM_Blake3Blocks(benchmark::State& state) {
  std::vector<uint8_t> data(256 * kBlockSize, 0x5a);
  std::vector<const uint8_t*> ptrs;
  for (size_t i = 0; i < 256; ++i) ptrs.push_back(data.data() + i * kBlockSize);
  std::vector<Hash> out(256);
  const bool together = state.range(0) != 0;
  for (auto _ : state) {
    if (together) {
      blake3_blocks(ptrs, out.data());
    } else {
      for (size_t i = 0; i < 256; ++i) out[i] = blake3(std::span(ptrs[i], kBlockSize));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * 256 * kBlockSize));
}
BENCHMARK(BM_Blake3Blocks)->Arg(0)->Arg(1)->ArgNames({"together"});

void BM_OpenRecord(benchmark::State& state) {
  const auto b = block(state.range(0) != 0);
  const Encoded e = Encoded::of(b);
  const auto header = RecordHeader::make(RecordKind::Block, e.codec(), e.hash, e.payload).encode();
  std::vector<uint8_t> rec(header.begin(), header.end());
  rec.insert(rec.end(), e.payload.begin(), e.payload.end());
  const Object object{.hash = e.hash, .kind = RecordKind::Block, .refs = 1, .location = {}};
  const bool verify = state.range(1) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(open_record(rec, object, verify));
  state.SetBytesProcessed(int64_t(state.iterations() * kBlockSize));
}
BENCHMARK(BM_OpenRecord)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"compressible", "verify"});

// A working set larger than the cache: every put evicts the oldest node.
void BM_NodeCacheChurn(benchmark::State& state) {
  NodeCache cache;
  auto node = std::make_shared<const Node>();
  ObjectId id = 1;
  for (auto _ : state) {
    cache.put(id, node);
    benchmark::DoNotOptimize(cache.get(id - (id > 100 ? 100 : 0)));
    ++id;
  }
  state.counters["cached"] = double(cache.size());
}
BENCHMARK(BM_NodeCacheChurn);

}  // namespace
}  // namespace orvostore

BENCHMARK_MAIN();
