// The runtime's blocking hand-off: jobs run on the pool and their outcome
// comes back on the caller's executor. Also run under ThreadSanitizer.
#include "daemon/runtime.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace orvod {
namespace {

namespace asio = boost::asio;

// A coroutine's parameters live in its frame (a lambda's captures would not).
asio::awaitable<int> square_on_pool(BlockingExecutor pool, int i) {
  auto pending = run_blocking(pool, [i] {
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 500));  // finish out of order
    return i * i;
  });
  int v = co_await std::move(pending);
  co_return v;
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : runner_([this] { rt_.run(); }) {}
  ~RuntimeTest() override {
    rt_.stop();
    runner_.join();
  }

  // Runs `body` on a strand of the first lane and waits for its outcome.
  std::string run_on_lane(std::function<asio::awaitable<std::string>()> body) {
    std::promise<std::string> done;
    auto future = done.get_future();
    asio::co_spawn(asio::make_strand(rt_.lanes().front()->get_executor()), body(),
                   [&done](std::exception_ptr e, std::string r) {
                     done.set_value(e ? std::string("exception escaped") : r);
                   });
    return future.get();
  }

  Runtime rt_{2, 4, 1};
  std::thread runner_;
};

TEST_F(RuntimeTest, JobsRunOnThePoolAndResumeTheCallerWhereItWas) {
  const std::string outcome = run_on_lane([this]() -> asio::awaitable<std::string> {
    auto strand = co_await asio::this_coro::executor;
    const auto caller = std::this_thread::get_id();
    struct Case {
      const char* name;
      std::function<int()> job;
      std::string expect;
    };
    // A value, a failure of the job, and a job of no value.
    std::vector<Case> cases;
    cases.push_back({"value", [] { return 42; }, "42"});
    cases.push_back({"throws", []() -> int { throw std::runtime_error("disk gone"); }, "disk gone"});
    std::string got;
    for (Case& c : cases) {
      std::string r;
      try {
        auto pending = run_blocking(rt_.blocking(), c.job);
        int v = co_await std::move(pending);
        r = std::to_string(v);
      } catch (const std::runtime_error& e) {
        r = e.what();
      }
      if (r != c.expect) got += std::string(c.name) + ": " + r + "; ";
      const auto* on = strand.target<asio::strand<asio::io_context::executor_type>>();
      if (on == nullptr || !on->running_in_this_thread())
        got += std::string(c.name) + ": resumed off the strand; ";
    }
    std::atomic<bool> off_caller{false};
    auto pending = run_blocking(rt_.blocking(), [&] { off_caller = std::this_thread::get_id() != caller; });
    co_await std::move(pending);
    if (!off_caller) got += "void: ran on the caller's thread; ";
    co_return got.empty() ? "ok" : got;
  });
  EXPECT_EQ(outcome, "ok");
}

TEST_F(RuntimeTest, ManyJobsAtOnceEachGetTheirOwnResult) {
  // Calls of one connection overlap: many jobs in flight from one strand,
  // finishing in any order, each outcome back to its own caller.
  constexpr int kJobs = 64;
  std::promise<int> done;
  auto future = done.get_future();
  auto strand = asio::make_strand(rt_.lanes().front()->get_executor());
  auto remaining = std::make_shared<int>(kJobs);
  auto wrong = std::make_shared<int>(0);
  for (int i = 0; i < kJobs; ++i) {
    // The strand serialises the completions, so the counters need no lock.
    asio::co_spawn(strand, square_on_pool(rt_.blocking(), i), [i, remaining, wrong, &done](std::exception_ptr e, int v) {
      if (e || v != i * i) ++*wrong;
      if (--*remaining == 0) done.set_value(*wrong);
    });
  }
  EXPECT_EQ(future.get(), 0);
}

}  // namespace
}  // namespace orvod
