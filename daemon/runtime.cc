#include "daemon/runtime.h"

#include "nfs/tcp.h"

#include <algorithm>

namespace orvod {

namespace {
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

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
    threads_.emplace_back([ctx = lane.get()] { quillport::run_lane(*ctx); });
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
