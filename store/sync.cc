#include "store/sync.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "store/meta.h"
#include "store/segment.h"
#include "store/shared.h"
#include "util/try.h"

namespace orvostore {

Result<void> Shared::sync_commits(SyncState& state, bool durable, uint64_t limit) {
  std::vector<SegmentSync> files;
  Segments::TakenChunk taken;  // the rest of the buffer
  uint64_t upto = 0;
  {
    auto held = lock(HoldStats::kFlush);
    ORVOLAN_TRY(held);
    Inner& in = **held;
    auto chunk = in.core.segments.take_chunk_for_writeout();
    if (!chunk) {
      in.poisoned = true;
      return fail(std::move(chunk.error()));
    }
    taken = std::move(*chunk);
    try {
      files = in.core.segments.take_unsynced(durable);
    } catch (...) {
      // A chunk taken is waited for until it is written or failed.
      if (taken.chunk) {
        taken.writeout->finish(taken.chunk->seq,
                               fail(Error::io(std::make_error_code(std::errc::not_enough_memory))));
      }
      throw;
    }
    upto = std::min(in.commit_seq, limit);  // also covers commits other threads made meanwhile
  }
  // Without the main lock: reads and writes go on while the files sync,
  // once every chunk taken up to here is in them.
  if (auto written = Segments::write_out(taken.chunk.get(), *taken.writeout, taken.upto); !written) {
    poison();
    return written;
  }
  if (auto synced = run_syncs(files); !synced) {
    poison();
    return synced;
  }
  {
    auto held = lock(HoldStats::kFlush);
    ORVOLAN_TRY(held);
    (*held)->core.meta.mark_synced(upto);  // merged by the next checkpoint, with no lock held
  }
  state.barrier_seq = std::max(state.barrier_seq, upto);
  if (durable) state.durable_seq = upto;
  return {};
}

Result<void> flush_all(Shared& shared, bool durable) {
  uint64_t seq = 0;
  {
    auto held = shared.lock(HoldStats::kFlush);
    ORVOLAN_TRY(held);
    auto prepared = (*held)->prepare(false);
    ORVOLAN_TRY(prepared);
    seq = *prepared;
  }
  // Held to the end: flushes run one after another.
  auto sync = shared.sync.lock();
  ORVOLAN_TRY(sync);
  if (seq <= (durable ? (*sync)->durable_seq : (*sync)->barrier_seq)) return {};
  return shared.sync_commits(**sync, durable);
}

}  // namespace orvostore
