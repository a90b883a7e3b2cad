// A real listener over a file system for tests that talk to it through
// sockets: binds 127.0.0.1 on a port the kernel picks (or the address given)
// and serves on a few runtime threads until destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "nfs/tcp.h"

namespace quillport::testing {

class TestServer {
 public:
  // Check ok() before use; error() says why binding failed.
  explicit TestServer(std::shared_ptr<NFSFileSystem> fs, std::string address = "127.0.0.1:0",
                      int threads = 4);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return listener_ != nullptr; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // nfs://127.0.0.1/<path>?nfsport=P&mountport=P<extra>; `path` starts with
  // '/' and names an object below the export "/".
  std::string url(std::string_view path, std::string_view extra = "") const;

 private:
  // Destroyed in this order by the destructor: threads joined, listener,
  // then the runtime with whatever tasks were still pending.
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<NFSTcpListener> listener_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace quillport::testing
