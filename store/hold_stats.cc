/*
 * Times each site's holds and waits in arrays of atomics with relaxed ordering, so threads record
 * at once without a lock of their own. record adds to count, total and maximum, sends write,
 * backlog and pacing times into the calling thread's WriteTrace, and files only main-lock holds
 * into the histogram. totals converts nanoseconds to milliseconds.
 */
#include "store/hold_stats.h"

namespace orvostore {

const char* HoldStats::name(Site site) {
  switch (site) {
    case kWrite: return "write";
    case kFlush: return "flush";
    case kFullCommit: return "full commit";
    case kCheckpointTake: return "checkpoint take";
    case kCheckpointEnd: return "checkpoint end step";
    case kOther: return "other";
    case kCheckpointSync: return "(checkpoint sync, unlocked)";
    case kDatabaseWrite: return "(database write, unlocked)";
    case kBacklogWait: return "(backlog wait, unlocked)";
    case kPaceWait: return "(backlog pacing, unlocked)";
    case kSites: break;
  }
  return "?";
}

namespace {
// On failure compare_exchange_weak reloads `seen`, so the loop ends once the maximum is at least
// `ns`, whether this thread or another raised it.
void raise_max(std::atomic<int64_t>& max, int64_t ns) {
  for (int64_t seen = max.load(std::memory_order_relaxed);
       ns > seen && !max.compare_exchange_weak(seen, ns, std::memory_order_relaxed);) {
  }
}
}  // namespace

void HoldStats::record(Site site, int64_t ns) {
  if (site >= kSites) return;
  // These add to the thread-local trace and never clear it; the caller resets it between writes.
  if (site == kWrite) last_write().hold_ns += ns;
  if (site == kBacklogWait) last_write().backlog_ns += ns;
  if (site == kPaceWait) last_write().pace_ns += ns;
  count_[site].fetch_add(1, std::memory_order_relaxed);
  total_ns_[site].fetch_add(ns, std::memory_order_relaxed);
  raise_max(max_ns_[site], ns);
  // Sites from kFirstUnlocked on are not main-lock holds and stay out of the histogram.
  if (site >= kFirstUnlocked) return;
  const double ms = double(ns) / 1e6;
  // Takes the first bucket whose bound is at least `ms`: 3 ms passes 0.5, 1 and 2 and lands in
  // bucket 3 (bound 5). Anything over 100 ms lands in the extra ninth bucket.
  size_t bucket = 0;
  while (bucket < kBucketsMs.size() && ms > kBucketsMs[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
}

void HoldStats::record_wait(Site site, int64_t ns) {
  if (site >= kSites) return;
  total_wait_ns_[site].fetch_add(ns, std::memory_order_relaxed);
  raise_max(max_wait_ns_[site], ns);
}

HoldStats::Totals HoldStats::totals() const {
  Totals out;
  for (size_t i = 0; i < buckets_.size(); ++i) out.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  for (size_t i = 0; i < kSites; ++i) {
    out.count[i] = count_[i].load(std::memory_order_relaxed);
    out.max_ms[i] = double(max_ns_[i].load(std::memory_order_relaxed)) / 1e6;
    out.total_ms[i] = double(total_ns_[i].load(std::memory_order_relaxed)) / 1e6;
    out.max_wait_ms[i] = double(max_wait_ns_[i].load(std::memory_order_relaxed)) / 1e6;
    out.total_wait_ms[i] = double(total_wait_ns_[i].load(std::memory_order_relaxed)) / 1e6;
  }
  return out;
}

// Clears each counter on its own, so a record running alongside can survive in some counters and
// not others.
void HoldStats::reset() {
  for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < kSites; ++i) {
    count_[i].store(0, std::memory_order_relaxed);
    max_ns_[i].store(0, std::memory_order_relaxed);
    total_ns_[i].store(0, std::memory_order_relaxed);
    max_wait_ns_[i].store(0, std::memory_order_relaxed);
    total_wait_ns_[i].store(0, std::memory_order_relaxed);
  }
}

}  // namespace orvostore
