#include "store/writeout.h"

#include <algorithm>

#include "util/try.h"

namespace orvostore {

Result<void> run_syncs(std::span<const SegmentSync> syncs) {
  for (const SegmentSync& s : syncs) {
    ORVOLAN_TRY(s.full ? s.file->sync() : s.file->barrier());
  }
  return {};
}

void Writeout::finish(uint64_t seq, const Result<void>& written) {
  {
    std::lock_guard guard(mutex_);
    if (!written) {
      if (seq < failed_seq_) {
        failed_seq_ = seq;
        error_ = written.error();
      }
      failed_.store(true, std::memory_order_release);
    } else if (seq == written_ + 1) {
      written_ = seq;
      // Chunks that finished ahead of this one follow on.
      std::sort(ahead_.begin(), ahead_.end());
      size_t used = 0;
      while (used < ahead_.size() && ahead_[used] == written_ + 1) written_ = ahead_[used++];
      ahead_.erase(ahead_.begin(), ahead_.begin() + ptrdiff_t(used));
      written_seen_.store(written_, std::memory_order_release);
    } else {
      ahead_.push_back(seq);
    }
  }
  finished_.notify_all();
}

Result<void> Writeout::wait(uint64_t upto) {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return written_ >= upto || failed_seq_ <= upto; });
  // A failure at or before `upto` leaves a gap that nothing after it may
  // be acknowledged past; a failure after it does not concern the caller.
  if (failed_seq_ <= upto && written_ < upto) return fail(*error_);
  return {};
}

std::optional<Error> Writeout::error() const {
  std::lock_guard guard(mutex_);
  return error_;
}

}  // namespace orvostore
