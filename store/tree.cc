/*
 * Implements the block tree: height selection, the 4096-byte node codec, and the reading and
 * writing of block entries through copy-on-write dirty nodes. get, get_run, set and set_run all
 * descend from the root level down, and at each level prefer a dirty node, keyed by (level,
 * index), over the stored node id. set dirties every node on the path, which keeps every dirty
 * node's parent dirty. materialize relies on that when it interns levels bottom-up and writes each
 * child's new id into its parent. A stored node is only reached through NodeStore.
 */
#include "store/messages.h"
#include "store/tree.h"
#include "util/try.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace orvostore {

void broken_invariant(std::string_view message) {
  std::fprintf(stderr, "orvostore: broken invariant: %.*s\n", int(message.size()), message.data());
  std::abort();
}

Result<uint32_t> tree_height(uint64_t blocks) {
  // Above 1 << (64 - kBlockShift) blocks, the device's byte size would no longer fit in 64 bits.
  if (blocks == 0 || blocks > (uint64_t{1} << (64 - kBlockShift))) return fail(Error::geometry());
  uint32_t h = 1;
  // Capacity of h levels is 512^h; at most 2^52 blocks needs at most 6.
  while (blocks > (uint64_t{1} << (kNodeShift * h))) ++h;
  return h;
}

std::array<uint8_t, kBlockSize> node_bytes(const Node& node) {
  std::array<uint8_t, kBlockSize> out;
  for (size_t i = 0; i < kNodeEntries; ++i) le::put64(out.data() + 8 * i, node[i]);
  return out;
}

Result<Node> node_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kBlockSize) return fail(Error::corrupt(store_text::kNodeSize));
  Node node;
  for (size_t i = 0; i < kNodeEntries; ++i) node[i] = le::get64(bytes.data() + 8 * i);
  return node;
}

bool node_is_zero(const Node& node) {
  for (ObjectId id : node)
    if (id != 0) return false;
  return true;
}

Tree::Tree(uint32_t height, std::optional<ObjectId> root) : height_(height) {
  if (height == 0 || height > kMaxHeight) broken_invariant("height is at least 1");
  reset(root);
}

void Tree::reset(std::optional<ObjectId> root) {
  // A root of 0 is normalized to none, so root() never returns 0.
  root_ = (root && *root != 0) ? root : std::nullopt;
  dirty_.clear();
}

// A block the tree's height cannot hold would otherwise share the slots of a
// smaller block (and give the top level a second node); only a damaged commit
// record names one.
namespace {
// At the top level, every block that fits has node index 0. Example: with height 1, block 512
// gives node_index(512, 0) = 1, so it is out of range.
bool beyond(uint64_t block, uint32_t height) { return node_index(block, height - 1) != 0; }
}  // namespace

Result<ObjectId> Tree::get(NodeStore& nodes, uint64_t block) const {
  if (beyond(block, height_)) return fail(Error::out_of_range());
  ObjectId current = root_.value_or(0);
  for (uint32_t level = height_; level-- > 0;) {
    const size_t slot = node_slot(block, level);
    // A dirty node is looked up even when `current` is 0, because set() may have created dirty
    // nodes below an empty path.
    auto it = dirty_.find({level, node_index(block, level)});
    if (it != dirty_.end()) {
      current = it->second[slot];
      continue;
    }
    // With no dirty node and no stored node, every block below reads as zero, without any load.
    if (current == 0) return ObjectId{0};
    auto next = nodes.entry(current, slot);
    ORVOLAN_TRY(next);
    current = *next;
  }
  return current;
}

Result<void> Tree::get_run(NodeStore& nodes, uint64_t first, std::span<ObjectId> out) const {
  for (size_t i = 0; i < out.size();) {
    const uint64_t block = first + i;
    const size_t slot = node_slot(block, 0);
    // Example: first = 509 with 1030 entries gives slot 509, so here = 3 for the first leaf, then
    // 512, then 512, then 3.
    const size_t here = std::min(out.size() - i, kNodeEntries - slot);  // in this leaf
    // A share of one block takes get(), which may answer through entry() without loading the leaf.
    if (here == 1) {
      auto id = get(nodes, block);
      ORVOLAN_TRY(id);
      out[i++] = *id;
      continue;
    }
    if (beyond(block, height_)) return fail(Error::out_of_range());
    // Down to the leaf, as get() goes.
    ObjectId current = root_.value_or(0);
    const Node* leaf = nullptr;
    // `stored` keeps the loaded leaf alive while `leaf` points into it.
    NodeRef stored;
    for (uint32_t level = height_; level-- > 0;) {
      auto it = dirty_.find({level, node_index(block, level)});
      if (it != dirty_.end()) {
        if (level == 0) leaf = &it->second;
        current = it->second[node_slot(block, level)];
        continue;
      }
      // The loop exits with `leaf` still null, so the whole share below is filled with zeros.
      if (current == 0) break;  // all zeros below
      if (level == 0) {
        auto node = nodes.load(current);
        ORVOLAN_TRY(node);
        stored = std::move(*node);
        leaf = stored.get();
        break;
      }
      auto next = nodes.entry(current, node_slot(block, level));
      ORVOLAN_TRY(next);
      current = *next;
    }
    for (size_t k = 0; k < here; ++k) out[i + k] = leaf ? (*leaf)[slot + k] : ObjectId{0};
    i += here;
  }
  return {};
}

Result<void> Tree::set(NodeStore& nodes, uint64_t block, ObjectId id) {
  if (beyond(block, height_)) return fail(Error::out_of_range());
  ObjectId current = root_.value_or(0);
  for (uint32_t level = height_; level-- > 0;) {
    const Key key{level, node_index(block, level)};
    auto it = dirty_.find(key);
    if (it == dirty_.end()) {
      // Copy-on-write: the dirty copy starts from the stored node, or is all zeros when the path
      // is empty.
      Node copy{};
      if (current != 0) {
        auto node = nodes.load(current);
        ORVOLAN_TRY(node);
        copy = **node;
      }
      it = dirty_.emplace(key, copy).first;
    }
    const size_t slot = node_slot(block, level);
    if (level == 0) {
      it->second[slot] = id;
      break;
    }
    // While the copy is untouched, its entry still names the stored child, which the next level
    // loads if that child is not dirty.
    current = it->second[slot];
  }
  return {};
}

Result<void> Tree::set_run(NodeStore& nodes, uint64_t first, std::span<const ObjectId> ids, size_t& done) {
  done = 0;
  while (done < ids.size()) {
    const uint64_t block = first + done;
    const size_t slot = node_slot(block, 0);
    const size_t here = std::min(ids.size() - done, kNodeEntries - slot);  // in this leaf
    // set() dirties the full path and writes the share's first block, so the leaf found on the
    // next line always exists.
    ORVOLAN_TRY(set(nodes, block, ids[done]));
    // set() has dirtied the leaf; the rest of this leaf's share goes straight in.
    Node& leaf = dirty_.find({0, node_index(block, 0)})->second;
    std::copy(ids.begin() + done + 1, ids.begin() + done + here, leaf.begin() + slot + 1);
    // `done` advances only after the leaf is dirtied. Example: a run from 500 sets the 12 blocks
    // 500..511, and then a failed load of the next leaf leaves done = 12.
    done += here;
  }
  return {};
}

Result<std::optional<ObjectId>> Tree::materialize(NodeStore& nodes) {
  if (dirty_.empty()) return root_;
  // Taken out first: whatever happens below, nothing stays dirty.
  std::map<Key, Node> dirty = std::move(dirty_);
  // A moved-from map is valid but its contents are unspecified, so it is cleared explicitly.
  dirty_.clear();

  std::vector<std::pair<uint64_t, ObjectId>> produced;  // (index, id) of the level below
  for (uint32_t level = 0; level < height_; ++level) {
    // Each child's new id goes into its parent at index >> 9, slot index & 511.
    for (const auto& [index, id] : produced) {
      auto parent = dirty.find({level, index >> kNodeShift});
      if (parent == dirty.end()) broken_invariant("dirty child has a dirty parent");
      parent->second[index & kSlotMask] = id;
    }
    produced.clear();
    // Keys order by (level, index), so this visits exactly this level's dirty nodes in ascending
    // index.
    auto it = dirty.lower_bound({level, 0});
    for (; it != dirty.end() && it->first.first == level; ++it) {
      ObjectId id = 0;
      // An all-zero node is not stored; its id of 0 in the parent means all zeros below.
      if (!node_is_zero(it->second)) {
        auto stored = nodes.intern(it->second);
        // Returning here leaves root_ unchanged, while the dirty nodes are already gone.
        ORVOLAN_TRY(stored);
        id = *stored;
      }
      produced.emplace_back(it->first.second, id);
    }
  }
  // beyond() keeps top-level indexes at 0, so at most one node can reach this point.
  if (produced.size() > 1) broken_invariant("the top level holds one node");
  const ObjectId top = produced.empty() ? 0 : produced.front().second;
  root_ = top != 0 ? std::optional<ObjectId>(top) : std::nullopt;
  return root_;
}

}  // namespace orvostore
