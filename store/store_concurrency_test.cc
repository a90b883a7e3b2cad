// Several threads write, read and flush overlapping ranges while checkpoints
// run. Whole-block writes carry self-describing content, so a reader can tell
// a torn or misplaced block from a legitimate one.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/kv.h"
#include "store/store.h"
#include "store/shared.h"
#include "store/store_internal.h"
#include "store/testing/fault_file.h"
#include "store/testing/workload.h"
#include "store/testing/invariants.h"

namespace orvostore {
namespace {

using testing::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBlocks = 2048;
constexpr uint64_t kTagged = 1024;  // blocks [0, kTagged) get only tagged whole blocks
constexpr uint64_t kShared = ~uint64_t{0};  // marks content that does not name its block

// A block that names itself: block number, tag, then bytes made from both.
// Shared content names no block, so equal tags deduplicate across blocks.
Bytes tagged_block(uint64_t block, uint64_t tag) {
  Bytes b(4096);
  uint64_t owner = (tag & 1) ? kShared : block;
  std::memcpy(b.data(), &owner, 8);
  std::memcpy(b.data() + 8, &tag, 8);
  if (tag & 2) {
    std::memset(b.data() + 16, int(tag % 251) + 1, 4096 - 16);  // compressible
  } else {
    testing::Rng(owner * 31 + tag).fill(std::span(b).subspan(16));
  }
  return b;
}

// Empty when the block is zeros or a well-formed tagged block of `block`.
std::string check_block(uint64_t block, std::span<const std::byte> b) {
  uint64_t owner, tag;
  std::memcpy(&owner, b.data(), 8);
  std::memcpy(&tag, b.data() + 8, 8);
  if (owner == 0 && tag == 0 && std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; })) {
    return {};
  }
  if (owner != block && owner != kShared) return "block " + std::to_string(block) + " holds another block";
  Bytes expect = tagged_block(owner == kShared ? 0 : block, tag);
  if (owner == kShared && !(tag & 1)) return "bad shared tag";
  if (!std::equal(b.begin(), b.end(), expect.begin())) return "block " + std::to_string(block) + " is torn";
  return {};
}

// What the threads of a test found wrong: each thread reports under its own
// number, so the lists need no lock; the first few of each are shown.
template <size_t N>
class Problems {
 public:
  void report(int who, std::string what) {
    if (lists_[who].size() < 5) lists_[who].push_back(std::move(what));
    count_.fetch_add(1);
  }
  int count() const { return count_.load(); }
  void add_failures() const {
    for (const auto& list : lists_)
      for (const auto& p : list) ADD_FAILURE() << p;
  }

 private:
  std::atomic<int> count_{0};
  std::array<std::vector<std::string>, N> lists_;
};

TEST(StoreConcurrency, WritersReadersFlushesAndCheckpointsTogether) {
  testing::TempDir dir;
  const auto path = dir / "s";
  const uint64_t size = kBlocks * 4096;
  ASSERT_TRUE(Store::create(path, size));
  auto opened = Store::open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  const Store& store = *opened;

  std::atomic<bool> stop{false};
  Problems<16> problems;
  auto report = [&](int who, std::string what) { problems.report(who, std::move(what)); };
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  auto running = [&](int i, int limit) { return i < limit && !stop.load() && Clock::now() < deadline; };

  std::vector<std::thread> threads;
  // Tagged whole-block writers over the same range.
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      testing::Rng rng(100 + w);
      for (int i = 0; running(i, 3000); ++i) {
        uint64_t n = 1 + rng.below(16);
        uint64_t first = rng.below(kTagged - n + 1);
        Bytes bytes;
        for (uint64_t b = first; b < first + n; ++b) {
          Bytes blk = rng.below(8) == 0 ? Bytes(4096) : tagged_block(b, rng.below(64) | (uint64_t(w) << 32));
          bytes.insert(bytes.end(), blk.begin(), blk.end());
        }
        if (auto r = store.write(first * 4096, bytes); !r) report(w, "write: " + r.error().message());
      }
    });
  }
  // Unaligned writes and partial patches over the rest.
  threads.emplace_back([&] {
    testing::Rng rng(200);
    for (int i = 0; running(i, 3000); ++i) {
      uint64_t len = 1 + rng.below(3 * 4096);
      uint64_t off = kTagged * 4096 + rng.below(size - kTagged * 4096 - len);
      Bytes bytes = rng.below(3) == 0 ? Bytes(len) : testing::random_bytes(rng.next(), len);
      if (auto r = store.write(off, bytes); !r) report(4, "unaligned write: " + r.error().message());
    }
  });
  // Readers over both.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      testing::Rng rng(300 + r);
      for (int i = 0; running(i, 4000); ++i) {
        uint64_t n = 1 + rng.below(32);
        uint64_t first = rng.below(kBlocks - n + 1);
        Bytes buf(n * 4096);
        if (auto res = store.read(first * 4096, buf); !res) {
          report(5 + r, "read: " + res.error().message());
          continue;
        }
        for (uint64_t b = first; b < first + n && b < kTagged; ++b) {
          if (auto bad = check_block(b, std::span(buf).subspan((b - first) * 4096, 4096)); !bad.empty()) {
            report(5 + r, bad);
          }
        }
      }
    });
  }
  // Flushes of both kinds, checkpoints on demand besides the thread's, and len.
  threads.emplace_back([&] {
    for (int i = 0; running(i, 2000); ++i) {
      if (auto r = store.flush(i % 2 == 0); !r) report(7, "flush: " + r.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; running(i, 200); ++i) {
      if (auto r = checkpoint_now(store); !r) report(8, "checkpoint: " + r.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; running(i, 100000); ++i) {
      if (store.len() != size) report(9, "len changed");
    }
  });
  for (auto& t : threads) t.join();
  problems.add_failures();
  ASSERT_EQ(problems.count(), 0);

  Bytes device(size);
  ASSERT_TRUE(store.read(0, device));
  for (uint64_t b = 0; b < kTagged; ++b) {
    ASSERT_EQ(check_block(b, std::span(device).subspan(b * 4096, 4096)), "");
  }
  auto check = check_invariants(store);
  ASSERT_TRUE(check) << check.error();
  opened = std::unexpected(Error::poisoned());  // drops the store

  auto reopened = Store::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  Bytes again(size);
  ASSERT_TRUE(reopened->read(0, again));
  EXPECT_TRUE(again == device);
  check = check_invariants(*reopened);
  EXPECT_TRUE(check) << check.error();
}

// Writers look up their blocks' contents in the database before they take
// the main lock. Here a few contents keep dying (every block holding one is
// overwritten, and the next full commit frees it) and coming back, in the
// regions of several writers, while checkpoints run back to back and move
// the database under those lookups: every block must read back as written,
// before and after a reopen, and no freed object may be pointed at again.
TEST(StoreConcurrency, ContentsFreedAndWrittenAgainWhileCheckpointsRun) {
  testing::TempDir dir;
  const auto path = dir / "s";
  constexpr uint64_t kRun = 8;               // blocks per write
  constexpr uint64_t kRegionBlocks = 64;     // per writer
  constexpr int kWriters = 4;
  const uint64_t size = kWriters * kRegionBlocks * 4096;
  ASSERT_TRUE(Store::create(path, size));
  auto opened = Store::open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  const Store& store = *opened;

  std::vector<Bytes> pool;
  for (uint64_t i = 0; i < 6; ++i) pool.push_back(testing::random_bytes(900 + i, 4096));
  std::vector<Bytes> model(kWriters, Bytes(kRegionBlocks * 4096));
  std::atomic<bool> failed{false};
  std::atomic<int> writing{kWriters};
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      testing::Rng rng(uint64_t(w) + 500);
      for (int i = 0; i < 3000 && !failed && Clock::now() < deadline; ++i) {
        const uint64_t first = rng.below(kRegionBlocks / kRun) * kRun;
        Bytes bytes;
        for (uint64_t b = 0; b < kRun; ++b) {
          // Mostly one content per write, so that the others die often.
          const uint64_t pick = rng.below(4) == 0 ? rng.below(pool.size()) : uint64_t(i) % pool.size();
          const Bytes blk = rng.below(6) == 0 ? Bytes(4096) : pool[pick];
          bytes.insert(bytes.end(), blk.begin(), blk.end());
        }
        if (!store.write((uint64_t(w) * kRegionBlocks + first) * 4096, bytes)) failed = true;
        std::copy(bytes.begin(), bytes.end(), model[size_t(w)].begin() + ptrdiff_t(first * 4096));
      }
      writing.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5000 && writing.load() > 0 && !failed; ++i) {
      if (!checkpoint_now(store)) failed = true;
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);

  auto matches_model = [&](const Store& s) {
    for (int w = 0; w < kWriters; ++w) {
      Bytes got(kRegionBlocks * 4096);
      if (!s.read(uint64_t(w) * kRegionBlocks * 4096, got) || got != model[size_t(w)]) return false;
    }
    return true;
  };
  EXPECT_TRUE(matches_model(store));
  auto check = check_invariants(store);
  ASSERT_TRUE(check) << check.error();
  opened = std::unexpected(Error::poisoned());  // drops the store

  auto reopened = Store::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE(matches_model(*reopened));
  check = check_invariants(*reopened);
  EXPECT_TRUE(check) << check.error();
}

// Readers share the main lock: on a freshly opened store they load tree nodes
// into the node cache side by side, and over many small segments with few
// files allowed open they open and close segment handles under each other,
// while a writer and checkpoints take the lock in between.
TEST(StoreConcurrency, ReadersShareTheLockWhileNodesLoadAndSegmentsReopen) {
  constexpr uint64_t kStable = 512;  // blocks [0, kStable) keep their first content
  testing::TempDir dir;
  const auto path = dir / "s";
  const uint64_t size = kBlocks * 4096;
  ASSERT_TRUE(Store::create(path, size));
  StoreOptions options;
  options.segment_limit = 64 << 10;  // about 16 blocks to a segment
  options.open_segments = 2;
  {
    auto store = open_store(path, options);
    ASSERT_TRUE(store) << store.error().message();
    for (uint64_t b = 0; b < kBlocks; b += 8) {
      Bytes bytes;
      for (uint64_t i = b; i < b + 8; ++i) {
        Bytes blk = tagged_block(i, i % 5 == 0 ? 1 : 4 * i);
        bytes.insert(bytes.end(), blk.begin(), blk.end());
      }
      ASSERT_TRUE(store->write(b * 4096, bytes));
    }
    ASSERT_TRUE(checkpoint_now(*store));
  }
  auto opened = open_store(path, options);  // an empty node cache
  ASSERT_TRUE(opened) << opened.error().message();
  const Store& store = *opened;

  Problems<8> problems;
  auto report = [&](int who, std::string what) { problems.report(who, std::move(what)); };
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  auto running = [&](int i, int limit) { return i < limit && Clock::now() < deadline; };

  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      testing::Rng rng(400 + r);
      for (int i = 0; running(i, 20000); ++i) {
        const uint64_t b = rng.below(kBlocks);
        Bytes buf(4096);
        if (auto res = store.read(b * 4096, buf); !res) {
          report(r, "read: " + res.error().message());
          continue;
        }
        if (auto bad = check_block(b, buf); !bad.empty()) report(r, bad);
        if (b < kStable && !(buf == tagged_block(b, b % 5 == 0 ? 1 : 4 * b))) report(r, "stable block changed");
      }
    });
  }
  threads.emplace_back([&] {
    testing::Rng rng(500);
    for (int i = 0; running(i, 3000); ++i) {
      const uint64_t b = kStable + rng.below(kBlocks - kStable);
      if (auto w = store.write(b * 4096, tagged_block(b, 4 * rng.below(1000))); !w) report(4, w.error().message());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; running(i, 1000); ++i) {
      if (auto c = checkpoint_now(store); !c) report(5, "checkpoint: " + c.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& t : threads) t.join();
  problems.add_failures();
  ASSERT_EQ(problems.count(), 0);
  auto check = check_invariants(store);
  EXPECT_TRUE(check) << check.error();
}

// Writers far ahead of the checkpoint wait for it after their writes and
// wake it early: with a budget of a few objects held back at the budget,
// with a larger one mostly paced on the way to it. Nothing is lost or mixed
// up, and the store stays consistent.
TEST(StoreConcurrency, WritersHeldBackByTheBacklogLoseNothing) {
  struct Case {
    size_t budget;
    uint64_t write;  // bytes per write
    int writes;      // per writer
  } cases[] = {{8, 65536, 40}, {512, 4096, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "budget " << c.budget);
    testing::TempDir dir;
    const auto path = dir / "s";
    constexpr uint64_t kRegion = 256 * 4096;  // per writer
    constexpr int kWriters = 3;
    StoreOptions options;
    options.backlog_objects = c.budget;
    auto store = create_store(path, kWriters * kRegion, options);
    ASSERT_TRUE(store) << store.error().message();

    std::vector<Bytes> model(kWriters, Bytes(kRegion));
    std::vector<std::thread> writers;
    std::atomic<bool> failed{false};
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        testing::Rng rng(uint64_t(w) + 77);
        for (int i = 0; i < c.writes && !failed; ++i) {
          const uint64_t at = rng.below(kRegion / c.write) * c.write;
          Bytes data = testing::random_bytes(rng.next(), c.write);
          if (!store->write(uint64_t(w) * kRegion + at, data)) failed = true;
          std::copy(data.begin(), data.end(), model[size_t(w)].begin() + ptrdiff_t(at));
        }
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_FALSE(failed);
    for (int w = 0; w < kWriters; ++w) {
      Bytes got(kRegion);
      ASSERT_TRUE(store->read(uint64_t(w) * kRegion, got));
      EXPECT_TRUE(got == model[size_t(w)]) << "writer " << w;
    }
    auto check = check_invariants(*store);
    EXPECT_TRUE(check) << check.error();
  }
}

// Readers keep database read views of their own from one checkpoint to the
// next, more readers than there are kept views. A writer keeps storing new
// objects, which checkpoints then move from the overlay to the database:
// every reader must see each new object either way, never a view too old to
// hold it. Readers also read across block edges and in runs, so the reads
// go through every way records are fetched.
TEST(StoreConcurrency, ManyReadersSeeWhatCheckpointsMoveIntoTheDatabase) {
  constexpr uint64_t kHot = 64;  // blocks the writer keeps rewriting
  testing::TempDir dir;
  const auto path = dir / "s";
  const uint64_t size = kBlocks * 4096;
  StoreOptions options;
  options.checkpoint_thread = false;
  auto opened = create_store(path, size, options);
  ASSERT_TRUE(opened) << opened.error().message();
  const Store& store = *opened;

  std::atomic<bool> writing{true};
  Problems<48> problems;
  auto report = [&](int who, std::string what) { problems.report(who, std::move(what)); };
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  std::array<std::thread, 42> threads;
  threads[0] = std::thread([&] {
    testing::Rng rng(600);
    for (int i = 0; i < 20000 && Clock::now() < deadline; ++i) {
      const uint64_t b = rng.below(kHot);
      if (auto w = store.write(b * 4096, tagged_block(b, 2 * rng.next())); !w) report(0, w.error().message());
    }
    writing = false;
  });
  threads[1] = std::thread([&] {
    while (writing) {
      if (auto c = checkpoint_now(store); !c) report(1, "checkpoint: " + c.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int r = 0; r < 40; ++r) {
    threads[size_t(2 + r)] = std::thread([&, r] {
      testing::Rng rng(700 + r);
      Bytes buf(4 * 4096 + 100);
      while (writing) {
        const uint64_t b = rng.below(kHot - 4);
        const uint64_t skew = r % 2 == 0 ? 0 : 50;  // odd readers cut blocks
        const uint64_t len = r % 4 < 2 ? 4096 : 4 * 4096;
        std::span<std::byte> out = std::span(buf).first(len);
        if (auto res = store.read(b * 4096 + skew, out); !res) {
          report(2 + r, "read: " + res.error().message());
          continue;
        }
        if (skew != 0) continue;  // cut blocks cannot be checked alone
        for (uint64_t i = 0; i < len / 4096; ++i) {
          if (auto bad = check_block(b + i, out.subspan(i * 4096, 4096)); !bad.empty()) report(2 + r, bad);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  problems.add_failures();
  ASSERT_EQ(problems.count(), 0);
  auto check = check_invariants(store);
  EXPECT_TRUE(check) << check.error();
}

// With every reader slot of the database taken (by transactions held
// elsewhere in the process), readers on new threads get no view of their own
// and share the one the store keeps for that, one at a time; writers look
// their contents up under the lock in the view the store keeps for them.
TEST(StoreConcurrency, ReadersAndWritersGoOnWhenTheDatabaseHasNoReaderSlotLeft) {
  testing::TempDir dir;
  const auto path = dir / "s";
  auto opened = Store::create(path, kBlocks * 4096);
  ASSERT_TRUE(opened) << opened.error().message();
  const Store& store = *opened;
  std::vector<Bytes> blocks;
  for (uint64_t b = 0; b < 64; ++b) {
    blocks.push_back(tagged_block(b, 4 * b));
    ASSERT_TRUE(store.write(b * 4096, blocks.back()));
  }
  ASSERT_TRUE(store.flush(true));
  ASSERT_TRUE(checkpoint_now(store));  // the rows now come from the database

  auto db = open_kv_store(path / "meta.db");  // the store's own database
  ASSERT_TRUE(db);
  std::vector<std::unique_ptr<KvReadTransaction>> held;
  for (int i = 0; i < 10000; ++i) {
    auto txn = (*db)->begin_read();
    if (!txn) break;
    held.push_back(std::move(*txn));
  }
  ASSERT_LT(held.size(), 10000u) << "the database never ran out of reader slots";

  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t b = (i * 7 + uint64_t(r)) % blocks.size();
        Bytes buf(4096);
        if (!store.read(b * 4096, buf) || buf != blocks[b]) failures.fetch_add(1);
      }
    });
  }
  // New content, and content the database holds at other blocks.
  readers.emplace_back([&] {
    for (uint64_t b = 64; b < 128; ++b) {
      const Bytes blk = b % 2 == 0 ? tagged_block(b, 4 * b) : blocks[b - 64];
      if (auto w = store.write(b * 4096, blk); !w) {
        ADD_FAILURE() << "write of block " << b << ": " << w.error().message();
        return;
      }
      Bytes buf(4096);
      if (!store.read(b * 4096, buf) || buf != blk) failures.fetch_add(1);
    }
  });
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto c = checkpoint_now(store);
  EXPECT_TRUE(c) << c.error().message();
  held.clear();
  auto check = check_invariants(store);
  EXPECT_TRUE(check) << check.error();
}

// Each writer looks its blocks up in the database before it takes the main
// lock, on a read transaction of its own, beside the store's read views;
// a lookup under the lock then needs one more. More such transactions at
// once than the database's default reader table holds (126) leave writes,
// reads and checkpoints working.
TEST(StoreConcurrency, WritesGoOnWithMoreLookupsAtOnceThanTheDefaultReaderTable) {
  constexpr int kHeld = 160;   // writers in their lookup at once
  constexpr int kWriters = 32;  // and writers running beside them
  constexpr uint64_t kRun = 4;  // blocks per write; writer w owns [w * kRun, (w + 1) * kRun)
  testing::TempDir dir;
  const auto path = dir / "s";
  StoreOptions options;
  options.checkpoint_thread = false;
  auto opened = create_store(path, kBlocks * 4096, options);
  ASSERT_TRUE(opened) << opened.error().message();
  const Store& store = *opened;
  for (uint64_t b = 0; b < kWriters * kRun; ++b) ASSERT_TRUE(store.write(b * 4096, tagged_block(b, 4)));
  ASSERT_TRUE(checkpoint_now(store));  // lookups now go to the database

  auto db = open_kv_store(path / "meta.db");  // the store's own database
  ASSERT_TRUE(db);
  std::vector<std::unique_ptr<KvReadTransaction>> held;
  for (int i = 0; i < kHeld; ++i) {
    auto txn = (*db)->begin_read();
    ASSERT_TRUE(txn) << "transaction " << i << ": " << txn.error().message();
    held.push_back(std::move(*txn));
  }

  Problems<kWriters> problems;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const uint64_t first = uint64_t(w) * kRun;
      for (uint64_t v = 2; v < 6; ++v) {
        Bytes run;
        for (uint64_t b = first; b < first + kRun; ++b) {
          // Even versions are new content, odd ones what the database holds.
          const Bytes blk = tagged_block(b, 4 * (v % 2 == 0 ? v : 1));
          run.insert(run.end(), blk.begin(), blk.end());
        }
        if (auto r = store.write(first * 4096, run); !r) {
          problems.report(w, "write: " + r.error().message());
          return;
        }
        Bytes back(run.size());
        if (auto r = store.read(first * 4096, back); !r || back != run) {
          problems.report(w, r ? "read back other bytes" : "read: " + r.error().message());
          return;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  problems.add_failures();
  ASSERT_EQ(problems.count(), 0);
  auto c = checkpoint_now(store);
  EXPECT_TRUE(c) << c.error().message();
  held.clear();
  auto check = check_invariants(store);
  EXPECT_TRUE(check) << check.error();
}

// Writers get the main lock in the order they asked for it: each thread
// queues only once the one before it waits, and they come through in that
// order, none lost.
TEST(StoreConcurrency, WriterGateAdmitsInArrivalOrder) {
  FifoGate gate;
  gate.enter();
  constexpr int kThreads = 4;
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  auto wait_queued = [&](uint64_t n) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (gate.queued() < n && Clock::now() < until) std::this_thread::yield();
    return gate.queued() == n;
  };
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.enter();
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      gate.leave();
    });
    if (!wait_queued(uint64_t(i) + 2)) break;  // reported below, after the joins
  }
  gate.leave();
  for (auto& t : threads) t.join();
  ASSERT_EQ(threads.size(), size_t(kThreads)) << "a thread did not queue in time";
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.queued(), 0u);
}

// A thread that takes the lock again and again without queueing lets the
// writer whose turn it is through between its holds: it waits until that
// turn has ended, at most its limit, and not at all when nobody waits.
TEST(StoreConcurrency, WriterGateLetsTheWriterWhoseTurnItIsThrough) {
  FifoGate gate;
  const auto started = Clock::now();
  gate.let_one_through(std::chrono::seconds(30));  // nobody's turn
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));

  auto wait_for = [](auto done) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < until) std::this_thread::yield();
    return done();
  };
  gate.enter();  // this thread's turn, as a writer holding the lock
  // The turn cannot end while the wait runs on the same thread: it ends at
  // its limit.
  const auto before = Clock::now();
  gate.let_one_through(std::chrono::milliseconds(50));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));

  std::atomic<bool> turn_over{false};
  std::atomic<bool> over_when_back{false};
  std::thread stepper([&] {
    gate.let_one_through(std::chrono::seconds(30));
    over_when_back = turn_over.load();
  });
  const bool waiting = wait_for([&] { return gate.yielding() == 1; });
  turn_over = true;
  gate.leave();
  stepper.join();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(over_when_back);
  EXPECT_EQ(gate.queued(), 0u);
  EXPECT_EQ(gate.yielding(), 0);
}

// Writers write their records to the segments without the main lock, at
// once and finishing in any order. A flush or checkpoint must still cover
// every write that returned before it began, across roll-overs (the closed
// segments it syncs fully), when the power goes after it.
TEST(StoreConcurrency, ASyncCoversEveryWriteThatReturnedBeforeItWhenThePowerGoes) {
  constexpr int kWriters = 4;
  constexpr uint64_t kRun = 16;     // blocks per write; writer w owns blocks [w * kRun, (w + 1) * kRun)
  constexpr uint64_t kWrites = 60;  // per writer
  for (const bool barrier_durable : {true, false}) {
    SCOPED_TRACE(barrier_durable ? "barriers durable" : "barriers only order");
    testing::TempDir dir;
    const auto path = dir / "s";
    ASSERT_TRUE(Store::create(path, kBlocks * 4096));
    auto fs = std::make_shared<FaultFileSystem>();
    fs->set_barrier_durable(barrier_durable);
    StoreOptions options;
    options.fs = fs;
    options.segment_limit = 256 << 10;  // a roll-over every few writes
    options.checkpoint_thread = false;
    // Version v of writer w's run: every block tagged v (even tags name
    // their block and are incompressible).
    auto run_of = [](int w, uint64_t v) {
      Bytes bytes;
      for (uint64_t b = uint64_t(w) * kRun; b < uint64_t(w + 1) * kRun; ++b) {
        const Bytes blk = tagged_block(b, v * 4);
        bytes.insert(bytes.end(), blk.begin(), blk.end());
      }
      return bytes;
    };

    std::array<std::atomic<uint64_t>, kWriters> returned{};  // the last version whose write returned Ok
    std::array<uint64_t, kWriters> covered{};                // the last version a completed sync covers
    Problems<kWriters + 1> problems;
    {
      auto opened = open_store(path, options);
      ASSERT_TRUE(opened) << opened.error().message();
      const Store& store = *opened;
      std::atomic<int> writing{kWriters};
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
          for (uint64_t v = 1; v <= kWrites; ++v) {
            if (auto r = store.write(uint64_t(w) * kRun * 4096, run_of(w, v)); !r) {
              problems.report(w, "write: " + r.error().message());
              break;
            }
            returned[size_t(w)].store(v);
          }
          writing.fetch_sub(1);
        });
      }
      threads.emplace_back([&] {
        for (int i = 0; writing.load() > 0; ++i) {
          std::array<uint64_t, kWriters> before;
          for (int w = 0; w < kWriters; ++w) before[size_t(w)] = returned[size_t(w)].load();
          // Barriers, full flushes and checkpoints in turn.
          const int kind = i % 3;
          const auto r = kind == 0 ? store.flush(false) : kind == 1 ? store.flush(true) : checkpoint_now(store);
          if (!r) {
            problems.report(kWriters, "sync: " + r.error().message());
            break;
          }
          if (kind != 0 || barrier_durable) covered = before;
        }
      });
      for (auto& t : threads) t.join();
    }
    problems.add_failures();
    ASSERT_EQ(problems.count(), 0);

    ASSERT_TRUE(fs->crash());
    auto reopened = open_store(path, options);
    ASSERT_TRUE(reopened) << reopened.error().message();
    for (int w = 0; w < kWriters; ++w) {
      Bytes got(kRun * 4096);
      ASSERT_TRUE(reopened->read(uint64_t(w) * kRun * 4096, got));
      uint64_t tag = 0;
      std::memcpy(&tag, got.data() + 8, 8);
      const uint64_t v = tag / 4;
      EXPECT_GE(v, covered[size_t(w)]) << "writer " << w;
      EXPECT_LE(v, returned[size_t(w)].load()) << "writer " << w;
      if (v > 0) {
        EXPECT_TRUE(got == run_of(w, v)) << "writer " << w << " version " << v << " torn";
      } else {
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::byte x) { return x == std::byte{0}; })) << "writer " << w;
      }
    }
    auto check = check_invariants(*reopened);
    EXPECT_TRUE(check) << check.error();
  }
}

}  // namespace
}  // namespace orvostore
