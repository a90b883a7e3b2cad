#include "daemon/blocking_pool.h"

#include <algorithm>

#include "util/cpu_relax.h"

namespace orvod {

BlockingPool::BlockingPool(unsigned threads) {
  const unsigned n = std::max(1u, threads);
  workers_.reserve(n);
  try {
    for (unsigned i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      Worker* self = w.get();
      workers_.push_back(std::move(w));
      self->thread = std::thread([this, self] { work(*self); });
    }
  } catch (...) {
    stop();
    join();
    throw;
  }
}

BlockingPool::~BlockingPool() {
  stop();
  join();
  std::deque<Job> unrun;
  {
    std::lock_guard lock(mu_);
    unrun.swap(jobs_);
  }
  // Destroyed here, outside the lock: a job may own work on other contexts.
}

void BlockingPool::stop() {
  std::vector<Worker*> sleepers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopping_.store(true, std::memory_order_release);
    sleepers.swap(idle_);
  }
  for (Worker* w : sleepers) w->wake.release();
}

void BlockingPool::join() {
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void BlockingPool::push(Job job) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // A thread that is looking takes the job without being woken; wake a
    // sleeper only for jobs beyond those.
    if (!stopped_ && jobs_.size() > spinning_ && !idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake) wake->wake.release();
}

void BlockingPool::work(Worker& self) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  bool busy = false;  // this thread ran a job since it last slept
  while (!stopped_) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      lock.unlock();
      job->run();
      job.reset();  // its captures go before the lock is taken again
      lock.lock();
      busy = true;
      continue;
    }
    if (busy && spinning_ < kSpinning) {
      ++spinning_;
      lock.unlock();
      const auto until = Clock::now() + kSpin;
      bool seen = false;
      while (!(seen = queued_.load(std::memory_order_acquire) > 0) &&
             !stopping_.load(std::memory_order_acquire) && Clock::now() < until) {
        orvolan::cpu_relax();
      }
      lock.lock();
      --spinning_;
      // A job seen but taken by another thread keeps this one looking.
      busy = seen;
      continue;
    }
    busy = false;
    idle_.push_back(&self);
    lock.unlock();
    self.wake.acquire();  // whoever releases it took this thread off idle_
    lock.lock();
  }
}

}  // namespace orvod
