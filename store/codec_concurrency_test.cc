#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/codec.h"

namespace orvostore {
namespace {

// Writers hash their blocks before taking any store lock, so the first hashes
// of a process may run on several threads at once, one block at a time or
// several together. Nothing in this program hashes before the threads start.
TEST(Blake3, FirstHashesOnManyThreadsAtOnce) {
  const std::vector<uint8_t> block(4096, 0x5A);
  std::atomic<bool> go{false};
  std::vector<Hash> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      if (t % 2 == 0) {
        got[t] = blake3(block);
      } else {
        const uint8_t* one[] = {block.data()};
        blake3_blocks(one, &got[t]);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (const Hash& h : got) EXPECT_EQ(h, blake3(block));
}

}  // namespace
}  // namespace orvostore
