// Memory and metadata size while a store fills up: writes unique,
// incompressible data to a fresh 8 TiB store in 1 MiB writes, then reads all
// of it back (checking every byte), and prints after every step the resident
// memory (anonymous and file-backed) and the size of "meta.db".
//
// What to look for: anonymous memory levels off after the first few GiB and
// stays there through the reads; meta.db ends at no more than 4 % of the data.
//
//   build/plain/bench/memory_bench [--gib N] [--step-gib N] [--threads N] [--orvod]
//
// By default the store runs in this process (its memory is this process's);
// --orvod serves it from the real daemon and writes through NFS (libnfs), one
// client connection per thread, and reports the daemon's memory. The store
// goes to a temporary directory under TMPDIR (default /tmp) and is removed at
// the end; 32 GiB of data need about 33 GB there. At the end it prints the
// pages of each table and the free pages of the file.
//
// What grew, and what bounds it now (in process, 4 writers, on the 8-core
// development VM; "before" is the store as it was):
//
// - The checkpoint could not keep up with unique writes: random hash keys
//   change about one 4 KiB page of "hashes" each, so copying a second of
//   writes into meta.db takes longer than a second. Everything not yet
//   checkpointed stays in the overlay, the synced delta and the unsynced
//   list, which grew with the data written. Writers now wait after their
//   write while the overlay holds more than Shared::kBacklogObjects objects,
//   and wake the checkpoint thread. Unique writes run at the checkpoint's
//   pace: about 60-80 MB/s here, where before they were taken at about
//   200 MB/s with the backlog growing behind them.
// - The database keeps every page a write transaction changes in memory,
//   and one checkpoint was one transaction, which changed nearly every page
//   of "hashes" once the table grew. Checkpoints now write at most
//   kCheckpointBatch scattered rows per transaction.
// - The node cache's budget was 128 MiB, filled only after 64 GiB of
//   writes; it is 32 MiB (NodeCache::kDefaultBytes), filled after 16 GiB.
//   RssAnon, before: 240, 320, 420, 490 MiB at 4, 8, 12, 16 GiB; after:
//   98, 126, 134, 138, 139, 150, 150, 150 MiB at 4 to 32 GiB, 157-159 MiB
//   while all 32 GiB are read back.
// - "objects" rows were put in rising key order, which splits every page
//   in half: 127 bytes per row; appended, 74.5 (the rows' own size).
//   "hashes" stays at 76 bytes per row (random keys).
// - The file carried the pages that the last transaction replaced (about
//   twice the pages one checkpoint changes): 124k free pages beside 208k
//   pages of tables at 16 GiB. With the smaller transactions, and the read
//   view dropped between them so those pages can be reused, 20k free pages
//   beside 312k at 32 GiB.
//   meta.db, before: 1298 MiB for 16 GiB (7.9 %); after: 1298 MiB for
//   32 GiB (3.96 %).
// - Reads keep the locations of objects found in the database in a table of
//   LocationCache::kDefaultSlots slots (16 MiB, backed as it is written, in
//   2 MiB pages where the system has them): up to 16 MiB more once a few
//   GiB have been read.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <lmdb.h>

#include "daemon/test_support.h"
#include "store/store.h"
#include "store/testing/workload.h"
#include "util/testing/temp_dir.h"

namespace {

using orvostore::Store;
using orvostore::testing::Rng;
using orvolan::testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kDevice = uint64_t{1} << 43;  // 8 TiB, as the daemon makes it
constexpr size_t kWrite = 1 << 20;

struct Options {
  uint64_t gib = 32;
  uint64_t step_gib = 4;
  unsigned threads = 4;
  bool orvod = false;
};

// Every 4 KiB block gets content of its own, derived from its number, so the
// reads can check it and nothing deduplicates or compresses.
void fill(uint64_t offset, std::span<uint8_t> out) {
  for (size_t at = 0; at < out.size(); at += 4096) {
    Rng rng((offset + at) / 4096 * 0x9E3779B97F4A7C15ull + 1);
    for (size_t i = 0; i < 4096; i += 8) {
      uint64_t v = rng.next();
      std::memcpy(out.data() + at + i, &v, 8);
    }
  }
}

struct Memory {
  uint64_t anon = 0;
  uint64_t file = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  uint64_t kb;
  while (in >> key) {
    if (key == "RssAnon:" && in >> kb) m.anon = kb * 1024;
    else if (key == "RssFile:" && in >> kb) m.file = kb * 1024;
  }
  return m;
}

uint64_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Pages of "meta.db" by table, and the free pages LMDB keeps for reuse, read
// with a read-only environment of its own once the store is closed.
void print_pages(const std::filesystem::path& db) {
  MDB_env* env;
  if (mdb_env_create(&env) != 0) return;
  mdb_env_set_maxdbs(env, 8);
  MDB_txn* txn;
  if (mdb_env_open(env, db.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0) != 0 ||
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) {
    mdb_env_close(env);
    return;
  }
  uint64_t table_pages = 0;
  for (const char* name : {"objects", "hashes", "live", "snapshots", "meta"}) {
    MDB_dbi dbi;
    MDB_stat st;
    if (mdb_dbi_open(txn, name, 0, &dbi) != 0 || mdb_stat(txn, dbi, &st) != 0) continue;
    table_pages += st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
    fmt::print("  {:<9} {:>10} rows {:>8} leaf pages {:>6} branch pages {:>6.1f} bytes per row\n", name,
               st.ms_entries, st.ms_leaf_pages, st.ms_branch_pages,
               st.ms_entries ? double(st.ms_leaf_pages) * st.ms_psize / double(st.ms_entries) : 0.0);
  }
  uint64_t free_pages = 0;
  MDB_cursor* c;
  if (mdb_cursor_open(txn, 0, &c) == 0) {  // the free list
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      free_pages += *static_cast<const size_t*>(v.mv_data);  // each record: count, then page numbers
    }
    mdb_cursor_close(c);
  }
  MDB_envinfo info;
  mdb_env_info(env, &info);
  fmt::print("  pages used {} (tables {}), free for reuse {}\n", info.me_last_pgno + 1, table_pages, free_pages);
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

// One client of the device: the store itself or one NFS connection.
class Device {
 public:
  virtual ~Device() = default;
  virtual bool write(uint64_t offset, const std::vector<uint8_t>& data) = 0;
  virtual bool read(uint64_t offset, std::vector<uint8_t>& out) = 0;
  virtual bool flush() = 0;
};

class StoreDevice final : public Device {
 public:
  explicit StoreDevice(const Store& store) : store_(store) {}
  bool write(uint64_t offset, const std::vector<uint8_t>& data) override {
    auto r = store_.write(offset, std::as_bytes(std::span(data)));
    if (!r) fmt::print(stderr, "write: {}\n", r.error().message());
    return r.has_value();
  }
  bool read(uint64_t offset, std::vector<uint8_t>& out) override {
    auto r = store_.read(offset, std::as_writable_bytes(std::span(out)));
    if (!r) fmt::print(stderr, "read: {}\n", r.error().message());
    return r.has_value();
  }
  bool flush() override { return store_.flush(true).has_value(); }

 private:
  const Store& store_;
};

class NfsDevice final : public Device {
 public:
  explicit NfsDevice(uint16_t port) : disk_(port) {}
  bool ok() const { return disk_.ok(); }
  bool write(uint64_t offset, const std::vector<uint8_t>& data) override { return disk_.write(offset, data); }
  bool read(uint64_t offset, std::vector<uint8_t>& out) override {
    auto got = disk_.read(offset, out.size());
    if (!got || got->size() != out.size()) return false;
    out = std::move(*got);
    return true;
  }
  bool flush() override { return disk_.commit(); }

 private:
  orvod::testing::NfsDisk disk_;
};

// Runs `threads` workers over [from, to) in 1 MiB pieces taken in order.
bool run(std::vector<std::unique_ptr<Device>>& devices, uint64_t from, uint64_t to, bool writing) {
  std::atomic<uint64_t> next{from};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (auto& device : devices) {
    workers.emplace_back([&, d = device.get()] {
      std::vector<uint8_t> expected(kWrite), got(kWrite);
      for (uint64_t at; ok && (at = next.fetch_add(kWrite)) < to;) {
        fill(at, expected);
        if (writing) {
          if (!d->write(at, expected)) ok = false;
        } else if (!d->read(at, got) || got != expected) {
          fmt::print(stderr, "read back at {} differs or failed\n", at);
          ok = false;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return ok;
}

int bench(const Options& o) {
  TempDir dir;
  const auto store_dir = dir / "store";
  std::optional<Store> store;
  std::unique_ptr<orvod::testing::Daemon> daemon;
  std::vector<std::unique_ptr<Device>> devices;
  pid_t measured = getpid();

  if (o.orvod) {
    orvod::testing::Daemon create({"--create-store", store_dir.string(), std::to_string(kDevice)},
                                  dir / "create.err");
    if (create.exit_code(std::chrono::seconds(60)) != 0) {
      fmt::print(stderr, "cannot create the store: {}\n", create.err());
      return 1;
    }
    const uint16_t port = orvod::testing::free_port();
    daemon = std::make_unique<orvod::testing::Daemon>(
        std::vector<std::string>{"--store", store_dir.string(), fmt::format("127.0.0.1:{}", port)},
        dir / "orvod.err");
    if (!daemon->wait_for_output("orvod serving")) {
      fmt::print(stderr, "orvod did not start: {}\n", daemon->err());
      return 1;
    }
    measured = daemon->pid();
    for (unsigned i = 0; i < o.threads; ++i) {
      auto d = std::make_unique<NfsDevice>(port);
      if (!d->ok()) {
        fmt::print(stderr, "cannot mount\n");
        return 1;
      }
      devices.push_back(std::move(d));
    }
  } else {
    auto created = Store::create(store_dir, kDevice);
    if (!created) {
      fmt::print(stderr, "cannot create the store: {}\n", created.error().message());
      return 1;
    }
    store.emplace(std::move(*created));
    for (unsigned i = 0; i < o.threads; ++i) devices.push_back(std::make_unique<StoreDevice>(*store));
  }

  fmt::print("{} writer threads, 1 MiB per call, {} GiB of unique data, {}\n", o.threads, o.gib,
             o.orvod ? "through orvod over NFS" : "in this process");
  fmt::print("{:>6} {:>8} {:>10} {:>10} {:>10} {:>8} {:>8}\n", "phase", "GiB", "RssAnon", "RssFile",
             "meta.db", "db/data", "MB/s");
  uint64_t written = 0;
  auto report = [&](const char* phase, uint64_t gib, double seconds, uint64_t bytes) {
    const Memory m = memory_of(measured);
    const uint64_t db = size_of(store_dir / "meta.db");
    fmt::print("{:>6} {:>8} {:>7} MiB {:>7} MiB {:>7} MiB {:>7.2f}% {:>8.0f}\n", phase, gib, m.anon / kMiB,
               m.file / kMiB, db / kMiB, 100.0 * double(db) / double(written),
               double(bytes) / 1e6 / seconds);
    std::fflush(stdout);
  };

  const uint64_t step = o.step_gib * kGiB;
  const uint64_t total = o.gib * kGiB;
  for (uint64_t done = 0; done < total; done += step) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run(devices, done, done + step, true)) return 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    written = done + step;
    report("write", (done + step) / kGiB, s, step);
  }
  if (!devices.front()->flush()) {
    fmt::print(stderr, "flush failed\n");
    return 1;
  }
  // Two checkpoints, so that meta.db holds everything written.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  report("flush", total / kGiB, 1, 0);
  for (uint64_t done = 0; done < total; done += step) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run(devices, done, done + step, false)) return 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report("read", (done + step) / kGiB, s, step);
  }
  devices.clear();
  store.reset();
  if (daemon) daemon->signal(SIGTERM), (void)daemon->exit_code();
  print_pages(store_dir / "meta.db");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&]() -> uint64_t { return i + 1 < argc ? std::stoull(argv[++i]) : 0; };
    if (a == "--gib") o.gib = number();
    else if (a == "--step-gib") o.step_gib = number();
    else if (a == "--threads") o.threads = unsigned(number());
    else if (a == "--orvod") o.orvod = true;
    else {
      fmt::print(stderr, "usage: {} [--gib N] [--step-gib N] [--threads N] [--orvod]\n", argv[0]);
      return 2;
    }
  }
  if (o.gib == 0 || o.step_gib == 0 || o.threads == 0 || o.gib % o.step_gib != 0) {
    fmt::print(stderr, "--gib must be a positive multiple of --step-gib; --threads positive\n");
    return 2;
  }
  return bench(o);
}
