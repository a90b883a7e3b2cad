// The blocking pool's hand-offs: every job runs exactly once on a pool
// thread whether it finds a thread looking for work, one asleep, or none
// free; and jobs left when the pool ends are destroyed unrun. Also run under
// ThreadSanitizer.
#include "daemon/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace orvod {
namespace {

namespace asio = boost::asio;
using std::chrono::microseconds;

// Several posting threads, each posting bursts of jobs with pauses between
// the bursts: shorter than the pool's look for work, longer than it (the
// threads fall asleep and must be woken), and none at all (more jobs than
// threads). A lost wake-up shows as a job that never runs.
TEST(BlockingPoolTest, EveryJobRunsOnceWhateverTheGapsBetweenThem) {
  struct Case {
    microseconds gap;
    int burst;
  };
  const Case cases[] = {
      {microseconds(0), 64},
      {microseconds(5), 1},
      {BlockingPool::kSpin / 2, 3},
      {BlockingPool::kSpin * 4, 2},
      {microseconds(2000), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap.count());
    constexpr int kPosters = 4;
    constexpr int kBursts = 40;
    const int total = kPosters * kBursts * c.burst;
    std::vector<std::atomic<int>> runs(total);
    std::atomic<int> done{0};
    std::promise<void> all;
    std::mutex ids_mu;
    std::set<std::thread::id> ids;
    BlockingPool pool(3);  // ends first: the last job may still be leaving set_value
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int b = 0; b < kBursts; ++b) {
          for (int k = 0; k < c.burst; ++k) {
            const int i = (p * kBursts + b) * c.burst + k;
            asio::post(pool.get_executor(), [&, i] {
              {
                std::lock_guard lock(ids_mu);
                ids.insert(std::this_thread::get_id());
              }
              runs[i].fetch_add(1);
              if (done.fetch_add(1) + 1 == total) all.set_value();
            });
          }
          std::this_thread::sleep_for(c.gap);
        }
      });
    }
    for (auto& t : posters) t.join();
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    for (int i = 0; i < total; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    std::lock_guard lock(ids_mu);
    EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
    EXPECT_LE(ids.size(), 3u);
  }
}

// A job that blocks its thread does not hold up the others: a second job
// posted meanwhile runs on another thread.
TEST(BlockingPoolTest, ABlockedJobLeavesTheOtherThreadsFree) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> second;
  BlockingPool pool(2);
  asio::post(pool.get_executor(), [released] { released.wait(); });
  asio::post(pool.get_executor(), [&second] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
}

// Jobs still queued when the pool stops never run; the pool's end destroys
// them (what they own is released) and does not wait for them.
TEST(BlockingPoolTest, JobsLeftAtTheEndAreDestroyedUnrun) {
  auto owned = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    BlockingPool pool(1);  // ends first: its thread may still be in the job below
    asio::post(pool.get_executor(), [&started, released] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    for (int i = 0; i < 8; ++i) asio::post(pool.get_executor(), [&ran, owned] { ran.fetch_add(1); });
    EXPECT_EQ(owned.use_count(), 9);
    pool.stop();
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace orvod
