// The block device the daemon serves: an image file or a store. Offsets and
// lengths are bytes; a failure is a BackendStatus (an I/O error or no space),
// each I/O error reported once on standard error.
//
// Safe for concurrent use without a lock of its own: the store serialises
// internally, the file is only used through positioned calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "daemon/backend_status.h"
#include "edge/error_chain.h"
#include "daemon/file_device.h"
#include "daemon/store_device.h"
#include "store/store.h"
#include "util/uninit_bytes.h"

namespace orvod {

class Backend {
 public:
  // The two devices a backend serves.
  using File = FileDevice;
  using Store = StoreDevice;

  // Opens an existing image file for reading and writing; never creates it.
  static std::expected<std::shared_ptr<Backend>, ErrorChain> open_file(const std::filesystem::path& path);
  static std::shared_ptr<Backend> from_store(orvostore::Store store);

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  bool is_store() const { return std::holds_alternative<Store>(device_); }
  const orvostore::Store* store() const {
    auto* s = std::get_if<Store>(&device_);
    return s ? &s->store() : nullptr;
  }

  BackendResult<uint64_t> len() const;
  // Clipped at the end of the device; eof when the asked range reaches it.
  // With `split`, a large store read while few others run is cut into parts
  // that the backend's idle helper threads read at the same time as the
  // caller; the caller reads every part nobody has started. A split store
  // read that follows on from the one before it, with no other read
  // running, has the helpers read the same length after it ahead (see
  // ReadAhead in split_read.h); the next read of exactly that range takes
  // those bytes, unless a write returned since the read-ahead began or the
  // store now refuses reads.
  BackendResult<std::pair<orvolan::UninitBytes, bool>> read(uint64_t offset, uint32_t count,
                                                            bool split = false) const;
  // Ahead of a split read of `count` bytes about to be queued: wakes the
  // helpers it will likely use, so that they are awake when it starts. Cheap
  // to call; does nothing for a file or a read too small to cut.
  void expect_read(uint32_t count) const;
  // A store write outside the device is 28, silently. A file grows.
  BackendResult<void> write(uint64_t offset, std::span<const uint8_t> bytes) const;
  // Makes every write that returned before it durable (a full sync) or
  // ordered and written (a barrier). A failed file sync is never retried: the
  // kernel may have dropped the pages it could not write, so every later
  // flush of this file fails too.
  BackendResult<void> flush(bool durable) const;
  // File only: cuts or extends the file.
  BackendResult<void> set_file_len(uint64_t size) const;

 private:
  explicit Backend(int fd);
  explicit Backend(orvostore::Store s);

  std::variant<File, Store> device_;
};

}  // namespace orvod
