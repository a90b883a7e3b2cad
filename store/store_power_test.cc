// Power loss through the file seam: the fault double drops everything no
// sync covered, at sync points and between operations; the reopened store
// must hold every write that a completed full flush (or checkpoint) covered,
// and be some prefix of the writes.
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "store/testing/fault_store.h"
#include "store/testing/invariants.h"

namespace orvostore {
namespace {

using testing::Bytes;
using testing::Op;
using testing::TempDir;
using FOp = FaultFileSystem::Op;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSize = 1024 * 4096;

struct Outcome {
  std::vector<Op> writes;  // in order; each one that returned Ok, then maybe the failing one
  uint64_t written = 0;    // writes that returned Ok
  uint64_t durable = 0;    // writes covered by a completed flush(true) or checkpoint
  bool failed_write = false;
};

// Runs `steps` operations of the workload on `store`, stopping at the first
// failure (an injected fault).
Outcome run(const Store& store, uint64_t seed, int steps, testing::Rng& rng) {
  Outcome out;
  testing::Workload workload(seed, kSize);
  for (int i = 0; i < steps; ++i) {
    if (rng.below(40) == 0) {
      if (!checkpoint_now(store)) break;
      out.durable = out.written;
      continue;
    }
    Op op = workload.next();
    if (op.kind == Op::Kind::Write) {
      out.writes.push_back(op);
      if (!store.write(op.offset, testing::op_content(op))) {
        out.failed_write = true;
        break;
      }
      ++out.written;
    } else if (op.kind == Op::Kind::Flush) {
      if (!store.flush(true)) break;
      out.durable = out.written;
    } else if (!store.flush(false)) {
      break;
    }
  }
  return out;
}

TEST(StorePowerLoss, EveryFullyFlushedWriteSurvivesALossAtAnySyncPoint) {
  TempDir dir;
  testing::Rng rng(77);
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  const FOp sync_points[] = {FOp::Sync, FOp::Barrier, FOp::SyncDir, FOp::Write, FOp::Create};
  int rounds = 0;
  uint64_t survived_beyond_durable = 0;
  while (rounds < 150 && Clock::now() < deadline) {
    ++rounds;
    SCOPED_TRACE(::testing::Message() << "round " << rounds);
    const auto path = dir / ("s" + std::to_string(rounds));
    ASSERT_TRUE(Store::create(path, kSize));

    // Earlier life of the store: some data, made durable and checkpointed.
    Bytes image(kSize);
    {
      auto store = Store::open(path);
      ASSERT_TRUE(store);
      Outcome before = run(*store, rng.next(), 40, rng);
      for (const Op& op : before.writes) testing::apply(image, op);
      ASSERT_TRUE(store->flush(true));
    }

    auto fs = std::make_shared<FaultFileSystem>();
    fs->set_barrier_durable(rng.below(2) == 0);
    StoreOptions options;
    options.fs = fs;
    options.checkpoint_thread = false;
    options.segment_limit = 64 << 10;  // many roll-overs
    const bool at_sync_point = rng.below(3) != 0;
    Outcome out;
    {
      auto store = open_store(path, options);
      ASSERT_TRUE(store) << store.error().message();
      if (at_sync_point) {
        // The power fails as the n-th call of this kind is made.
        FOp op = sync_points[rng.below(std::size(sync_points))];
        fs->inject(op, EIO, rng.below(op == FOp::Write ? 120 : 25));
      }
      out = run(*store, rng.next(), 20 + int(rng.below(200)), rng);
      ASSERT_TRUE(fs->crash());
    }

    StoreOptions reopen;
    reopen.segment_limit = options.segment_limit;
    auto store = open_store(path, reopen);
    ASSERT_TRUE(store) << store.error().message();
    Bytes device(kSize);
    ASSERT_TRUE(store->read(0, device));
    // Some prefix of at least the durable writes.
    Bytes expect = image;
    uint64_t k = 0;
    for (; k < out.durable; ++k) testing::apply(expect, out.writes[k]);
    bool matched = device == expect;
    while (!matched && k < out.writes.size()) {
      testing::apply(expect, out.writes[k++]);
      matched = device == expect;
    }
    ASSERT_TRUE(matched) << "no prefix of " << out.written << " writes with at least " << out.durable
                         << " durable ones matches (" << (at_sync_point ? "fault" : "no fault") << ")";
    survived_beyond_durable += k - out.durable;
    auto check = check_invariants(*store);
    ASSERT_TRUE(check) << check.error();
  }
  RecordProperty("rounds", rounds);
  RecordProperty("survived_beyond_durable", int(survived_beyond_durable));
}

// The checkpoint alone makes writes durable: nothing here is flushed.
TEST(StorePowerLoss, ACheckpointMakesUnflushedWritesDurable) {
  testing::FaultStore f(kSize);
  Bytes kept = testing::random_bytes(5, 3 * 4096);
  ASSERT_TRUE(f.store->write(4096, kept));
  ASSERT_TRUE(checkpoint_now(*f.store));
  ASSERT_TRUE(f.store->write(100 * 4096, testing::random_bytes(6, 4096)));  // lost
  ASSERT_TRUE(f.fs->crash());
  Store store = f.reopen();
  Bytes back(kept.size());
  ASSERT_TRUE(store.read(4096, back));
  EXPECT_EQ(back, kept);
  Bytes lost(4096);
  ASSERT_TRUE(store.read(100 * 4096, lost));
  EXPECT_EQ(lost, testing::filled(4096, 0));
}

// A roll-over does not sync the segment it closes, so write-back can reach
// the next segment ahead of the closed one's tail. After a power loss then,
// the log on disk is the closed segment's durable part; the next segment's
// commits, which follow the lost tail, are not replayed over it. What was
// lost can be written again and reads back.
TEST(StorePowerLoss, ASegmentWrittenBackAheadOfTheTailBeforeItIsNotReplayed) {
  constexpr uint64_t kLimit = 64 << 10;
  const struct {
    const char* name;
    uint64_t blocks;  // per write: raw records of 4148 bytes each
  } cases[] = {
      {"a write whose first blocks are in the lost tail, its commit after it", 24},
      {"writes whose commits are in the lost tail, then one after it", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultStore f(kSize, /*checkpoint_thread=*/false, kLimit);
    const auto segment = [&](uint32_t n) { return segment_path(f.path / "segments", SegmentId(n)); };
    const auto size_of = [](const std::filesystem::path& p) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(p, ec);
      return ec ? 0 : uint64_t(n);
    };
    const auto content = [](uint64_t b) { return testing::random_bytes(b + 1, 4096); };
    const Bytes kept = content(0);
    ASSERT_TRUE(f.store->write(0, kept));
    ASSERT_TRUE(checkpoint_now(*f.store));
    const uint64_t durable = size_of(segment(1));
    ASSERT_LT(durable, kLimit);

    std::vector<uint64_t> blocks;  // written after the checkpoint
    for (uint64_t b = 1; size_of(segment(2)) == 0; b += c.blocks) {
      ASSERT_LT(b + c.blocks, kSize / 4096);
      Bytes run;
      for (uint64_t i = b; i < b + c.blocks; ++i) {
        const Bytes one = content(i);
        run.insert(run.end(), one.begin(), one.end());
        blocks.push_back(i);
      }
      ASSERT_TRUE(f.store->write(b * 4096, run));
    }
    ASSERT_GT(size_of(segment(1)), durable);  // a tail to lose
    ASSERT_EQ(size_of(segment(3)), 0u);
    ASSERT_TRUE(f.fs->write_back(segment(2)));
    ASSERT_TRUE(f.fs->crash());

    {
      Store store = f.reopen();
      Bytes back(4096);
      ASSERT_TRUE(store.read(0, back));
      EXPECT_EQ(back, kept);
      for (const uint64_t b : blocks) {
        auto r = store.read(b * 4096, back);
        ASSERT_TRUE(r) << "block " << b << ": " << r.error().message();
        EXPECT_TRUE(back == testing::filled(4096, 0)) << "block " << b;
      }
      auto check = check_invariants(store);
      EXPECT_TRUE(check) << check.error();
      // The same content again: it must not be taken for the records lost.
      for (const uint64_t b : blocks) ASSERT_TRUE(store.write(b * 4096, content(b)));
      ASSERT_TRUE(store.flush(true));
    }
    Store store = f.reopen();
    for (const uint64_t b : blocks) {
      Bytes back(4096);
      auto r = store.read(b * 4096, back);
      ASSERT_TRUE(r) << "block " << b << ": " << r.error().message();
      EXPECT_TRUE(back == content(b)) << "block " << b;
    }
  }
}

// The thread checkpoints by itself about once a second.
TEST(StorePowerLoss, TheCheckpointThreadMakesWritesDurableWithinSeconds) {
  testing::FaultStore f(kSize, /*checkpoint_thread=*/true);
  f.fs->reset_calls();  // recovery syncs too
  Bytes kept = testing::random_bytes(8, 4096);
  ASSERT_TRUE(f.store->write(0, kept));
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (f.fs->calls(FOp::Sync) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(f.fs->calls(FOp::Sync), 0u);
  f.store.reset();  // joins the thread: its checkpoint is complete
  ASSERT_TRUE(f.fs->crash());
  Store store = f.reopen();
  Bytes back(4096);
  ASSERT_TRUE(store.read(0, back));
  EXPECT_EQ(back, kept);
}

}  // namespace
}  // namespace orvostore
