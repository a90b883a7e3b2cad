#include "daemon/split_read.h"

#include <chrono>
#include <exception>
#include <span>
#include <utility>

namespace orvod {

Cut cut_for(uint64_t n, unsigned others) {
  const unsigned threads = std::max(1u, kReadThreads / (others + 1));
  const unsigned parts = threads > 1 ? static_cast<unsigned>(std::min<uint64_t>(n / kMinPartBytes, kMaxParts)) : 1;
  return Cut{threads, parts};
}

std::shared_ptr<SplitRead> SplitRead::make(const orvostore::Store* store, ReadHelpers* helpers, uint64_t offset,
                                           std::byte* data, size_t size, unsigned parts, unsigned to_wake) {
  auto cut = std::make_shared<SplitRead>();
  cut->store = store;
  cut->helpers = helpers;
  cut->offset = offset;
  cut->data = data;
  cut->size = size;
  cut->part = size / parts;
  cut->parts = parts;
  cut->to_wake = to_wake;
  return cut;
}

void SplitRead::take_parts() {
  bool first = true;
  for (unsigned i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) {
    if (first) wake_next();
    first = false;
    const size_t at = cut(i);
    const size_t len = cut(i + 1) - at;
    std::optional<std::string> error;
    try {
      auto r = store->read(offset + at, std::span(data + at, len));
      if (!r) error = r.error().message();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      std::lock_guard lock(mu);
      // The first part's failure in device order is the one reported.
      if (i < failed_part) {
        failed_part = i;
        failure = std::move(error);
      }
    }
    done.fetch_add(1, std::memory_order_release);
    done.notify_all();
  }
}

size_t SplitRead::cut(unsigned i) const {
  if (i == 0) return 0;
  if (i >= parts) return size;
  const uint64_t at = offset + uint64_t{i} * part;
  const uint64_t aligned = (at + orvostore::kBlockSize - 1) / orvostore::kBlockSize * orvostore::kBlockSize;
  return static_cast<size_t>(std::min<uint64_t>(aligned - offset, size));
}

void SplitRead::wake_next() {
  for (unsigned w = to_wake.load(); w > 0;) {
    if (!to_wake.compare_exchange_weak(w, w - 1)) continue;
    ReadHelpers::Offered offered = ReadHelpers::Offered::kNone;
    try {
      auto job = [self = shared_from_this()] { self->take_parts(); };
      offered = unawaited ? helpers->offer_or_keep(job) : helpers->offer(job);
    } catch (...) {
      // The parts go to those already reading.
    }
    // Kept for a helper that is busy now, whose first part wakes the next.
    if (offered == ReadHelpers::Offered::kNone && unawaited) return;
    if (offered == ReadHelpers::Offered::kNone) to_wake.store(0);
    // A helper that was looking took the job with no wake-up: the next one
    // is handed its job at once. A woken one hands on the next itself.
    if (offered != ReadHelpers::Offered::kLooking) return;
    w = to_wake.load();
  }
}

void SplitRead::wait_all() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (done.load(std::memory_order_acquire) < parts && std::chrono::steady_clock::now() < until) {
  }
  for (unsigned d = done.load(std::memory_order_acquire); d < parts; d = done.load(std::memory_order_acquire))
    done.wait(d, std::memory_order_acquire);
}

std::optional<orvolan::UninitBytes> ReadAhead::take(const orvostore::Store& store, uint64_t offset, uint64_t n,
                                                    const std::atomic<uint64_t>& changes) {
  std::shared_ptr<Pending> a;
  {
    std::lock_guard lock(mu_);
    a = std::move(pending_);
  }
  if (!a) return std::nullopt;
  SplitRead& cut = *a->cut;
  if (!a->covers(offset, n)) {
    cut.abandon();
    return std::nullopt;
  }
  // Parts nobody has begun are read here, as in any split read.
  cut.take_parts();
  cut.wait_all();
  {
    std::lock_guard lock(cut.mu);
    if (cut.failure) return std::nullopt;  // read again, and the failure reported then
  }
  // A write that returned since the read-ahead began may have changed the
  // range; one still running is concurrent with this read either way.
  if (changes.load(std::memory_order_acquire) != a->changes) return std::nullopt;
  // The store answers this read as it would any other now: a poisoned one
  // refuses it (the read below then meets the refusal itself).
  if (!store.read(offset, {})) return std::nullopt;
  // Every part is done: no helper touches the buffer any more.
  return std::move(cut.owned);
}

void ReadAhead::begin_after(const orvostore::Store& store, ReadHelpers& helpers, uint64_t offset, uint64_t n,
                            bool taken, uint64_t len, unsigned others, const std::atomic<uint64_t>& changes) {
  const uint64_t at = offset + n;
  std::shared_ptr<Pending> a;
  {
    std::lock_guard lock(mu_);
    const bool follows = taken || offset == last_end_;
    last_end_ = at;
    // Only a lone sequential stream of large reads: with other reads
    // running the helpers are theirs, and a read too small to cut gains
    // nothing.
    if (!follows || others > 0 || n < 2 * kMinPartBytes || at >= len || pending_) return;
    const uint64_t next = std::min(n, len - at);
    const Cut c = cut_for(next, 0);
    if (c.parts <= 1) return;
    a = std::make_shared<Pending>();
    // Before any part begins: a write returning after this makes it stale.
    a->changes = changes.load(std::memory_order_acquire);
    orvolan::UninitBytes owned(next);
    auto* data = reinterpret_cast<std::byte*>(owned.data());
    a->cut = SplitRead::make(&store, &helpers, at, data, next, c.parts, std::min(c.threads, c.parts));
    a->cut->owned = std::move(owned);
    a->cut->unawaited = true;
    pending_ = a;
  }
  // Outside the lock: handing a helper its job may wake it.
  a->cut->wake_next();
}

}  // namespace orvod
