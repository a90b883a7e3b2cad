/*
 * Wraps an owned descriptor as the image file, using only positioned reads and writes, ftruncate
 * and the sync calls. Reads and writes loop until every byte has moved and retry on EINTR. A
 * transfer of zero bytes ends the loop with an error instead of spinning. An atomic flag makes one
 * failed sync fail every later flush.
 */
#include "daemon/file_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace orvod {

namespace {

// Largest offset an off_t can hold; write and set_len reject positions past it with EFBIG rather
// than let the cast to off_t wrap.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

FileDevice::~FileDevice() { ::close(fd_); }

BackendResult<uint64_t> FileDevice::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

BackendResult<orvolan::UninitBytes> FileDevice::read(uint64_t offset, uint64_t n) const {
  // Not zeroed: the loop fills all n bytes or fails.
  orvolan::UninitBytes buf(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, buf.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    // Zero means the file ended before n bytes: asking for 4096 bytes at 1000 bytes before the end
    // gets 1000, then 0, and fails.
    if (r == 0) return std::unexpected(io_error("failed to fill whole buffer"));
    done += static_cast<size_t>(r);
  }
  return buf;
}

BackendResult<void> FileDevice::write(uint64_t offset, std::span<const uint8_t> bytes) const {
  // Written as a subtraction so that offset plus size cannot overflow: at offset max minus 10, a
  // 20-byte write fails here.
  if (offset > kMaxFileOffset || bytes.size() > kMaxFileOffset - offset) return std::unexpected(io_errno(EFBIG));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (w == 0) return std::unexpected(io_error("failed to write whole buffer"));
    done += static_cast<size_t>(w);
  }
  return {};
}

BackendResult<void> FileDevice::flush(bool durable) const {
  if (sync_failed_.load()) return std::unexpected(io_error("an earlier sync of the image file failed"));
  // Retried only when interrupted.
  while ((durable ? ::fsync(fd_) : ::fdatasync(fd_)) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    sync_failed_.store(true);
    return std::unexpected(io_errno(err));
  }
  return {};
}

BackendResult<void> FileDevice::set_len(uint64_t size) const {
  if (size > kMaxFileOffset) return std::unexpected(io_errno(EFBIG));
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(io_errno(errno));
  }
  return {};
}

}  // namespace orvod
