/*
 * Turns 4096-byte blocks into hashed, optionally LZ4-compressed records, opens them again with
 * kind, hash and size checks, and keeps the store's object rows and reference counts. Core is the
 * hub. store_record deduplicates by kind and hash before appending to Segments and allocating an
 * id. locate looks in the Meta overlay, then the LocationCache, then the database. release_all and
 * free_orphans walk nodes with an explicit stack and free records whose count reaches zero.
 * NodeCache holds decoded nodes under a shared mutex with second-chance eviction, and
 * LocationCache holds object rows in a seqlock-guarded table. Freed ids leave the node cache only
 * when a release pass ends.
 */
#include "store/messages.h"
#include "store/objects.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <array>
#include <cstring>
#include <limits>

#include "store/codec.h"
#include "util/try.h"

namespace orvostore {

namespace {


// Bytes a record occupies in its segment, header included.
uint64_t record_bytes(const Location& location) { return uint64_t(location.len) + kRecordHeaderSize; }

}  // namespace

// ---------------------------------------------------------------------------
// Encoded

Encoded Encoded::of(std::span<const uint8_t> bytes) {
  // Only whole blocks are accepted; any other size is a broken invariant, not a returned error.
  if (bytes.size() != kBlockSize) broken_invariant("only whole blocks are encoded");
  Encoded e;
  // The hash covers the raw bytes, so deduplication and verification do not depend on which codec
  // is chosen below.
  e.hash = blake3(bytes);
  // An output one byte short of the block: LZ4 stops where it would not be
  // strictly shorter, which is when the raw bytes are kept.
  uint8_t packed[kBlockSize - 1];
  if (const size_t n = lz4_compress_into(bytes, packed); n > 0) {
    e.payload.assign(packed, packed + n);
    e.compressed = true;
  } else {
    e.payload.assign(bytes.begin(), bytes.end());
  }
  return e;
}

// ---------------------------------------------------------------------------
// PreparedBlocks

namespace {

// Each arena piece holds the compressed payloads of many blocks.
constexpr size_t kArenaPiece = size_t{256} << 10;

}  // namespace

// Hashes every block in one batch at construction, so hashes() is ready before encode() runs and
// can be used to skip blocks that already exist.
PreparedBlocks::PreparedBlocks(std::span<const uint8_t* const> blocks)
    : blocks_(blocks), hashes_(blocks.size()) {
  blake3_blocks(blocks, hashes_.data());
}

// The caller's skip vector, when given, must have an entry per block. Skipped blocks keep an empty
// item and a false encoded_ mark, so store_prepared encodes them on demand.
void PreparedBlocks::encode(const std::vector<bool>* skip) {
  items_.resize(blocks_.size());
  encoded_.assign(blocks_.size(), false);
  uint8_t* piece = nullptr;
  // Starting at a full piece makes the first block that needs room allocate one.
  size_t used = kArenaPiece;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (skip && (*skip)[i]) continue;
    // A new piece is taken once fewer than kBlockSize - 1 bytes remain, because the compressor may
    // write that much. With 256 KiB pieces, 258,000 bytes used leaves 4,144 and the block fits;
    // 258,100 used leaves 4,044 and forces a new piece. Earlier pieces stay in arena_, so their
    // payload spans remain valid.
    if (kArenaPiece - used < kBlockSize - 1) {
      arena_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kArenaPiece));
      piece = arena_.back().get();
      used = 0;
    }
    // As Encoded::of: kept compressed only when strictly shorter.
    const size_t n = lz4_compress_into(block(i), std::span(piece + used, kBlockSize - 1));
    Item& item = items_[i];
    // Only a compressed payload consumes arena bytes; the raw fallback points at the caller's
    // block.
    if (n > 0) {
      item.payload = std::span<const uint8_t>(piece + used, n);
      used += n;
    } else {
      item.payload = block(i);
    }
    // The codec recorded in the header follows the compression result, and the header is built
    // over the final payload.
    item.header = RecordHeader::make(RecordKind::Block, n > 0 ? Codec::Lz4 : Codec::Raw, hashes_[i], item.payload);
    encoded_[i] = true;
  }
}

// ---------------------------------------------------------------------------
// open_record

Result<std::vector<uint8_t>> open_record(std::span<const uint8_t> record, const Object& object,
                                         bool verify) {
  // Checks the record's framing first; the row's kind and hash must then match, so a record at a
  // stale location is reported as corrupt.
  auto rec = verify_record(record);
  ORVOLAN_TRY(rec);
  const RecordHeader& header = rec->header;
  // Commit records never back an object, even if a row claimed that kind.
  if (header.kind == RecordKind::Commit || header.kind != object.kind || header.hash != object.hash) {
    return fail(Error::corrupt(store_text::kNotItsRecord));
  }
  // Every object decodes to exactly one block; anything else is refused before
  // a caller can copy out of it.
  std::vector<uint8_t> bytes;
  if (header.codec == Codec::Lz4) {
    // Output is capped at one block, so an oversized stream fails instead of growing.
    auto decoded = lz4_decompress(rec->payload, kBlockSize);
    if (!decoded || decoded->size() != kBlockSize) return fail(Error::corrupt(store_text::kUndecodable));
    bytes = std::move(*decoded);
  } else {
    if (rec->payload.size() != kBlockSize) return fail(Error::corrupt(store_text::kUndecodable));
    bytes.assign(rec->payload.begin(), rec->payload.end());
  }
  // Hashing the decoded bytes again costs a full pass; read_object always asks for it.
  if (verify && blake3(bytes) != object.hash) return fail(Error::corrupt(store_text::kHashMismatch));
  return bytes;
}

// Decodes straight into the caller's 4096-byte buffer. The payload may already lie inside that
// buffer, for instance when the record was read into it.
Result<void> open_record_into(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                              const Object& object, std::span<uint8_t> block) {
  if (block.size() != kBlockSize) broken_invariant("a block is 4096 bytes");
  auto rec = verify_record_parts(header, payload);
  ORVOLAN_TRY(rec);
  const RecordHeader& h = rec->header;
  if (h.kind == RecordKind::Commit || h.kind != object.kind || h.hash != object.hash) {
    return fail(Error::corrupt(store_text::kNotItsRecord));
  }
  std::span<const uint8_t> body = rec->payload;
  // A standard half-open range intersection of the payload and the destination block.
  const bool overlaps = body.data() < block.data() + block.size() && block.data() < body.data() + body.size();
  if (h.codec == Codec::Lz4) {
    // Only a damaged row sends a compressed record into the block itself.
    std::array<uint8_t, kBlockSize> apart;
    // Decompressing a buffer into itself would overwrite input not yet read, so the payload is
    // first copied to the stack. A payload longer than a block cannot fit there and is refused.
    if (overlaps) {
      if (body.size() > apart.size()) return fail(Error::corrupt(store_text::kUndecodable));
      std::copy(body.begin(), body.end(), apart.begin());
      body = std::span<const uint8_t>(apart.data(), body.size());
    }
    auto n = lz4_decompress_into(body, block);
    if (!n || *n != kBlockSize) return fail(Error::corrupt(store_text::kUndecodable));
    return {};
  }
  // A raw payload must be exactly one block.
  if (body.size() != kBlockSize) return fail(Error::corrupt(store_text::kUndecodable));
  // memmove tolerates overlap, and the copy is skipped when the payload already sits at the
  // block's start.
  if (body.data() != block.data()) std::memmove(block.data(), body.data(), kBlockSize);
  return {};
}

// ---------------------------------------------------------------------------
// NodeCache

NodeCache::NodeCache(size_t max_bytes) : capacity_(std::max<size_t>(1, max_bytes / kBlockSize)) {
  // put() holds one node beyond the bound for a moment.
  const size_t slots = std::bit_ceil(2 * (capacity_ + 1));
  // The capacity counts nodes, at least one. The slot count is the next power of two at or above
  // twice capacity plus one, so the table stays under half full. Example: 40960 bytes gives
  // capacity 10, 22 rounds up to 32 slots, mask 31.
  mask_ = slots - 1;
  // shift_ is 64 minus log2 of the slot count, 59 for 32 slots.
  shift_ = unsigned(64 - std::countr_zero(slots));
  index_ = std::make_unique<Slot[]>(slots);
}

// The mutex is not moved; the new cache starts with its own unlocked one.
NodeCache::NodeCache(NodeCache&& other) noexcept
    : capacity_(other.capacity_),
      order_(std::move(other.order_)),
      mask_(other.mask_),
      shift_(other.shift_),
      index_(std::move(other.index_)),
      count_(other.count_) {}

// Linear probing from the id's home slot. It ends because the table is never more than half full,
// so a free slot always exists.
size_t NodeCache::find(ObjectId id) const {
  if (id == 0) return kNone;  // marks free slots; never a node's id
  for (size_t at = home(id);; at = (at + 1) & mask_) {
    if (index_[at].id == id) return at;
    if (index_[at].id == 0) return kNone;
  }
}

// The caller holds the exclusive lock and has checked that the id is absent; the slot's used mark
// starts cleared.
void NodeCache::insert(ObjectId id, std::list<Entry>::iterator entry) {
  size_t at = home(id);
  while (index_[at].id != 0) at = (at + 1) & mask_;
  Slot& slot = index_[at];
  slot.id = id;
  slot.node = entry->node.get();
  slot.entry = entry;
  slot.used.store(false, std::memory_order_relaxed);
  ++count_;
}

// The atomic used mark cannot be copied directly, so it is moved through a relaxed load and store.
void NodeCache::move_slot(Slot& to, Slot& from) {
  to.id = from.id;
  to.node = from.node;
  to.entry = from.entry;
  to.used.store(from.used.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Backward-shift deletion. Example with mask 7 and a hole at 5: a slot 6 whose home is 6 stays,
// since 6 lies in (5, 6]. A slot 7 whose home is 5 moves into 5, and the hole becomes 7.
void NodeCache::remove(size_t at) {
  // Every later slot of the run whose home does not lie cyclically in
  // (at, next] moves back into the hole, so that no lookup meets a free
  // slot before the id it looks for.
  for (size_t next = (at + 1) & mask_; index_[next].id != 0; next = (next + 1) & mask_) {
    const size_t h = home(index_[next].id);
    // The second form handles a run that wraps past the table's end, where the interval (at, next]
    // is split in two.
    const bool stays = at <= next ? (at < h && h <= next) : (at < h || h <= next);
    if (stays) continue;
    move_slot(index_[at], index_[next]);
    at = next;
  }
  // Only the final hole is cleared, and the count drops by one entry.
  index_[at].id = 0;
  index_[at].node = nullptr;
  --count_;
}

// Lookups share the lock, so many readers proceed at once. Copying the shared pointer keeps the
// node alive even if it is evicted after the unlock. A miss returns an empty NodeRef.
NodeRef NodeCache::get(ObjectId id) const {
  mutex_.lock_shared();
  NodeRef node;
  if (size_t at = find(id); at != kNone) {
    const Slot& slot = index_[at];
    // Read first: a hot node's slot is not written on every lookup.
    if (!slot.used.load(std::memory_order_relaxed)) slot.used.store(true, std::memory_order_relaxed);
    node = slot.entry->node;
  }
  mutex_.unlock_shared();
  return node;
}

// Reads a single child through the raw node pointer while the lock is held, avoiding
// reference-count traffic. nullopt means the node is not cached, not that the entry is zero.
std::optional<ObjectId> NodeCache::entry(ObjectId id, size_t slot_in_node) const {
  mutex_.lock_shared();
  std::optional<ObjectId> found;
  if (size_t at = find(id); at != kNone) {
    const Slot& slot = index_[at];
    if (!slot.used.load(std::memory_order_relaxed)) slot.used.store(true, std::memory_order_relaxed);
    found = (*slot.node)[slot_in_node];
  }
  mutex_.unlock_shared();
  return found;
}

// Id 0 is ignored because it marks free slots. A cached id has its node replaced and is marked
// used. A new id goes to the front of order_, and eviction works from the back.
void NodeCache::put(ObjectId id, NodeRef node) {
  if (id == 0) return;
  std::lock_guard guard(mutex_);
  if (size_t at = find(id); at != kNone) {
    Slot& slot = index_[at];
    slot.entry->node = std::move(node);
    slot.node = slot.entry->node.get();
    slot.used.store(true, std::memory_order_relaxed);
    return;
  }
  order_.emplace_front(id, std::move(node));
  insert(id, order_.begin());
  // Each pass over an entry clears its mark, so this ends within two rounds.
  while (count_ > capacity_) {
    auto last = std::prev(order_.end());
    const size_t at = find(last->id);
    if (index_[at].used.load(std::memory_order_relaxed)) {
      index_[at].used.store(false, std::memory_order_relaxed);
      // splice keeps list iterators valid, so the slot's stored entry still points at the moved
      // element.
      order_.splice(order_.begin(), order_, last);
      continue;
    }
    remove(at);
    order_.erase(last);
  }
}

void NodeCache::erase(ObjectId id) { erase(std::span<const ObjectId>(&id, 1)); }

// Ids not in the cache are skipped. Each list element is found through its slot's stored iterator,
// so no list search is needed.
void NodeCache::erase(std::span<const ObjectId> ids) {
  if (ids.empty()) return;
  std::lock_guard guard(mutex_);
  for (ObjectId id : ids) {
    const size_t at = find(id);
    if (at == kNone) continue;
    order_.erase(index_[at].entry);
    remove(at);
  }
}

size_t NodeCache::size() const {
  mutex_.lock_shared();
  const size_t n = count_;
  mutex_.unlock_shared();
  return n;
}

// ---------------------------------------------------------------------------
// LocationCache

namespace {
// Offsets must fit in 48 bits to share a word with the kind and codec; put() does not cache rows
// beyond that.
constexpr uint64_t kOffsetBits = 48;
// The table words are plain memory from mmap, so atomic access goes through atomic_ref.
uint64_t load_word(const uint64_t* w, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<const uint64_t>(*w).load(order);
}
}  // namespace

void LocationCache::Free::operator()(void* p) const { ::munmap(p, bytes); }

// The slot count is rounded up to a power of two. Zero slots, or a failed mmap, leaves slots_
// empty, and every method then does nothing or misses.
LocationCache::LocationCache(size_t slots) {
  if (slots == 0) return;
  const size_t n = std::bit_ceil(slots);
  // Zero pages, backed only once written; aligned to 2 MiB so that the
  // system can back the table with large pages.
  constexpr size_t kAlign = size_t{2} << 20;
  const size_t table = n * kWords * sizeof(uint64_t);
  // One extra alignment unit guarantees that an aligned start with the whole table after it lies
  // inside the mapping.
  const size_t bytes = table + kAlign;
  void* raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return;  // no memory for it: reads go to the database
  slots_ = std::unique_ptr<void, Free>(raw, Free{bytes});
  // Rounds the address up to the next 2 MiB boundary.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kAlign - 1) & ~uintptr_t{kAlign - 1};
  base_ = reinterpret_cast<uint64_t*>(at);
#ifdef MADV_HUGEPAGE
  (void)::madvise(base_, table, MADV_HUGEPAGE);
#endif
  mask_ = n - 1;
  // One flag per group of kSlotsPerPage slots; erase() skips groups never written, so it does not
  // touch their pages.
  written_ = std::make_unique<std::atomic<uint8_t>[]>((n + kSlotsPerPage - 1) / kSlotsPerPage);
}

// A seqlock read of the id's single slot. An odd sequence means a write is in progress. The words
// are read, then a fence, then the sequence and stored id are checked again. Any change, or
// another id in the slot, is a miss.
std::optional<Object> LocationCache::find(ObjectId id) const {
  if (!slots_ || id == 0) return std::nullopt;
  const uint64_t* w = slot(id);
  const uint64_t seq = load_word(&w[0], std::memory_order_acquire);
  if (seq & 1) return std::nullopt;  // being written
  std::array<uint64_t, kWords> words;
  for (size_t i = 1; i < kWords; ++i) words[i] = load_word(&w[i]);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (load_word(&w[0]) != seq || words[1] != id) return std::nullopt;
  Object object;
  // Word 2 holds the segment in its low 32 bits and the length in its high 32.
  object.location.segment = SegmentId{uint32_t(words[2])};
  object.location.len = uint32_t(words[2] >> 32);
  // Word 3 holds the offset in bits 0–47, the kind in bits 48–55 and the codec in bits 56–63;
  // words 4–7 hold the 32-byte hash.
  object.location.offset = words[3] & ((uint64_t{1} << kOffsetBits) - 1);
  object.kind = RecordKind(uint8_t(words[3] >> kOffsetBits));
  object.location.codec = Codec(uint8_t(words[3] >> 56));
  for (size_t i = 0; i < 4; ++i) std::memcpy(object.hash.data() + 8 * i, &words[4 + i], 8);
  return object;
}

// A new row overwrites whatever id shared the slot. The written flag is set before the store so
// that a later erase() will look at this slot.
void LocationCache::put(ObjectId id, const Object& object) {
  const Location& at = object.location;
  if (!slots_ || id == 0 || at.offset >> kOffsetBits != 0) return;
  std::array<uint64_t, kWords> words{};
  words[1] = id;
  words[2] = uint64_t(at.segment.value) | uint64_t(at.len) << 32;
  words[3] = at.offset | uint64_t(uint8_t(object.kind)) << kOffsetBits | uint64_t(uint8_t(at.codec)) << 56;
  for (size_t i = 0; i < 4; ++i) std::memcpy(&words[4 + i], object.hash.data() + 8 * i, 8);
  written(id).store(1, std::memory_order_relaxed);
  store(id, words);
}

// The slot is cleared only while it still holds this id, so erasing one id never drops another
// id's row. An all-zero row reads as empty because find() rejects id 0.
void LocationCache::erase(ObjectId id) {
  if (!slots_ || id == 0) return;
  if (written(id).load(std::memory_order_relaxed) == 0) return;
  if (load_word(&slot(id)[1]) != id) return;
  store(id, {});  // id 0: empty
}

// The writer claims the slot by moving its sequence from even s to odd s + 1. If the slot is busy
// or the exchange fails, the write is dropped. Example: 4 becomes 5 while writing, and 6 when
// done.
void LocationCache::store(ObjectId id, const std::array<uint64_t, kWords>& words) {
  uint64_t* w = slot(id);
  std::atomic_ref<uint64_t> seq(w[0]);
  uint64_t s = seq.load(std::memory_order_relaxed);
  if ((s & 1) || !seq.compare_exchange_strong(s, s + 1, std::memory_order_acquire)) return;
  // Keeps the word stores from becoming visible before the odd sequence value.
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 1; i < kWords; ++i) std::atomic_ref<uint64_t>(w[i]).store(words[i], std::memory_order_relaxed);
  seq.store(s + 2, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Core

Core::Core(Meta meta_in, Segments segments_in, size_t node_cache_bytes, size_t location_slots)
    : meta(std::move(meta_in)),
      segments(std::move(segments_in)),
      node_cache(node_cache_bytes),
      locations(location_slots) {}

// Returns the id and whether it was new; for an existing object nothing is encoded into the log.
Result<std::pair<ObjectId, bool>> Core::store_encoded(RecordKind kind, const Encoded& encoded) {
  if (kind == RecordKind::Commit) broken_invariant("commit records are never objects");
  // The header (and its checksums) only when the content is new.
  return store_record(kind, encoded.hash, [&] {
    return segments.append(kind, encoded.codec(), encoded.hash, encoded.payload);
  });
}

// committed, when given, is the database's lookup result already fetched for this block. A block
// that encode() skipped is encoded here instead.
Result<std::pair<ObjectId, bool>> Core::store_prepared(const PreparedBlocks& blocks, size_t i,
                                                       const std::optional<ObjectId>* committed) {
  auto append = [&]() -> Result<Location> {
    if (const PreparedBlocks::Item* item = blocks.item(i)) return segments.append(item->header, item->payload);
    const Encoded e = Encoded::of(blocks.block(i));
    return segments.append(RecordKind::Block, e.codec(), e.hash, e.payload);
  };
  return store_record(RecordKind::Block, blocks.hashes()[i], append, committed);
}

// An existing object returns its id with false and appends nothing. A new one is appended, given
// an id, and entered with refs 0 in both the object and hash rows. New blocks also become orphans
// until a full commit references them.
template <typename Append>
Result<std::pair<ObjectId, bool>> Core::store_record(RecordKind kind, const Hash& hash, Append&& append,
                                                     const std::optional<ObjectId>* committed) {
  std::optional<ObjectId> known;
  if (committed) {
    // Meta::find with the database's answer given: the overlay first.
    const auto& overlay = meta.overlay_delta.hashes;
    auto it = overlay.find(dedup_key(kind, hash));
    // The overlay's entry wins over the committed answer, since it holds changes made since the
    // last checkpoint.
    known = it != overlay.end() ? it->second : *committed;
  } else {
    auto found = meta.find(kind, hash);
    ORVOLAN_TRY(found);
    known = *found;
  }
  if (known) return std::pair{*known, false};
  // Checked before the append so that a damaged counter leaves the log as it was.
  if (meta.next_id() == 0) return fail(Error::corrupt(store_text::kIdsStartAt1));

  Result<Location> location = append();
  ORVOLAN_TRY(location);
  auto id = meta.allocate_id();
  ORVOLAN_TRY(id);

  const Object object{.hash = hash, .kind = kind, .refs = 0, .location = *location};
  // Live bytes include the header: len plus kRecordHeaderSize.
  ORVOLAN_TRY(meta.add_live(location->segment, int64_t(record_bytes(*location))));
  meta.put_object(*id, object);
  meta.put_hash(dedup_key(kind, hash), *id);
  if (kind == RecordKind::Block) orphans.push_back(*id);
  return std::pair{*id, true};
}

namespace {
// The row as the overlay (which knows what was freed since the last
// checkpoint) or, failing that, the location cache has it; nullopt when
// neither knows the id and the database must be asked.
std::optional<std::optional<Object>> known_row(const Meta& meta, const LocationCache& locations, ObjectId id) {
  // An outer nullopt means unknown and the database must be asked. An inner nullopt means the
  // overlay knows the object was freed.
  if (const std::optional<Object>* changed = meta.overlay_object(id)) return *changed;
  if (auto cached = locations.find(id)) return std::optional<Object>(*cached);
  return std::nullopt;
}

// Where the record of `object` is read from; no object is Corrupt.
Result<std::pair<Object, Pending>> record_of(Segments& segments, const std::optional<Object>& object) {
  // A missing row is reported as corrupt rather than as a plain miss.
  if (!object) return fail(Error::corrupt(store_text::kMissingObject));
  const Location& at = object->location;
  auto pending = segments.pending(at.segment, at.offset, record_bytes(at));
  ORVOLAN_TRY(pending);
  return std::pair{*object, std::move(*pending)};
}
}  // namespace

// Rows fetched from the database are put in the location cache; absent rows are not cached.
Result<std::pair<Object, Pending>> Core::locate(ObjectId id) {
  std::optional<std::optional<Object>> known = known_row(meta, locations, id);
  if (!known) {
    auto stored = meta.stored_object(id);
    ORVOLAN_TRY(stored);
    if (*stored) locations.put(id, **stored);
    known = *stored;
  }
  return record_of(segments, *known);
}

// A batched locate. Ids unknown to the overlay and the cache are fetched in one stored_objects
// call, and room's buffers are reused between calls. Results are appended to out in the order of
// ids. A missing object fails the call after earlier results have been appended.
Result<void> Core::locate_all(std::span<const ObjectId> ids, std::vector<std::pair<Object, Pending>>& out,
                              LocateRoom& room) {
  room.objects.assign(ids.size(), std::nullopt);
  room.missing.clear();
  room.ids.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto known = known_row(meta, locations, ids[i])) {
      room.objects[i] = *known;
    } else {
      room.missing.push_back(i);
      room.ids.push_back(ids[i]);
    }
  }
  if (!room.missing.empty()) {
    room.rows.resize(room.ids.size());
    // rows lines up with room.ids, and room.missing maps each back to its position in ids.
    ORVOLAN_TRY(meta.stored_objects(room.ids, room.rows));
    for (size_t k = 0; k < room.missing.size(); ++k) {
      if (!room.rows[k]) continue;
      locations.put(room.ids[k], *room.rows[k]);
      room.objects[room.missing[k]] = room.rows[k];
    }
  }
  for (const std::optional<Object>& object : room.objects) {
    auto record = record_of(segments, object);
    ORVOLAN_TRY(record);
    out.push_back(std::move(*record));
  }
  return {};
}

Result<std::vector<uint8_t>> Core::read_object(ObjectId id) {
  auto located = locate(id);
  ORVOLAN_TRY(located);
  auto record = located->second.fetch();
  ORVOLAN_TRY(record);
  return open_record(*record, located->first, /*verify=*/true);
}

// Ids in the bitmap window are also marked, so free_orphans can skip them without a lookup.
// Unsigned wraparound puts ids below the window far out of range.
Result<void> Core::incref(ObjectId id) {
  ORVOLAN_TRY(meta.add_ref(id, in_full_commit_));
  if (const uint64_t at = id - referenced_from_; at < 64 * referenced_.size()) {
    referenced_[at / 64] |= uint64_t{1} << (at % 64);
  }
  return {};
}

bool Core::referenced_since_begin(ObjectId id) const {
  const uint64_t at = id - referenced_from_;  // wraps around below the start
  return at < 64 * referenced_.size() && (referenced_[at / 64] >> (at % 64) & 1) != 0;
}

// Resets any previous state. When the orphans are dense, a bitmap covers [lowest orphan, next_id).
// Example: orphans 100–149 and next_id 160 give a span of 60, well under 64 × 50 + 65536, so one
// word.
void Core::begin_full_commit() {
  end_full_commit();
  in_full_commit_ = true;
  if (orphans.empty()) return;
  // Orphans are ids handed out since the last full commit, so they span
  // little more than that many ids; a bitmap of them is small. Only
  // damage (or a store that replayed an odd log) spreads them far apart,
  // and then each is looked up as before.
  const ObjectId low = *std::min_element(orphans.begin(), orphans.end());
  const ObjectId high = meta.next_id();
  // When the span is too wide, the bitmap stays empty, referenced_since_begin is always false, and
  // each orphan is looked up in Meta.
  if (low == 0 || high <= low || high - low > 64 * orphans.size() + (uint64_t{1} << 16)) return;
  referenced_.assign(size_t((high - low + 63) / 64), 0);
  referenced_from_ = low;
}

void Core::end_full_commit() {
  in_full_commit_ = false;
  referenced_.clear();
  referenced_from_ = 0;
}

// A freed node's nonzero children go onto work, which must be non-null for nodes. The location
// cache is cleared now; node cache removal waits in uncache_ until uncache_freed.
Result<void> Core::free_object(ObjectId id, const Object& object, std::vector<ObjectId>* work) {
  if (object.kind == RecordKind::Node) {
    auto node = load(id);
    ORVOLAN_TRY(node);
    for (ObjectId child : **node)
      if (child != 0) work->push_back(child);
  }
  ORVOLAN_TRY(meta.add_live(object.location.segment, -int64_t(record_bytes(object.location))));
  meta.free_object(id);
  meta.remove_hash(dedup_key(object.kind, object.hash));
  uncache_.push_back(id);
  locations.erase(id);
  return {};
}

void Core::uncache_freed() {
  node_cache.erase(uncache_);
  uncache_.clear();
}

Result<void> Core::release_root(const Tree& tree, ObjectId root) {
  if (tree.has_dirty()) broken_invariant("released a root with unflushed nodes");
  return release_all({root});
}

// Depth-first with an explicit stack. Each pop drops one reference, and a count reaching zero
// frees the object and pushes its children. The guard flushes uncache_ on every exit, errors
// included.
Result<void> Core::release_all(std::vector<ObjectId> work) {
  struct Uncache {
    Core& core;
    ~Uncache() { core.uncache_freed(); }
  } uncache{*this};
  while (!work.empty()) {
    const ObjectId id = work.back();
    work.pop_back();
    auto object = meta.object(id);
    ORVOLAN_TRY(object);
    if (!*object) return fail(Error::corrupt(store_text::kMissingObject));
    Object row = **object;
    // A zero count here means more releases than references, which is reported as corrupt.
    if (row.refs == 0) return fail(Error::corrupt(store_text::kRefUnderflow));
    --row.refs;
    if (row.refs > 0) {
      meta.put_object(id, row);
      continue;
    }
    if (auto r = free_object(id, row, &work); !r) return r;
  }
  return {};
}

// Takes the whole orphan list, so a failure part way leaves the rest unlisted. The guard flushes
// uncache_ and ends the full commit on every exit.
Result<void> Core::free_orphans() {
  std::vector<ObjectId> list = std::exchange(orphans, {});
  struct End {
    Core& core;
    ~End() {
      core.uncache_freed();
      core.end_full_commit();
    }
  } end{*this};
  for (ObjectId id : list) {
    // Most orphans went into a leaf stored for the first time just before.
    if (referenced_since_begin(id)) continue;
    auto object = meta.object(id);
    ORVOLAN_TRY(object);
    // Freed already, or referenced by the tree now.
    if (!*object || (*object)->refs != 0) continue;
    std::vector<ObjectId> work;
    if (auto r = free_object(id, **object, &work); !r) return r;
    // A data block has no entries. Only a damaged record makes an orphan's row
    // a node's; its entries are released like those of any freed node.
    if (!work.empty()) {
      if (auto r = release_all(std::move(work)); !r) return r;
    }
  }
  return {};
}

// Removes only segments whose position the checkpoint has reached. After the first failure, that
// segment and all later ones are kept for another try, and that first error is returned.
Result<void> Core::retire_checkpointed() {
  std::vector<std::pair<SegmentId, Position>> keep;
  Result<void> result;
  for (auto& entry : retiring) {
    if (!result || !(entry.second <= meta.checkpoint_position)) {
      keep.push_back(entry);
      continue;
    }
    result = segments.remove(entry.first);
    if (!result) {
      keep.push_back(entry);
      continue;
    }
    meta.drop_segment(entry.first);
  }
  retiring = std::move(keep);
  return result;
}

// A cache miss reads and verifies the record, decodes it as a node, and caches the result.
Result<NodeRef> Core::load(ObjectId id) {
  if (NodeRef cached = node_cache.get(id)) return cached;
  auto bytes = read_object(id);
  ORVOLAN_TRY(bytes);
  auto node = node_from_bytes(*bytes);
  ORVOLAN_TRY(node);
  auto ref = std::make_shared<const Node>(*node);
  node_cache.put(id, ref);
  return ref;
}

// Serves one child from the cache when possible, avoiding a node copy; otherwise loads the node.
Result<ObjectId> Core::entry(ObjectId id, size_t slot) {
  if (auto found = node_cache.entry(id, slot)) return *found;
  auto node = load(id);
  ORVOLAN_TRY(node);
  return (**node)[slot];
}

// Only a newly stored node takes references on its children and is cached here. An existing equal
// node already holds those references, so incrementing them again would count them twice.
Result<ObjectId> Core::intern(const Node& node) {
  const auto bytes = node_bytes(node);
  auto stored = store_encoded(RecordKind::Node, Encoded::of(bytes));
  ORVOLAN_TRY(stored);
  const auto [id, is_new] = *stored;
  if (is_new) {
    // An equal node that existed already holds these references.
    for (ObjectId child : node) {
      if (child == 0) continue;
      ORVOLAN_TRY(incref(child));
    }
    node_cache.put(id, std::make_shared<const Node>(node));
  }
  return id;
}

}  // namespace orvostore
