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
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/blocking_pool.h"

namespace orvod {

using BlockingExecutor = BlockingPool::executor_type;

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
  // Destroyed in the reverse order: the pool (its jobs hold work on the
  // other contexts), the main context (a pending accept holds a socket of a
  // lane), then the lanes.
  std::vector<std::unique_ptr<boost::asio::io_context>> lanes_;
  boost::asio::io_context io_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
};

namespace detail {
// Runs `f` and hands its outcome to `handler` on the handler's own executor.
template <typename F, typename Handler>
void run_and_complete(F& f, Handler& handler) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
  } else {
    std::optional<R> result;
    try {
      result.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
      std::move(handler)(error, std::move(result));
    });
  }
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result. An exception of `f` is rethrown in the caller.
//
// One hand-off each way: the job is posted to the pool, and its outcome to
// the caller's executor. (Spawning a coroutine on the pool would cost a
// second pass through the pool's queue.)
//
// g++ 12 destroys temporaries of a co_await statement twice, so callers name
// the job and the awaitable before awaiting, as this body does.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [pool](auto handler, F job) {
    // The caller's executor has work pending until the outcome reaches it.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
      detail::run_and_complete(job, handler);
      work.reset();
    });
  };
  if constexpr (std::is_void_v<R>) {
    auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
    co_await std::move(pending);
  } else {
    auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                               void(std::exception_ptr, std::optional<R>)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
    std::optional<R> result = co_await std::move(pending);
    co_return std::move(*result);
  }
}

}  // namespace orvod
