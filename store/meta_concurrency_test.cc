#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "store/meta.h"
#include "store/kv_test_dir.h"

namespace orvostore {
namespace {

using MetaConcurrencyTest = TempDirTest;

Object object_with_refs(uint32_t refs) {
  Object o;
  o.hash.fill(7);
  o.refs = refs;
  o.location = Location{SegmentId(1), 0, 100, Codec::Raw};
  return o;
}

// Writers change a row under the main lock while the database is written
// without it; a lookup must never see the row go back to an older value.
TEST_F(MetaConcurrencyTest, LookupsNeverSeeOlderRowsAcrossCheckpoints) {
  const auto& path = path_;
  ASSERT_TRUE(Meta::create(path, 1024));
  auto opened = Meta::open(path);
  ASSERT_TRUE(opened);
  Meta& meta = *opened;
  std::mutex main_lock;  // stands in for the store's main lock
  std::atomic<bool> done = false;
  constexpr uint32_t kRounds = 60;

  {
    std::lock_guard lock(main_lock);
    ObjectId id = *meta.allocate_id();
    ASSERT_EQ(id, 1u);
    meta.put_object(1, object_with_refs(1));
  }

  std::thread checkpointer([&] {
    uint64_t seq = 0;
    for (uint32_t round = 2; round <= kRounds; ++round) {
      std::optional<CheckpointWork> work;
      {
        std::lock_guard lock(main_lock);
        meta.put_object(1, object_with_refs(round));
        auto d = meta.take_commit();
        meta.unsynced.push_back(Unsynced{++seq, std::move(*d), Position{SegmentId(1), round * 100ull}});
        meta.synced(seq);
        work = meta.begin_checkpoint();
        // A change made while the checkpoint is written stays in the overlay.
        meta.put_object(1, object_with_refs(round * 1000));
      }
      ASSERT_TRUE(work);
      ASSERT_TRUE(write_checkpoint(*work->db, work->delta, work->position.offset, work->position.segment));
      {
        std::lock_guard lock(main_lock);
        meta.end_checkpoint(work->delta, work->position);
        meta.put_object(1, object_with_refs(round * 1000 + 1));
      }
    }
    done = true;
  });

  uint32_t last = 0;
  uint64_t lookups = 0;
  while (!done && lookups < 1'000'000) {
    std::lock_guard lock(main_lock);
    auto o = meta.object(1);
    ASSERT_TRUE(o) << o.error().debug();
    ASSERT_TRUE(*o);
    // Values run 1, 2, 2000, 2001, 3, 3000, ...: the rank orders them.
    uint32_t refs = (*o)->refs;
    uint32_t rank = refs >= 1000 ? (refs / 1000) * 4 + refs % 1000 + 1 : refs * 4;
    ASSERT_GE(rank, last) << refs;
    last = rank;
    ++lookups;
  }
  checkpointer.join();
  EXPECT_EQ((*meta.object(1))->refs, kRounds * 1000 + 1);
}

TEST_F(MetaConcurrencyTest, ThreadsOpeningOneFileShareItsEnvironment) {
  const auto& path = path_;
  ASSERT_TRUE(Meta::create(path, 8));
  std::vector<std::thread> threads;
  std::atomic<int> opened = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto m = Meta::open(path);
        if (!m) continue;
        auto o = m->object(uint64_t(i) + 1);
        if (o && !*o) ++opened;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, 80);
}

}  // namespace
}  // namespace orvostore
