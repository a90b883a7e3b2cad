#include "store/delta.h"
#include "store/messages.h"
#include "util/try.h"
#include "util/utf8.h"

#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace orvostore {

namespace {

// Writes a payload into memory sized for it beforehand.
class Writer {
 public:
  explicit Writer(uint8_t* at) : at_(at) {}
  uint8_t* at() const { return at_; }
  void u8(uint8_t v) { *at_++ = v; }
  void u32(uint32_t v) {
    le::put32(at_, v);
    at_ += 4;
  }
  void u64(uint64_t v) {
    le::put64(at_, v);
    at_ += 8;
  }
  void bytes(const void* p, size_t n) {
    std::memcpy(at_, p, n);
    at_ += n;
  }

 private:
  uint8_t* at_;
};

// Reads from a payload; every short read is "truncated commit record".
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }
  size_t left() const { return bytes_.size() - pos_; }
  const uint8_t* take(size_t n) {
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::optional<ObjectId> id_or_none(uint64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace

size_t DedupKeyHash::operator()(const DedupKey& key) const noexcept {
  // The key holds a cryptographic hash; eight of its bytes spread well.
  uint64_t v;
  std::memcpy(&v, key.data() + 1, sizeof v);
  return size_t(v ^ key[0]);
}

void DeltaSpares::make(size_t block_entries) {
  decltype(Delta::blocks) block_nodes;
  for (size_t i = 0; i < block_entries; ++i) block_nodes.try_emplace(block_nodes.end(), uint64_t(i));
  blocks.reserve(blocks.size() + block_entries);
  while (!block_nodes.empty()) blocks.push_back(block_nodes.extract(block_nodes.begin()));
}

bool Delta::empty() const {
  return objects.empty() && hashes.empty() && live.empty() && blocks.empty() && !head &&
         !next_id && !snapshots;
}

std::vector<uint8_t> Delta::encode() const {
  std::vector<uint8_t> out;
  encode_to(out);
  return out;
}

size_t Delta::encoded_bound() const {
  size_t n = objects.size() * (1 + 8 + kObjectRowSize) + hashes.size() * (1 + kDedupKeySize + 8) +
             live.size() * (1 + 4 + 1 + 8) + blocks.size() * (1 + 8 + 8) + (head ? 9 : 0) + (next_id ? 9 : 0);
  if (snapshots) {
    n += 1 + 4;
    for (const auto& [name, root] : *snapshots) n += 4 + name.size() + 8;
  }
  return n;
}

void Delta::encode_rows(std::span<const std::pair<ObjectId, Object>> rows, std::vector<uint8_t>& out) {
  constexpr size_t kEntry = 1 + 8 + kObjectRowSize;
  size_t at = out.size();
  out.resize(at + rows.size() * kEntry);
  for (const auto& [id, object] : rows) {
    out[at] = delta_tag::kObject;
    le::put64(&out[at + 1], id);
    const ObjectRow row = encode_object_row(object);
    std::memcpy(&out[at + 9], row.data(), row.size());
    at += kEntry;
  }
}

bool Delta::implied(const DedupKey& key, std::optional<ObjectId> id, ObjectId implied_from) const {
  if (!id || *id < implied_from) return false;
  auto it = objects.find(*id);
  return it != objects.end() && it->second && dedup_key(it->second->kind, it->second->hash) == key;
}

void Delta::imply_hashes(ObjectId implied_from) {
  if (implied_from == kNothingImplied) return;
  std::vector<std::pair<DedupKey, ObjectId>> implied;
  for (const auto& [id, object] : objects) {
    if (id < implied_from || !object) continue;
    const DedupKey key = dedup_key(object->kind, object->hash);
    if (!hashes.contains(key)) implied.emplace_back(key, id);
  }
  // Two new rows of one content (never written so, but a payload may say
  // so) both hold it: either entry is sound.
  for (const auto& [key, id] : implied) hashes.try_emplace(key, std::optional<ObjectId>(id));
}

void Delta::encode_to(std::vector<uint8_t>& out, ObjectId implied_from) const {
  // Sized once for the largest form (every object present), then cut to
  // what was written: no growth step and no check per entry.
  const size_t start = out.size();
  out.resize(start + encoded_bound());
  Writer w(out.data() + start);
  for (const auto& [id, object] : objects) {
    if (object) {
      w.u8(delta_tag::kObject);
      w.u64(id);
      ObjectRow row = encode_object_row(*object);
      w.bytes(row.data(), row.size());
    } else {
      w.u8(delta_tag::kFreed);
      w.u64(id);
    }
  }
  for (const auto& [key, id] : hashes) {
    if (implied_from != kNothingImplied && implied(key, id, implied_from)) continue;
    w.u8(delta_tag::kHash);
    w.bytes(key.data(), key.size());
    w.u64(id.value_or(0));
  }
  for (const auto& [segment, value] : live) {
    w.u8(delta_tag::kLive);
    w.u32(segment.value);
    w.u8(value ? 1 : 0);
    w.u64(value.value_or(0));
  }
  if (head) {
    w.u8(delta_tag::kHead);
    w.u64(head->value_or(0));
  }
  if (next_id) {
    w.u8(delta_tag::kNextId);
    w.u64(*next_id);
  }
  for (const auto& [block, id] : blocks) {
    w.u8(delta_tag::kBlock);
    w.u64(block);
    w.u64(id);
  }
  if (snapshots) {
    w.u8(delta_tag::kSnapshots);
    w.u32(uint32_t(snapshots->size()));
    for (const auto& [name, root] : *snapshots) {
      w.u32(uint32_t(name.size()));
      w.bytes(name.data(), name.size());
      w.u64(root.value_or(0));
    }
  }
  out.resize(size_t(w.at() - out.data()));
}

Result<Delta> Delta::decode(std::span<const uint8_t> bytes) {
  Delta d;
  Reader r(bytes);
  while (!r.done()) {
    uint8_t tag = *r.take(1);
    switch (tag) {
      case delta_tag::kObject: {
        if (r.left() < 8) return fail(Error::corrupt(store_text::kTruncated));
        ObjectId id = le::get64(r.take(8));
        if (id == 0) return fail(Error::corrupt(store_text::kObjectZero));
        if (r.left() < kObjectRowSize) return fail(Error::corrupt(store_text::kTruncated));
        auto object = decode_object_row({r.take(kObjectRowSize), kObjectRowSize}, store_text::kBadObject);
        ORVOLAN_TRY(object);
        d.objects[id] = *object;
        break;
      }
      case delta_tag::kFreed: {
        if (r.left() < 8) return fail(Error::corrupt(store_text::kTruncated));
        ObjectId id = le::get64(r.take(8));
        if (id == 0) return fail(Error::corrupt(store_text::kObjectZero));
        d.objects[id] = std::nullopt;
        break;
      }
      case delta_tag::kHash: {
        if (r.left() < kDedupKeySize + 8) return fail(Error::corrupt(store_text::kTruncated));
        DedupKey key;
        std::memcpy(key.data(), r.take(kDedupKeySize), kDedupKeySize);
        d.hashes[key] = id_or_none(le::get64(r.take(8)));
        break;
      }
      case delta_tag::kLive: {
        if (r.left() < 13) return fail(Error::corrupt(store_text::kTruncated));
        SegmentId segment(le::get32(r.take(4)));
        uint8_t presence = *r.take(1);
        uint64_t value = le::get64(r.take(8));
        // The counter is present exactly when the byte is 1; any other byte
        // means removed, as stored commit records have always been read.
        d.live[segment] = presence == 1 ? std::optional<uint64_t>(value) : std::nullopt;
        break;
      }
      case delta_tag::kHead: {
        if (r.left() < 8) return fail(Error::corrupt(store_text::kTruncated));
        d.head = id_or_none(le::get64(r.take(8)));
        break;
      }
      case delta_tag::kNextId: {
        if (r.left() < 8) return fail(Error::corrupt(store_text::kTruncated));
        d.next_id = le::get64(r.take(8));
        break;
      }
      case delta_tag::kSnapshots: {
        if (r.left() < 4) return fail(Error::corrupt(store_text::kTruncated));
        uint32_t count = le::get32(r.take(4));
        // The count comes from the payload: entries are read one by one and
        // nothing is reserved ahead of them.
        SnapshotTable table;
        for (uint32_t i = 0; i < count; ++i) {
          if (r.left() < 4) return fail(Error::corrupt(store_text::kTruncated));
          uint32_t len = le::get32(r.take(4));
          if (r.left() < len) return fail(Error::corrupt(store_text::kTruncated));
          const uint8_t* name = r.take(len);
          if (r.left() < 8) return fail(Error::corrupt(store_text::kTruncated));
          if (!orvolan::valid_utf8(std::span<const uint8_t>{name, len})) return fail(Error::corrupt(store_text::kNotUtf8));
          table[std::string(reinterpret_cast<const char*>(name), len)] = id_or_none(le::get64(r.take(8)));
        }
        d.snapshots = std::move(table);
        break;
      }
      case delta_tag::kBlock: {
        if (r.left() < 16) return fail(Error::corrupt(store_text::kTruncated));
        uint64_t block = le::get64(r.take(8));
        d.blocks[block] = le::get64(r.take(8));
        break;
      }
      default:
        return fail(Error::corrupt(store_text::kUnknownEntry));
    }
  }
  return d;
}

namespace {

// Folds `later` into `into`, later's entries winning per key, at the cost of
// the smaller map: when `later` is the larger, the maps change places and
// the earlier entries go in only where `later` has no entry of its own.
// The ordered maps' entries move over in their own nodes: a node made and
// one freed for each would cost more than the lookups.
template <typename K, typename V, typename H>
void merge_map(DeltaMap<K, V, H>& into, DeltaMap<K, V, H>& later) {
  // No reserve ahead: a checkpoint folds many small deltas into one large
  // one, and room made for each in turn would copy the large one each time.
  if (later.size() > into.size()) {
    into.swap(later);
    for (auto& [key, value] : later) into.try_emplace(key, std::move(value));  // only the keys it lacks
    return;
  }
  for (auto& [key, value] : later) into.insert_or_assign(key, std::move(value));
}

template <typename Map>
void merge_map(Map& into, Map& later) {
  if (later.size() > into.size()) {
    std::swap(into, later);
    into.merge(later);  // takes only the keys it lacks; the rest stay behind
    return;
  }
  for (auto it = later.begin(); it != later.end();) {
    auto next = std::next(it);
    if (auto found = into.find(it->first); found != into.end()) {
      found->second = std::move(it->second);
    } else {
      into.insert(later.extract(it));
    }
    it = next;
  }
}

}  // namespace

void Delta::merge(Delta&& later) {
  merge_map(objects, later.objects);
  merge_map(hashes, later.hashes);
  merge_map(live, later.live);
  merge_map(blocks, later.blocks);
  if (later.head) head = later.head;
  if (later.next_id) next_id = later.next_id;
  if (later.snapshots) snapshots = std::move(later.snapshots);
  later = Delta{};
}

Delta Delta::without_blocks() const {
  Delta d;
  d.next_id = next_id;
  d.snapshots = snapshots;
  d.head = head;
  d.objects = objects;
  d.hashes = hashes;
  d.live = live;
  return d;
}

}  // namespace orvostore
