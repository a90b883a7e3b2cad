// The asynchronous runtime: an I/O context run by a few worker threads plus
// the caller's thread (start-up, signals, timers, accepting), connection
// lanes, and a pool of blocking threads for backend work, so that no worker
// ever waits on the disk.
//
// A lane is an I/O context of its own run by one thread. The NFS server puts
// each connection on one lane, so the steps of a call (socket read, call
// task, reply, socket write) pass from task to task inside that thread
// instead of waking another thread at every hand-off.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvod {

using BlockingExecutor = boost::asio::thread_pool::executor_type;

class Runtime {
 public:
  // Worker, blocking thread and lane counts: 0 picks the defaults. Throws
  // what the thread library throws when a thread cannot be started.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0, unsigned lanes = 0);
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  BlockingExecutor blocking() { return pool_.get_executor(); }
  // The connection lanes; each is run by exactly one thread.
  std::vector<boost::asio::io_context*> lanes();

  // Starts the workers and runs the I/O context on the calling thread too,
  // until stop().
  void run();
  void stop();

 private:
  unsigned workers_;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<boost::asio::io_context>> lanes_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

namespace detail {
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_job(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
  } else {
    co_return f();
  }
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result. An exception of `f` is rethrown in the caller.
//
// g++ 12 destroys temporaries of a co_await statement twice, so callers name
// the job and the awaitable before awaiting, as this body does.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor pool, F f) {
  auto job = detail::blocking_job<F>(std::move(f));
  auto spawned = boost::asio::co_spawn(pool, std::move(job), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await std::move(spawned);
  } else {
    auto result = co_await std::move(spawned);
    co_return result;
  }
}

}  // namespace orvod
