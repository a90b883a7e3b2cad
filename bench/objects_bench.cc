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
