#include "store/hash_runs.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "store/messages.h"
#include "store/meta_layout.h"
#include "util/try.h"

namespace orvostore {

using namespace meta_layout;

namespace {

bool is_dedup_key(KvBytes key) { return key.size() == kDedupKeySize; }

}  // namespace

Result<RunSlots> list_runs(KvReadTransaction& txn) {
  RunSlots out;
  for (size_t slot = 0; slot < kRunSlots; ++slot) {
    auto table = txn.find_table(run_table(slot));
    ORVOLAN_TRY(table);
    if (!*table) {
      out.free.push_back(slot);
      continue;
    }
    auto entries = txn.entries(**table);
    ORVOLAN_TRY(entries);
    if (*entries == 0) {
      out.free.push_back(slot);
      continue;
    }
    auto generation = txn.get(**table, kGenerationKey);
    ORVOLAN_TRY(generation);
    if (!*generation) {
      out.leftovers.push_back(HashRun{**table, 0, *entries, slot});
      continue;
    }
    auto value = decode_u64(**generation);
    ORVOLAN_TRY(value);
    out.runs.push_back(HashRun{**table, *value, *entries - 1, slot});
  }
  std::sort(out.runs.begin(), out.runs.end(),
            [](const HashRun& a, const HashRun& b) { return a.generation > b.generation; });
  return out;
}

Result<std::vector<HashRun>> open_hash_runs(KvReadTransaction& txn) {
  auto slots = list_runs(txn);
  ORVOLAN_TRY(slots);
  return std::move(slots->runs);
}

Result<std::optional<ObjectId>> find_indexed(KvReadTransaction& txn, KvTable objects, KvTable hashes,
                                             std::span<const HashRun> runs, const DedupKey& key) {
  auto try_table = [&](KvTable table) -> Result<std::optional<ObjectId>> {
    auto value = txn.get(table, key);
    ORVOLAN_TRY(value);
    if (!*value) return std::optional<ObjectId>();
    auto id = decode_u64(**value);
    ORVOLAN_TRY(id);
    if (*id == 0) return std::optional<ObjectId>();
    auto row = txn.get(objects, id_key(*id));
    ORVOLAN_TRY(row);
    if (!*row) return std::optional<ObjectId>();
    auto object = decode_object_row(**row, store_text::kBadObjectRow);
    ORVOLAN_TRY(object);
    if (dedup_key(object->kind, object->hash) != key) return std::optional<ObjectId>();
    return std::optional<ObjectId>(*id);
  };
  for (const HashRun& run : runs) {
    auto found = try_table(run.table);
    ORVOLAN_TRY(found);
    if (*found) return found;
  }
  return try_table(hashes);
}

namespace {

struct RunEntry {
  DedupKey key;
  uint64_t id;
};

// Up to `limit` dedup keys of `run` after `after`, into `out`; true when the
// run has none after those.
Result<bool> read_run(KvReadTransaction& txn, KvTable run, const std::optional<DedupKey>& after, size_t limit,
                      std::vector<RunEntry>& out) {
  out.clear();
  bool ended = true;
  std::optional<KvBytes> from;
  if (after) from = KvBytes(*after);
  ORVOLAN_TRY(txn.scan(run, from, [&](KvBytes key, KvBytes value) -> Result<bool> {
    if (!is_dedup_key(key)) return true;  // the generation
    if (out.size() == limit) {
      ended = false;
      return false;
    }
    auto id = decode_u64(value);
    ORVOLAN_TRY(id);
    RunEntry e;
    std::copy(key.begin(), key.end(), e.key.begin());
    e.id = *id;
    out.push_back(e);
    return true;
  }));
  return ended;
}

// A merge: its target slot and its sources, oldest first.
struct MergeSlots {
  size_t target = 0;
  std::vector<size_t> sources;
};

// The target, the number of sources, then the sources: a byte each.
static_assert(16 + 8 * kMergeFanIn <= 64, "a merge's sources fit beside its target and count");
uint64_t pack(const MergeSlots& m) {
  uint64_t v = uint64_t(m.target) | uint64_t(m.sources.size()) << 8;
  for (size_t i = 0; i < m.sources.size(); ++i) v |= uint64_t(m.sources[i]) << (16 + 8 * i);
  return v;
}
MergeSlots unpack(uint64_t v) {
  MergeSlots m{size_t(v & 0xff), {}};
  const size_t n = std::min<size_t>(v >> 8 & 0xff, kMergeFanIn);
  for (size_t i = 0; i < n; ++i) m.sources.push_back(size_t(v >> (16 + 8 * i) & 0xff));
  return m;
}

// One transaction of merging `sources` (oldest first) into the run `out`,
// from the keys after the target's last one. Of a key in several, the
// newest entry stands; a removal there drops the older entries too, and
// with `last` (nothing older than the oldest source) a removal has nothing
// left to hide and is dropped. The last transaction gives the target the
// newest source's generation and empties every source, so every commit
// leaves every key findable. Answers the keys read, and whether the merge
// ended.
Result<std::pair<uint64_t, bool>> merge_step(KvWriteTransaction& t, KvTable meta,
                                             const std::vector<const HashRun*>& sources, KvTable out, bool last) {
  std::optional<DedupKey> after;
  auto last_key = t.last_key(out);
  ORVOLAN_TRY(last_key);
  if (*last_key) {
    if (!is_dedup_key(**last_key)) return fail(Error::corrupt(store_text::kBadValue));
    after.emplace();
    std::copy((*last_key)->begin(), (*last_key)->end(), after->begin());
  }
  // Keys up to the last one read of a run that goes on are merged in this
  // step: that run's next keys may come before the others'.
  const size_t per_source = 2 * kMergeStep / sources.size();
  std::vector<std::vector<RunEntry>> read(sources.size());
  std::optional<DedupKey> bound;
  for (size_t s = 0; s < sources.size(); ++s) {
    auto ended = read_run(t, sources[s]->table, after, per_source, read[s]);
    ORVOLAN_TRY(ended);
    if (!*ended && (!bound || read[s].back().key < *bound)) bound = read[s].back().key;
  }
  std::vector<size_t> at(sources.size(), 0);
  uint64_t taken = 0;
  for (;;) {
    // The smallest key left in this step, and the newest source holding it.
    const DedupKey* key = nullptr;
    for (size_t s = 0; s < sources.size(); ++s) {
      if (at[s] == read[s].size() || (bound && *bound < read[s][at[s]].key)) continue;
      if (!key || read[s][at[s]].key < *key) key = &read[s][at[s]].key;
    }
    if (!key) break;
    const DedupKey k = *key;
    size_t holders = 0;
    uint64_t id = 0;
    for (size_t s = 0; s < sources.size(); ++s) {
      if (at[s] < read[s].size() && read[s][at[s]].key == k) {
        id = read[s][at[s]++].id;  // later sources are newer
        ++holders;
        ++taken;
      }
    }
    if (id == 0 && (holders > 1 || last)) continue;
    ORVOLAN_TRY(t.append(out, k, u64_value(id)));
  }
  if (bound) return std::pair{taken, false};
  ORVOLAN_TRY(t.put(out, kGenerationKey, u64_value(sources.back()->generation)));
  for (const HashRun* source : sources) ORVOLAN_TRY(t.clear(source->table));
  ORVOLAN_TRY(t.remove(meta, text(kHashMergeKey)));
  return std::pair{taken, true};
}

// Runs of like size: a tier for each factor of kMergeFanIn in size, from
// 4096 keys times that factor on (fewer keys are tier 0).
int tier(const HashRun& run) {
  int t = 0;
  for (uint64_t size = 4096 * kMergeFanIn; size <= run.entries; size *= kMergeFanIn) ++t;
  return t;
}

// The runs to merge next, neighbours in age: a newer run of a higher tier
// than the one before it takes that one in (sizes fall from the oldest run
// to the newest); else kMergeFanIn neighbours of one tier become one of the
// next. So a key is written again about once per fivefold growth of the
// index, and a lookup reads a few runs per tier. As indices into `runs`
// (newest first), the newest first; empty when there is nothing to merge.
std::vector<size_t> runs_to_merge(const std::vector<HashRun>& runs) {
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    if (tier(runs[i]) > tier(runs[i + 1])) return {i, i + 1};
  }
  for (size_t i = 0; i + kMergeFanIn <= runs.size(); ++i) {
    bool alike = true;
    for (size_t j = 1; j < kMergeFanIn; ++j) alike = alike && tier(runs[i + j]) == tier(runs[i]);
    if (alike) {
      std::vector<size_t> picked;
      for (size_t j = 0; j < kMergeFanIn; ++j) picked.push_back(i + j);
      return picked;
    }
  }
  return {};
}

}  // namespace

Result<void> merge_hash_runs(KvStore& db, uint64_t budget, const std::function<void()>& part_committed) {
  uint64_t done = 0;
  while (done < budget) {
    {
      // Mostly there is nothing to do, which a read finds out without a
      // write transaction (and its syncs). Without a reader slot to find
      // out, the merge waits for a later checkpoint: it only compacts the
      // index, and every key answers from its run meanwhile.
      auto txn = db.begin_read();
      if (!txn) return {};
      auto meta = (*txn)->open_table(kMetaTable);
      ORVOLAN_TRY(meta);
      auto recorded = (*txn)->get(*meta, text(kHashMergeKey));
      ORVOLAN_TRY(recorded);
      auto slots = list_runs(**txn);
      ORVOLAN_TRY(slots);
      const bool due = !runs_to_merge(slots->runs).empty() && !slots->free.empty();
      if (!*recorded && slots->leftovers.empty() && !due) return {};
    }
    auto txn_or = db.begin_write();
    ORVOLAN_TRY(txn_or);
    KvWriteTransaction& t = **txn_or;
    auto meta = t.open_table(kMetaTable);
    ORVOLAN_TRY(meta);
    auto slots = list_runs(t);
    ORVOLAN_TRY(slots);
    auto find_run = [&](size_t slot) -> const HashRun* {
      for (const HashRun& run : slots->runs) {
        if (run.slot == slot) return &run;
      }
      return nullptr;
    };
    std::optional<MergeSlots> merge;
    auto recorded = t.get(*meta, text(kHashMergeKey));
    ORVOLAN_TRY(recorded);
    if (*recorded) {
      auto value = decode_u64(**recorded);
      ORVOLAN_TRY(value);
      merge = unpack(*value);
      // Sources that are no runs (any more), or a target that is one: the
      // record is stale; the leftover target is emptied below.
      bool stale = merge->sources.size() < 2 || merge->target >= kRunSlots || find_run(merge->target);
      for (size_t slot : merge->sources) stale = stale || !find_run(slot);
      if (stale) {
        merge.reset();
        ORVOLAN_TRY(t.remove(*meta, text(kHashMergeKey)));
      }
    }
    bool cleared = false;
    for (const HashRun& run : slots->leftovers) {
      if (merge && run.slot == merge->target) continue;
      ORVOLAN_TRY(t.clear(run.table));
      cleared = true;
    }
    if (!merge) {
      const std::vector<size_t> picked = runs_to_merge(slots->runs);
      if (picked.empty() || slots->free.empty()) {
        if (cleared) ORVOLAN_TRY(t.commit());
        return {};
      }
      merge = MergeSlots{slots->free.front(), {}};
      for (auto it = picked.rbegin(); it != picked.rend(); ++it) merge->sources.push_back(slots->runs[*it].slot);
      ORVOLAN_TRY(t.put(*meta, text(kHashMergeKey), u64_value(pack(*merge))));
    }
    std::vector<const HashRun*> sources;
    for (size_t slot : merge->sources) sources.push_back(find_run(slot));
    auto out = t.open_table(run_table(merge->target));
    ORVOLAN_TRY(out);
    const bool last = sources.front() == &slots->runs.back();
    auto step = merge_step(t, *meta, sources, *out, last);
    ORVOLAN_TRY(step);
    ORVOLAN_TRY(t.commit());
    if (part_committed) part_committed();
    done += std::max<uint64_t>(step->first, 1);
  }
  return {};
}

}  // namespace orvostore
