// Store reads cut into parts that the read helpers and the caller read at the
// same time, and the read-ahead of a lone sequential stream of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/read_helpers.h"
#include "store/store.h"
#include "util/uninit_bytes.h"

namespace orvod {

// Below this a read is not cut: waking another thread costs more than it saves.
inline constexpr size_t kMinPartBytes = 128 * 1024;
// Threads one read may keep busy, shared out among the reads in flight.
inline constexpr unsigned kReadThreads = 4;
// Parts of one read: small enough that a helper that wakes late takes fewer.
inline constexpr uint64_t kMaxParts = 8;

// How a read of `n` bytes is cut while `others` reads run: the threads it
// may use and its parts (1: not cut).
struct Cut {
  unsigned threads;
  unsigned parts;
};
Cut cut_for(uint64_t n, unsigned others);

// A store read cut into parts: each thread that joins takes the next part
// nobody has taken yet, until none is left. Held by the helpers' jobs too,
// which may run after the read has returned: they then find nothing to take
// and touch nothing else. Whoever takes a part first wakes the next helper
// (waking one costs the waker some microseconds: the caller starts reading
// after one wake-up instead of after all of them); helpers standing by are
// handed theirs all at once, which costs no wake-up.
struct SplitRead : std::enable_shared_from_this<SplitRead> {
  const orvostore::Store* store = nullptr;
  ReadHelpers* helpers = nullptr;  // used only with a part taken: the read is still running
  std::atomic<unsigned> to_wake{0};
  uint64_t offset = 0;
  std::byte* data = nullptr;
  size_t size = 0;
  size_t part = 0;  // bytes per part before the cuts move to block boundaries
  unsigned parts = 0;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> done{0};
  orvolan::UninitBytes owned;  // a read-ahead's buffer (`data` points into it)
  bool unawaited = false;      // a read-ahead: no caller takes the parts the helpers leave
  std::mutex mu;
  unsigned failed_part = std::numeric_limits<unsigned>::max();  // under mu
  std::optional<std::string> failure;                           // under mu

  // A read of `size` bytes at `offset` into `data`, cut into `parts`;
  // `to_wake` helpers are handed a part (the rest is for whoever waits).
  static std::shared_ptr<SplitRead> make(const orvostore::Store* store, ReadHelpers* helpers, uint64_t offset,
                                         std::byte* data, size_t size, unsigned parts, unsigned to_wake);

  void take_parts();
  // Where part i starts, relative to the read: on a block boundary of the
  // device (so that no block is decoded twice), `size` for i == parts.
  size_t cut(unsigned i) const;
  void wake_next();
  // No part starts from now on; those begun still end.
  void abandon() { next.store(parts); }
  // The other parts end about when the caller's do, so the caller first
  // watches for a while (a sleep and its wake-up cost tens of microseconds
  // here), then sleeps.
  void wait_all();
};

// The read-ahead of one store: a read of the range after a sequential read,
// begun by the helpers alone before anyone asked for it. At depth 1 the next
// read then finds its bytes decoded while the reply before it was on its
// way. Kept until the next split read takes it (its range) or drops it (any
// other); its parts read into the cut's own buffer, which lives as long as
// the cut.
class ReadAhead {
 public:
  // `changes` counts the store writes returned so far (failed ones too): a
  // read-ahead begun before the latest may hold bytes it changed.

  // The read-ahead's bytes when it covers exactly (offset, n), ended without
  // a failure, no write returned since it began, and the store still answers
  // reads; the read-ahead is gone either way.
  std::optional<orvolan::UninitBytes> take(const orvostore::Store& store, uint64_t offset, uint64_t n,
                                           const std::atomic<uint64_t>& changes);
  // After a split read of (offset, n) on a device of `len` bytes, with
  // `others` reads running and `taken` when a read-ahead answered it: has the
  // helpers read the same length after it, for a lone sequential stream.
  void begin_after(const orvostore::Store& store, ReadHelpers& helpers, uint64_t offset, uint64_t n, bool taken,
                   uint64_t len, unsigned others, const std::atomic<uint64_t>& changes);

 private:
  struct Pending {
    std::shared_ptr<SplitRead> cut;  // its range: cut->offset, cut->size
    uint64_t changes = 0;            // returned writes before its first part began

    bool covers(uint64_t offset, uint64_t n) const { return cut->offset == offset && cut->size == n; }
  };

  std::mutex mu_;
  std::shared_ptr<Pending> pending_;  // under mu_
  uint64_t last_end_ = UINT64_MAX;    // end of the last split read; under mu_
};

}  // namespace orvod
