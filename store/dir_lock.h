#pragma once

#include <filesystem>
#include <utility>

#include "store/types.h"

namespace orvostore {

// A non-blocking exclusive lock on the store directory, held while the
// store is open, so that a second Store (in this process or another) cannot
// run recovery over segments that the first is still appending to.
class DirLock {
 public:
  DirLock() = default;
  // Io: the directory cannot be opened; Io (EWOULDBLOCK) "the store is already
  // open": someone holds it.
  static Result<DirLock> acquire(const std::filesystem::path& dir);
  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvostore
