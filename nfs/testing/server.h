// The one test listener: a real NFSTcpListener on 127.0.0.1 with a port the
// kernel picks (or the address given), served until destroyed the way the
// daemon serves: accepting on a context of its own, each connection on one
// of `threads` lanes (contexts of one thread each). Tests that talk to a file system pass it; the socket tests pass
// programs of their own (socket_programs.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "nfs/tcp.h"
#include "util/mutex.h"

namespace quillport::testing {

class TestServer {
 public:
  // Serves `fs` with the standard programs. Check ok() before use; error()
  // says why binding failed.
  explicit TestServer(std::shared_ptr<NFSFileSystem> fs, std::string address = "127.0.0.1:0",
                      int threads = 4);
  // Serves `programs`, with `fs` (if any) in every call's context.
  explicit TestServer(std::shared_ptr<const RpcPrograms> programs = default_programs(),
                      std::shared_ptr<NFSFileSystem> fs = nullptr, int threads = 4);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return listener_ != nullptr; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  NFSTcpListener& listener() { return *listener_; }
  // How the accept loop ended, once it has.
  std::optional<IoError> ended();
  // nfs://127.0.0.1/<path>?nfsport=P&mountport=P<extra>; `path` starts with
  // '/' and names an object below the export "/".
  std::string url(std::string_view path, std::string_view extra = "") const;

 private:
  TestServer(std::shared_ptr<const RpcPrograms> programs, std::shared_ptr<NFSFileSystem> fs,
             std::string address, int threads);

  // Destroyed in this order by the destructor: threads joined, listener,
  // the accepting context with whatever was pending (an accept holds a
  // socket of a lane), then the lanes with their connections.
  std::unique_ptr<boost::asio::io_context> io_;
  std::vector<std::unique_ptr<boost::asio::io_context>> lanes_;
  std::unique_ptr<NFSTcpListener> listener_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  std::string error_;
  orvolan::Mutex mu_;
  std::optional<IoError> ended_ GUARDED_BY(mu_);
};

}  // namespace quillport::testing
