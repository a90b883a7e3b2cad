// Store throughput against a plain file in the same run.
//
// Writes: 1 MiB per call with 1, 2, 4 and 8 writer threads, of unique
// incompressible data, unique compressible data, data the store already holds
// (every block a deduplication hit) and zeros. Reads: sequential and random
// 4 KiB, and sequential 1 MiB, of data checkpointed into the database before
// the reads start. The baseline writes the same bytes with pwrite to a plain
// file that a helper thread syncs once a second, and reads them back with
// pread. After the table the store's figures are printed as ratios to the
// baseline, followed by the write latency (p99, maximum) of 4 writers over
// several checkpoints and, for that run, what the disk wrote against what it
// takes, where the slowest writes spent their time (hashing and compressing,
// their turn among writers, the main lock, their hold, the write-out to the
// segment, the backlog), how long the main lock was held and waited for, by
// holder, with the checkpoint's unlocked phases (its file syncs, its database
// write) and the writers' waits for the backlog.
//
// Run: build/plain/bench/store_bench [--benchmark_filter=...] [--no-latency]
// (--no-latency leaves out the latency run, for profiling the table's cases)
// build/plain/bench/store_bench --fill GIB: only the fill of a fresh store
// in 6 GiB steps (see fill_only), the speed as the store fills.
// build/plain/bench/store_bench --random-reads N: only N random 4 KiB reads
// of one thread after the read benchmarks' setup, for counting what one read
// costs (perf stat with N and with 0; the difference over N).
// The files go to a temporary directory under TMPDIR (default /tmp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "process_io.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/testing/workload.h"

namespace {

using orvolan::bench::bytes_written;
using orvostore::Store;
using orvostore::testing::Bytes;
using orvostore::testing::Rng;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDevice = uint64_t{1} << 43;       // 8 TiB, as the daemon makes it
constexpr uint64_t kRegion = uint64_t{1} << 38;       // per writer thread
constexpr uint64_t kPoolCount = 64;                   // 1 MiB buffers the store already holds
constexpr uint64_t kReadSpan = 256 * kMiB;            // what the read benchmarks cover

enum class Data { Unique, Compressible, Dedup, Zeros };
const char* data_name(Data d) {
  switch (d) {
    case Data::Unique: return "unique";
    case Data::Compressible: return "compressible";
    case Data::Dedup: return "dedup";
    case Data::Zeros: return "zeros";
  }
  return "?";
}

// Text-like bytes that LZ4 shrinks to about a third.
Bytes compressible_mib(uint64_t seed) {
  static const char* words[] = {"store ", "block ", "commit ", "segment ", "record ", "the ", "of ", "a ",
                                "checkpoint ", "hash ", "tree ", "node ", "write ", "read ", "flush ", "sync "};
  Rng rng(seed);
  Bytes out;
  out.reserve(kMiB);
  while (out.size() < kMiB) {
    const char* w = words[rng.below(16)];
    for (const char* p = w; *p && out.size() < kMiB; ++p) out.push_back(std::byte(*p));
  }
  return out;
}

// Makes every 4 KiB block of `buf` unique by stamping a counter into it.
void stamp(Bytes& buf, uint64_t& counter) {
  for (size_t at = 0; at < buf.size(); at += 4096) {
    uint64_t c = ++counter;
    std::memcpy(buf.data() + at, &c, 8);
  }
}

// What every thread of one benchmark run writes, shared through Setup.
struct Fixture {
  std::optional<orvostore::testing::TempDir> dir;
  std::optional<Store> store;
  int file = -1;  // baseline
  std::vector<Bytes> pool;
  std::thread syncer;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};
Fixture fx;

void start_syncer() {
  fx.stop = false;
  fx.syncer = std::thread([] {
    std::unique_lock lock(fx.mutex);
    while (!fx.wake.wait_for(lock, std::chrono::seconds(1), [] { return fx.stop; })) {
      if (fsync(fx.file) != 0) std::perror("fsync");
    }
  });
}

void stop_syncer() {
  {
    std::lock_guard lock(fx.mutex);
    fx.stop = true;
  }
  fx.wake.notify_all();
  if (fx.syncer.joinable()) fx.syncer.join();
}

std::vector<Bytes> make_pool() {
  std::vector<Bytes> pool;
  for (uint64_t i = 0; i < kPoolCount; ++i) pool.push_back(orvostore::testing::random_bytes(1000 + i, kMiB));
  return pool;
}

void open_store() {
  fx.dir.emplace();
  auto store = Store::create(fx.dir->path() / "store", kDevice);
  if (!store) {
    std::fprintf(stderr, "create: %s\n", store.error().message().c_str());
    std::abort();
  }
  fx.store.emplace(std::move(*store));
  if (fx.pool.empty()) fx.pool = make_pool();
  // The pool lies at the device's end, so dedup writes hit it.
  for (uint64_t i = 0; i < kPoolCount; ++i) {
    if (!fx.store->write(kDevice - (i + 1) * kMiB, fx.pool[i])) std::abort();
  }
  if (!fx.store->flush(true)) std::abort();
}

void print_holds(const orvostore::HoldStats::Totals& h);

void close_store() {
  fx.store.reset();
  fx.dir.reset();
}

void setup_store(const benchmark::State&) { open_store(); }
void teardown_store(const benchmark::State&) { close_store(); }
// For the write runs whose holds are worth comparing: prints them first.
void teardown_store_holds(const benchmark::State&) {
  print_holds(orvostore::hold_stats(*fx.store).totals());
  close_store();
}

void setup_file(const benchmark::State&) {
  fx.dir.emplace();
  fx.file = ::open((fx.dir->path() / "plain.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fx.file < 0) std::abort();
  if (fx.pool.empty()) fx.pool = make_pool();
  start_syncer();
}

void teardown_file(const benchmark::State&) {
  stop_syncer();
  ::close(fx.file);
  fx.file = -1;
  fx.dir.reset();
}

// The bytes of one write of `data`; unique kinds get fresh stamps each call.
struct Source {
  Data data;
  Bytes buf;
  uint64_t counter;
  uint64_t i = 0;

  Source(Data d, int thread) : data(d), counter(uint64_t(thread) << 48) {
    if (d == Data::Unique) buf = orvostore::testing::random_bytes(77 + thread, kMiB);
    if (d == Data::Compressible) buf = compressible_mib(77 + thread);
    if (d == Data::Zeros) buf = Bytes(kMiB);
  }
  std::span<const std::byte> next() {
    ++i;
    if (data == Data::Dedup) return fx.pool[(i * 7 + counter) % kPoolCount];
    if (data != Data::Zeros) stamp(buf, counter);
    return buf;
  }
};

void BM_StoreWrite(benchmark::State& state, Data data) {
  Source src(data, state.thread_index());
  uint64_t offset = uint64_t(state.thread_index()) * kRegion;
  for (auto _ : state) {
    if (auto r = fx.store->write(offset, src.next()); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    offset += kMiB;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

void BM_FileWrite(benchmark::State& state, Data data) {
  Source src(data, state.thread_index());
  uint64_t offset = uint64_t(state.thread_index()) * 64 * 1024 * kMiB;
  for (auto _ : state) {
    auto bytes = src.next();
    if (pwrite(fx.file, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size())) {
      state.SkipWithError("pwrite");
      break;
    }
    offset += kMiB;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

// Overwrites: each writer thread keeps to kOverwriteSpan bytes of its
// region, all written and checkpointed before the run starts.
constexpr uint64_t kOverwriteSpan = 128 * kMiB;

void setup_store_overwrites(const benchmark::State& state) {
  open_store();
  for (int t = 0; t < state.threads(); ++t) {
    Source src(Data::Unique, 100 + t);
    for (uint64_t at = 0; at < kOverwriteSpan; at += kMiB) {
      if (!fx.store->write(uint64_t(t) * kRegion + at, src.next())) std::abort();
    }
  }
  if (!fx.store->flush(true)) std::abort();
  if (!orvostore::checkpoint_now(*fx.store)) std::abort();
  orvostore::hold_stats(*fx.store).reset();
}

void BM_StoreOverwrite(benchmark::State& state) {
  Source src(Data::Unique, state.thread_index());
  const uint64_t base = uint64_t(state.thread_index()) * kRegion;
  uint64_t at = 0;
  for (auto _ : state) {
    if (auto r = fx.store->write(base + at, src.next()); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    at = (at + kMiB) % kOverwriteSpan;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

// Reads cover kReadSpan bytes of pool content, written once per run.
void fill_store_reads() {
  open_store();
  for (uint64_t at = 0; at < kReadSpan; at += kMiB) {
    Bytes b = orvostore::testing::random_bytes(at, kMiB);
    if (!fx.store->write(at, b)) std::abort();
  }
  if (!fx.store->flush(true)) std::abort();
  // Read what the database holds, not an overlay a checkpoint is emptying.
  if (!orvostore::checkpoint_now(*fx.store)) std::abort();
}
void setup_store_reads(const benchmark::State&) { fill_store_reads(); }

void setup_file_reads(const benchmark::State& s) {
  setup_file(s);
  for (uint64_t at = 0; at < kReadSpan; at += kMiB) {
    Bytes b = orvostore::testing::random_bytes(at, kMiB);
    if (pwrite(fx.file, b.data(), b.size(), off_t(at)) != ssize_t(b.size())) std::abort();
  }
  fsync(fx.file);
}

template <bool kStore>
void read_loop(benchmark::State& state, bool random, uint64_t len) {
  Rng rng(500 + state.thread_index());
  Bytes buf(len);
  const uint64_t units = kReadSpan / len;
  uint64_t next = uint64_t(state.thread_index()) * (units / 8);
  for (auto _ : state) {
    uint64_t unit = random ? rng.below(units) : (next++ % units);
    if constexpr (kStore) {
      if (!fx.store->read(unit * len, buf)) {
        state.SkipWithError("read");
        break;
      }
    } else {
      if (pread(fx.file, buf.data(), len, off_t(unit * len)) != ssize_t(len)) {
        state.SkipWithError("pread");
        break;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_StoreRead(benchmark::State& state, bool random) { read_loop<true>(state, random, 4096); }
void BM_FileRead(benchmark::State& state, bool random) { read_loop<false>(state, random, 4096); }
void BM_StoreRead1M(benchmark::State& state) { read_loop<true>(state, false, kMiB); }
void BM_FileRead1M(benchmark::State& state) { read_loop<false>(state, false, kMiB); }

// Collects bytes per second by benchmark name while printing as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void register_all() {
  const int threads[] = {1, 2, 4, 8};
  for (Data d : {Data::Unique, Data::Compressible, Data::Dedup, Data::Zeros}) {
    std::string n = data_name(d);
    for (int t : threads) {
      benchmark::RegisterBenchmark(("file_write/" + n).c_str(), BM_FileWrite, d)
          ->Setup(setup_file)->Teardown(teardown_file)->Threads(t)->MinTime(1.5)->UseRealTime();
      benchmark::RegisterBenchmark(("store_write/" + n).c_str(), BM_StoreWrite, d)
          ->Setup(setup_store)->Teardown(d == Data::Unique ? teardown_store_holds : teardown_store)->Threads(t)->MinTime(1.5)->UseRealTime();
    }
  }
  for (int t : {1, 4}) {
    benchmark::RegisterBenchmark("store_overwrite/unique", BM_StoreOverwrite)
        ->Setup(setup_store_overwrites)->Teardown(teardown_store_holds)->Threads(t)->MinTime(1.5)->UseRealTime();
  }
  for (bool random : {false, true}) {
    std::string n = random ? "random" : "sequential";
    for (int t : {1, 4}) {
      benchmark::RegisterBenchmark(("file_read4k/" + n).c_str(), BM_FileRead, random)
          ->Setup(setup_file_reads)->Teardown(teardown_file)->Threads(t)->MinTime(1.0)->UseRealTime();
      benchmark::RegisterBenchmark(("store_read4k/" + n).c_str(), BM_StoreRead, random)
          ->Setup(setup_store_reads)->Teardown(teardown_store)->Threads(t)->MinTime(1.0)->UseRealTime();
    }
  }
  for (int t : {1, 4}) {
    benchmark::RegisterBenchmark("file_read1m/sequential", BM_FileRead1M)
        ->Setup(setup_file_reads)->Teardown(teardown_file)->Threads(t)->MinTime(1.0)->UseRealTime();
    benchmark::RegisterBenchmark("store_read1m/sequential", BM_StoreRead1M)
        ->Setup(setup_store_reads)->Teardown(teardown_store)->Threads(t)->MinTime(1.0)->UseRealTime();
  }
}

// The main lock's hold times over a run: the histogram, then count, mean
// and longest hold per holder (and the unlocked checkpoint phases).
void print_holds(const orvostore::HoldStats::Totals& h) {
  using orvostore::HoldStats;
  std::printf("main lock holds (ms):");
  double low = 0;
  for (size_t i = 0; i < h.buckets.size(); ++i) {
    if (i < HoldStats::kBucketsMs.size()) {
      std::printf(" %g-%g: %llu,", low, HoldStats::kBucketsMs[i], (unsigned long long)h.buckets[i]);
      low = HoldStats::kBucketsMs[i];
    } else {
      std::printf(" >%g: %llu\n", low, (unsigned long long)h.buckets[i]);
    }
  }
  for (int s = 0; s < HoldStats::kSites; ++s) {
    if (h.count[s] == 0) continue;
    std::printf("  %-28s %7llu  mean %8.3f  max %8.2f", HoldStats::name(HoldStats::Site(s)),
                (unsigned long long)h.count[s], h.total_ms[s] / double(h.count[s]), h.max_ms[s]);
    if (s < HoldStats::kFirstUnlocked) {
      std::printf("   wait: mean %7.3f  max %8.2f", h.total_wait_ms[s] / double(h.count[s]), h.max_wait_ms[s]);
    }
    std::printf("\n");
  }
}

// Where one write of the latency run spent its time (ms).
struct WriteTimes {
  double total, gate, lock, hold, backlog, pace, prepare, writeout;
  static WriteTimes of(double total, const orvostore::HoldStats::WriteTrace& t) {
    return {total,
            double(t.gate_ns) / 1e6,
            double(t.lock_ns) / 1e6,
            double(t.hold_ns) / 1e6,
            double(t.backlog_ns) / 1e6,
            double(t.pace_ns) / 1e6,
            double(t.prepare_ns) / 1e6,
            double(t.writeout_ns) / 1e6};
  }
  double rest() const { return total - gate - lock - hold - backlog - pace - prepare - writeout; }
};

// The breakdown of the writes at or above p99, as means, and of the five
// slowest: what the tail is made of.
void print_slow_writes(std::vector<WriteTimes> each, double p99) {
  std::sort(each.begin(), each.end(), [](const WriteTimes& a, const WriteTimes& b) { return a.total > b.total; });
  WriteTimes sum{};
  size_t n = 0;
  for (const WriteTimes& w : each) {
    if (w.total < p99) break;
    sum.total += w.total, sum.gate += w.gate, sum.lock += w.lock, sum.hold += w.hold;
    sum.backlog += w.backlog, sum.pace += w.pace, sum.prepare += w.prepare, sum.writeout += w.writeout;
    ++n;
  }
  auto line = [](const char* what, const WriteTimes& w, double d) {
    std::printf("  %-16s total %7.2f  prepare %6.2f  writer turn %7.2f  main lock %7.2f  hold %6.2f  "
                "write-out %6.2f  backlog %7.2f  paced %6.2f  other %6.2f\n",
                what, w.total / d, w.prepare / d, w.gate / d, w.lock / d, w.hold / d, w.writeout / d,
                w.backlog / d, w.pace / d, w.rest() / d);
  };
  std::printf("where slow writes wait (ms):\n");
  if (n > 0) line("mean of >= p99", sum, double(n));
  for (size_t i = 0; i < std::min<size_t>(5, each.size()); ++i) line(i == 0 ? "slowest" : "", each[i], 1);
}

// Bytes the disk under `dir` has written so far, from the kernel's counters
// of its device (-1 when they cannot be read). Counts every writer of that
// disk, so it means something on a quiet machine only.
int64_t disk_bytes_written(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return -1;
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                   "/stat");
  uint64_t field[7] = {};
  for (uint64_t& f : field) {
    if (!(in >> f)) return -1;
  }
  return int64_t(field[6] * 512);  // sectors written, of 512 bytes whatever the device's own
}

// What the disk under `dir` takes at most: 512 MiB written in 1 MiB pieces
// around the page cache, then synced (MB/s; -1 where the file system refuses
// direct writes).
double disk_ceiling(const std::filesystem::path& dir) {
  const std::string path = (dir / "ceiling").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  void* buffer = nullptr;
  if (posix_memalign(&buffer, 4096, kMiB) != 0) {
    ::close(fd);
    return -1;
  }
  const Bytes data = orvostore::testing::random_bytes(7, kMiB);
  std::memcpy(buffer, data.data(), kMiB);
  constexpr uint64_t kPieces = 512;
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (uint64_t i = 0; i < kPieces && ok; ++i) ok = ::pwrite(fd, buffer, kMiB, off_t(i * kMiB)) == ssize_t(kMiB);
  ok = ok && ::fdatasync(fd) == 0;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::free(buffer);
  ::close(fd);
  ::unlink(path.c_str());
  return ok ? double(kPieces * kMiB) / took / 1e6 : -1;
}

// Latency of 1 MiB unique writes by 4 threads for several seconds, so that
// several checkpoints (one a second) fall inside. Also what the disk wrote
// meanwhile against what it can take: past its ceiling, writes wait for the
// disk, and no order of the store's work makes them fast.
void latency_run(double seconds) {
  open_store();
  const std::filesystem::path dir = fx.dir->path();
  const double ceiling = disk_ceiling(dir);
  const int64_t disk_before = disk_bytes_written(dir);
  const auto run_start = std::chrono::steady_clock::now();
  std::vector<std::vector<double>> ms(4);
  std::vector<std::vector<WriteTimes>> times(4);
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      Source src(Data::Unique, t);
      uint64_t offset = uint64_t(t) * kRegion;
      while (std::chrono::steady_clock::now() < end) {
        auto bytes = src.next();
        auto start = std::chrono::steady_clock::now();
        if (!fx.store->write(offset, bytes)) failed = true;
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ms[t].push_back(took);
        times[t].push_back(WriteTimes::of(took, orvostore::HoldStats::last_write()));
        offset += kMiB;
      }
    });
  }
  for (auto& w : writers) w.join();
  const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
  const int64_t disk_after = disk_bytes_written(dir);
  const auto holds = orvostore::hold_stats(*fx.store).totals();
  close_store();
  std::vector<double> all;
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (all.empty() || failed) {
    std::printf("latency run failed\n");
    return;
  }
  double p99 = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
  std::printf("\nwrite latency, 4 writers, 1 MiB unique, %.0f s (about %.0f checkpoints): %zu writes, "
              "p50 %.2f ms, p99 %.2f ms, max %.2f ms  [goal p99 < 10 ms: %s]\n",
              seconds, seconds, all.size(), all[all.size() / 2], p99, all.back(), p99 < 10 ? "met" : "not met");
  std::printf("goal max < 50 ms: %s\n", all.back() < 50 ? "met" : "not met");
  if (disk_before >= 0 && disk_after >= disk_before) {
    const double data = double(all.size() * kMiB);
    const double disk = double(disk_after - disk_before);
    std::printf("disk: wrote %.0f MB/s during the run, %.2f bytes per byte of data; takes %.0f MB/s at most "
                "(direct sequential writes)\n",
                disk / run_seconds / 1e6, disk / data, ceiling);
  }
  std::vector<WriteTimes> each;
  for (auto& v : times) each.insert(each.end(), v.begin(), v.end());
  print_slow_writes(each, p99);
  print_holds(holds);
}

// CPU seconds the store's checkpoint thread has used so far (0 when not found).
double checkpoint_thread_cpu() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  double seconds = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm.rfind("orvostore-ckpt", 0) != 0) continue;
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
      size_t end = stat.find(' ', at);
      if (end == std::string::npos) end = stat.size();
      fields.push_back(stat.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() > 12) seconds += double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return seconds;
}

double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a fixed amount of 1 MiB unique writes by one writer costs, fresh
// (to blocks never written) and as overwrites (of blocks written and
// checkpointed before): wall time, the process's CPU time and the checkpoint
// thread's share, up to the end of a checkpoint that takes in the last write.
// CPU time is the figure that a loaded machine disturbs least.
void cost_run() {
  constexpr uint64_t kWritten = 512 * kMiB;
  std::printf("\n1 writer, %llu MiB of 1 MiB unique writes, up to the checkpoint after them:\n",
              (unsigned long long)(kWritten / kMiB));
  double wall[2] = {0, 0};
  for (bool overwrite : {false, true}) {
    open_store();
    Source src(Data::Unique, 300);
    for (uint64_t at = 0; at < kOverwriteSpan; at += kMiB) {
      if (!fx.store->write(at, src.next())) std::abort();
    }
    if (!fx.store->flush(true) || !orvostore::checkpoint_now(*fx.store)) std::abort();
    const uint64_t base = overwrite ? 0 : kRegion;
    orvostore::hold_stats(*fx.store).reset();
    const double cpu0 = process_cpu();
    const double ckpt0 = checkpoint_thread_cpu();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < kWritten; done += kMiB) {
      const uint64_t at = overwrite ? done % kOverwriteSpan : done;
      if (!fx.store->write(base + at, src.next())) std::abort();
    }
    if (!fx.store->flush(true) || !orvostore::checkpoint_now(*fx.store)) std::abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu() - cpu0;
    const double ckpt = checkpoint_thread_cpu() - ckpt0;
    const auto holds = orvostore::hold_stats(*fx.store).totals();
    close_store();
    wall[overwrite] = seconds;
    std::printf("  %-10s %7.0f MB/s  wall %6.0f ms  CPU %6.0f ms  (checkpoint thread %5.0f ms)\n",
                overwrite ? "overwrite" : "fresh", double(kWritten) / seconds / 1e6, seconds * 1e3, cpu * 1e3,
                ckpt * 1e3);
    print_holds(holds);
  }
  std::printf("  overwrite wall time %.2f times fresh\n", wall[1] / wall[0]);
}

}  // namespace

// A fresh 8 TiB store filled with `gib` GiB of unique incompressible data,
// 1 MiB per write from 4 threads, in steps of 6 GiB, each ended by a full
// flush: per step its speed and what the process wrote per byte of data;
// then the last step's speed against the mean of the first two (6 to 12 GiB
// stored).
int fill_only(uint64_t gib) {
  constexpr uint64_t kStep = uint64_t{6} << 30;
  constexpr int kThreads = 4;
  open_store();
  std::printf("%10s %10s %14s\n", "stored", "MB/s", "disk B per B");
  std::vector<double> speeds;
  uint64_t counter = 0;
  std::atomic<uint64_t> next{0};
  std::vector<Bytes> buffers;
  for (int t = 0; t < kThreads; ++t) buffers.push_back(orvostore::testing::random_bytes(77 + t, kMiB));
  for (uint64_t done = 0; done + kStep <= (gib << 30); done += kStep) {
    const uint64_t before = bytes_written();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Bytes& buf = buffers[size_t(t)];
        uint64_t stamp_counter = (uint64_t(t) << 48) + counter;
        for (uint64_t at; (at = next.fetch_add(kMiB)) < done + kStep;) {
          stamp(buf, stamp_counter);
          if (!fx.store->write(at, buf)) std::abort();
        }
      });
    }
    for (auto& th : threads) th.join();
    next = done + kStep;
    counter += kStep;
    if (!fx.store->flush(true)) std::abort();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    speeds.push_back(double(kStep) / s / 1e6);
    std::printf("%6llu GiB %10.0f %14.3f\n", (unsigned long long)((done + kStep) >> 30), speeds.back(),
                double(bytes_written() - before) / double(kStep));
    std::fflush(stdout);
  }
  if (speeds.size() >= 3) {
    std::printf("last step / mean of 6..12 GiB steps: %.2f\n", speeds.back() / ((speeds[0] + speeds[1]) / 2));
  }
  close_store();
  return 0;
}

// N random 4 KiB reads by this thread over the read benchmarks' data.
int random_reads_only(uint64_t n) {
  fill_store_reads();
  Rng rng(500);
  Bytes buf(4096);
  const uint64_t units = kReadSpan / 4096;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    if (!fx.store->read(rng.below(units) * 4096, buf)) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (n > 0) std::printf("%llu random 4 KiB reads: %.0f ns each\n", (unsigned long long)n, s * 1e9 / double(n));
  close_store();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--random-reads") {
    return random_reads_only(std::strtoull(argv[2], nullptr, 10));
  }
  if (argc == 3 && std::string_view(argv[1]) == "--fill") return fill_only(std::strtoull(argv[2], nullptr, 10));
  bool latency = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-latency") {
      latency = false;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nstore / plain file (same bytes, same threads):\n");
  auto& r = collector.rates;
  auto ratio = [&](const std::string& store, const std::string& file) -> double {
    if (!r.contains(store) || !r.contains(file) || r[file] == 0) return -1;
    return r[store] / r[file];
  };
  for (Data d : {Data::Unique, Data::Compressible, Data::Dedup, Data::Zeros}) {
    std::string n = data_name(d);
    for (int t : {1, 2, 4, 8}) {
      std::string suffix = "/min_time:1.500/real_time/threads:" + std::to_string(t);
      double x = ratio("store_write/" + n + suffix, "file_write/" + n + suffix);
      if (x >= 0) std::printf("  write %-13s %d threads: %6.2f\n", n.c_str(), t, x);
    }
  }
  for (int t : {1, 4}) {
    std::string suffix = "/min_time:1.500/real_time/threads:" + std::to_string(t);
    double x = ratio("store_overwrite/unique" + suffix, "file_write/unique" + suffix);
    double y = ratio("store_overwrite/unique" + suffix, "store_write/unique" + suffix);
    if (x >= 0) std::printf("  overwrite unique     %d threads: %6.2f (%.2f of fresh store writes)\n", t, x, y);
  }
  for (std::string n : {"sequential", "random"}) {
    for (int t : {1, 4}) {
      std::string suffix = "/min_time:1.000/real_time/threads:" + std::to_string(t);
      double x = ratio("store_read4k/" + n + suffix, "file_read4k/" + n + suffix);
      if (x >= 0) std::printf("  read 4k %-11s %d threads: %6.2f\n", n.c_str(), t, x);
    }
  }
  for (int t : {1, 4}) {
    std::string suffix = "/min_time:1.000/real_time/threads:" + std::to_string(t);
    double x = ratio("store_read1m/sequential" + suffix, "file_read1m/sequential" + suffix);
    if (x >= 0) std::printf("  read 1m sequential  %d threads: %6.2f\n", t, x);
  }
  const std::string one = "/min_time:1.000/real_time/threads:1";
  const std::string four_readers = "/min_time:1.000/real_time/threads:4";
  double scale = ratio("store_read4k/random" + four_readers, "store_read4k/random" + one);
  if (scale >= 0) {
    std::printf("goal, 4 KiB random reads: 4 threads %.2f times one thread (goal >= 3: %s)\n", scale,
                scale >= 3 ? "met" : "not met");
  }
  std::string four = "/min_time:1.500/real_time/threads:4";
  std::string one_writer = "/min_time:1.500/real_time/threads:1";
  double unique1 = ratio("store_write/unique" + one_writer, "file_write/unique" + one_writer);
  double unique4 = ratio("store_write/unique" + four, "file_write/unique" + four);
  double dedup4 = ratio("store_write/dedup" + four, "file_write/dedup" + four);
  if (unique1 >= 0 && unique4 >= 0 && dedup4 >= 0) {
    std::printf("goals: unique writes %.2f of baseline with 1 writer (goal >= 0.6: %s), %.2f with 4 (goal >= "
                "0.8: %s); dedup hits %.2f times the baseline with 4 (goal >= 2: %s)\n",
                unique1, unique1 >= 0.6 ? "met" : "not met", unique4, unique4 >= 0.8 ? "met" : "not met", dedup4,
                dedup4 >= 2 ? "met" : "not met");
  }
  cost_run();
  if (latency) latency_run(6.0);
  benchmark::Shutdown();
  return 0;
}
