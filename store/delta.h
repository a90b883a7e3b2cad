// Delta: one set of changes to the store's metadata. The same value is the
// commit being built, a commit waiting for its sync, the merged synced commits
// waiting for the next checkpoint, and the overlay of every change since the
// last checkpoint. Encoded, it is the payload of a commit record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/types.h"

namespace orvostore {

struct DedupKeyHash {
  size_t operator()(const DedupKey& key) const noexcept;
};

// Snapshot name -> root; an absent root is stored as 0.
using SnapshotTable = std::map<std::string, std::optional<ObjectId>>;

// An absent field or an empty map means no change.
struct Delta {
  std::optional<uint64_t> next_id{};
  // When present, the whole new snapshot table.
  std::optional<SnapshotTable> snapshots{};
  // nullopt: unchanged; holding nullopt: set to no root; else the new root.
  std::optional<std::optional<ObjectId>> head{};
  // A new row, or nullopt when the object was freed.
  std::unordered_map<ObjectId, std::optional<Object>> objects{};
  // A new id for the key, or nullopt when the key was removed.
  std::unordered_map<DedupKey, std::optional<ObjectId>, DedupKeyHash> hashes{};
  // Absolute live-byte count, or nullopt when the counter was removed.
  std::map<SegmentId, std::optional<uint64_t>> live{};
  // Blocks whose tree entry changed since the last full commit (0 = zeros).
  std::map<uint64_t, ObjectId> blocks{};

  bool empty() const;

  // The commit payload: objects, hashes, live, head, next_id, blocks, then the
  // snapshot table. An empty delta encodes to zero bytes.
  std::vector<uint8_t> encode() const;

  // Decodes a commit payload. Every failure is Corrupt; the first one rejects
  // the whole payload. A later entry for a key replaces an earlier one.
  static Result<Delta> decode(std::span<const uint8_t> bytes);

  // Folds `later` into this delta: its entries win per key; head, next_id and
  // the snapshot table are replaced when `later` has them.
  void merge(Delta&& later);

  // A copy without the block entries (the overlay never holds them).
  Delta without_blocks() const;

  friend bool operator==(const Delta&, const Delta&) = default;
};

// Commit entry tags.
namespace delta_tag {
inline constexpr uint8_t kObject = 1;
inline constexpr uint8_t kFreed = 2;
inline constexpr uint8_t kHash = 3;
inline constexpr uint8_t kLive = 4;
inline constexpr uint8_t kHead = 5;
inline constexpr uint8_t kNextId = 6;
inline constexpr uint8_t kSnapshots = 7;
inline constexpr uint8_t kBlock = 8;
}  // namespace delta_tag

}  // namespace orvostore
