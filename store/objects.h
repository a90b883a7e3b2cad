// The object layer: Core turns 4096-byte contents into deduplicated,
// reference-counted objects (data blocks and tree nodes) in the segment log,
// and implements NodeStore for the block tree.
//
// Core lives inside the store's Inner, under the main store lock; nothing here
// locks by itself. Only Encoded::of runs outside that lock. No operation here
// undoes partial changes: every caller that changes state poisons the store
// on failure.
#pragma once

#include <cstdint>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/meta.h"
#include "store/rw_mutex.h"
#include "store/segment.h"
#include "store/tree.h"
#include "store/types.h"

namespace orvostore {

// A block or node ready to store; made without any lock.
struct Encoded {
  std::vector<uint8_t> payload;  // the LZ4 block, or the raw 4096 bytes
  Hash hash{};                   // BLAKE3 of the raw 4096 bytes
  bool compressed = false;       // Codec::Lz4 when true, Codec::Raw otherwise

  // `bytes` must be exactly 4096 long. LZ4 is kept only when strictly shorter
  // than the raw bytes; a block whose two ends do not shrink is not tried
  // (lz4_compress_probed_into).
  static Encoded of(std::span<const uint8_t> bytes);

  Codec codec() const { return compressed ? Codec::Lz4 : Codec::Raw; }
};

// The whole, non-zero blocks of one write made ready to store, without any
// lock: hashed together (blake3_blocks), then each compressed with LZ4
// straight into an arena shared by all of them (kept only when strictly
// shorter than the block) and given its record header, checksums included.
// A raw payload points into its block: the blocks must outlive this value.
class PreparedBlocks {
 public:
  // Hashes every block.
  explicit PreparedBlocks(std::span<const uint8_t* const> blocks);
  PreparedBlocks(PreparedBlocks&&) = default;

  // Compresses the blocks and makes their headers, except those that `skip`
  // marks (content the store is known to hold, which needs no record).
  void encode(const std::vector<bool>* skip = nullptr);

  struct Item {
    RecordHeader header;  // kind Block; hash, codec, length and checksums of `payload`
    std::span<const uint8_t> payload;
  };
  size_t size() const { return blocks_.size(); }
  std::span<const Hash> hashes() const { return hashes_; }
  std::span<const uint8_t> block(size_t i) const { return {blocks_[i], kBlockSize}; }
  // Null when encode() skipped it.
  const Item* item(size_t i) const { return encoded_[i] ? &items_[i] : nullptr; }

 private:
  std::span<const uint8_t* const> blocks_;
  std::vector<Hash> hashes_;
  std::vector<Item> items_;
  std::vector<bool> encoded_;
  std::vector<std::unique_ptr<uint8_t[]>> arena_;
};

// Checks a fetched record against the object that points at it and returns its
// 4096 decoded bytes. `verify` adds the BLAKE3 check of the decoded content
// (every read but the device's own data reads).
Result<std::vector<uint8_t>> open_record(std::span<const uint8_t> record, const Object& object,
                                         bool verify);
// The device's own reads (no hash check): the same checks of a record read
// as its header and its payload apart (see verify_record_parts), decoding
// its block into `block` (4096 bytes). A raw payload that was read straight
// into `block` is not copied.
Result<void> open_record_into(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                              const Object& object, std::span<uint8_t> block);

// Tree nodes read or stored recently. Nodes are immutable and can always be
// read again, so dropping one is safe. Safe to call from several threads at
// once (readers share the main lock): get() only shares the cache's lock and
// marks the node used; put() drops nodes from the old end of the list,
// giving a node used since it was last passed a second chance at the front
// (so the ones dropped are those least recently used, approximately).
class NodeCache {
 public:
  // Bound of the node cache: 32 MiB of node content (8192 nodes): the inner
  // nodes of the parts of the device in use and the leaves of the 16 GiB
  // used most recently (a leaf covers 2 MiB). Reached after about 16 GiB of
  // writes; the store's memory stops growing there.
  static constexpr size_t kDefaultBytes = size_t{32} << 20;

  explicit NodeCache(size_t max_bytes = kDefaultBytes);
  NodeCache(NodeCache&& other) noexcept;
  NodeCache& operator=(NodeCache&&) = delete;

  // The cached node, now marked used; null when absent.
  NodeRef get(ObjectId id) const;
  // Entry `slot` of the cached node, which is marked used; none when absent.
  // Hands out no reference to the node, so readers of one node write no
  // shared count.
  std::optional<ObjectId> entry(ObjectId id, size_t slot) const;
  // Adds or replaces the node under `id`, dropping nodes beyond the bound.
  void put(ObjectId id, NodeRef node);
  void erase(ObjectId id);
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    Entry(ObjectId id_, NodeRef node_) : id(id_), node(std::move(node_)) {}
    ObjectId id;
    NodeRef node;
    mutable std::atomic<bool> used{false};
  };
  size_t capacity_;  // in nodes, at least 1
  mutable RwMutex mutex_;  // get() shares it; put() and erase() hold it alone
  std::list<Entry> order_;  // newest (or given a second chance) first
  std::unordered_map<ObjectId, std::list<Entry>::iterator> index_;
};

class Core final : public NodeStore {
 public:
  Core(Meta meta, Segments segments, size_t node_cache_bytes = NodeCache::kDefaultBytes);

  Core(Core&&) = default;
  Core& operator=(Core&&) = delete;

  // (id, new): the existing object when (kind, hash) is known, otherwise a
  // new object at refs 0 whose record is appended to the log. An error leaves
  // everything unchanged.
  Result<std::pair<ObjectId, bool>> store_encoded(RecordKind kind, const Encoded& encoded);
  // The same for block `i` of `blocks` (encoded on the spot when encode()
  // skipped it). `committed`, when given, is what the database answered for
  // its dedup key and still stands (see find_committed): it replaces the
  // database lookup, so that only the overlay is looked at here.
  // A new object's delta entries take their map nodes from `spares`.
  Result<std::pair<ObjectId, bool>> store_prepared(const PreparedBlocks& blocks, size_t i,
                                                   const std::optional<ObjectId>* committed,
                                                   DeltaSpares* spares = nullptr);

  // The object's row and where its record's bytes can be fetched; the
  // Pending may be fetched after the main lock is released. Safe for
  // readers sharing the main lock (as is load()).
  Result<std::pair<Object, Pending>> locate(ObjectId id);

  // The object's 4096 bytes, read with the content-hash check.
  Result<std::vector<uint8_t>> read_object(ObjectId id);

  // One more reference to `id`.
  Result<void> incref(ObjectId id);

  // Drops the head's reference to `root` and frees what falls to zero,
  // walking down freed nodes. `tree` must have no dirty nodes. The first
  // error ends the walk; changes before it stay.
  Result<void> release_root(const Tree& tree, ObjectId root);

  // The orphan rule, after a full commit's head update: every data block
  // stored since the previous full commit that still has no reference is
  // freed. Empties `orphans`.
  Result<void> free_orphans();

  // Deletes the retiring segments a checkpoint now covers.
  Result<void> retire_checkpointed();

  // NodeStore
  Result<NodeRef> load(ObjectId id) override;
  Result<ObjectId> entry(ObjectId id, size_t slot) override;
  Result<ObjectId> intern(const Node& node) override;

  Meta meta;
  Segments segments;
  NodeCache node_cache;
  // Data blocks stored since the last full commit; each may still be at 0.
  std::vector<ObjectId> orphans;
  // Segments to delete once a checkpoint covers the position. Nothing adds to
  // it, so no segment is deleted while the store is open.
  std::vector<std::pair<SegmentId, Position>> retiring;

 private:
  // store_encoded and store_prepared: `append` puts the record in the log.
  template <typename Append>
  Result<std::pair<ObjectId, bool>> store_record(RecordKind kind, const Hash& hash, Append&& append,
                                                 const std::optional<ObjectId>* committed = nullptr,
                                                 DeltaSpares* spares = nullptr);
  // Marks a zero-reference object freed: live bytes, row and hash key in both
  // deltas, cache entry. A freed node's entries go onto `work`.
  Result<void> free_object(ObjectId id, const Object& object, std::vector<ObjectId>* work);
  // Drops one reference from each id of `work` (last first), freeing what
  // falls to zero and walking down freed nodes.
  Result<void> release_all(std::vector<ObjectId> work);
};

}  // namespace orvostore
