#include "daemon/backend.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace orvod {

namespace {

// The bytes of a read of `count` at `offset` that lie on a device of `len`
// bytes, and whether the asked range reaches the device's end (an end past
// the 64-bit range is past the device).
struct Clipped {
  uint64_t n;
  bool eof;
};
Clipped clip(uint64_t offset, uint32_t count, uint64_t len) {
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) + count;
  const unsigned __int128 clipped = std::min<unsigned __int128>(end, len);
  return {clipped > offset ? static_cast<uint64_t>(clipped - offset) : 0, end >= len};
}

}  // namespace

std::expected<std::shared_ptr<Backend>, ErrorChain> Backend::open_file(const std::filesystem::path& path) {
  // 0666 has no effect: without O_CREAT nothing is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrorChain::from_errno(errno));
  return std::shared_ptr<Backend>(new Backend(fd));
}

Backend::Backend(int fd) : device_(std::in_place_type<File>, fd) {}
Backend::Backend(orvostore::Store s) : device_(std::in_place_type<Store>, std::move(s)) {}

std::shared_ptr<Backend> Backend::from_store(orvostore::Store store) {
  return std::shared_ptr<Backend>(new Backend(std::move(store)));
}

void Backend::expect_read(uint32_t count) const {
  if (auto* s = std::get_if<Store>(&device_)) s->expect_read(count);
}

BackendResult<uint64_t> Backend::len() const {
  return std::visit([](const auto& d) -> BackendResult<uint64_t> { return d.len(); }, device_);
}

BackendResult<std::pair<orvolan::UninitBytes, bool>> Backend::read(uint64_t offset, uint32_t count,
                                                                   bool split) const {
  auto len = this->len();
  if (!len) return std::unexpected(len.error());
  const auto [n, eof] = clip(offset, count, *len);
  if (n == 0) return std::pair{orvolan::UninitBytes(), eof};
  auto* s = std::get_if<Store>(&device_);
  auto bytes = s ? s->read(offset, n, *len, split) : std::get<File>(device_).read(offset, n);
  if (!bytes) return std::unexpected(bytes.error());
  return std::pair{std::move(*bytes), eof};
}

BackendResult<void> Backend::write(uint64_t offset, std::span<const uint8_t> bytes) const {
  return std::visit([&](const auto& d) { return d.write(offset, bytes); }, device_);
}

BackendResult<void> Backend::flush(bool durable) const {
  return std::visit([&](const auto& d) { return d.flush(durable); }, device_);
}

BackendResult<void> Backend::set_file_len(uint64_t size) const { return std::get<File>(device_).set_len(size); }

}  // namespace orvod
