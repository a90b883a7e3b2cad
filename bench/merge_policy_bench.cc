// The dedup index's runs as a store fills up to 2^31 unique blocks (an 8 TiB
// drive), by simulation: the store's own policy (run_for_checkpoint,
// next_merge, merge_budget) decides where each checkpoint's keys go and which
// merge goes on, over slots that only count keys. A merge transaction is
// taken to merge 2 * kMergeStep keys (the store's merge up to that many), so
// a merge of S keys takes S / (2 * kMergeStep) transactions.
//
// Printed at 1.5M, 24M, 100M, 500M and 2^31 keys: the slots in use (runs and
// merge targets, now and at most so far, of kRunSlots), the merges under way
// at most, the writes per key (its checkpoint's and every merge's), the most
// keys one checkpoint merged, and the keys that found every slot taken or
// put into an old run (the slow way, which should stay 0).
//
// Run: build/plain/bench/merge_policy_bench [KEYS_PER_CHECKPOINT ...]
// (default 26200, about what a checkpoint of a store filling at its pace
// holds, then 3000, 12000, 100000 and 400000 to 2^31 keys only).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "store/hash_runs.h"

namespace orvostore {
namespace {

struct Slot {
  enum Kind { Free, Run, Target } kind = Free;
  uint64_t entries = 0;
  uint64_t generation = 0;
};

struct Merge {
  HashMerge merge;
  uint64_t merged = 0;
};

struct Index {
  std::vector<Slot> slots = std::vector<Slot>(kRunSlots);
  std::vector<Merge> merges;  // in record order, as list_runs lists them

  // What list_runs would find.
  RunSlots list() const {
    RunSlots out;
    for (size_t s = 0; s < kRunSlots; ++s) {
      if (slots[s].kind == Slot::Free) out.free.push_back(s);
      if (slots[s].kind == Slot::Run) out.runs.push_back(HashRun{KvTable{}, slots[s].generation, slots[s].entries, s});
    }
    std::sort(out.runs.begin(), out.runs.end(),
              [](const HashRun& a, const HashRun& b) { return a.generation > b.generation; });
    for (const Merge& m : merges) out.merges.push_back(m.merge);
    return out;
  }
  uint64_t newest_generation() const {
    uint64_t g = 0;
    for (const Slot& s : slots) g = std::max(g, s.kind == Slot::Run ? s.generation : 0);
    return g;
  }
  size_t in_use() const {
    return size_t(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.kind != Slot::Free; }));
  }
};

struct Totals {
  uint64_t keys = 0;
  uint64_t written = 0;  // keys written by checkpoints and merges
  uint64_t most_merged = 0;
  uint64_t slow_keys = 0;
  size_t most_slots = 0;
  size_t most_merges = 0;
};

void checkpoint(Index& index, Totals& totals, uint64_t keys) {
  const CheckpointRun into = run_for_checkpoint(index.list(), keys);
  totals.keys += keys;
  totals.written += keys;
  if (into.fresh) {
    index.slots[*into.slot] = Slot{Slot::Run, keys, index.newest_generation() + 1};
  } else if (into.slot) {
    Slot& run = index.slots[*into.slot];
    if (keys >= kSmallCheckpoint || run.entries + keys > kYoungRun) totals.slow_keys += keys;
    run.entries += keys;
  } else {
    totals.slow_keys += keys;  // into "hashes"
  }
  // merge_hash_runs
  const uint64_t budget = merge_budget(keys);
  uint64_t done = 0;
  uint64_t merged = 0;
  while (done < budget) {
    const std::optional<HashMerge> next = next_merge(index.list());
    if (!next) break;
    auto m = std::find_if(index.merges.begin(), index.merges.end(),
                          [&](const Merge& u) { return u.merge.record == next->record; });
    if (m == index.merges.end()) {
      index.slots[next->target].kind = Slot::Target;
      m = index.merges.insert(std::upper_bound(index.merges.begin(), index.merges.end(), next->record,
                                               [](size_t r, const Merge& u) { return r < u.merge.record; }),
                              Merge{*next, 0});
    }
    const uint64_t take = std::min<uint64_t>(2 * kMergeStep, m->merge.keys - m->merged);
    m->merged += take;
    merged += take;
    totals.written += take;
    done += std::max<uint64_t>(take, 1);
    if (m->merged == m->merge.keys) {
      uint64_t generation = 0;
      for (size_t s : m->merge.sources) {
        generation = std::max(generation, index.slots[s].generation);
        index.slots[s] = Slot{};
      }
      index.slots[m->merge.target] = Slot{Slot::Run, m->merge.keys, generation};
      index.merges.erase(m);
    }
  }
  totals.most_merged = std::max(totals.most_merged, merged);
  totals.most_slots = std::max(totals.most_slots, index.in_use());
  totals.most_merges = std::max(totals.most_merges, index.merges.size());
}

void header() {
  std::printf("%11s %7s %6s %6s %7s %8s %12s %10s\n", "keys", "GiB", "slots", "most", "merges", "writes", "most merged",
              "slow keys");
}

void row(const Index& index, const Totals& t) {
  std::printf("%11llu %7.1f %6zu %6zu %7zu %8.2f %12llu %10llu\n", (unsigned long long)t.keys,
              double(t.keys) * 4096 / double(uint64_t{1} << 30), index.in_use(), t.most_slots, t.most_merges,
              double(t.written) / double(t.keys), (unsigned long long)t.most_merged,
              (unsigned long long)t.slow_keys);
}

void fill(uint64_t per_checkpoint, bool every_mark) {
  constexpr uint64_t kAll = uint64_t{1} << 31;
  const uint64_t marks[] = {1'500'000, 24'000'000, 100'000'000, 500'000'000, kAll};
  Index index;
  Totals totals;
  size_t mark = every_mark ? 0 : 4;
  while (mark < std::size(marks)) {
    checkpoint(index, totals, std::min(per_checkpoint, kAll - totals.keys));
    while (mark < std::size(marks) && totals.keys >= marks[mark]) {
      row(index, totals);
      ++mark;
    }
  }
}

}  // namespace
}  // namespace orvostore

int main(int argc, char** argv) {
  using namespace orvostore;
  std::printf("slots of %zu, merges of %zu runs, budget %llu keys per checkpoint key (at least %llu)\n", kRunSlots,
              kMergeFanIn, (unsigned long long)kMergePerKey, (unsigned long long)(2 * kMergeStep));
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  const bool chosen = !sizes.empty();
  if (!chosen) sizes = {26200, 3000, 12000, 100000, 400000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0) return 2;
    std::printf("\n%llu keys per checkpoint:\n", (unsigned long long)sizes[i]);
    header();
    fill(sizes[i], chosen || i == 0);
  }
  return 0;
}
