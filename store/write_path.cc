#include "store/messages.h"
#include "store/write_path.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "store/delta.h"
#include "store/meta.h"
#include "store/objects.h"
#include "store/runs.h"
#include "store/segment.h"
#include "store/shared.h"
#include "store/tree.h"
#include "util/try.h"

namespace orvostore {

namespace {

Result<ObjectId> store_block(Core& core, const Encoded& encoded) {
  auto stored = core.store_encoded(RecordKind::Block, encoded);
  ORVOLAN_TRY(stored);
  return stored->first;
}

// Under the main lock: the new id of a block that the write covers only in
// part, from its old content (read with the hash check) patched.
Result<ObjectId> patch_block(Inner& inner, const Piece& piece, const uint8_t* src) {
  auto old = inner.tree.get(inner.core, piece.block);
  ORVOLAN_TRY(old);
  std::vector<uint8_t> content(kBlockSize, 0);
  if (*old != 0) {
    auto bytes = inner.core.read_object(*old);
    ORVOLAN_TRY(bytes);
    if (bytes->size() != kBlockSize) return fail(Error::corrupt(store_text::kUndecodable));
    content = std::move(*bytes);
  }
  std::memcpy(content.data() + piece.in, src + piece.at, piece.len);
  if (all_zero(content)) return ObjectId{0};
  return store_block(inner.core, Encoded::of(content));
}

// `added`: the objects the run put into the overlay, which the writer's

}  // namespace

Result<void> write_run(Shared& shared, uint64_t offset, std::span<const uint8_t> data, size_t& added) {
  const int64_t prepare_start = HoldStats::now_ns();
  // Hash and compress whole blocks before taking the lock.
  const std::vector<Piece> pieces = split(offset, data.size());
  constexpr int32_t kZero = -1;
  constexpr int32_t kPartial = -2;
  std::vector<int32_t> prepared_at(pieces.size(), kPartial);  // else the index into `prepared`
  std::vector<const uint8_t*> whole;
  whole.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (p.len != kBlockSize) continue;
    const uint8_t* block = data.data() + p.at;
    if (all_zero(std::span(block, kBlockSize))) {
      prepared_at[i] = kZero;
    } else {
      prepared_at[i] = int32_t(whole.size());
      whole.push_back(block);
    }
  }
  PreparedBlocks prepared(whole);
  // The database's answers for the blocks' contents, also before the lock:
  // under it only the overlay is looked at (when the answers still stand),
  // and content the database holds is not compressed at all. A failed
  // lookup here only leaves the whole lookup to the lock.
  std::optional<CommittedIds> committed;
  std::vector<bool> held_already;
  if (!whole.empty() && shared.database) {
    if (auto found = find_committed(*shared.database, RecordKind::Block, prepared.hashes()); found) {
      committed = std::move(*found);
      held_already.resize(whole.size());
      for (size_t i = 0; i < whole.size(); ++i) held_already[i] = committed->ids[i].has_value();
    }
  }
  prepared.encode(committed ? &held_already : nullptr);
  // Map nodes for every block entry, allocated here rather than under the
  // lock. Declared before the lock so that what is left over is freed after
  // it is released.
  const size_t likely_new = whole.size() - size_t(std::count(held_already.begin(), held_already.end(), true));
  DeltaSpares spares;
  spares.make(pieces.size());
  // Likewise the commit's own maps, sized for this write.
  Delta fresh_commit;
  fresh_commit.objects.reserve(likely_new);
  fresh_commit.hashes.reserve(likely_new);
  std::vector<ObjectId> ids(pieces.size());
  HoldStats::last_write().prepare_ns += HoldStats::now_ns() - prepare_start;

  auto held = shared.lock(HoldStats::kWrite);
  ORVOLAN_TRY(held);
  Inner& inner = **held;
  const bool answers_stand = committed && inner.core.meta.checkpoint_position <= committed->position;
  const size_t overlay_before = inner.core.meta.overlay_objects();
  inner.core.meta.reserve_commit(fresh_commit, likely_new);
  inner.core.reserve_orphans(likely_new);
  inner.core.meta.prefetch_overlay(RecordKind::Block, prepared.hashes(), likely_new);
  Result<void> result;
  size_t stored = 0;
  for (; stored < pieces.size(); ++stored) {
    const size_t i = stored;
    Result<ObjectId> id = ObjectId{0};
    if (prepared_at[i] >= 0) {
      const size_t at = size_t(prepared_at[i]);
      auto put = inner.core.store_prepared(prepared, at, answers_stand ? &committed->ids[at] : nullptr);
      id = put ? Result<ObjectId>(put->first) : Result<ObjectId>(fail(put.error()));
    } else if (prepared_at[i] == kPartial) {
      id = patch_block(inner, pieces[i], data.data());
    }
    if (!id) {
      result = fail(id.error());
      break;
    }
    ids[i] = *id;
  }
  // The tree entries in one pass per leaf; what was stored before a failure
  // stays and goes out with the next commit.
  if (stored > 0) {
    size_t set = 0;
    const uint64_t first = pieces.front().block;
    if (auto r = inner.tree.set_run(inner.core, first, std::span(ids).first(stored), set); !r) result = r;
    inner.core.meta.set_blocks(first, std::span(ids).first(set), &spares);
  }
  if (!result) {
    // Only a failed write-out of the segment buffer (at a roll-over) poisons.
    if (inner.core.segments.broken()) inner.poisoned = true;
    return result;
  }
  auto seq = inner.prepare(false);
  ORVOLAN_TRY(seq);
  const size_t overlay_after = inner.core.meta.overlay_objects();
  added = overlay_after > overlay_before ? overlay_after - overlay_before : 0;
  shared.note_backlog(inner);
  // The records go to the segment after the lock is released; the write is
  // acknowledged once they and every record before them are written. Once
  // taken, the chunk must be written: later writers wait for it.
  auto taken = inner.core.segments.take_chunk_for_writeout();
  if (!taken) {
    inner.poisoned = true;
    return fail(std::move(taken.error()));
  }
  held->unlock();
  const int64_t writeout_start = HoldStats::now_ns();
  auto written = Segments::write_out(taken->chunk.get(), *taken->writeout, taken->upto);
  HoldStats::last_write().writeout_ns += HoldStats::now_ns() - writeout_start;
  if (!written) {
    shared.poison();
    return written;
  }
  return {};
}

}  // namespace orvostore
