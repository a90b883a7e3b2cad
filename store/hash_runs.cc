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

// The target, the number of sources, then the sources: a byte each.
static_assert(16 + 8 * kMergeFanIn <= 64, "a merge's sources fit beside its target and count");
uint64_t pack(const HashMerge& m) {
  uint64_t v = uint64_t(m.target) | uint64_t(m.sources.size()) << 8;
  for (size_t i = 0; i < m.sources.size(); ++i) v |= uint64_t(m.sources[i]) << (16 + 8 * i);
  return v;
}
HashMerge unpack(size_t record, uint64_t v) {
  HashMerge m{record, size_t(v & 0xff), {}, 0};
  const size_t n = std::min<size_t>(v >> 8 & 0xff, kMergeFanIn);
  for (size_t i = 0; i < n; ++i) m.sources.push_back(size_t(v >> (16 + 8 * i) & 0xff));
  return m;
}

// The runs and the tables without a generation; `free` and `leftovers`
// still hold the targets of merges.
Result<RunSlots> list_tables(KvReadTransaction& txn) {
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

const HashRun* find_run(const RunSlots& slots, size_t slot) {
  for (const HashRun& run : slots.runs) {
    if (run.slot == slot) return &run;
  }
  return nullptr;
}

}  // namespace

bool RunSlots::merging(size_t slot) const {
  for (const HashMerge& m : merges) {
    if (std::find(m.sources.begin(), m.sources.end(), slot) != m.sources.end()) return true;
  }
  return false;
}

Result<RunSlots> list_runs(KvReadTransaction& txn, KvTable meta) {
  auto listed = list_tables(txn);
  ORVOLAN_TRY(listed);
  RunSlots& out = *listed;
  std::vector<bool> taken(kRunSlots, false);
  for (size_t record = 0; record < kMaxMerges; ++record) {
    auto value = txn.get(meta, text(merge_record_key(record)));
    ORVOLAN_TRY(value);
    if (!*value) continue;
    auto packed = decode_u64(**value);
    ORVOLAN_TRY(packed);
    HashMerge m = unpack(record, *packed);
    // A record left by a merge that ended under an older writer, or whose
    // slots that writer used otherwise, is stale: its target is emptied as
    // a leftover.
    std::vector<bool> with = taken;
    bool valid = m.sources.size() >= 2 && m.target < kRunSlots && !with[m.target] && !find_run(out, m.target);
    if (valid) with[m.target] = true;
    for (size_t slot : m.sources) {
      const HashRun* run = valid && slot < kRunSlots && !with[slot] ? find_run(out, slot) : nullptr;
      valid = run != nullptr;
      if (!valid) break;
      with[slot] = true;
      m.keys += run->entries;
    }
    if (!valid) {
      out.stale.push_back(record);
      continue;
    }
    taken = std::move(with);
    out.merges.push_back(std::move(m));
  }
  auto is_target = [&](size_t slot) {
    return std::any_of(out.merges.begin(), out.merges.end(), [&](const HashMerge& m) { return m.target == slot; });
  };
  std::erase_if(out.free, is_target);
  std::erase_if(out.leftovers, [&](const HashRun& run) { return is_target(run.slot); });
  return std::move(out);
}

Result<std::vector<HashRun>> open_hash_runs(KvReadTransaction& txn) {
  auto slots = list_tables(txn);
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

// One transaction of merging `sources` (oldest first) into the run `out`,
// from the keys after the target's last one. Of a key in several, the
// newest entry stands; a removal there drops the older entries too, and
// with `last` (nothing older than the oldest source) a removal has nothing
// left to hide and is dropped. The last transaction gives the target the
// newest source's generation and empties every source, so every commit
// leaves every key findable. Answers the keys read, and whether the merge
// ended.
Result<std::pair<uint64_t, bool>> merge_step(KvWriteTransaction& t, KvTable meta, size_t record,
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
  ORVOLAN_TRY(t.remove(meta, text(merge_record_key(record))));
  return std::pair{taken, true};
}

// Runs of like size: a tier for each factor of kMergeFanIn in size, from
// 4096 keys times that factor on (fewer keys are tier 0).
int tier(const HashRun& run) {
  int t = 0;
  for (uint64_t size = 4096 * kMergeFanIn; size <= run.entries; size *= kMergeFanIn) ++t;
  return t;
}

// The runs to merge next, neighbours in age and read by no merge under way:
// a newer run of a higher tier than the one before it takes that one in
// (sizes fall from the oldest run to the newest); else kMergeFanIn
// neighbours of one tier become one of the next. So a key is written again
// about once per fivefold growth of the index, and a lookup reads a few runs
// per tier. As indices into `runs` (newest first), the newest first; empty
// when there is nothing to merge.
std::vector<size_t> runs_to_merge(const RunSlots& slots) {
  const std::vector<HashRun>& runs = slots.runs;
  std::vector<bool> idle;
  for (const HashRun& run : runs) idle.push_back(!slots.merging(run.slot));
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    if (idle[i] && idle[i + 1] && tier(runs[i]) > tier(runs[i + 1])) return {i, i + 1};
  }
  for (size_t i = 0; i + kMergeFanIn <= runs.size(); ++i) {
    bool alike = true;
    for (size_t j = 0; j < kMergeFanIn; ++j) alike = alike && idle[i + j] && tier(runs[i + j]) == tier(runs[i]);
    if (alike) {
      std::vector<size_t> picked;
      for (size_t j = 0; j < kMergeFanIn; ++j) picked.push_back(i + j);
      return picked;
    }
  }
  return {};
}

}  // namespace

CheckpointRun run_for_checkpoint(const RunSlots& slots, uint64_t keys) {
  const HashRun* newest = slots.runs.empty() ? nullptr : &slots.runs.front();
  if (newest && !slots.merging(newest->slot) && keys < kSmallCheckpoint && newest->entries + keys <= kYoungRun) {
    return {newest->slot, false};
  }
  if (!slots.free.empty()) return {slots.free.front(), true};
  // Every slot taken (never in a simulated fill): only slower.
  for (const HashRun& run : slots.runs) {
    if (!slots.merging(run.slot)) return {run.slot, false};
  }
  return {};
}

std::optional<HashMerge> next_merge(const RunSlots& slots) {
  std::optional<HashMerge> next;
  for (const HashMerge& m : slots.merges) {
    if (!next || m.keys < next->keys) next = m;
  }
  if (slots.free.empty() || slots.merges.size() == kMaxMerges) return next;
  const std::vector<size_t> picked = runs_to_merge(slots);
  if (picked.empty()) return next;
  HashMerge fresh{0, slots.free.front(), {}, 0};
  while (std::any_of(slots.merges.begin(), slots.merges.end(),
                     [&](const HashMerge& m) { return m.record == fresh.record; })) {
    ++fresh.record;
  }
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    fresh.sources.push_back(slots.runs[*it].slot);
    fresh.keys += slots.runs[*it].entries;
  }
  if (!next || fresh.keys < next->keys) next = std::move(fresh);
  return next;
}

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
      auto slots = list_runs(**txn, *meta);
      ORVOLAN_TRY(slots);
      if (slots->stale.empty() && slots->leftovers.empty() && !next_merge(*slots)) return {};
    }
    auto txn_or = db.begin_write();
    ORVOLAN_TRY(txn_or);
    KvWriteTransaction& t = **txn_or;
    auto meta = t.open_table(kMetaTable);
    ORVOLAN_TRY(meta);
    auto slots = list_runs(t, *meta);
    ORVOLAN_TRY(slots);
    for (size_t record : slots->stale) ORVOLAN_TRY(t.remove(*meta, text(merge_record_key(record))));
    for (const HashRun& run : slots->leftovers) ORVOLAN_TRY(t.clear(run.table));
    const std::optional<HashMerge> merge = next_merge(*slots);
    if (!merge) {
      if (!slots->stale.empty() || !slots->leftovers.empty()) ORVOLAN_TRY(t.commit());
      return {};
    }
    const bool fresh = std::none_of(slots->merges.begin(), slots->merges.end(),
                                    [&](const HashMerge& m) { return m.record == merge->record; });
    if (fresh) ORVOLAN_TRY(t.put(*meta, text(merge_record_key(merge->record)), u64_value(pack(*merge))));
    std::vector<const HashRun*> sources;
    for (size_t slot : merge->sources) sources.push_back(find_run(*slots, slot));
    // Oldest first, whatever order a record left by an older writer holds.
    std::sort(sources.begin(), sources.end(),
              [](const HashRun* a, const HashRun* b) { return a->generation < b->generation; });
    auto out = t.open_table(run_table(merge->target));
    ORVOLAN_TRY(out);
    const bool last = sources.front() == &slots->runs.back();
    auto step = merge_step(t, *meta, merge->record, sources, *out, last);
    ORVOLAN_TRY(step);
    ORVOLAN_TRY(t.commit());
    if (part_committed) part_committed();
    done += std::max<uint64_t>(step->first, 1);
  }
  return {};
}

}  // namespace orvostore
