// The object layer: Core turns 4096-byte contents into deduplicated,
// reference-counted objects (data blocks and tree nodes) in the segment log,
// and implements NodeStore for the block tree.
//
// Core lives inside the store's Inner, under the main store lock; nothing here
// locks by itself. Only Encoded::of runs outside that lock. No operation here
// undoes partial changes: every caller that changes state poisons the store
// on failure.
#pragma once

#include <algorithm>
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
  // than the raw bytes.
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
  // The same for each of `ids`, under one hold of the cache's lock.
  void erase(std::span<const ObjectId> ids);
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    Entry(ObjectId id_, NodeRef node_) : id(id_), node(std::move(node_)) {}
    ObjectId id;
    NodeRef node;
  };
  // The index: open addressing with linear probing over at least twice as
  // many slots as the cache holds nodes, so that a lookup reads one slot and
  // then the node itself. Id 0 marks a free slot.
  struct Slot {
    ObjectId id = 0;
    const Node* node = nullptr;
    std::list<Entry>::iterator entry;
    mutable std::atomic<bool> used{false};
  };
  static constexpr size_t kNone = SIZE_MAX;
  size_t home(ObjectId id) const { return size_t((id * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t find(ObjectId id) const;  // the slot holding `id`, or kNone
  void insert(ObjectId id, std::list<Entry>::iterator entry);
  void remove(size_t at);  // empties the slot, moving later ones of its run back
  static void move_slot(Slot& to, Slot& from);

  size_t capacity_;  // in nodes, at least 1
  mutable RwMutex mutex_;  // get() shares it; put() and erase() hold it alone
  std::list<Entry> order_;  // newest (or given a second chance) first
  size_t mask_ = 0;
  unsigned shift_ = 0;
  std::unique_ptr<Slot[]> index_;
  size_t count_ = 0;
};

// Where the records of objects looked up in the database lie, so that the
// next read of one needs no database lookup. An object's hash, kind and
// location never change while it lives, and no id is handed out twice in one
// open store, so an entry never goes stale (free_object drops it all the
// same). Direct-mapped on the id: the consecutive ids of one write's blocks
// take consecutive slots. Each slot is a sequence lock over words that are
// read and written atomically: a lookup takes no lock, and one that meets a
// slot being written counts as a miss; a put that meets one gives up. Safe
// to call from several threads at once.
class LocationCache {
 public:
  // 64 bytes a slot: 16 MiB, the blocks of 1 GiB of data. The table is
  // mapped memory, taken from the system only where written, in large pages
  // where the system has them (lookups land anywhere in it).
  static constexpr size_t kDefaultSlots = size_t{1} << 18;

  // `slots` is rounded up to a power of two; 0 keeps nothing.
  explicit LocationCache(size_t slots = kDefaultSlots);
  LocationCache(LocationCache&&) noexcept = default;
  LocationCache& operator=(LocationCache&&) = delete;

  // The object's hash, kind and location; refs is always 0 in the answer.
  std::optional<Object> find(ObjectId id) const;
  // Keeps `object` under `id` in place of whatever held its slot. An offset
  // of 2^48 or more is not kept.
  void put(ObjectId id, const Object& object);
  void erase(ObjectId id);
  size_t slots() const { return mask_ + (slots_ ? 1 : 0); }

 private:
  static constexpr size_t kWords = 8;  // sequence, id, segment | len, offset | kind | codec, hash
  struct Free {
    Free() : bytes(0) {}
    explicit Free(size_t b) : bytes(b) {}
    void operator()(void* p) const;
    size_t bytes;
  };
  // Writes the slot's words from `words[1..]` under its sequence lock.
  void store(ObjectId id, const std::array<uint64_t, kWords>& words);
  uint64_t* slot(ObjectId id) const { return base_ + (id & mask_) * kWords; }

  // One flag per page of slots that put() has written to. erase() of an id
  // whose page was never written has nothing to do and leaves the page
  // untouched: the release of old data erases the ids of objects that were
  // never read, and reading their pages would map each one in.
  static constexpr size_t kSlotsPerPage = 4096 / (kWords * sizeof(uint64_t));
  std::atomic<uint8_t>& written(ObjectId id) const { return written_[(id & mask_) / kSlotsPerPage]; }

  std::unique_ptr<void, Free> slots_;  // the mapping
  uint64_t* base_ = nullptr;               // its first slot, 64-byte aligned
  size_t mask_ = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> written_;
};

class Core final : public NodeStore {
 public:
  Core(Meta meta, Segments segments, size_t node_cache_bytes = NodeCache::kDefaultBytes,
       size_t location_slots = LocationCache::kDefaultSlots);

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
  Result<std::pair<ObjectId, bool>> store_prepared(const PreparedBlocks& blocks, size_t i,
                                                   const std::optional<ObjectId>* committed);

  // The object's row and where its record's bytes can be fetched; the
  // Pending may be fetched after the main lock is released. Safe for
  // readers sharing the main lock (as is load()). The row's refs are not
  // to be relied on: an object found in `locations` answers 0.
  Result<std::pair<Object, Pending>> locate(ObjectId id);
  // Room that locate_all reuses from call to call: a call whose answers are
  // all at hand allocates nothing once the room has grown.
  struct LocateRoom {
    std::vector<std::optional<Object>> objects;
    std::vector<size_t> missing;  // indexes into `objects` left to the database
    std::vector<ObjectId> ids;    // their ids
    std::vector<std::optional<Object>> rows;
  };
  // locate of each of `ids`, appended to `out` in order. The ids that
  // neither the overlay nor `locations` knows are looked up in the database
  // together, in one walk of its table (blocks written together have ids
  // that follow each other). Fails as the first failing locate would, except
  // that a failed database lookup fails first.
  Result<void> locate_all(std::span<const ObjectId> ids, std::vector<std::pair<Object, Pending>>& out,
                          LocateRoom& room);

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
  // freed. Empties `orphans` and ends what begin_full_commit() began.
  Result<void> free_orphans();

  // From here to free_orphans() (or end_full_commit()) incref() puts the
  // new rows in meta.commit_rows (see there), and the orphans it reaches are
  // remembered, so that the orphan rule need not look each of them up again.
  // The caller takes the rows with the commit.
  void begin_full_commit();
  void end_full_commit();

  // Room in `orphans` for `more` entries, grown at least twofold.
  void reserve_orphans(size_t more) {
    if (orphans.capacity() < orphans.size() + more) {
      orphans.reserve(std::max(2 * orphans.capacity(), orphans.size() + more));
    }
  }

  // Deletes the retiring segments a checkpoint now covers.
  Result<void> retire_checkpointed();

  // NodeStore
  Result<NodeRef> load(ObjectId id) override;
  Result<ObjectId> entry(ObjectId id, size_t slot) override;
  Result<ObjectId> intern(const Node& node) override;

  Meta meta;
  Segments segments;
  NodeCache node_cache;
  LocationCache locations;  // filled by locate() from the database
  // Data blocks stored since the last full commit; each may still be at 0.
  std::vector<ObjectId> orphans;
  // Segments to delete once a checkpoint covers the position. Nothing adds to
  // it, so no segment is deleted while the store is open.
  std::vector<std::pair<SegmentId, Position>> retiring;

 private:
  // store_encoded and store_prepared: `append` puts the record in the log.
  template <typename Append>
  Result<std::pair<ObjectId, bool>> store_record(RecordKind kind, const Hash& hash, Append&& append,
                                                 const std::optional<ObjectId>* committed = nullptr);
  // Marks a zero-reference object freed: live bytes, row and hash key in both
  // deltas, location. A freed node's entries go onto `work`; the id onto
  // `uncache_`.
  Result<void> free_object(ObjectId id, const Object& object, std::vector<ObjectId>* work);
  // Drops the ids of `uncache_` from the node cache.
  void uncache_freed();
  // Drops one reference from each id of `work` (last first), freeing what
  // falls to zero and walking down freed nodes.
  Result<void> release_all(std::vector<ObjectId> work);
  // Whether incref() reached `id` since begin_full_commit(). Such an object
  // has a reference, or has been freed since: only a release lowers a count,
  // and it frees what falls to zero.
  bool referenced_since_begin(ObjectId id) const;

  // Objects freed by the running walk, dropped from the node cache together
  // at its end: the cache's lock costs more than the lookup.
  std::vector<ObjectId> uncache_;
  // One bit per id from referenced_from_ on, set by incref(); empty when
  // nothing is remembered.
  std::vector<uint64_t> referenced_;
  ObjectId referenced_from_ = 0;
  bool in_full_commit_ = false;
};

}  // namespace orvostore
