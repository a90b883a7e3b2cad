// Helpers for the server's tests that speak the wire themselves: RPC call
// bytes, credentials, a raw client socket, and a capture of log events.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include "nfs/event_log.h"
#include "nfs/rpc.h"
#include "nfs/tcp.h"
#include "nfs/testing/server.h"
#include "nfs/xdr.h"

namespace quillport::testing {

// Runs one coroutine to completion on a private io_context.
template <typename T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return fut.get();
}

inline std::vector<uint8_t> bytes_of(std::initializer_list<uint32_t> words) {
  XdrWriter w;
  for (uint32_t x : words) (void)w.write_u32(x);
  return w.take();
}

// An RPC call message: header, credential, null verifier, then `args`.
inline std::vector<uint8_t> call_bytes(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                                       const opaque_auth& cred = {},
                                       std::span<const uint8_t> args = {},
                                       uint32_t rpcvers = 2) {
  rpc_msg m;
  m.xid = xid;
  m.body.call = {rpcvers, prog, vers, proc, cred, {}};
  XdrWriter w;
  (void)XDR::serialize(w, m);
  (void)w.write_all(args);
  return w.take();
}

// `record` as one last fragment, header included, appended to `out`.
inline void append_record(std::vector<uint8_t>& out, std::span<const uint8_t> record) {
  auto h = bytes_of({0x80000000u | static_cast<uint32_t>(record.size())});
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), record.begin(), record.end());
}

inline opaque_auth unix_cred(uint32_t uid, uint32_t gid, std::vector<uint32_t> gids = {}) {
  auth_unix au{0, nfsstring::from("host"), uid, gid, std::move(gids)};
  XdrWriter w;
  (void)XDR::serialize(w, au);
  return {auth_flavor::AUTH_UNIX, w.take()};
}

// Captures the formatted messages of one module's logger while alive.
class LogCapture {
 public:
  explicit LogCapture(const std::string& module, spdlog::level::level_enum level = spdlog::level::trace)
      : logger_(module_logger(module)), sink_(std::make_shared<Sink>()), old_level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  // The sink stays attached but stops recording: server threads may still be
  // logging through the logger's sink list, which must not change under them.
  ~LogCapture() {
    logger_->set_level(old_level_);
    std::lock_guard lock(sink_->mu_);
    sink_->active_ = false;
    sink_->messages_.clear();
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(sink_->mu_);
    return sink_->messages_;
  }
  size_t count_prefix(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& m : messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits (bounded) until a message starting with `prefix` was logged.
  bool wait_for(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_prefix(prefix) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  struct Sink : spdlog::sinks::sink {
    void log(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu_);
      if (!active_) return;
      messages_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    mutable std::mutex mu_;
    bool active_ = true;  // guarded by mu_
    std::vector<std::string> messages_;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

// A blocking client socket with a receive timeout, so that a test that
// expects a reply cannot hang.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_raw(std::span<const uint8_t> b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool send_fragment(std::span<const uint8_t> data, bool last) {
    const uint32_t h = static_cast<uint32_t>(data.size()) | (last ? 0x80000000u : 0);
    auto hb = bytes_of({h});
    return send_raw(hb) && send_raw(data);
  }
  bool send_record(std::span<const uint8_t> data) { return send_fragment(data, true); }

  // One reply record; nullopt when the server closed the connection (or the
  // wait timed out, which fails the calling test as well).
  std::optional<std::vector<uint8_t>> read_record() {
    std::vector<uint8_t> record;
    for (;;) {
      uint8_t h[4];
      if (!read_exact(h, 4)) return std::nullopt;
      const uint32_t word = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
      const size_t len = word & 0x7FFFFFFF;
      const size_t at = record.size();
      record.resize(at + len);
      if (!read_exact(record.data() + at, len)) return std::nullopt;
      if (word & 0x80000000u) return record;
    }
  }
  std::optional<std::vector<uint8_t>> read_raw(size_t n) {
    std::vector<uint8_t> b(n);
    if (!read_exact(b.data(), n)) return std::nullopt;
    return b;
  }
  // True when the server closed the connection (EOF or reset) rather than
  // answering or timing out.
  bool closed_by_server() {
    uint8_t b;
    ssize_t n = ::recv(fd_, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

inline uint32_t word_at(const std::vector<uint8_t>& b, size_t index) {
  const size_t i = index * 4;
  return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
}

}  // namespace quillport::testing
