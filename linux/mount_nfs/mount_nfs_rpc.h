// RPC connections of the mount_nfs stand-in, over libnfs's raw interface.
//
// A libnfs context is not thread-safe, so each `Connection` is used by one
// thread at a time; the `Pool` lends connections to the file system's worker
// threads and replaces broken ones, so that a server that goes away and comes
// back (a restart on the same port) is reached again without the caller
// noticing anything but the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nfsc/libnfs.h>

namespace mount_nfs {

using Clock = std::chrono::steady_clock;

// One RPC program on a server: at a fixed port, or at the port that the
// server's portmapper names when `port` is empty.
struct Endpoint {
  std::string host;
  std::optional<uint16_t> port;
  int program = 0;
  int version = 0;
};

// Where events of a running mount go (standard error before the mount
// answers, the system log after).
void log_event(const std::string& line);
void set_log_to_syslog();

// Starts one call on a libnfs context: rpc_nfs3_*_async with its arguments
// bound, given the completion callback and its private pointer.
using CallStart = std::function<int(rpc_context*, rpc_cb, void*)>;
// Receives the decoded reply (the libnfs result structure) of a call that
// got one; it must copy out what it needs before returning.
using ReplySink = std::function<void(void*)>;

class Connection {
 public:
  // Connects by `deadline`; the error is the system's or libnfs's text.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const Endpoint& ep,
                                                                      Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one call and services the connection until its reply arrives or
  // `deadline` passes. A transport failure (the connection broke, the call
  // was not answered in time) is the error; the connection is then broken
  // for good. A reply, whatever status it carries, goes to `sink`.
  std::expected<void, std::string> call(const CallStart& start, const ReplySink& sink,
                                        Clock::time_point deadline);
  bool broken() const { return rpc_ == nullptr; }

 private:
  explicit Connection(rpc_context* rpc) : rpc_(rpc) {}
  struct Waiter;
  std::expected<void, std::string> wait(Waiter& w, Clock::time_point deadline);
  void drop();

  rpc_context* rpc_;  // null once broken
};

// A fixed number of connections to one endpoint, opened on first use.
class Pool {
 public:
  // `abandon` answers true once callers should stop retrying (the file
  // system is being unmounted).
  Pool(Endpoint ep, size_t size, std::function<bool()> abandon);
  ~Pool();

  // How long a single call may go unanswered before its connection is
  // given up and the call is sent again on a new one.
  static constexpr auto kCallTimeout = std::chrono::seconds(60);

  // Runs `op` on a connection. While the transport fails, `op` is run again
  // on a fresh connection, with a growing pause between attempts, until it
  // succeeds, `give_up` passes (nullopt: never) or `abandon` answers true.
  // The error is the last transport failure.
  std::expected<void, std::string> run(const std::function<std::expected<void, std::string>(Connection&)>& op,
                                       std::optional<Clock::time_point> give_up = std::nullopt);

  // One call on a pooled connection, retried as `run` does.
  std::expected<void, std::string> call(const CallStart& start, const ReplySink& sink,
                                        std::optional<Clock::time_point> give_up = std::nullopt);

 private:
  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> c);

  const Endpoint ep_;
  const size_t size_;
  const std::function<bool()> abandon_;
  std::mutex mu_;
  std::condition_variable free_cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_; null entries: not connected
  std::mutex outage_mu_;
  bool outage_ = false;  // guarded by outage_mu_: a "not responding" line was logged
};

}  // namespace mount_nfs
