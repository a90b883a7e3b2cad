// The block device the daemon serves: an image file or a store. Offsets and
// lengths are bytes; a failure is a BackendStatus (an I/O error or no space),
// each I/O error reported once on standard error.
//
// Safe for concurrent use without a lock of its own: the store serialises
// internally, the file is only used through positioned calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "edge/error_chain.h"
#include "store/store.h"
#include "util/uninit_bytes.h"

namespace orvod {

// Why a backend call failed. The values are the status numbers that NFS and
// XPC callers are answered with (status_number).
enum class BackendStatus : uint32_t {
  Io = 5,
  NoSpace = 28,
};

constexpr uint32_t status_number(BackendStatus status) { return static_cast<uint32_t>(status); }

inline constexpr uint32_t kStatusIo = status_number(BackendStatus::Io);
inline constexpr uint32_t kStatusNoSpace = status_number(BackendStatus::NoSpace);

template <typename T>
using BackendResult = std::expected<T, BackendStatus>;

class ReadHelpers;
struct ReadAhead;

class Backend {
 public:
  // Opens an existing image file for reading and writing; never creates it.
  static std::expected<std::shared_ptr<Backend>, ErrorChain> open_file(const std::filesystem::path& path);
  static std::shared_ptr<Backend> from_store(orvostore::Store store);

  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  bool is_store() const { return std::holds_alternative<orvostore::Store>(device_); }
  const orvostore::Store* store() const { return std::get_if<orvostore::Store>(&device_); }

  BackendResult<uint64_t> len() const;
  // Clipped at the end of the device; eof when the asked range reaches it.
  // With `split`, a large store read while few others run is cut into parts
  // that the backend's idle helper threads read at the same time as the
  // caller; the caller reads every part nobody has started. A split store
  // read that follows on from the one before it, with no other read
  // running, has the helpers read the same length after it ahead (see
  // ReadAhead in backend.cc); the next read of exactly that range takes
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
  struct File {
    int fd = -1;
  };
  explicit Backend(File f);
  explicit Backend(orvostore::Store s);

  std::variant<File, orvostore::Store> device_;
  // Store only: the read-ahead's use of a finished read (offset, length).
  std::optional<std::pair<orvolan::UninitBytes, bool>> take_ahead(uint64_t offset, uint64_t n) const;
  void read_ahead_after(uint64_t offset, uint64_t n, bool taken, uint64_t len, unsigned others) const;

  std::unique_ptr<ReadHelpers> helpers_;  // store only
  // Store writes returned so far (failed ones too): a read-ahead begun
  // before the latest may hold bytes it changed.
  mutable std::atomic<uint64_t> changes_{0};
  mutable std::mutex ahead_mu_;
  mutable std::shared_ptr<ReadAhead> ahead_;  // under ahead_mu_
  mutable uint64_t last_end_ = UINT64_MAX;     // end of the last split read; under ahead_mu_
  mutable std::atomic<unsigned> reads_in_flight_{0};
  mutable std::atomic<bool> sync_failed_{false};  // file only; set once, never cleared
};

}  // namespace orvod
