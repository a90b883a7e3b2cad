/*
 * Hands out the main store lock: writers queue at writer_gate first, so they reach the lock in
 * arrival order, and every taker's wait is recorded in hold_stats. A store marked poisoned refuses
 * exclusive and shared takers alike, and poison() sets that mark.
 */
#include "store/shared.h"

#include <utility>

#include "util/try.h"

namespace orvostore {

Shared::Shared(Tree tree, Core core, DirLock lock)
    : dir_lock(std::move(lock)), inner(std::move(tree), std::move(core)) {}

Result<Guarded<Inner>::Lock> Shared::lock(HoldStats::Site site) {
  const int64_t start = HoldStats::now_ns();
  FifoGate* gate = nullptr;
  int64_t entered = start;
  if (site == HoldStats::kWrite) {
    gate = &writer_gate;
    gate->enter();
    entered = HoldStats::now_ns();
  }
  // The gate goes with the lock, which leaves it on unlock, so an early return below still lets
  // the next writer in.
  auto held = inner.lock(&hold_stats, site, gate);
  const int64_t locked = HoldStats::now_ns();
  // Recorded before the poison checks, so refused attempts count too.
  hold_stats.record_wait(site, locked - start);
  if (site == HoldStats::kWrite) {
    HoldStats::WriteTrace& trace = HoldStats::last_write();
    trace.gate_ns += entered - start;
    trace.lock_ns += locked - entered;
  }
  ORVOLAN_TRY(held);
  if ((*held)->poisoned) return fail(Error::poisoned());
  return std::move(*held);
}

Result<Guarded<Inner>::SharedLock> Shared::lock_shared() {
  auto held = inner.lock_shared();
  ORVOLAN_TRY(held);
  if ((*held)->poisoned) return fail(Error::poisoned());
  return std::move(*held);
}

void Shared::poison() {
  auto held = inner.lock();
  // A broken lock already refuses every caller.
  if (held) (*held)->poisoned = true;
}

}  // namespace orvostore
