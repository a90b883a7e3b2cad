// The image file a backend serves: only positioned calls, so no file
// position is shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "daemon/backend_status.h"
#include "util/uninit_bytes.h"

namespace orvod {

class FileDevice {
 public:
  // Owns `fd` and closes it.
  explicit FileDevice(int fd) : fd_(fd) {}
  ~FileDevice();
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  BackendResult<uint64_t> len() const;
  // Exactly `n` bytes at `offset`; the file ending first is an error.
  BackendResult<orvolan::UninitBytes> read(uint64_t offset, uint64_t n) const;
  // Grows the file when it ends before.
  BackendResult<void> write(uint64_t offset, std::span<const uint8_t> bytes) const;
  // fsync for a full sync, fdatasync for a barrier. A failed sync is never
  // retried: the kernel may have dropped the pages it could not write, so
  // every later flush fails too.
  BackendResult<void> flush(bool durable) const;
  // Cuts or extends the file.
  BackendResult<void> set_len(uint64_t size) const;

 private:
  int fd_;
  mutable std::atomic<bool> sync_failed_{false};  // set once, never cleared
};

}  // namespace orvod
