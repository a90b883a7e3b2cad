// The optional operation trace: one line per finished operation, written to
// the file that ORVOD_TRACE names.
//
// Line: "{start} {end} {depth} {op} {offset} {length}\n", times in
// microseconds since the Trace was made, depth the number of operations in
// flight just after this one started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "edge/error_chain.h"

namespace orvod {

class Trace {
 public:
  // Without a file: operations are counted, no lines are written.
  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // ORVOD_TRACE unset: no file; set: that path, created or truncated.
  static std::expected<std::unique_ptr<Trace>, ErrorChain> from_env();
  static std::expected<std::unique_ptr<Trace>, ErrorChain> to_file(const std::filesystem::path& path);

  struct Started {
    uint64_t start_us;
    uint32_t depth;
  };
  // Marks an operation as in flight.
  Started begin();
  // Ends a traced operation and writes its line (errors of the write are
  // ignored: the traced operation is not affected).
  void end(Started s, char op, uint64_t offset, uint32_t length);
  // Ends an operation that writes no line.
  void abandon();

  uint32_t inflight() const { return inflight_.load(); }
  bool enabled() const { return fd_ >= 0; }

 private:
  explicit Trace(int fd);
  uint64_t now_us() const;

  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint32_t> inflight_{0};
  const int fd_ = -1;  // owned; -1 without a file
  std::mutex file_mutex_;  // serialises whole lines in fd_
};

}  // namespace orvod
