/*
 * Keeps, for one file, the bytes of WRITEs not yet known to be durable, as non-overlapping extents
 * keyed by offset that each point into a shared copy of the written data. begin copies the data,
 * cuts whatever older extents it covers and returns a ticket; answered and failed find that
 * ticket's surviving pieces through in_flight_ and either stamp them with an answer number and
 * verifier or drop them. mark and committed together forget only extents answered before a COMMIT
 * went out, stale lists the others for resending, and overlay and holds_any lay kept data over
 * reads. Every public method takes mu_, and cut, for_ticket and shrink rely on it being held.
 */
#include "linux/mount_nfs/mount_nfs_writes.h"

#include <algorithm>
#include <cstring>

namespace mount_nfs {

// Example: a 1000-byte piece of a 4096-byte buffer gets its own copy, since 4000 < 4096, while a
// 1024-byte piece keeps sharing the buffer.
void WriteLog::shrink(Extent& e) {
  // A small piece left of a large buffer gets a buffer of its own, so that
  // what is kept stays close to what is counted.
  if (e.length * 4 >= e.buf->size()) return;
  auto own = std::make_shared<std::vector<uint8_t>>(e.buf->begin() + static_cast<ptrdiff_t>(e.buf_offset),
                                                    e.buf->begin() + static_cast<ptrdiff_t>(e.buf_offset + e.length));
  e.buf = std::move(own);
  e.buf_offset = 0;
}

void WriteLog::cut(uint64_t from, uint64_t to) {
  // Ranges never overlap, so only the extent just before `from` can start earlier and still reach
  // into the cut.
  auto it = extents_.lower_bound(from);
  if (it != extents_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.length > from) it = prev;
  }
  while (it != extents_.end() && it->first < to) {
    const uint64_t start = it->first;
    // Head and tail are copies of `e`, so they keep its ticket, answer and verifier and are still
    // found by for_ticket, committed and stale.
    Extent e = it->second;
    const uint64_t end = start + e.length;
    it = extents_.erase(it);
    // The whole extent is uncounted first, and only the pieces kept are counted again.
    bytes_ -= e.length;
    if (start < from) {
      Extent head = e;
      head.length = from - start;
      shrink(head);
      bytes_ += head.length;
      extents_.emplace(start, std::move(head));
    }
    if (end > to) {
      // Example: cutting [20, 30) out of an extent [0, 100) keeps [0, 20) and a tail at 30 of
      // length 70 whose buf_offset moves by 30.
      Extent tail = e;
      tail.buf_offset += to - start;
      tail.length = end - to;
      shrink(tail);
      bytes_ += tail.length;
      it = extents_.emplace(to, std::move(tail)).first;
      // The tail begins at `to`, so the loop ends after it.
      ++it;
    }
  }
}

uint64_t WriteLog::begin(uint64_t offset, std::span<const uint8_t> data) {
  // Copied before the lock is taken, so the copy never holds up other callers.
  auto buf = std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
  std::lock_guard lock(mu_);
  const uint64_t ticket = next_ticket_++;
  // An empty write gets a ticket but no in_flight_ entry, so answered and failed do nothing for it
  // except that answered still counts an answer.
  if (data.empty()) return ticket;
  cut(offset, offset + data.size());
  extents_.emplace(offset, Extent{data.size(), std::move(buf), 0, ticket});
  bytes_ += data.size();
  // The whole range is recorded, because later writes may split this extent or replace parts of
  // it.
  in_flight_.emplace(ticket, std::pair{offset, uint64_t(data.size())});
  return ticket;
}

template <typename F>
void WriteLog::for_ticket(uint64_t ticket, F f) {
  auto range = in_flight_.find(ticket);
  if (range == in_flight_.end()) return;
  const auto [offset, length] = range->second;
  in_flight_.erase(range);
  // Newer writes may have split or replaced the ticket's extent; what is
  // left of it lies inside its range.
  for (auto it = extents_.lower_bound(offset); it != extents_.end() && it->first < offset + length;) {
    // Pieces inside the range that newer writes put there carry other tickets and are left alone.
    if (it->second.ticket == ticket && f(it->second)) {
      bytes_ -= it->second.length;
      it = extents_.erase(it);
    } else {
      ++it;
    }
  }
}

void WriteLog::answered(uint64_t ticket, std::optional<Verifier> verf) {
  std::lock_guard lock(mu_);
  // answers_ numbers each answer, so an extent whose answer is at most a mark was answered before
  // that mark was taken.
  const uint64_t answer = ++answers_;
  for_ticket(ticket, [&](Extent& e) {
    if (!verf) return true;
    e.answer = answer;
    e.verf = *verf;
    return false;
  });
}

void WriteLog::failed(uint64_t ticket) {
  std::lock_guard lock(mu_);
  for_ticket(ticket, [](Extent&) { return true; });
}

uint64_t WriteLog::mark() const {
  std::lock_guard lock(mu_);
  return answers_;
}

bool WriteLog::committed(uint64_t mark, const Verifier& verf) {
  std::lock_guard lock(mu_);
  bool stale = false;
  for (auto it = extents_.begin(); it != extents_.end();) {
    const Extent& e = it->second;
    // Example: A is answered (1), mark() returns 1, then B is answered (2); committed(1, v) can
    // forget A but keeps B.
    if (e.answer == 0 || e.answer > mark) {
      ++it;
    } else if (e.verf == verf) {
      bytes_ -= e.length;
      it = extents_.erase(it);
    } else {
      stale = true;
      ++it;
    }
  }
  return stale;
}

std::vector<WriteLog::Range> WriteLog::stale(const Verifier& verf) const {
  std::lock_guard lock(mu_);
  std::vector<Range> out;
  for (const auto& [offset, e] : extents_) {
    // Extents still in flight are skipped, since their own WRITE already carries the newest data.
    if (e.answer == 0 || e.verf == verf) continue;
    const auto* p = e.buf->data() + e.buf_offset;
    out.push_back({offset, std::vector<uint8_t>(p, p + e.length)});
  }
  return out;
}

void WriteLog::overlay(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t end = offset + buf.size();
  std::lock_guard lock(mu_);
  auto it = extents_.lower_bound(offset);
  if (it != extents_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.length > offset) it = prev;
  }
  for (; it != extents_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(offset, it->first);
    const uint64_t to = std::min(end, it->first + it->second.length);
    // Example: with offset 100, a 50-byte buf and an extent [80, 120), the 20 bytes from the
    // extent's position 20 go to buf[0].
    std::memcpy(buf.data() + (from - offset), it->second.buf->data() + it->second.buf_offset + (from - it->first),
                to - from);
  }
}

bool WriteLog::holds_any(uint64_t offset, uint64_t length) const {
  if (length == 0) return false;
  std::lock_guard lock(mu_);
  auto it = extents_.lower_bound(offset);
  // Either the first extent at or after `offset` starts inside the window, or the one before it
  // reaches into it.
  if (it != extents_.end() && it->first < offset + length) return true;
  return it != extents_.begin() && std::prev(it)->first + std::prev(it)->second.length > offset;
}

bool WriteLog::has_answered() const {
  std::lock_guard lock(mu_);
  return std::any_of(extents_.begin(), extents_.end(), [](const auto& kv) { return kv.second.answer != 0; });
}

uint64_t WriteLog::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace mount_nfs
