// orvod over NFS: the store backend against a plain image file, driven by the
// same libnfs client in one run. Prints the store/image ratio of each figure.
//
//   build/plain/bench/orvod_bench [--benchmark_filter=...]
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "daemon/test_support.h"

namespace {

using orvod::testing::Daemon;
using orvod::testing::free_port;
using orvod::testing::NfsDisk;
using orvod::testing::ScratchDir;

constexpr uint64_t kDeviceSize = 1ull << 30;  // both targets
constexpr uint64_t kRegion = 256ull << 20;    // written by the write benchmark, read by the others
constexpr size_t kMiB = 1 << 20;

struct Target {
  std::string name;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<NfsDisk> disk;
  uint64_t next_write = 0;
};

ScratchDir* g_dir;
std::map<std::string, Target> g_targets;

// Unique content for every 4 KiB block written, so the store cannot
// deduplicate what the image file has to write.
void fill_unique(std::vector<uint8_t>& buf, uint64_t& counter) {
  for (size_t off = 0; off < buf.size(); off += 4096) {
    ++counter;
    std::memcpy(buf.data() + off, &counter, sizeof counter);
  }
}

bool start(const std::string& name, std::vector<std::string> args_before_addr) {
  Target t;
  t.name = name;
  const uint16_t port = free_port();
  args_before_addr.push_back("127.0.0.1:" + std::to_string(port));
  t.daemon = std::make_unique<Daemon>(args_before_addr, *g_dir / (name + ".err"));
  if (!t.daemon->wait_for_output("orvod serving")) {
    fmt::print(stderr, "{} did not start: {}\n", name, t.daemon->err());
    return false;
  }
  t.disk = std::make_unique<NfsDisk>(port);
  if (!t.disk->ok()) {
    fmt::print(stderr, "{}: {}\n", name, t.disk->error());
    return false;
  }
  // Fill the region the read benchmarks use, so that neither target reads
  // holes; unique content, so the store keeps every block.
  std::mt19937_64 rng(2);
  std::vector<uint8_t> buf(kMiB);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());  // incompressible
  uint64_t counter = 0;
  for (uint64_t off = 0; off < kRegion; off += kMiB) {
    fill_unique(buf, counter);
    if (!t.disk->write(off, buf)) return false;
  }
  if (!t.disk->commit()) return false;
  g_targets.emplace(name, std::move(t));
  return true;
}

void BM_SeqWrite1MiBCommit(benchmark::State& state, std::string name) {
  auto& t = g_targets.at(name);
  std::mt19937_64 rng(1);
  std::vector<uint8_t> buf(kMiB);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  uint64_t counter = uint64_t{1} << 40;  // past the fill's blocks
  for (auto _ : state) {
    // 8 MiB in 1 MiB writes, then COMMIT.
    for (int i = 0; i < 8; ++i) {
      fill_unique(buf, counter);
      if (!t.disk->write(t.next_write, buf)) state.SkipWithError("write failed");
      t.next_write = (t.next_write + kMiB) % kRegion;
    }
    if (!t.disk->commit()) state.SkipWithError("commit failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8 * kMiB);
}

void BM_SeqRead1MiB(benchmark::State& state, std::string name) {
  auto& t = g_targets.at(name);
  uint64_t offset = 0;
  for (auto _ : state) {
    auto r = t.disk->read(offset, kMiB);
    if (!r || r->size() != kMiB) state.SkipWithError("read failed");
    offset = (offset + kMiB) % kRegion;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_RandRead4KiB(benchmark::State& state, std::string name) {
  auto& t = g_targets.at(name);
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    const uint64_t offset = (rng() % (kRegion / 4096)) * 4096;
    auto r = t.disk->read(offset, 4096);
    if (!r || r->size() != 4096) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Keeps the console output and remembers bytes per second by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // "kind/target/min_time:..." -> "kind/target"
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/min_time"));
      if (it != r.counters.end()) rates[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ScratchDir dir;
  g_dir = &dir;

  Daemon create({"--create-store", (dir / "store").string(), std::to_string(kDeviceSize)}, dir / "create.err");
  if (create.exit_code() != 0) {
    fmt::print(stderr, "cannot create the store: {}\n", create.err());
    return 1;
  }
  {
    std::ofstream image(dir / "disk.img", std::ios::binary);
  }
  std::filesystem::resize_file(dir / "disk.img", kDeviceSize);
  if (!start("store", {"--store", (dir / "store").string()}) || !start("image", {(dir / "disk.img").string()}))
    return 1;

  const char* kinds[] = {"seq_write_1MiB_commit", "seq_read_1MiB", "rand_read_4KiB"};
  void (*fns[])(benchmark::State&, std::string) = {BM_SeqWrite1MiBCommit, BM_SeqRead1MiB, BM_RandRead4KiB};
  for (int k = 0; k < 3; ++k)
    for (const char* target : {"image", "store"})
      benchmark::RegisterBenchmark(fmt::format("{}/{}", kinds[k], target).c_str(), fns[k], std::string(target))
          ->UseRealTime()
          ->MinTime(1.0);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  fmt::print("\nstore/image throughput ratio (1.0 = as fast as a plain file):\n");
  for (const char* kind : kinds) {
    auto s = reporter.rates.find(fmt::format("{}/store", kind));
    auto i = reporter.rates.find(fmt::format("{}/image", kind));
    if (s == reporter.rates.end() || i == reporter.rates.end() || i->second == 0) continue;
    fmt::print("  {:<24} {:.2f}\n", kind, s->second / i->second);
  }
  g_targets.clear();  // clients first, then the daemons
  benchmark::Shutdown();
  return 0;
}
