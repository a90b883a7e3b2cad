// The pool of blocking threads that runs backend work (reads, writes,
// flushes, the agent's jobs), so that no lane or worker waits on the disk.
//
// Its reason to exist beside the runtime's other contexts is the cost of a
// hand-off. Waking a thread asleep in the kernel on another CPU takes tens of
// microseconds here (idle CPUs halt), both for the one who wakes it and for
// the job, and while calls come densely the next job usually arrives sooner.
// So a thread that has just finished a job keeps looking for the next one for
// a short while before it sleeps (at most kSpinning threads at once, each for
// at most kSpin), and a job posted while a thread looks wakes nobody. A
// thread that found nothing sleeps; an idle pool never spins. When a sleeper
// must be woken, it is the one that went to sleep last (its caches are the
// warmest), and exactly one per job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>

namespace orvod {

class BlockingPool {
 public:
  // How long a thread that just ran a job looks for the next, and how many
  // threads look at once.
  static constexpr std::chrono::microseconds kSpin{50};
  static constexpr unsigned kSpinning = 2;

  // The pool's executor: execute() queues the function and returns at once;
  // the function runs on one of the pool's threads.
  class executor_type {
   public:
    template <typename F>
    void execute(F&& f) const {
      pool_->push(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(f)));
    }
    // The properties asio asks of an executor it posts to: its context, and
    // that execute() never runs the function inside the call.
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
      return pool_->context_;
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    bool operator==(const executor_type& other) const noexcept { return pool_ == other.pool_; }
    bool operator!=(const executor_type& other) const noexcept { return pool_ != other.pool_; }

   private:
    friend class BlockingPool;
    explicit executor_type(BlockingPool* pool) : pool_(pool) {}
    BlockingPool* pool_;
  };

  // Starts `threads` threads (at least one). Throws what the thread library
  // throws when a thread cannot be started.
  explicit BlockingPool(unsigned threads);
  // Stops, joins, and destroys the jobs that never ran.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(this); }

  // The threads finish the job they run and end; queued jobs stay unrun.
  void stop();
  // Waits for every thread to end (after stop()).
  void join();

 private:
  // A queued function; asio's handlers can only be moved.
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct JobOf final : JobBase {
    template <typename G>
    explicit JobOf(G&& g) : f(std::forward<G>(g)) {}
    void run() override { f(); }
    F f;
  };
  using Job = std::unique_ptr<JobBase>;
  struct Worker {
    std::binary_semaphore wake{0};
    std::thread thread;
  };

  void push(Job job);
  void work(Worker& self);

  boost::asio::execution_context context_;
  std::mutex mu_;
  std::deque<Job> jobs_;           // guarded by mu_
  std::vector<Worker*> idle_;      // asleep, last to sleep at the back; guarded by mu_
  unsigned spinning_ = 0;          // looking for a job without the lock; guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  std::atomic<size_t> queued_{0};  // jobs_.size(), for the spinning threads
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace orvod
