/*
 * Runs an NFSTcpListener on threads it owns: one accepting context plus at least one lane context,
 * each run on its own thread. The constructor waits until binding finishes on the accepting
 * context. It then hands the listener its programs and lanes, records the port, and starts the
 * accept loop, whose ending is stored under mu_. The destructor stops every context, joins the
 * threads, and only then frees the listener and the contexts.
 */
#include "nfs/testing/server.h"

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

namespace quillport::testing {

TestServer::TestServer(std::shared_ptr<NFSFileSystem> fs, std::string address, int threads)
    : TestServer(nullptr, std::move(fs), std::move(address), threads) {}

TestServer::TestServer(std::shared_ptr<const RpcPrograms> programs,
                       std::shared_ptr<NFSFileSystem> fs, int threads)
    : TestServer(std::move(programs), std::move(fs), "127.0.0.1:0", threads) {}

TestServer::TestServer(std::shared_ptr<const RpcPrograms> programs,
                       std::shared_ptr<NFSFileSystem> fs, std::string address, int threads)
    : io_(std::make_unique<boost::asio::io_context>(1)) {
  // A thread count below 1 still gets one lane; for example, 0 gives 1.
  for (int i = 0; i < std::max(threads, 1); ++i)
    lanes_.push_back(std::make_unique<boost::asio::io_context>(1));
  // The promise carries bind's result from the accepting thread to the constructor, which waits in
  // future.get().
  std::promise<IoResult<std::unique_ptr<NFSTcpListener>>> bound;
  auto future = bound.get_future();
  boost::asio::co_spawn(*io_, NFSTcpListener::bind(std::move(address), std::move(fs)),
                        [&bound](std::exception_ptr e,
                                 IoResult<std::unique_ptr<NFSTcpListener>> r) {
                          // A thrown exception becomes an error, so the promise always receives a
                          // value.
                          if (e) r = std::unexpected(IoError::other("bind threw"));
                          bound.set_value(std::move(r));
                        });
  // The guard keeps io_->run() from returning before handle_forever() is spawned; it is released
  // at the end of the constructor.
  auto work = boost::asio::make_work_guard(*io_);
  threads_.emplace_back([this] { io_->run(); });
  for (auto& lane : lanes_) {
    threads_.emplace_back([ctx = lane.get()] { run_lane(*ctx); });
  }
  auto result = future.get();
  // On failure the threads keep running, and the destructor stops and joins them.
  if (!result) {
    error_ = result.error().message;
    return;
  }
  listener_ = std::move(*result);
  if (programs) listener_->set_programs(std::move(programs));
  std::vector<boost::asio::io_context*> lanes;
  for (auto& lane : lanes_) lanes.push_back(lane.get());
  listener_->set_connection_contexts(std::move(lanes));
  port_ = listener_->get_listen_port();
  boost::asio::co_spawn(*io_, listener_->handle_forever(),
                        [this](std::exception_ptr, IoError e) {
                          orvolan::MutexLock lock(mu_);
                          ended_ = e;
                        });
  work.reset();
}

TestServer::~TestServer() {
  // Keep the runtime alive for detached tasks until stop.
  io_->stop();
  for (auto& lane : lanes_) lane->stop();
  for (std::thread& t : threads_) t.join();
  // The listener is freed before io_, and io_ before the lanes, because a pending accept on io_
  // holds a lane's socket.
  listener_.reset();
  io_.reset();
  lanes_.clear();
}

std::optional<IoError> TestServer::ended() {
  orvolan::MutexLock lock(mu_);
  return ended_;
}

std::string TestServer::url(std::string_view path, std::string_view extra) const {
  return fmt::format("nfs://127.0.0.1/{}?nfsport={}&mountport={}{}", path, port_, port_, extra);
}

}  // namespace quillport::testing
