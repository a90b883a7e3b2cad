#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/objects.h"

namespace orvostore {
namespace {

// What id `id` is put with: every field derived from the id, so that an
// answer mixing two puts shows.
Object object_of(ObjectId id) {
  Object o;
  for (size_t i = 0; i < o.hash.size(); ++i) o.hash[i] = uint8_t(id * 31 + i);
  o.kind = id % 2 ? RecordKind::Block : RecordKind::Node;
  o.location = Location{SegmentId{uint32_t(id % 7 + 1)}, id * 4148, uint32_t(id % 4096 + 1),
                        id % 3 ? Codec::Raw : Codec::Lz4};
  return o;
}

// Readers look up while writers put and erase ids that share the cache's few
// slots: an answer is either none or exactly what was put for that id.
TEST(LocationCache, LookupsNeverMixTwoPuts) {
  LocationCache cache(8);
  constexpr ObjectId kIds = 64;
  constexpr int kRounds = 20000;
  std::atomic<bool> go{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int r = 0; r < kRounds; ++r) {
        const ObjectId id = ObjectId(r * 7 + t) % kIds + 1;
        if (r % 5 == 4) {
          cache.erase(id);
        } else {
          cache.put(id, object_of(id));
        }
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int r = 0; r < kRounds; ++r) {
        const ObjectId id = ObjectId(r * 13 + t) % kIds + 1;
        auto got = cache.find(id);
        if (!got) continue;
        if (*got != object_of(id)) mixed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(mixed.load(), 0);
  // Once the writers are done every id still put is found whole.
  for (ObjectId id = 1; id <= kIds; ++id) {
    if (auto got = cache.find(id)) {
      EXPECT_EQ(*got, object_of(id)) << id;
    }
  }
}

}  // namespace
}  // namespace orvostore
