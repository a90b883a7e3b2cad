/*
 * Reads, writes and flushes a store, either serving a read from a read-ahead left by the previous
 * one or reading it on the calling thread, possibly cut into parts shared with helper threads.
 * reads_in_flight_ is shared by concurrent reads: each read counts itself while it runs, and the
 * count lowers how many threads a new read may use. Every write, failed or not, bumps changes_,
 * which each read-ahead take and start is given.
 */
#include "daemon/store_device.h"

#include <optional>
#include <string>
#include <utility>

namespace orvod {

namespace {

// An out-of-range store error becomes NoSpace; any other error becomes an I/O error carrying the
// store's message.
BackendStatus store_error(const orvostore::Error& e) {
  if (e.is(orvostore::Error::Kind::OutOfRange)) return BackendStatus::NoSpace;
  return io_error(e.message());
}

}  // namespace

// The pool gets one thread fewer than kReadThreads because a split read's calling thread also
// takes parts itself.
StoreDevice::StoreDevice(orvostore::Store store)
    : store_(std::move(store)), helpers_(std::make_unique<ReadHelpers>(kReadThreads - 1)) {}

// Wakes as many helpers as a read of `count` bytes would use now, and only when that read would be
// cut into more than one part.
void StoreDevice::expect_read(uint32_t count) const {
  const Cut cut = cut_for(count, reads_in_flight_.load(std::memory_order_relaxed));
  if (cut.parts > 1) helpers_->standby(std::min(cut.threads, cut.parts) - 1);
}

BackendResult<orvolan::UninitBytes> StoreDevice::read(uint64_t offset, uint64_t n, uint64_t len,
                                                      bool split) const {
  // The guard decrements the count on every return, including the read-ahead hit and the failure
  // returns.
  struct InFlight {
    std::atomic<unsigned>& count;
    ~InFlight() { count.fetch_sub(1, std::memory_order_relaxed); }
  } in_flight{reads_in_flight_};
  // fetch_add yields the count before this read, so `others` is the number of other reads running.
  const unsigned others = reads_in_flight_.fetch_add(1, std::memory_order_relaxed);
  // Threads this read may use: fewer while other reads run.
  const Cut cut_as = split ? cut_for(n, others) : Cut{1, 1};
  const unsigned threads = cut_as.threads;
  const unsigned parts = cut_as.parts;
  std::optional<std::string> failure;
  std::optional<orvolan::UninitBytes> ahead;
  // Only split reads use read-ahead; take is given changes_ along with the range.
  if (split) ahead = ahead_.take(store_, offset, n, changes_);
  if (ahead) {
    // A hit starts the next read-ahead right away, before the bytes are handed back.
    ahead_.begin_after(store_, *helpers_, offset, n, true, len, others, changes_);
    return std::move(*ahead);
  }
  // Not zeroed: a store read fills every byte (holes as zeros).
  orvolan::UninitBytes buf(n);
  if (parts <= 1) {
    auto r = store_.read(offset, std::as_writable_bytes(std::span(buf)));
    if (!r) failure = r.error().message();
  } else {
    auto cut = SplitRead::make(&store_, helpers_.get(), offset, reinterpret_cast<std::byte*>(buf.data()), n, parts,
                               std::min(threads, parts) - 1);
    // The calling thread takes parts too, then waits for the helpers; failure is read under mu
    // only after every part has finished.
    cut->take_parts();
    cut->wait_all();
    std::lock_guard lock(cut->mu);
    failure = std::move(cut->failure);
  }
  if (failure) return std::unexpected(io_error(*failure));
  // A failed read returns above and so never starts a read-ahead.
  if (split) ahead_.begin_after(store_, *helpers_, offset, n, false, len, others, changes_);
  return buf;
}

BackendResult<void> StoreDevice::write(uint64_t offset, std::span<const uint8_t> bytes) const {
  struct Changed {
    std::atomic<uint64_t>& changes;
    // Counted in the destructor, so the count rises only after the store write has returned, on
    // success and failure alike.
    ~Changed() { changes.fetch_add(1, std::memory_order_release); }
  } changed{changes_};
  auto r = store_.write(offset, std::as_bytes(bytes));
  if (!r) return std::unexpected(store_error(r.error()));
  return {};
}

BackendResult<void> StoreDevice::flush(bool durable) const {
  auto r = store_.flush(durable);
  if (!r) return std::unexpected(io_error(r.error().message()));
  return {};
}

}  // namespace orvod
