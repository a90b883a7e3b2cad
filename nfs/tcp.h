// The TCP listener: accepts local connections, splits each byte stream into
// record-marked RPC records and runs one task per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "nfs/context.h"
#include "nfs/rpcwire.h"
#include "nfs/transaction_tracker.h"
#include "nfs/vfs.h"
#include "nfs/xdr.h"

namespace quillport {

class NFSTcp {
 public:
  virtual ~NFSTcp() = default;
  // Accepts until an accept fails in a way that cannot be retried; returns
  // only with that error. Connections already accepted keep running.
  virtual boost::asio::awaitable<IoError> handle_forever() = 0;
};

class NFSTcpListener final : public NFSTcp {
 public:
  // "host:port"; host "auto" tries 127.88.0.1 .. 127.88.0.33. The listener is
  // accepting (in the kernel's backlog) when this returns.
  static boost::asio::awaitable<IoResult<std::unique_ptr<NFSTcpListener>>> bind(
      std::string addr, std::shared_ptr<NFSFileSystem> fs);
  static boost::asio::awaitable<IoResult<std::unique_ptr<NFSTcpListener>>> bind_internal(
      std::string host, uint16_t port, std::shared_ptr<NFSFileSystem> fs);

  boost::asio::awaitable<IoError> handle_forever() override;

  uint16_t get_listen_port() const { return port_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }
  // Tests substitute programs before handle_forever().
  void set_programs(std::shared_ptr<const RpcPrograms> programs) { programs_ = std::move(programs); }
  // Before handle_forever(): accepted connections run on these contexts in
  // turn instead of on the listener's own. Each must be run by exactly one
  // thread (a connection's tasks then never hand work to another thread)
  // and outlive the listener's connections.
  void set_connection_contexts(std::vector<boost::asio::io_context*> contexts);

  NFSTcpListener(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<NFSFileSystem> fs);

 private:
  boost::asio::ip::tcp::acceptor listener_;
  // Made up front, so that backing off needs nothing new while descriptors
  // or memory are short.
  boost::asio::steady_timer backoff_;
  uint16_t port_ = 0;
  std::shared_ptr<NFSFileSystem> file_system_;
  std::shared_ptr<MountEventChannel> mount_events_;  // never set by bind
  std::shared_ptr<const std::string> export_name_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<const RpcPrograms> programs_;
  std::vector<boost::asio::io_context*> lanes_;
  size_t next_lane_ = 0;
};

std::string generate_host_ip(uint16_t hostnum);

// Runs one connection lane (a context given to set_connection_contexts) on
// the calling thread until the context is stopped. A thread asleep in the
// kernel takes tens of microseconds to wake, often more than a loopback
// round trip, and while calls come densely the client's next one usually
// arrives sooner. So after a burst of work the lane keeps looking for the
// next (a socket ready, a blocking job's result) for up to 200 us before it
// sleeps, but only while its last sleep was shorter than 0.5 ms: an idle
// server never spins, a busy one spends at most 200 us per gap. The look
// covers the gap after a 1 MiB READ reply, which the client takes some
// 100 us to read before it sends its next call.
void run_lane(boost::asio::io_context& lane);

// A port number in decimal digits only, leading zeros allowed, at most 65535.
// The one port rule of the server and of the daemon's address check.
std::optional<uint16_t> parse_port(std::string_view digits);

// The body of one connection's task; ends when the connection does. It runs
// on the socket's lane, or on a strand of the socket's executor: every task of
// the connection (its reader, writer and calls) runs on that executor, one at
// a time.
boost::asio::awaitable<void> process_socket(boost::asio::ip::tcp::socket socket,
                                            RPCContext context,
                                            std::shared_ptr<const RpcPrograms> programs);

}  // namespace quillport
