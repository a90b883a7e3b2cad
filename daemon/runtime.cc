#include "daemon/runtime.h"

#include <algorithm>
#include <chrono>

namespace orvod {

namespace {
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// How long a lane looks for more work before it sleeps, and the gaps
// between bursts of work below which it looks at all.
constexpr auto kLaneSpin = std::chrono::microseconds(50);
constexpr auto kDenseGap = std::chrono::microseconds(500);

// Runs one lane until it is stopped. A thread asleep in the kernel takes
// tens of microseconds to wake, often more than a loopback round trip, and
// while calls come densely the client's next one usually arrives sooner. So
// after a burst of work the lane keeps looking for the next (a socket ready,
// a blocking job's result) for up to kLaneSpin before it sleeps, but only
// while the last sleep was shorter than kDenseGap: an idle drive never
// spins, a busy one spends at most kLaneSpin per gap.
void run_lane(boost::asio::io_context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto guard = boost::asio::make_work_guard(ctx);
  bool dense = false;
  while (!ctx.stopped()) {
    if (dense) {
      const auto until = Clock::now() + kLaneSpin;
      bool found = false;
      do {
        found = ctx.poll() > 0;
      } while (!found && !ctx.stopped() && Clock::now() < until);
      if (found) continue;
    }
    const auto asleep = Clock::now();
    if (ctx.run_one() == 0) break;  // stopped
    dense = Clock::now() - asleep < kDenseGap;
  }
}
}  // namespace

// The main context serves start-up, signals, timers and the accept loop:
// the caller's thread and one more are plenty. Connections run on the
// lanes, one per core.
Runtime::Runtime(unsigned workers, unsigned blocking, unsigned lanes)
    : workers_(workers ? workers : 2),
      io_(static_cast<int>(workers_ + 1)),
      pool_(blocking ? blocking : std::max(16u, 2 * cores())) {
  const unsigned n = lanes ? lanes : cores();
  // A concurrency hint of 1 lets a lane queue what its own thread posts
  // without locking or waking anyone; other threads (the blocking pool
  // handing a result back) still post to it safely.
  for (unsigned i = 0; i < n; ++i) lanes_.push_back(std::make_unique<boost::asio::io_context>(1));
}

std::vector<boost::asio::io_context*> Runtime::lanes() {
  std::vector<boost::asio::io_context*> out;
  for (auto& lane : lanes_) out.push_back(lane.get());
  return out;
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) t.join();
  pool_.join();
}

void Runtime::run() {
  auto guard = boost::asio::make_work_guard(io_);
  for (auto& lane : lanes_) {
    threads_.emplace_back([ctx = lane.get()] { run_lane(*ctx); });
  }
  for (unsigned i = 1; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
  io_.run();
}

void Runtime::stop() {
  io_.stop();
  for (auto& lane : lanes_) lane->stop();
  pool_.stop();
}

}  // namespace orvod
