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
#include <utility>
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
  // The same, appended to `out`.
  void encode_to(std::vector<uint8_t>& out) const;
  // Appends an objects entry (tag 1) to `out` for each of `rows`, in their
  // order: the start of a payload, whose later entries for a key win.
  static void encode_rows(std::span<const std::pair<ObjectId, Object>> rows, std::vector<uint8_t>& out);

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
// Map nodes made ahead, without the store's lock, for the entries that a
// write adds to the deltas under it: a put takes a spare node instead of
// allocating one while every other writer waits. Spares left over are freed
// with this value, after the lock is released.
struct DeltaSpares {
  std::vector<decltype(Delta::objects)::node_type> objects;
  std::vector<decltype(Delta::hashes)::node_type> hashes;
  std::vector<decltype(Delta::blocks)::node_type> blocks;

  // `entries` nodes each for objects and hashes, `blocks` for block entries.
  void make(size_t entries, size_t blocks);
};

// map[key] = value, in a spare node when one is left.
template <typename Map, typename Key, typename Value>
void put_with_spare(Map& map, std::vector<typename Map::node_type>* spares, const Key& key, Value&& value) {
  if (!spares || spares->empty()) {
    map.insert_or_assign(key, std::forward<Value>(value));
    return;
  }
  typename Map::node_type node = std::move(spares->back());
  spares->pop_back();
  node.key() = key;
  node.mapped() = std::forward<Value>(value);
  auto placed = map.insert(std::move(node));
  if (!placed.inserted) {
    placed.position->second = std::move(placed.node.mapped());
    spares->push_back(std::move(placed.node));
  }
}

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
