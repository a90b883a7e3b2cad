#include <gtest/gtest.h>

#include "store/store_fault_testing.h"

namespace orvostore {
namespace {

using testing::Bytes;
using FOp = FaultFileSystem::Op;

struct Fixture : testing::FaultStore {
  Fixture() : FaultStore(1024 * 4096) {}
};

TEST(Checkpoint, AnIdleStoreMakesNoCommitAndNoTransaction) {
  Fixture f;
  ASSERT_TRUE(f.store->write(5000, testing::random_bytes(1, 20000)));
  ASSERT_TRUE(checkpoint_now(*f.store));
  const uint64_t segments = testing::segment_bytes(f.path);
  const uint64_t transactions = f.kv->calls(KvOp::BeginWrite);
  const uint64_t syncs = f.fs->calls(FOp::Sync);
  EXPECT_EQ(transactions, 1u);
  ASSERT_TRUE(checkpoint_now(*f.store));
  ASSERT_TRUE(checkpoint_now(*f.store));
  EXPECT_EQ(testing::segment_bytes(f.path), segments);
  EXPECT_EQ(f.kv->calls(KvOp::BeginWrite), transactions);
  EXPECT_EQ(f.fs->calls(FOp::Sync), syncs);
}

TEST(Checkpoint, AFailedDatabaseWritePoisonsAndTheReopenReplaysFromThePreviousCheckpoint) {
  Fixture f;
  Bytes a = testing::random_bytes(2, 8192);
  Bytes b = testing::random_bytes(3, 4096);
  ASSERT_TRUE(f.store->write(0, a));
  ASSERT_TRUE(checkpoint_now(*f.store));
  ASSERT_TRUE(f.store->write(700 * 4096, b));
  ASSERT_TRUE(f.store->write(4096, b));  // overwrites half of a
  f.kv->fail(KvOp::Commit);
  auto failed = checkpoint_now(*f.store);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Error::Kind::Db)) << failed.error().debug();
  EXPECT_TRUE(is_poisoned(*f.store));
  f.store.reset();

  auto store = Store::open(f.path);
  ASSERT_TRUE(store) << store.error().message();
  Bytes back(4096);
  ASSERT_TRUE(store->read(0, back));
  EXPECT_EQ(back, Bytes(a.begin(), a.begin() + 4096));
  ASSERT_TRUE(store->read(4096, back));
  EXPECT_EQ(back, b);
  ASSERT_TRUE(store->read(700 * 4096, back));
  EXPECT_EQ(back, b);
  auto check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
  // The next checkpoint writes what the failed one could not.
  ASSERT_TRUE(checkpoint_now(*store));
}

TEST(Checkpoint, ReopeningAfterCheckpointsAndLaterCommitsKeepsEverything) {
  Fixture f;
  const uint64_t size = f.store->len();
  Bytes image(size);
  testing::Workload workload(9, size);
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 49) {
      ASSERT_TRUE(checkpoint_now(*f.store));
    }
    testing::Op op = workload.next();
    if (op.kind != testing::Op::Kind::Write) continue;
    ASSERT_TRUE(f.store->write(op.offset, testing::op_content(op)));
    testing::apply(image, op);
  }
  auto check = check_invariants(*f.store);
  EXPECT_TRUE(check) << check.error();
  f.store.reset();
  auto store = Store::open(f.path);
  ASSERT_TRUE(store) << store.error().message();
  Bytes device(size);
  ASSERT_TRUE(store->read(0, device));
  EXPECT_EQ(device, image);
  check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
  ASSERT_TRUE(checkpoint_now(*store));
  check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
}

}  // namespace
}  // namespace orvostore
