#include "store/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace orvostore {
namespace {

// An in-memory node store that deduplicates by content and counts the
// references new nodes add, the way Core does.
class MemoryNodes : public NodeStore {
 public:
  Result<NodeRef> load(ObjectId id) override {
    ++loads;
    auto it = nodes.find(id);
    if (it == nodes.end()) return fail(Error::corrupt("reference to a missing object"));
    return it->second;
  }
  Result<ObjectId> intern(const Node& node) override {
    ++interns;
    if (auto it = by_content.find(node); it != by_content.end()) return it->second;
    const ObjectId id = next_id++;
    for (ObjectId child : node)
      if (child != 0) ++refs[child];
    nodes[id] = std::make_shared<const Node>(node);
    by_content[node] = id;
    return id;
  }

  std::map<ObjectId, NodeRef> nodes;
  std::map<Node, ObjectId> by_content;
  std::map<ObjectId, uint32_t> refs;
  ObjectId next_id = 1000;  // block ids below, node ids above
  int loads = 0;
  int interns = 0;
};

TEST(TreeHeight, SmallestHeightThatHoldsEveryBlock) {
  struct Case {
    uint64_t blocks;
    uint32_t height;
  };
  const Case cases[] = {
      {1, 1},
      {512, 1},
      {513, 2},
      {262144, 2},
      {262145, 3},
      {uint64_t{1} << 27, 3},
      {(uint64_t{1} << 27) + 1, 4},
      {(uint64_t{8} << 40) / kBlockSize, 4},  // 8 TiB
      {uint64_t{1} << 36, 4},
      {(uint64_t{1} << 36) + 1, 5},
      {uint64_t{1} << 45, 5},
      {(uint64_t{1} << 45) + 1, 6},
      {uint64_t{1} << 52, 6},  // the largest device whose byte size fits in 64 bits
  };
  for (const auto& c : cases) {
    auto h = tree_height(c.blocks);
    ASSERT_TRUE(h.has_value()) << c.blocks;
    EXPECT_EQ(*h, c.height) << c.blocks;
  }
  // By byte size: 4096 bytes is one block, 4097 is no valid size at all.
  EXPECT_EQ(*tree_height(*blocks_for_size(4096)), 1u);
  EXPECT_FALSE(blocks_for_size(4097).has_value());
}

TEST(TreeHeight, RejectsBlockCountsNoDeviceCanHave) {
  for (uint64_t blocks : {uint64_t{0}, (uint64_t{1} << 52) + 1, ~uint64_t{0}}) {
    auto h = tree_height(blocks);
    ASSERT_FALSE(h.has_value()) << blocks;
    EXPECT_TRUE(h.error().is(Error::Kind::Geometry));
  }
}

TEST(TreeSlots, IndexAndSlotPerLevel) {
  const uint64_t b = (uint64_t{3} << 27) | (uint64_t{5} << 18) | (uint64_t{7} << 9) | 11;
  EXPECT_EQ(node_slot(b, 0), 11u);
  EXPECT_EQ(node_index(b, 0), (uint64_t{3} << 18) | (uint64_t{5} << 9) | 7);
  EXPECT_EQ(node_slot(b, 1), 7u);
  EXPECT_EQ(node_index(b, 1), (uint64_t{3} << 9) | 5);
  EXPECT_EQ(node_slot(b, 2), 5u);
  EXPECT_EQ(node_index(b, 2), 3u);
  EXPECT_EQ(node_slot(b, 3), 3u);
  EXPECT_EQ(node_index(b, 3), 0u);
  // The child of entry s of node n at level i has index n * 512 + s.
  for (uint32_t level = 1; level < 4; ++level)
    EXPECT_EQ(node_index(b, level - 1), node_index(b, level) * 512 + node_slot(b, level));
  // The top of a height-7 tree over the largest block number.
  EXPECT_EQ(node_index(~uint64_t{0}, 6), 1u);
  EXPECT_EQ(node_slot(~uint64_t{0}, 6), 511u);
}

TEST(TreeNodeBytes, RoundTripAndWrongSize) {
  Node node{};
  node[0] = 1;
  node[511] = 0x0102030405060708;
  auto bytes = node_bytes(node);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4088], 0x08);
  EXPECT_EQ(bytes[4095], 0x01);
  EXPECT_EQ(*node_from_bytes(bytes), node);
  for (size_t len : {size_t{0}, size_t{4095}, size_t{4097}}) {
    std::vector<uint8_t> wrong(len);
    auto r = node_from_bytes(wrong);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "corrupt store: node of the wrong size");
  }
}

TEST(Tree, EmptyTreeAnswersZeroWithoutLoading) {
  MemoryNodes nodes;
  Tree tree(4, std::nullopt);
  EXPECT_EQ(*tree.get(nodes, 0), 0u);
  EXPECT_EQ(*tree.get(nodes, (uint64_t{1} << 31) - 1), 0u);
  EXPECT_EQ(nodes.loads, 0);
}

TEST(Tree, SettingZeroOnEmptyTreeStoresNothing) {
  MemoryNodes nodes;
  Tree tree(3, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 0, 0));
  EXPECT_EQ(tree.dirty().size(), 3u);
  auto root = tree.materialize(nodes);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, std::nullopt);
  EXPECT_EQ(nodes.interns, 0);
  EXPECT_FALSE(tree.has_dirty());
}

TEST(Tree, GetSeesSetValuesBeforeAndAfterMaterialize) {
  MemoryNodes nodes;
  Tree tree(2, std::nullopt);  // 513 .. 262144 blocks
  const uint64_t blocks[] = {0, 1, 511, 512, 262143};
  for (uint64_t b : blocks) ASSERT_TRUE(tree.set(nodes, b, 10 + b));
  for (uint64_t b : blocks) EXPECT_EQ(*tree.get(nodes, b), 10 + b);
  EXPECT_EQ(*tree.get(nodes, 2), 0u);

  auto root = tree.materialize(nodes);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ(tree.root(), *root);
  EXPECT_FALSE(tree.has_dirty());
  for (uint64_t b : blocks) EXPECT_EQ(*tree.get(nodes, b), 10 + b);
  EXPECT_EQ(*tree.get(nodes, 2), 0u);
  EXPECT_EQ(*tree.get(nodes, 1024), 0u);  // a leaf never written
  // Three leaves and the root.
  EXPECT_EQ(nodes.nodes.size(), 4u);

  // Overwriting one block copies only its path; the other leaves are shared.
  ASSERT_TRUE(tree.set(nodes, 512, 99));
  auto root2 = tree.materialize(nodes);
  ASSERT_TRUE(root2 && *root2 && **root2 != **root);
  EXPECT_EQ(nodes.nodes.size(), 6u);
  EXPECT_EQ(*tree.get(nodes, 512), 99u);
  EXPECT_EQ(*tree.get(nodes, 0), 10u);
}

TEST(Tree, HeightOneRootIsTheLeaf) {
  MemoryNodes nodes;
  Tree tree(1, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 511, 5));
  auto root = tree.materialize(nodes);
  ASSERT_TRUE(root && *root);
  Node expected{};
  expected[511] = 5;
  EXPECT_EQ(*nodes.nodes.at(**root), expected);
}

TEST(Tree, SameContentInTwoBlocksGivesTwoReferences) {
  MemoryNodes nodes;
  Tree tree(2, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 0, 7));
  ASSERT_TRUE(tree.set(nodes, 1, 7));
  ASSERT_TRUE(tree.materialize(nodes));
  EXPECT_EQ(nodes.refs[7], 2u);
}

TEST(Tree, IdenticalLeavesAreStoredOnceAndReferencedOnce) {
  MemoryNodes nodes;
  Tree tree(2, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 0, 7));
  ASSERT_TRUE(tree.set(nodes, 512, 7));  // leaf 1, same entries as leaf 0
  auto root = tree.materialize(nodes);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ(nodes.nodes.size(), 2u);  // one leaf, one root
  EXPECT_EQ(nodes.refs[7], 1u);       // the second leaf was found, not stored
  const Node& top = *nodes.nodes.at(**root);
  EXPECT_EQ(top[0], top[1]);
  EXPECT_EQ(nodes.refs[top[0]], 2u);
}

TEST(Tree, SetAfterMaterializeStartsFromTheStoredNodes) {
  MemoryNodes nodes;
  Tree tree(3, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 5, 1));
  ASSERT_TRUE(tree.materialize(nodes));
  nodes.loads = 0;
  ASSERT_TRUE(tree.set(nodes, 6, 2));
  EXPECT_EQ(nodes.loads, 3);  // the path is copied from the stored nodes
  ASSERT_TRUE(tree.materialize(nodes));
  EXPECT_EQ(*tree.get(nodes, 5), 1u);
  EXPECT_EQ(*tree.get(nodes, 6), 2u);
}

TEST(Tree, ClearingEveryBlockGivesNoRoot) {
  MemoryNodes nodes;
  Tree tree(2, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 1000, 3));
  ASSERT_TRUE(tree.materialize(nodes));
  ASSERT_TRUE(tree.set(nodes, 1000, 0));
  auto root = tree.materialize(nodes);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, std::nullopt);
  EXPECT_EQ(*tree.get(nodes, 1000), 0u);
}

// A node store whose loads fail, to see that errors come back unchanged.
class FailingNodes : public MemoryNodes {
 public:
  Result<NodeRef> load(ObjectId) override { return fail(Error::corrupt("content hash mismatch")); }
  Result<ObjectId> intern(const Node& node) override {
    if (fail_interns) return fail(Error::io_errno(EIO));
    return MemoryNodes::intern(node);
  }
  bool fail_interns = false;
};

TEST(Tree, ErrorsAreReturnedAndMaterializeKeepsTheOldRoot) {
  FailingNodes nodes;
  Tree tree(2, std::optional<ObjectId>(42));
  auto got = tree.get(nodes, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail(), "content hash mismatch");
  EXPECT_FALSE(tree.set(nodes, 0, 1));

  Tree fresh(2, std::nullopt);
  ASSERT_TRUE(fresh.set(nodes, 0, 1));
  nodes.fail_interns = true;
  auto root = fresh.materialize(nodes);
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().is(Error::Kind::Io));
  EXPECT_EQ(fresh.root(), std::nullopt);
  EXPECT_FALSE(fresh.has_dirty());
}

// A block number beyond what the tree's height can hold (a damaged commit
// record can carry one) must not land on the slot of a smaller block, nor
// leave two nodes on the top level.
// A run looked up at once gives what get() gives block by block: runs within
// a leaf, across leaves, over never-written leaves and subtrees, over dirty
// and stored nodes, and of one block; past the tree it is refused.
TEST(Tree, RunsGiveWhatSingleLookupsGive) {
  MemoryNodes nodes;
  Tree tree(3, std::nullopt);
  const uint64_t set[] = {0, 1, 510, 511, 512, 1023, 1030, 262144 + 3, 262144 * 2 + 600};
  auto check = [&](const char* when) {
    struct Run {
      uint64_t first;
      size_t count;
    };
    const Run runs[] = {{0, 2}, {0, 1}, {500, 40}, {509, 1030}, {2000, 600}, {262100, 600}, {262144 * 2, 1200}};
    for (const Run& r : runs) {
      std::vector<ObjectId> got(r.count, 77);
      ASSERT_TRUE(tree.get_run(nodes, r.first, got)) << when;
      for (size_t i = 0; i < r.count; ++i) {
        ASSERT_EQ(got[i], *tree.get(nodes, r.first + i)) << when << " block " << r.first + i;
      }
    }
  };
  for (uint64_t b : set) ASSERT_TRUE(tree.set(nodes, b, 10 + b));
  check("dirty");
  ASSERT_TRUE(tree.materialize(nodes));
  check("stored");
  ASSERT_TRUE(tree.set(nodes, 513, 5));  // one leaf dirty again, the rest stored
  check("mixed");

  Tree one(1, std::nullopt);
  std::vector<ObjectId> past(2);
  auto refused = one.get_run(nodes, 511, past);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Error::Kind::OutOfRange));
}

// Setting a run at once leaves the tree as setting its blocks one by one:
// runs within a leaf, across leaves and subtrees, over stored nodes and of
// one block. A load error stops it at a leaf, with the blocks before that
// leaf set and counted.
TEST(Tree, SettingARunEqualsSettingEachBlock) {
  struct Run {
    uint64_t first;
    size_t count;
  };
  const Run runs[] = {{0, 1}, {0, 256}, {256, 256}, {500, 40}, {509, 1030}, {262100, 600}, {262144 * 2 + 5, 1}};
  for (bool stored : {false, true}) {
    for (const Run& r : runs) {
      MemoryNodes by_run;
      MemoryNodes by_block;
      Tree a(3, std::nullopt);
      Tree b(3, std::nullopt);
      if (stored) {
        for (uint64_t block : {uint64_t{3}, uint64_t{520}, uint64_t{262144 + 1}}) {
          ASSERT_TRUE(a.set(by_run, block, 2));
          ASSERT_TRUE(b.set(by_block, block, 2));
        }
        ASSERT_TRUE(a.materialize(by_run));
        ASSERT_TRUE(b.materialize(by_block));
      }
      std::vector<ObjectId> ids(r.count);
      for (size_t i = 0; i < r.count; ++i) ids[i] = 100 + i % 7;
      size_t done = 0;
      ASSERT_TRUE(a.set_run(by_run, r.first, ids, done)) << r.first;
      EXPECT_EQ(done, r.count);
      for (size_t i = 0; i < r.count; ++i) ASSERT_TRUE(b.set(by_block, r.first + i, ids[i]));
      EXPECT_EQ(a.dirty(), b.dirty()) << r.first << " " << stored;
      auto root_a = a.materialize(by_run);
      auto root_b = b.materialize(by_block);
      ASSERT_TRUE(root_a && root_b);
      EXPECT_EQ(*root_a, *root_b) << r.first << " " << stored;
    }
  }

  // Block 512's leaf cannot be loaded: a run from 500 sets the 12 blocks of
  // the leaf before it and stops there.
  MemoryNodes nodes;
  Tree tree(2, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 3, 1));
  ASSERT_TRUE(tree.set(nodes, 600, 1));
  auto root = tree.materialize(nodes);
  ASSERT_TRUE(root && *root);
  nodes.nodes.erase((*nodes.nodes.at(**root))[1]);
  std::vector<ObjectId> ids(40, 9);
  size_t done = 99;
  EXPECT_FALSE(tree.set_run(nodes, 500, ids, done));
  EXPECT_EQ(done, 12u);
  EXPECT_EQ(*tree.get(nodes, 511), 9u);
  EXPECT_EQ(*tree.get(nodes, 3), 1u);
}

TEST(Tree, BlocksBeyondTheTreeAreRefused) {
  MemoryNodes nodes;
  Tree tree(1, std::nullopt);
  ASSERT_TRUE(tree.set(nodes, 0, 5));
  auto beyond = tree.set(nodes, 512, 7);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().is(Error::Kind::OutOfRange));
  auto got = tree.get(nodes, 512);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Error::Kind::OutOfRange));
  EXPECT_EQ(*tree.get(nodes, 0), 5u);
  auto root = tree.materialize(nodes);
  ASSERT_TRUE(root);
  EXPECT_EQ((*nodes.nodes.at(**root))[0], 5u);

  Tree tall(2, std::nullopt);
  EXPECT_TRUE(tall.set(nodes, 512 * 512 - 1, 6));
  EXPECT_FALSE(tall.set(nodes, 512 * 512, 6));
  EXPECT_FALSE(tall.set(nodes, ~uint64_t{0}, 6));
}

}  // namespace
}  // namespace orvostore
