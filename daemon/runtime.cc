#include "daemon/runtime.h"

#include <algorithm>

namespace orvod {

namespace {
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : workers_(workers ? workers : cores()),
      io_(static_cast<int>(workers_ + 1)),
      pool_(blocking ? blocking : std::max(16u, 2 * cores())) {}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) t.join();
  pool_.join();
}

void Runtime::run() {
  auto guard = boost::asio::make_work_guard(io_);
  for (unsigned i = 1; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
  io_.run();
}

void Runtime::stop() {
  io_.stop();
  pool_.stop();
}

}  // namespace orvod
