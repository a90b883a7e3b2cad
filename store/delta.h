// Delta: one set of changes to the store's metadata. The same value is the
// commit being built, a commit waiting for its sync, the merged synced commits
// waiting for the next checkpoint, and the overlay of every change since the
// last checkpoint. Encoded, it is the payload of a commit record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/types.h"

namespace orvostore {

struct DedupKeyHash {
  size_t operator()(const DedupKey& key) const noexcept;
};

// The map behind a delta's objects and hashes: the entries side by side in
// one array, in the order they came, and an index over them, open
// addressing with linear probing over a power of two of slots, at most
// half of them used. An index slot holds the entry's position and 32 bits
// of its key's hash, so that a probe reads no entry but the one it finds,
// and the index can be rebuilt without reading the entries. A lookup reads
// about one slot of the index (8 bytes a slot: small enough to stay in the
// cache where a node-based map would read a bucket and then a node), an
// insert appends its entry, and once room is reserved allocates nothing.
// Erasing moves the last entry into the hole. Any insert or erase
// invalidates iterators; lookups are safe to run concurrently with each
// other. Keys and values are trivially copyable.
template <typename K, typename V, typename H>
class DeltaMap {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);

 public:
  using key_type = K;
  using mapped_type = V;
  // An entry, as the standard maps' pair: `first` the key, `second` the value.
  struct Entry {
    K first;
    V second;
    operator std::pair<K, V>() const { return {first, second}; }  // NOLINT(google-explicit-constructor)
  };
  using value_type = Entry;
  using iterator = Entry*;
  using const_iterator = const Entry*;

  DeltaMap() = default;
  DeltaMap(const DeltaMap& other) : slots_(other.slots_) {
    if (other.size_ > 0) {
      grow_entries(other.size_, /*touch=*/false);
      std::memcpy(static_cast<void*>(entries_.get()), other.entries_.get(), other.size_ * sizeof(Entry));
      size_ = other.size_;
    }
    if (other.index_) {
      index_.reset(new uint64_t[slots_]);
      std::memcpy(index_.get(), other.index_.get(), slots_ * sizeof(uint64_t));
    }
  }
  DeltaMap(DeltaMap&& other) noexcept { swap(other); }
  DeltaMap& operator=(const DeltaMap& other) {
    if (this != &other) {
      DeltaMap copy(other);
      swap(copy);
    }
    return *this;
  }
  DeltaMap& operator=(DeltaMap&& other) noexcept {
    DeltaMap gone(std::move(*this));
    swap(other);
    return *this;
  }
  void swap(DeltaMap& other) noexcept {
    std::swap(entries_, other.entries_);
    std::swap(capacity_, other.capacity_);
    std::swap(index_, other.index_);
    std::swap(slots_, other.slots_);
    std::swap(size_, other.size_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return entries_.get(); }
  iterator end() { return entries_.get() + size_; }
  const_iterator begin() const { return entries_.get(); }
  const_iterator end() const { return entries_.get() + size_; }

  // Room for `n` entries without growing (exactly: not for repeated small
  // steps). The memory is written once here, so that no later insert meets a
  // page the system has yet to provide.
  void reserve(size_t n) {
    if (n > capacity_) grow_entries(n, /*touch=*/true);
    if (2 * n > slots_) rehash(std::bit_ceil(std::max<size_t>(2 * n, kMinSlots)));
  }
  // Drops every entry and the memory.
  void clear() {
    entries_.reset();
    capacity_ = 0;
    index_.reset();
    slots_ = 0;
    size_ = 0;
  }

  iterator find(const K& key) {
    const size_t at = locate(key);
    return at == kNone ? end() : begin() + at;
  }
  const_iterator find(const K& key) const {
    const size_t at = locate(key);
    return at == kNone ? end() : begin() + at;
  }
  bool contains(const K& key) const { return locate(key) != kNone; }
  // Starts loading the index slot where a lookup of `key` begins, so that
  // the lookups of many keys wait for memory together rather than in turn.
  void prefetch(const K& key) const {
    if (slots_ > 0) __builtin_prefetch(&index_[home(hash_of(key))]);
  }
  size_t count(const K& key) const { return contains(key) ? 1 : 0; }
  const V& at(const K& key) const {
    const size_t at = locate(key);
    if (at == kNone) throw std::out_of_range("DeltaMap::at");
    return entries_[at].second;
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  // As the standard maps: (where the key's entry is, whether it is new).
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    auto [at, fresh] = place(key);
    if (fresh) entries_[at].second = V(std::forward<Args>(args)...);
    return {begin() + at, fresh};
  }
  template <typename... Args>
  std::pair<iterator, bool> emplace(const K& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...);
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto [at, fresh] = place(key);
    entries_[at].second = std::forward<M>(value);
    return {begin() + at, fresh};
  }

  void erase(const_iterator it) {
    const size_t hole = size_t(it - begin());
    remove_slot(slot_of(hole));
    const size_t last = size_ - 1;
    if (hole != last) {
      // The last entry moves into the hole; its slot follows it.
      const size_t moved = slot_of(last);
      entries_[hole] = entries_[last];
      index_[moved] = (index_[moved] & kHashPart) | uint64_t(hole + 1);
    }
    --size_;
  }
  size_t erase(const K& key) {
    const size_t at = locate(key);
    if (at == kNone) return 0;
    erase(begin() + at);
    return 1;
  }

  friend bool operator==(const DeltaMap& a, const DeltaMap& b) {
    if (a.size() != b.size()) return false;
    for (const Entry& e : a) {
      auto it = b.find(e.first);
      if (it == b.end() || !(it->second == e.second)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMinSlots = 16;
  static constexpr uint64_t kHashPart = ~uint64_t{0} << 32;

  // The upper 32 bits of the key's mixed hash: kept in its slot; their top
  // bits are the slot the key's probe starts at.
  static uint32_t hash_of(const K& key) { return uint32_t((uint64_t(H{}(key)) * 0x9E3779B97F4A7C15ull) >> 32); }
  size_t home(uint32_t hash) const { return size_t((uint64_t(hash) * slots_) >> 32); }
  size_t mask() const { return slots_ - 1; }

  // The entry's position, or kNone.
  size_t locate(const K& key) const {
    if (size_ == 0) return kNone;
    const uint32_t hash = hash_of(key);
    for (size_t at = home(hash);; at = (at + 1) & mask()) {
      const uint64_t slot = index_[at];
      if (slot == 0) return kNone;
      if (uint32_t(slot >> 32) == hash && entries_[uint32_t(slot) - 1].first == key) return uint32_t(slot) - 1;
    }
  }

  // The slot pointing at the entry at `position`.
  size_t slot_of(size_t position) const {
    const uint32_t hash = hash_of(entries_[position].first);
    size_t at = home(hash);
    while (uint32_t(index_[at]) != position + 1) at = (at + 1) & mask();
    return at;
  }

  // Every later slot of the run whose home does not lie cyclically in
  // (hole, next] moves back into the hole, so that no lookup meets an empty
  // slot before the key it looks for.
  void remove_slot(size_t hole) {
    for (size_t next = (hole + 1) & mask(); index_[next] != 0; next = (next + 1) & mask()) {
      const size_t h = home(uint32_t(index_[next] >> 32));
      const bool stays = hole <= next ? (hole < h && h <= next) : (hole < h || h <= next);
      if (stays) continue;
      index_[hole] = index_[next];
      hole = next;
    }
    index_[hole] = 0;
  }

  // The position of `key`'s entry, appended (value-initialised) when new.
  std::pair<size_t, bool> place(const K& key) {
    if (2 * (size_ + 1) > slots_) rehash(std::max(kMinSlots, 2 * slots_));
    const uint32_t hash = hash_of(key);
    size_t at = home(hash);
    for (;; at = (at + 1) & mask()) {
      const uint64_t slot = index_[at];
      if (slot == 0) break;
      if (uint32_t(slot >> 32) == hash && entries_[uint32_t(slot) - 1].first == key) {
        return {uint32_t(slot) - 1, false};
      }
    }
    if (size_ >= UINT32_MAX - 1) throw std::bad_alloc();  // positions are 32 bits
    if (size_ == capacity_) grow_entries(2 * size_ + 1, /*touch=*/false);
    entries_[size_] = Entry{key, V{}};
    index_[at] = uint64_t(hash) << 32 | uint64_t(size_ + 1);
    return {size_++, true};
  }

  // Room for at least `n` entries. touch: the room beyond the entries is
  // written through (for a reserve, which is made ahead of the inserts;
  // growing on an insert leaves it to the inserts that follow).
  void grow_entries(size_t n, bool touch) {
    n = std::max(n, kMinSlots / 2);
    auto grown = std::make_unique_for_overwrite<Entry[]>(n);
    if (touch) std::memset(static_cast<void*>(grown.get() + size_), 0, (n - size_) * sizeof(Entry));
    if (size_ > 0) std::memcpy(static_cast<void*>(grown.get()), entries_.get(), size_ * sizeof(Entry));
    entries_ = std::move(grown);
    capacity_ = n;
  }

  // A new index of `slots` slots, from the hashes the old one holds.
  void rehash(size_t slots) {
    std::unique_ptr<uint64_t[]> old = std::exchange(index_, std::make_unique<uint64_t[]>(slots));
    const size_t old_slots = std::exchange(slots_, slots);
    for (size_t i = 0; i < old_slots; ++i) {
      if (old[i] == 0) continue;
      size_t at = home(uint32_t(old[i] >> 32));
      while (index_[at] != 0) at = (at + 1) & mask();
      index_[at] = old[i];
    }
  }

  std::unique_ptr<Entry[]> entries_;  // capacity_ of them; the first size_ are the entries
  size_t capacity_ = 0;
  std::unique_ptr<uint64_t[]> index_;  // slots_ slots; 0: empty, else hash << 32 | position + 1
  size_t slots_ = 0;
  size_t size_ = 0;
};

// The id itself: DeltaMap mixes the bits, so consecutive ids spread evenly.
struct ObjectIdHash {
  size_t operator()(ObjectId id) const noexcept { return size_t(id); }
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
  DeltaMap<ObjectId, std::optional<Object>, ObjectIdHash> objects{};
  // A new id for the key, or nullopt when the key was removed.
  DeltaMap<DedupKey, std::optional<ObjectId>, DedupKeyHash> hashes{};
  // Absolute live-byte count, or nullopt when the counter was removed.
  std::map<SegmentId, std::optional<uint64_t>> live{};
  // Blocks whose tree entry changed since the last full commit (0 = zeros).
  std::map<uint64_t, ObjectId> blocks{};

  bool empty() const;

  // The commit payload: objects, hashes, live, head, next_id, blocks, then the
  // snapshot table. An empty delta encodes to zero bytes.
  std::vector<uint8_t> encode() const;
  // The same, appended to `out` (whose memory is reused when it has room).
  // With `implied_from`, the hash entries that imply_hashes(implied_from)
  // gives back are left out: the key of an object made in this commit (id
  // at or above it), pointing at that object, is its row's kind and hash.
  // A reader that does not imply them loses only those index entries.
  void encode_to(std::vector<uint8_t>& out, ObjectId implied_from = kNothingImplied) const;
  // An upper bound of the encoded size.
  size_t encoded_bound() const;
  // Appends an objects entry (tag 1) to `out` for each of `rows`, in their
  // order: the start of a payload, whose later entries for a key win.
  static void encode_rows(std::span<const std::pair<ObjectId, Object>> rows, std::vector<uint8_t>& out);

  // encode_to leaves out no hash entry.
  static constexpr ObjectId kNothingImplied = UINT64_MAX;
  // Whether the hash entry (key, id) is one that imply_hashes(implied_from)
  // would put back.
  bool implied(const DedupKey& key, std::optional<ObjectId> id, ObjectId implied_from) const;
  // Puts back the hash entries that encode_to(.., implied_from) left out:
  // for each row of an object at or above `implied_from` (the next id before
  // the commit: the objects the commit made), its key pointing at it, unless
  // the delta holds an entry for that key.
  void imply_hashes(ObjectId implied_from);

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

// Map nodes made ahead, without the store's lock, for the block entries
// that a write adds to its commit under it: a put takes a spare node instead
// of allocating one while every other writer waits. Spares left over are
// freed with this value, after the lock is released. (The objects and
// hashes maps allocate nothing per entry once their room is reserved.)
struct DeltaSpares {
  std::vector<decltype(Delta::blocks)::node_type> blocks;

  // `blocks` nodes for block entries.
  void make(size_t blocks);
};

// A spare node holding (key, value); an empty handle when none is left.
template <typename Node, typename Key, typename Value>
Node spare_node(std::vector<Node>* spares, const Key& key, Value&& value) {
  if (!spares || spares->empty()) return Node();
  Node node = std::move(spares->back());
  spares->pop_back();
  node.key() = key;
  node.mapped() = std::forward<Value>(value);
  return node;
}

// map[key] = value, in a spare node when one is left.
template <typename Map, typename Key, typename Value>
void put_with_spare(Map& map, std::vector<typename Map::node_type>* spares, const Key& key, Value&& value) {
  typename Map::node_type node = spare_node(spares, key, value);
  if (node.empty()) {
    map.insert_or_assign(key, std::forward<Value>(value));
    return;
  }
  auto placed = map.insert(std::move(node));
  if (!placed.inserted) {
    placed.position->second = std::move(placed.node.mapped());
    spares->push_back(std::move(placed.node));
  }
}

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
