/*
 * Implements Meta: creates and opens the metadata database, loading the counters, head, live bytes
 * and snapshot table into memory, then answers lookups from overlay_delta first and the database
 * second. Each change is recorded both in commit_delta (the commit being built) and in
 * overlay_delta (everything since the last checkpoint), except block entries, which only
 * commit_delta takes. A commit handed out by take_commit waits in unsynced, then moves to
 * synced_parts (mark_synced) or synced_delta (synced). replay rebuilds that state from log records
 * at open, and find_committed reads the database's last commit on a transaction of its own,
 * without a Meta.
 */
#include "store/messages.h"
#include "store/meta.h"
#include "store/meta_layout.h"
#include "store/rw_mutex.h"
#include "util/try.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvostore {

using namespace meta_layout;

namespace {

// The largest device whose byte size fits in 64 bits.
constexpr uint64_t kMaxBlocks = std::numeric_limits<uint64_t>::max() >> kBlockShift;

}  // namespace

// Opening each table once in the write transaction creates it empty. next_id starts at 1 because
// open rejects 0, and the checkpoint position starts at segment 1, offset 0.
Result<void> Meta::create(const std::filesystem::path& path, uint64_t blocks) {
  auto db = create_kv_store(path);
  ORVOLAN_TRY(db);
  auto txn = (*db)->begin_write();
  ORVOLAN_TRY(txn);
  auto& t = **txn;
  auto meta = t.open_table(kMetaTable);
  ORVOLAN_TRY(meta);
  for (std::string_view name : {kObjectsTable, kHashesTable, kLiveTable, kSnapshotsTable}) {
    ORVOLAN_TRY(t.open_table(name));
  }
  const std::pair<std::string_view, uint64_t> keys[] = {
      {kBlocksKey, blocks}, {kNextIdKey, 1}, {kCkptSegmentKey, 1}, {kCkptOffsetKey, 0}};
  for (const auto& [key, value] : keys) {
    ORVOLAN_TRY(t.put(*meta, text(key), u64_value(value)));
  }
  return t.commit();
}

Result<Meta> Meta::open(const std::filesystem::path& path) {
  auto db = open_kv_store(path);
  ORVOLAN_TRY(db);
  return open(std::move(*db));
}

// Everything is read in one transaction, scoped so that it ends before ReadViews takes its own.
// Any missing key, undecodable value or callback failure returns the error, and no Meta is
// returned.
Result<Meta> Meta::open(std::shared_ptr<KvStore> db) {
  Meta m;
  {
    auto txn_or = db->begin_read();
    ORVOLAN_TRY(txn_or);
    KvReadTransaction& txn = **txn_or;
    auto table = txn.open_table(kMetaTable);
    ORVOLAN_TRY(table);

    auto blocks = required(txn, *table, kBlocksKey);
    ORVOLAN_TRY(blocks);
    auto next_id = required(txn, *table, kNextIdKey);
    ORVOLAN_TRY(next_id);
    auto ckpt_segment = required(txn, *table, kCkptSegmentKey);
    ORVOLAN_TRY(ckpt_segment);
    auto ckpt_offset = required(txn, *table, kCkptOffsetKey);
    ORVOLAN_TRY(ckpt_offset);
    // A damaged table must not reach the tree's height rule or the device
    // length arithmetic, nor hand out object 0.
    if (*blocks == 0 || *blocks > kMaxBlocks) return fail(Error::corrupt(store_text::kBadDeviceSize));
    if (*next_id == 0) return fail(Error::corrupt(store_text::kIdsStartAt1));
    m.blocks_ = *blocks;
    m.next_id_ = *next_id;
    // No commit has been built yet, so the next commit's own objects start at the stored next_id.
    m.commit_first_id_ = *next_id;
    // The stored segment is kept to its low 32 bits. Nothing after the checkpoint has been
    // replayed yet, so the synced position starts there.
    m.checkpoint_position = Position{SegmentId(uint32_t(*ckpt_segment)), *ckpt_offset};
    m.synced_position = m.checkpoint_position;

    auto head = txn.get(*table, text(kHeadKey));
    ORVOLAN_TRY(head);
    if (*head) {
      auto root = decode_u64(**head);
      ORVOLAN_TRY(root);
      // Without a "head" key, head stays empty. set_head also treats id 0 as no head.
      m.head = id_or_none(*root);
    }

    auto live = txn.open_table(kLiveTable);
    ORVOLAN_TRY(live);
    auto r = txn.for_each(*live, [&](KvBytes key, KvBytes value) -> Result<void> {
      auto segment = decode_segment_key(key);
      ORVOLAN_TRY(segment);
      auto bytes = decode_u64(value);
      ORVOLAN_TRY(bytes);
      // Each "live" row becomes one counter, keyed by its decoded segment.
      m.live[*segment] = *bytes;
      return {};
    });
    ORVOLAN_TRY(r);

    auto snapshots = txn.open_table(kSnapshotsTable);
    ORVOLAN_TRY(snapshots);
    r = txn.for_each(*snapshots, [&](KvBytes key, KvBytes value) -> Result<void> {
      auto root = decode_u64(value);
      ORVOLAN_TRY(root);
      // Snapshot names are the raw key bytes, copied into a string.
      m.snapshots[std::string(reinterpret_cast<const char*>(key.data()), key.size())] = id_or_none(*root);
      return {};
    });
    ORVOLAN_TRY(r);
  }
  auto views = ReadViews::open(db);
  ORVOLAN_TRY(views);
  m.read_views_ = std::move(*views);
  m.db_ = std::move(db);
  // The read view takes its reader slot now, while one is free. A failure
  // is left to the first lookup, which meets it again and reports it.
  if (m.snapshot()) m.drop_read_view();
  return m;
}

Result<std::optional<Object>> Meta::object_shared(ObjectId id) const {
  // An overlay entry answers even for a freed object (nullopt), without touching the database.
  if (const std::optional<Object>* changed = overlay_object(id)) return *changed;
  return stored_object(id);
}

const std::optional<Object>* Meta::overlay_object(ObjectId id) const {
  // Empty after a checkpoint with no writes since; its table stays large.
  if (overlay_delta.objects.empty()) return nullptr;
  auto it = overlay_delta.objects.find(id);
  return it == overlay_delta.objects.end() ? nullptr : &it->second;
}

// ReadViews gives each concurrent reader a transaction of its own, so this needs no lock of
// Meta's.
Result<std::optional<Object>> Meta::stored_object(ObjectId id) const { return read_views_->object(id); }

Result<void> Meta::stored_objects(std::span<const ObjectId> ids, std::span<std::optional<Object>> rows) const {
  return read_views_->objects(ids, rows);
}

Result<Snapshot*> Meta::snapshot() {
  // A dropped view is renewed in place and keeps its reader slot. Both the renewal and the
  // re-listing of runs must succeed; otherwise the view is discarded and a fresh one is begun
  // below.
  if (read_view_ && !read_view_->active) {
    // The runs are those of the renewed transaction: a checkpoint adds runs
    // and a merge empties them.
    std::optional<std::vector<HashRun>> runs;
    if (read_view_->txn->renew()) {
      if (auto listed = open_hash_runs(*read_view_->txn)) runs = std::move(*listed);
    }
    if (runs) {
      read_view_->runs = std::move(*runs);
      read_view_->active = true;
    } else {
      read_view_.reset();  // a failed one is dropped
    }
  }
  // If beginning or opening fails, read_view_ stays null, so the next call tries again.
  if (!read_view_) {
    auto txn = db_->begin_read();
    ORVOLAN_TRY(txn);
    auto objects = (*txn)->open_table(kObjectsTable);
    ORVOLAN_TRY(objects);
    auto hashes = (*txn)->open_table(kHashesTable);
    ORVOLAN_TRY(hashes);
    auto runs = open_hash_runs(**txn);
    ORVOLAN_TRY(runs);
    read_view_ = std::make_unique<Snapshot>(Snapshot{db_, std::move(*txn), *objects, *hashes, std::move(*runs)});
  }
  return read_view_.get();
}

Result<std::optional<ObjectId>> Meta::find(RecordKind kind, const Hash& hash) {
  DedupKey key = dedup_key(kind, hash);
  // A removed key's overlay entry (nullopt) answers none without a database read.
  if (auto it = overlay_delta.hashes.find(key); it != overlay_delta.hashes.end()) return it->second;
  auto view = snapshot();
  ORVOLAN_TRY(view);
  Snapshot& v = **view;
  // find_indexed searches the runs newest first, then "hashes", and accepts only an entry whose
  // object still holds this kind and hash.
  return find_indexed(*v.txn, v.objects, v.hashes, v.runs, key);
}

Result<std::optional<Object>> Meta::object(ObjectId id) {
  // This is the same order as object_shared, but through the single read view, under the main
  // lock.
  if (auto it = overlay_delta.objects.find(id); it != overlay_delta.objects.end()) return it->second;
  auto view = snapshot();
  ORVOLAN_TRY(view);
  auto row = (*view)->txn->get((*view)->objects, id_key(id));
  ORVOLAN_TRY(row);
  if (!*row) return std::optional<Object>();
  auto object = decode_object_row(**row, store_text::kBadObjectRow);
  ORVOLAN_TRY(object);
  return std::optional<Object>(*object);
}

// Overflow and a missing object are checked before anything changes, so a failure leaves both
// deltas as they were.
Result<void> Meta::add_ref(ObjectId id, bool aside) {
  Object row;
  auto it = overlay_delta.objects.find(id);
  if (it != overlay_delta.objects.end()) {
    if (!it->second) return fail(Error::corrupt(store_text::kMissingObject));
    if (it->second->refs == std::numeric_limits<uint32_t>::max()) {
      return fail(Error::corrupt(store_text::kRefOverflow));
    }
    // Incrementing in place keeps the overlay at one lookup when the row is already there.
    ++it->second->refs;
    row = *it->second;
  } else {
    auto stored = object(id);
    ORVOLAN_TRY(stored);
    if (!*stored) return fail(Error::corrupt(store_text::kMissingObject));
    row = **stored;
    if (row.refs == std::numeric_limits<uint32_t>::max()) return fail(Error::corrupt(store_text::kRefOverflow));
    ++row.refs;
    // The id was absent from the overlay, so emplace adds the database row with its refs + 1.
    overlay_delta.objects.emplace(id, row);
  }
  // Rows are merged before the delta. If commit_delta already held id 7 with refs 2, a row giving
  // refs 3 would be overwritten by that older entry, so in that case the new row must go into the
  // delta.
  if (aside && !commit_delta.objects.contains(id)) {
    commit_rows.emplace_back(id, row);
    return {};
  }
  commit_delta.objects.insert_or_assign(id, row);
  return {};
}

// The same entry goes into both deltas. free_object's nullopt makes the overlay answer none
// instead of falling back to the database row.
void Meta::put_object(ObjectId id, const Object& object) {
  commit_delta.objects.insert_or_assign(id, std::optional<Object>(object));
  overlay_delta.objects.insert_or_assign(id, std::optional<Object>(object));
}

void Meta::free_object(ObjectId id) {
  commit_delta.objects.insert_or_assign(id, std::nullopt);
  overlay_delta.objects.insert_or_assign(id, std::nullopt);
}

void Meta::put_hash(const DedupKey& key, ObjectId id) {
  commit_delta.hashes.insert_or_assign(key, id_or_none(id));
  overlay_delta.hashes.insert_or_assign(key, id_or_none(id));
}

void Meta::remove_hash(const DedupKey& key) {
  commit_delta.hashes.insert_or_assign(key, std::nullopt);
  overlay_delta.hashes.insert_or_assign(key, std::nullopt);
}

Result<ObjectId> Meta::allocate_id() {
  if (next_id_ == 0) return fail(Error::corrupt(store_text::kIdsStartAt1));
  // An id is handed out once and the counter grows. Both deltas record the new counter so that the
  // commit and the overlay agree.
  ObjectId id = next_id_++;
  commit_delta.next_id = next_id_;
  overlay_delta.next_id = next_id_;
  return id;
}

void Meta::set_head(std::optional<ObjectId> root) {
  // ObjectId 0 is treated as no head.
  if (root == ObjectId(0)) root.reset();
  head = root;
  commit_delta.head = root;
  overlay_delta.head = root;
}

void Meta::set_block(uint64_t block, ObjectId id, DeltaSpares* spares) {
  // Block entries stay out of overlay_delta.
  put_with_spare(commit_delta.blocks, spares ? &spares->blocks : nullptr, block, id);
}

void Meta::set_blocks(uint64_t first, std::span<const ObjectId> ids, DeltaSpares* spares) {
  auto& blocks = commit_delta.blocks;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t block = first + i;
    // If the block is at or below the last key (e.g. the map ends at 10 and block is 5), it needs
    // the ordinary insert.
    if (!blocks.empty() && blocks.rbegin()->first >= block) {
      set_block(block, ids[i], spares);
      continue;
    }
    // Past the last entry (as a write's ascending blocks are, in the commit
    // that its write starts): in at the end, with no search.
    if (auto node = spare_node(spares ? &spares->blocks : nullptr, block, ids[i]); !node.empty()) {
      blocks.insert(blocks.end(), std::move(node));
    } else {
      blocks.emplace_hint(blocks.end(), block, ids[i]);
    }
  }
}

Result<void> Meta::add_live(SegmentId segment, int64_t difference) {
  auto it = live.find(segment);
  uint64_t current = it == live.end() ? 0 : it->second;
  uint64_t updated;
  if (difference < 0) {
    // Negating d + 1 avoids overflow at INT64_MIN: for d = INT64_MIN this gives 2^63 - 1, then
    // 2^63; for d = -5 it gives 4, then 5.
    uint64_t magnitude = uint64_t(-(difference + 1)) + 1;
    // For example, current 3 and difference -5 give magnitude 5 > 3, so the call fails and nothing
    // changes.
    if (magnitude > current) return fail(Error::corrupt(store_text::kLiveNegative));
    updated = current - magnitude;
  } else {
    // A sum past the u64 range is reported with the same error.
    if (__builtin_add_overflow(current, uint64_t(difference), &updated)) {
      return fail(Error::corrupt(store_text::kLiveNegative));
    }
  }
  // The deltas hold the new total, not the difference, so a later merge takes the last total.
  live.insert_or_assign(segment, updated);
  commit_delta.live.insert_or_assign(segment, updated);
  overlay_delta.live.insert_or_assign(segment, updated);
  return {};
}

void Meta::drop_segment(SegmentId segment) {
  live.erase(segment);
  // nullopt marks the counter for removal, for the checkpoint and for replay.
  commit_delta.live.insert_or_assign(segment, std::nullopt);
  overlay_delta.live.insert_or_assign(segment, std::nullopt);
}

void Meta::reserve_commit(Delta& fresh, size_t entries) {
  if (commit_delta.empty()) {
    // The empty commit_delta takes fresh's pre-sized maps, and fresh gets the empty one back.
    std::swap(commit_delta, fresh);
    return;
  }
  // Entries left by a failed write stay, and room for the new entries is added on top.
  commit_delta.objects.reserve(commit_delta.objects.size() + entries);
  commit_delta.hashes.reserve(commit_delta.hashes.size() + entries);
}

void Meta::prefetch_overlay(RecordKind kind, std::span<const Hash> hashes, size_t new_ids) const {
  // These are prefetch hints only; the overlay's contents do not change.
  for (const Hash& hash : hashes) overlay_delta.hashes.prefetch(dedup_key(kind, hash));
  const ObjectId next = next_id();
  // These are the ids next through next + new_ids - 1 that allocate_id will hand out.
  for (size_t i = 0; i < new_ids; ++i) overlay_delta.objects.prefetch(next + i);
}

std::optional<Delta> Meta::take_commit() {
  if (commit_delta.empty()) return std::nullopt;
  // From here on, the next commit's own objects are those at or above next_id_.
  commit_first_id_ = next_id_;
  return std::exchange(commit_delta, Delta{});
}

void merge_part(Delta& delta, SyncedPart&& part) {
  // Rows first, then the delta, so the delta's entry wins for an id in both.
  for (auto& [id, row] : part.rows) delta.objects.insert_or_assign(id, std::optional<Object>(row));
  part.rows = {};
  delta.merge(std::move(part.delta));
}

void CheckpointWork::merge_parts() {
  for (SyncedPart& part : parts) merge_part(delta, std::move(part));
  parts.clear();
}

void Meta::mark_synced(uint64_t seq) {
  // Commits are in seq order. Every one at or below seq moves, stopping at the first newer one,
  // and synced_position ends at the last moved commit's end.
  while (!unsynced.empty() && unsynced.front().seq <= seq) {
    Unsynced& u = unsynced.front();
    synced_parts.push_back(SyncedPart{std::move(u.rows), std::move(u.delta)});
    synced_position = u.end;
    unsynced.pop_front();
  }
}

void Meta::synced(uint64_t seq) {
  // In order: what mark_synced left unmerged comes first.
  for (SyncedPart& part : synced_parts) merge_part(synced_delta, std::move(part));
  synced_parts.clear();
  while (!unsynced.empty() && unsynced.front().seq <= seq) {
    Unsynced& u = unsynced.front();
    merge_part(synced_delta, SyncedPart{std::move(u.rows), std::move(u.delta)});
    synced_position = u.end;
    unsynced.pop_front();
  }
}

void Meta::replay(const Delta& payload, Position end) {
  // Parts left by mark_synced are merged first, so synced_delta keeps commit order.
  for (SyncedPart& part : synced_parts) merge_part(synced_delta, std::move(part));
  synced_parts.clear();
  // The objects at or above next_id are the commit's own; their hash
  // entries may have been left out of the payload.
  Delta delta(payload);
  // The bound is next_id_ from before this commit, which is what commit_first_id was when the
  // commit was encoded.
  delta.imply_hashes(next_id_);
  if (delta.head) head = *delta.head;
  if (delta.next_id) next_id_ = *delta.next_id;
  commit_first_id_ = next_id_;
  if (delta.snapshots) snapshots = *delta.snapshots;
  // A value sets the counter and nullopt erases it, as add_live and drop_segment do.
  for (const auto& [segment, value] : delta.live) {
    if (value) {
      live.insert_or_assign(segment, *value);
    } else {
      live.erase(segment);
    }
  }
  // The overlay never holds block entries, but synced_delta takes the whole delta.
  overlay_delta.merge(delta.without_blocks());
  synced_delta.merge(std::move(delta));
  synced_position = end;
}

// One read transaction serves both the checkpoint position and every lookup, so the answers belong
// to the commit that position describes.
Result<CommittedIds> find_committed(KvStore& db, RecordKind kind, std::span<const Hash> hashes) {
  auto txn = db.begin_read();
  ORVOLAN_TRY(txn);
  auto meta = (*txn)->open_table(kMetaTable);
  ORVOLAN_TRY(meta);
  auto segment = required(**txn, *meta, kCkptSegmentKey);
  ORVOLAN_TRY(segment);
  auto offset = required(**txn, *meta, kCkptOffsetKey);
  ORVOLAN_TRY(offset);
  auto table = (*txn)->open_table(kHashesTable);
  ORVOLAN_TRY(table);
  auto objects = (*txn)->open_table(kObjectsTable);
  ORVOLAN_TRY(objects);
  auto runs = open_hash_runs(**txn);
  ORVOLAN_TRY(runs);
  // The segment is truncated to 32 bits, as in open.
  CommittedIds out{Position{SegmentId(uint32_t(*segment)), *offset}, {}};
  out.ids.reserve(hashes.size());
  for (const Hash& hash : hashes) {
    auto id = find_indexed(**txn, *objects, *table, *runs, dedup_key(kind, hash));
    ORVOLAN_TRY(id);
    out.ids.push_back(*id);
  }
  return out;
}

}  // namespace orvostore
