// The dedup index's runs: the "hashes.N" tables a checkpoint writes its
// hash keys into, and the merges that keep their number small.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/kv.h"
#include "store/meta.h"

namespace orvostore {

// A merge of runs under way: the target slot, the number of sources and the
// source slots, oldest first, a byte each. Its target is the one slot
// without a generation that is not emptied as a leftover.
inline constexpr std::string_view kHashMergeKey = "hash_merge";

// The runs of the dedup index: "hashes.1" .. "hashes.40". While merges keep
// up, fewer than kMergeFanIn runs of each size tier stand, and one slot
// takes a merge's target.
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
// Keys a checkpoint merges for each key it writes, at most: merging writes
// a key again about once per fivefold growth of the index, so this keeps up
// with the index's growth, while no checkpoint stalls on one large merge.
inline constexpr uint64_t kMergePerKey = 16;

inline std::string run_table(size_t slot) { return "hashes." + std::to_string(slot + 1); }

// The slots of the index's runs as `txn` sees them.
struct RunSlots {
  std::vector<HashRun> runs;        // newest first
  std::vector<HashRun> leftovers;   // written in part by a merge that did not end
  std::vector<size_t> free;         // no table, or an empty one
};
Result<RunSlots> list_runs(KvReadTransaction& txn);

}  // namespace orvostore
