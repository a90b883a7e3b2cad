// The block tree: a fixed-height radix tree of 512-entry nodes that maps every
// block number of the device to the id of its content (0 = a zero block).
//
// Nodes are stored objects of kind Node, so identical subtrees are stored
// once. Changes go copy-on-write into in-memory dirty nodes; materialize()
// stores them bottom-up and yields the new root. All of it runs under the
// store's main lock; the tree reaches stored nodes only through NodeStore.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "store/types.h"

namespace orvostore {

inline constexpr unsigned kNodeShift = 9;
inline constexpr size_t kNodeEntries = size_t{1} << kNodeShift;  // 512
inline constexpr uint64_t kSlotMask = kNodeEntries - 1;
// 512^8 exceeds 64 bits, so the index arithmetic stops at height 7.
inline constexpr uint32_t kMaxHeight = 7;

// 512 entries: at level 0 the ids of blocks, above it the ids of child nodes;
// 0 means all zeros below.
using Node = std::array<ObjectId, kNodeEntries>;
// Stored nodes are immutable and shared between the cache and readers.
using NodeRef = std::shared_ptr<const Node>;

// The smallest h >= 1 with blocks <= 512^h. A block count of 0 or one whose
// byte size does not fit in 64 bits (more than 2^52 blocks; only a damaged
// database can hold one) is Error::Geometry.
Result<uint32_t> tree_height(uint64_t blocks);

// For block b: the index of its node at `level`, and its entry in that node.
constexpr uint64_t node_index(uint64_t block, uint32_t level) {
  return block >> (kNodeShift * (level + 1));
}
constexpr size_t node_slot(uint64_t block, uint32_t level) {
  return size_t((block >> (kNodeShift * level)) & kSlotMask);
}

// The stored form: the 512 entries as u64 little-endian, 4096 bytes.
std::array<uint8_t, kBlockSize> node_bytes(const Node& node);
// The inverse; anything but exactly 4096 bytes is Corrupt "node of the wrong
// size".
Result<Node> node_from_bytes(std::span<const uint8_t> bytes);

bool node_is_zero(const Node& node);

// A broken invariant of the store's own code (never of stored data): prints
// the message and aborts.
[[noreturn]] void broken_invariant(std::string_view message);

// Where the tree finds and stores its nodes (implemented by Core).
class NodeStore {
 public:
  virtual ~NodeStore() = default;
  // The node stored under `id` (non-zero), read with the content-hash check.
  virtual Result<NodeRef> load(ObjectId id) = 0;
  // Entry `slot` of the node stored under `id`: the same as load()'s, but a
  // store may answer it without handing out the node.
  virtual Result<ObjectId> entry(ObjectId id, size_t slot) {
    auto node = load(id);
    if (!node) return fail(std::move(node.error()));
    return (**node)[slot];
  }
  // Stores `node` (deduplicated by content) and returns its id; a node stored
  // for the first time adds one reference to each of its non-zero entries.
  virtual Result<ObjectId> intern(const Node& node) = 0;
};

class Tree {
 public:
  // Key of a dirty node: (level, index).
  using Key = std::pair<uint32_t, uint64_t>;

  // `height` in 1..kMaxHeight; `root` none (or 0) for an all-zero device.
  Tree(uint32_t height, std::optional<ObjectId> root);

  uint32_t height() const { return height_; }
  // The root as of the last materialize (or reset).
  std::optional<ObjectId> root() const { return root_; }
  bool has_dirty() const { return !dirty_.empty(); }
  const std::map<Key, Node>& dirty() const { return dirty_; }

  // Drops every dirty node and starts again from `root` (replay of a commit
  // that moved the head).
  void reset(std::optional<ObjectId> root);

  // The id of block `block`'s content; sees dirty nodes first. A block the
  // height cannot hold (get and set) is Error::OutOfRange.
  Result<ObjectId> get(NodeStore& nodes, uint64_t block) const;
  // The ids of the blocks from `first` on, one for each entry of `out`, as
  // get() gives them; each leaf is looked up once.
  Result<void> get_run(NodeStore& nodes, uint64_t first, std::span<ObjectId> out) const;
  // Points block `block` at `id`, dirtying the whole path from the root. A
  // load error leaves the nodes already dirtied in place.
  Result<void> set(NodeStore& nodes, uint64_t block, ObjectId id);
  // set() for the blocks from `first` on, one for each entry of `ids`; the
  // path to each leaf is walked once. `done` counts the blocks set, also
  // when a load error stops it.
  Result<void> set_run(NodeStore& nodes, uint64_t first, std::span<const ObjectId> ids, size_t& done);
  // Stores every dirty node bottom-up (ascending level, then index) and
  // returns the new root; none when every block is zero. On error the dirty
  // nodes are dropped and the root stays as it was.
  Result<std::optional<ObjectId>> materialize(NodeStore& nodes);

 private:
  uint32_t height_;
  std::optional<ObjectId> root_;
  // Invariant: the parent (level + 1, index >> 9) of every dirty node below
  // the top level is dirty too.
  std::map<Key, Node> dirty_;
};

}  // namespace orvostore
