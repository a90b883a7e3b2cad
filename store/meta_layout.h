// The metadata database's layout: its tables, the keys of "meta", and how
// ids, segments and counters are written in keys and values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/kv.h"
#include "store/messages.h"
#include "store/types.h"
#include "util/try.h"

namespace orvostore::meta_layout {

inline KvBytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Integer keys are big-endian so that tables iterate in numeric order.
inline std::array<uint8_t, 8> id_key(ObjectId id) {
  std::array<uint8_t, 8> k;
  for (int i = 0; i < 8; ++i) k[i] = uint8_t(id >> (8 * (7 - i)));
  return k;
}
inline std::array<uint8_t, 4> segment_key(SegmentId s) {
  std::array<uint8_t, 4> k;
  for (int i = 0; i < 4; ++i) k[i] = uint8_t(s.value >> (8 * (3 - i)));
  return k;
}
inline std::array<uint8_t, 8> u64_value(uint64_t v) {
  std::array<uint8_t, 8> b;
  le::put64(b.data(), v);
  return b;
}

inline Result<uint64_t> decode_u64(KvBytes value) {
  if (value.size() != 8) return fail(Error::corrupt(store_text::kBadValue));
  return le::get64(value.data());
}

inline Result<ObjectId> decode_id_key(KvBytes key) {
  if (key.size() != 8) return fail(Error::corrupt(store_text::kBadValue));
  ObjectId id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | key[i];
  return id;
}

inline Result<SegmentId> decode_segment_key(KvBytes key) {
  if (key.size() != 4) return fail(Error::corrupt(store_text::kBadValue));
  return SegmentId(uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | key[3]);
}

inline std::optional<ObjectId> id_or_none(uint64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

inline Result<uint64_t> required(KvReadTransaction& txn, KvTable table, std::string_view key) {
  auto value = txn.get(table, text(key));
  ORVOLAN_TRY(value);
  if (!*value) return fail(Error::corrupt(store_text::kLacksKey));
  return decode_u64(**value);
}

// The tables.
inline constexpr std::string_view kMetaTable = "meta";
inline constexpr std::string_view kObjectsTable = "objects";
inline constexpr std::string_view kHashesTable = "hashes";
inline constexpr std::string_view kLiveTable = "live";
inline constexpr std::string_view kSnapshotsTable = "snapshots";

// The keys of "meta"; a checkpoint moves "ckpt_segment" and "ckpt_offset"
// in the transaction that ends it.
inline constexpr std::string_view kBlocksKey = "blocks";
inline constexpr std::string_view kNextIdKey = "next_id";
inline constexpr std::string_view kCkptSegmentKey = "ckpt_segment";
inline constexpr std::string_view kCkptOffsetKey = "ckpt_offset";
inline constexpr std::string_view kHeadKey = "head";

}  // namespace orvostore::meta_layout
