// The dedup index's runs: the "hashes.N" tables a checkpoint writes its
// hash keys into, and the merges that keep their number small.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/kv.h"
#include "store/meta.h"

namespace orvostore {

// A merge of runs under way: the target slot, the number of sources and the
// source slots, oldest first, a byte each. Its target is the one slot
// without a generation that is not emptied as a leftover. The first record
// is under this key, the others under "hash_merge.2" .. (merge_record_key):
// an older writer, which knows only the first, empties the others' targets
// as leftovers, which costs their work and nothing else.
inline constexpr std::string_view kHashMergeKey = "hash_merge";
// Merges under way at once, at most, each of other runs and with a target
// of its own (a simulated fill to 2^31 keys has three under way at most).
inline constexpr size_t kMaxMerges = 8;
inline std::string merge_record_key(size_t record) {
  return record == 0 ? std::string(kHashMergeKey) : std::string(kHashMergeKey) + "." + std::to_string(record + 1);
}

// The runs of the dedup index: "hashes.1" .. "hashes.40". While merges keep
// up, fewer than kMergeFanIn runs of each size tier stand, and a slot takes
// each merge's target (a simulated fill to 2^31 keys in checkpoints of 3000
// to 400000 keys uses 29 slots at most; bench/merge_policy_bench).
inline constexpr size_t kRunSlots = 40;
// The entry that holds a run's generation: shorter than every dedup key, it
// comes first in the table and no lookup asks for it.
inline constexpr std::array<uint8_t, 1> kGenerationKey = {0};
// A checkpoint with fewer keys than this puts them into the newest run while
// that holds fewer than kYoungRun keys, rather than start a run of its own.
inline constexpr uint64_t kSmallCheckpoint = 4096;
inline constexpr uint64_t kYoungRun = uint64_t{1} << 16;
// A merge transaction reads twice this many keys, shared among its runs.
inline constexpr size_t kMergeStep = size_t{1} << 17;
// Runs merged into one at a time, at most, and the factor in size between
// tiers: a key is written again once per fivefold growth of the index (a
// simulated fill to 48 GiB: 3.8 writes per key, against 4.6 with four;
// "hash_merge" has room for six sources).
inline constexpr size_t kMergeFanIn = 5;
// Keys a checkpoint merges for each key it writes, at most (and at least
// 2 * kMergeStep): merging writes a key again about once per fivefold growth
// of the index, so this keeps up with the index's growth, while no
// checkpoint stalls on one large merge. A call merges less than its budget
// plus one transaction's 2 * kMergeStep keys.
inline constexpr uint64_t kMergePerKey = 16;
inline uint64_t merge_budget(uint64_t checkpoint_keys) {
  return std::max<uint64_t>(2 * kMergeStep, kMergePerKey * checkpoint_keys);
}

inline std::string run_table(size_t slot) { return "hashes." + std::to_string(slot + 1); }

// A merge recorded under merge_record_key(record): runs in `sources`
// (slots, oldest first) become one in `target`.
struct HashMerge {
  size_t record = 0;
  size_t target = 0;
  std::vector<size_t> sources;
  uint64_t keys = 0;  // of its sources, when they were listed
};

// The slots of the index's runs as `txn` sees them.
struct RunSlots {
  std::vector<HashRun> runs;        // newest first
  std::vector<HashMerge> merges;    // under way, in record order
  std::vector<size_t> stale;        // records of merges that cannot go on
  std::vector<HashRun> leftovers;   // written in part by a merge that did not end
  std::vector<size_t> free;         // no table, or an empty one, and no merge's target

  bool merging(size_t slot) const;  // a source of a merge under way
};
// With the merge records of `meta`; a record is stale when its target is a
// run or another's target, or a source no run or another's source.
Result<RunSlots> list_runs(KvReadTransaction& txn, KvTable meta);

// Where a checkpoint of `keys` new keys puts them: the slot of a run
// (`fresh`: a new one, in a free slot), or none for "hashes" (every slot
// taken). A few keys go into the newest run while that is small and no
// merge reads it; keys put into a run a merge reads, behind where it has
// got to, would leave the index when the merge ends.
struct CheckpointRun {
  std::optional<size_t> slot;
  bool fresh = false;
};
CheckpointRun run_for_checkpoint(const RunSlots& slots, uint64_t keys);

// The merge to go on with next: of those under way and the one due to start
// (its target the first free slot, its record the first unused one), the
// one of the fewest keys, one under way first among equals; none when
// nothing is due. Smallest first, merges of young runs keep up with the
// checkpoints while a merge of old, large runs takes its time (with one
// merge at a time, a merge of S keys spans S / (kMergePerKey * keys per
// checkpoint) checkpoints, each adding a run: the slots filled at about 24M
// keys in checkpoints of 26200).
std::optional<HashMerge> next_merge(const RunSlots& slots);

}  // namespace orvostore
