#include "daemon/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "daemon/output.h"

namespace orvod {

namespace {

BackendStatus io_error(std::string_view message) {
  print_line(fmt::format("orvod: i/o error: {}", message));
  return BackendStatus::Io;
}

BackendStatus io_errno(int err) { return io_error(std::strerror(err)); }

BackendStatus store_error(const orvostore::Error& e) {
  if (e.is(orvostore::Error::Kind::OutOfRange)) return BackendStatus::NoSpace;
  return io_error(e.message());
}

constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

std::expected<std::shared_ptr<Backend>, ErrorChain> Backend::open_file(const std::filesystem::path& path) {
  // 0666 has no effect: without O_CREAT nothing is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrorChain::from_errno(errno));
  return std::shared_ptr<Backend>(new Backend(File{fd}));
}

std::shared_ptr<Backend> Backend::from_store(orvostore::Store store) {
  return std::shared_ptr<Backend>(new Backend(std::move(store)));
}

Backend::~Backend() {
  if (auto* f = std::get_if<File>(&device_)) ::close(f->fd);
}

BackendResult<uint64_t> Backend::len() const {
  if (auto* s = store()) return s->len();
  struct stat st {};
  if (::fstat(std::get<File>(device_).fd, &st) != 0) return std::unexpected(io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

BackendResult<std::pair<orvolan::UninitBytes, bool>> Backend::read(uint64_t offset, uint32_t count) const {
  auto len = this->len();
  if (!len) return std::unexpected(len.error());
  // An end past the 64-bit range is past the device.
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) + count;
  const unsigned __int128 clipped = std::min<unsigned __int128>(end, *len);
  const uint64_t n = clipped > offset ? static_cast<uint64_t>(clipped - offset) : 0;
  // Not zeroed: a store read fills every byte (holes as zeros) and the file
  // read fills all n or fails.
  orvolan::UninitBytes buf(n);
  if (n > 0) {
    if (auto* s = store()) {
      auto r = s->read(offset, std::as_writable_bytes(std::span(buf)));
      if (!r) return std::unexpected(io_error(r.error().message()));
    } else {
      const int fd = std::get<File>(device_).fd;
      size_t done = 0;
      while (done < n) {
        ssize_t r = ::pread(fd, buf.data() + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(io_errno(errno));
        }
        if (r == 0) return std::unexpected(io_error("failed to fill whole buffer"));
        done += static_cast<size_t>(r);
      }
    }
  }
  return std::pair{std::move(buf), end >= *len};
}

BackendResult<void> Backend::write(uint64_t offset, std::span<const uint8_t> bytes) const {
  if (auto* s = store()) {
    auto r = s->write(offset, std::as_bytes(bytes));
    if (!r) return std::unexpected(store_error(r.error()));
    return {};
  }
  if (offset > kMaxFileOffset || bytes.size() > kMaxFileOffset - offset)
    return std::unexpected(io_errno(EFBIG));
  const int fd = std::get<File>(device_).fd;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (w == 0) return std::unexpected(io_error("failed to write whole buffer"));
    done += static_cast<size_t>(w);
  }
  return {};
}

BackendResult<void> Backend::flush(bool durable) const {
  if (auto* s = store()) {
    auto r = s->flush(durable);
    if (!r) return std::unexpected(io_error(r.error().message()));
    return {};
  }
  if (sync_failed_.load()) return std::unexpected(io_error("an earlier sync of the image file failed"));
  const int fd = std::get<File>(device_).fd;
  // fsync stands in for a full sync, fdatasync for a write barrier. Retried
  // only when interrupted.
  while ((durable ? ::fsync(fd) : ::fdatasync(fd)) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    sync_failed_.store(true);
    return std::unexpected(io_errno(err));
  }
  return {};
}

BackendResult<void> Backend::set_file_len(uint64_t size) const {
  if (size > kMaxFileOffset) return std::unexpected(io_errno(EFBIG));
  while (::ftruncate(std::get<File>(device_).fd, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(io_errno(errno));
  }
  return {};
}

}  // namespace orvod
