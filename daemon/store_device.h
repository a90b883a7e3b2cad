// The store a backend serves, with the helper threads that read parts of its
// large reads and the read-ahead of a sequential stream of them. The store
// serialises internally; this adds no lock around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "daemon/backend_status.h"
#include "daemon/read_helpers.h"
#include "daemon/split_read.h"
#include "store/store.h"
#include "util/uninit_bytes.h"

namespace orvod {

class StoreDevice {
 public:
  explicit StoreDevice(orvostore::Store store);
  StoreDevice(const StoreDevice&) = delete;
  StoreDevice& operator=(const StoreDevice&) = delete;

  const orvostore::Store& store() const { return store_; }

  uint64_t len() const { return store_.len(); }
  // `n` bytes (more than 0) at `offset` of a device of `len` bytes. With
  // `split`, cut into parts as Backend::read says.
  BackendResult<orvolan::UninitBytes> read(uint64_t offset, uint64_t n, uint64_t len, bool split) const;
  void expect_read(uint32_t count) const;
  // A write outside the device is NoSpace, silently.
  BackendResult<void> write(uint64_t offset, std::span<const uint8_t> bytes) const;
  BackendResult<void> flush(bool durable) const;

 private:
  // Declared first, so destroyed last: the helpers read it until they are
  // joined.
  orvostore::Store store_;
  std::unique_ptr<ReadHelpers> helpers_;
  // Store writes returned so far (failed ones too): a read-ahead begun
  // before the latest may hold bytes it changed.
  mutable std::atomic<uint64_t> changes_{0};
  mutable ReadAhead ahead_;
  mutable std::atomic<unsigned> reads_in_flight_{0};
};

}  // namespace orvod
