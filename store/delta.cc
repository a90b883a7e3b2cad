#include "store/delta.h"
#include "util/try.h"
#include "util/utf8.h"

#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace orvostore {

namespace {

constexpr std::string_view kTruncated = "truncated commit record";
constexpr std::string_view kUnknownEntry = "unknown commit entry";
constexpr std::string_view kObjectZero = "commit record names object 0";
constexpr std::string_view kBadObject = "bad object";
constexpr std::string_view kNotUtf8 = "snapshot name is not utf-8";


void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  le::put32(&out[at], v);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  size_t at = out.size();
  out.resize(at + 8);
  le::put64(&out[at], v);
}
void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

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

void DeltaSpares::make(size_t entries, size_t block_entries) {
  decltype(Delta::objects) object_nodes;
  decltype(Delta::hashes) hash_nodes;
  decltype(Delta::blocks) block_nodes;
  object_nodes.reserve(entries);
  hash_nodes.reserve(entries);
  for (size_t i = 0; i < entries; ++i) {
    object_nodes.try_emplace(ObjectId(i));
    DedupKey key{};
    std::memcpy(key.data(), &i, sizeof i);
    hash_nodes.try_emplace(key);
  }
  for (size_t i = 0; i < block_entries; ++i) block_nodes.try_emplace(block_nodes.end(), uint64_t(i));
  objects.reserve(objects.size() + entries);
  hashes.reserve(hashes.size() + entries);
  blocks.reserve(blocks.size() + block_entries);
  while (!object_nodes.empty()) objects.push_back(object_nodes.extract(object_nodes.begin()));
  while (!hash_nodes.empty()) hashes.push_back(hash_nodes.extract(hash_nodes.begin()));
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

void Delta::encode_to(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + objects.size() * 64 + hashes.size() * 42 + live.size() * 14 + blocks.size() * 17 + 18);
  for (const auto& [id, object] : objects) {
    if (object) {
      put_u8(out, delta_tag::kObject);
      put_u64(out, id);
      ObjectRow row = encode_object_row(*object);
      put_bytes(out, row.data(), row.size());
    } else {
      put_u8(out, delta_tag::kFreed);
      put_u64(out, id);
    }
  }
  for (const auto& [key, id] : hashes) {
    put_u8(out, delta_tag::kHash);
    put_bytes(out, key.data(), key.size());
    put_u64(out, id.value_or(0));
  }
  for (const auto& [segment, value] : live) {
    put_u8(out, delta_tag::kLive);
    put_u32(out, segment.value);
    put_u8(out, value ? 1 : 0);
    put_u64(out, value.value_or(0));
  }
  if (head) {
    put_u8(out, delta_tag::kHead);
    put_u64(out, head->value_or(0));
  }
  if (next_id) {
    put_u8(out, delta_tag::kNextId);
    put_u64(out, *next_id);
  }
  for (const auto& [block, id] : blocks) {
    put_u8(out, delta_tag::kBlock);
    put_u64(out, block);
    put_u64(out, id);
  }
  if (snapshots) {
    put_u8(out, delta_tag::kSnapshots);
    put_u32(out, uint32_t(snapshots->size()));
    for (const auto& [name, root] : *snapshots) {
      put_u32(out, uint32_t(name.size()));
      put_bytes(out, name.data(), name.size());
      put_u64(out, root.value_or(0));
    }
  }
}

Result<Delta> Delta::decode(std::span<const uint8_t> bytes) {
  Delta d;
  Reader r(bytes);
  while (!r.done()) {
    uint8_t tag = *r.take(1);
    switch (tag) {
      case delta_tag::kObject: {
        if (r.left() < 8) return fail(Error::corrupt(kTruncated));
        ObjectId id = le::get64(r.take(8));
        if (id == 0) return fail(Error::corrupt(kObjectZero));
        if (r.left() < kObjectRowSize) return fail(Error::corrupt(kTruncated));
        auto object = decode_object_row({r.take(kObjectRowSize), kObjectRowSize}, kBadObject);
        ORVOLAN_TRY(object);
        d.objects[id] = *object;
        break;
      }
      case delta_tag::kFreed: {
        if (r.left() < 8) return fail(Error::corrupt(kTruncated));
        ObjectId id = le::get64(r.take(8));
        if (id == 0) return fail(Error::corrupt(kObjectZero));
        d.objects[id] = std::nullopt;
        break;
      }
      case delta_tag::kHash: {
        if (r.left() < kDedupKeySize + 8) return fail(Error::corrupt(kTruncated));
        DedupKey key;
        std::memcpy(key.data(), r.take(kDedupKeySize), kDedupKeySize);
        d.hashes[key] = id_or_none(le::get64(r.take(8)));
        break;
      }
      case delta_tag::kLive: {
        if (r.left() < 13) return fail(Error::corrupt(kTruncated));
        SegmentId segment(le::get32(r.take(4)));
        uint8_t presence = *r.take(1);
        uint64_t value = le::get64(r.take(8));
        // The counter is present exactly when the byte is 1; any other byte
        // means removed, as stored commit records have always been read.
        d.live[segment] = presence == 1 ? std::optional<uint64_t>(value) : std::nullopt;
        break;
      }
      case delta_tag::kHead: {
        if (r.left() < 8) return fail(Error::corrupt(kTruncated));
        d.head = id_or_none(le::get64(r.take(8)));
        break;
      }
      case delta_tag::kNextId: {
        if (r.left() < 8) return fail(Error::corrupt(kTruncated));
        d.next_id = le::get64(r.take(8));
        break;
      }
      case delta_tag::kSnapshots: {
        if (r.left() < 4) return fail(Error::corrupt(kTruncated));
        uint32_t count = le::get32(r.take(4));
        // The count comes from the payload: entries are read one by one and
        // nothing is reserved ahead of them.
        SnapshotTable table;
        for (uint32_t i = 0; i < count; ++i) {
          if (r.left() < 4) return fail(Error::corrupt(kTruncated));
          uint32_t len = le::get32(r.take(4));
          if (r.left() < len) return fail(Error::corrupt(kTruncated));
          const uint8_t* name = r.take(len);
          if (r.left() < 8) return fail(Error::corrupt(kTruncated));
          if (!orvolan::valid_utf8(std::span<const uint8_t>{name, len})) return fail(Error::corrupt(kNotUtf8));
          table[std::string(reinterpret_cast<const char*>(name), len)] = id_or_none(le::get64(r.take(8)));
        }
        d.snapshots = std::move(table);
        break;
      }
      case delta_tag::kBlock: {
        if (r.left() < 16) return fail(Error::corrupt(kTruncated));
        uint64_t block = le::get64(r.take(8));
        d.blocks[block] = le::get64(r.take(8));
        break;
      }
      default:
        return fail(Error::corrupt(kUnknownEntry));
    }
  }
  return d;
}

namespace {

// Folds `later` into `into`, later's entries winning per key, at the cost of
// the smaller map: when `later` is the larger, the maps change places and
// the earlier entries go in only where `later` has no entry of its own.
// Entries move over in their own nodes: a checkpoint folds hundreds of
// thousands of them, and a node made and one freed for each would cost more
// than the lookups.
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
