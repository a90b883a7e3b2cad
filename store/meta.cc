#include "store/messages.h"
#include "store/meta.h"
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

namespace {

constexpr std::string_view kMetaTable = "meta";
constexpr std::string_view kObjectsTable = "objects";
constexpr std::string_view kHashesTable = "hashes";
constexpr std::string_view kLiveTable = "live";
constexpr std::string_view kSnapshotsTable = "snapshots";

constexpr std::string_view kBlocksKey = "blocks";
constexpr std::string_view kNextIdKey = "next_id";
constexpr std::string_view kCkptSegmentKey = "ckpt_segment";
constexpr std::string_view kCkptOffsetKey = "ckpt_offset";
constexpr std::string_view kHeadKey = "head";
// A merge of runs under way: the target slot, the number of sources and the
// source slots, oldest first, a byte each. Its target is the one slot
// without a generation that is not emptied as a leftover.
constexpr std::string_view kHashMergeKey = "hash_merge";

// The runs of the dedup index: "hashes.1" .. "hashes.40". Fewer than four
// runs of each fourfold size stand (a simulated fill to the 2^31 keys of a
// full device never has more than 23), and one slot takes a merge's target.
constexpr size_t kRunSlots = 40;
// The entry that holds a run's generation: shorter than every dedup key, it
// comes first in the table and no lookup asks for it.
constexpr std::array<uint8_t, 1> kGenerationKey = {0};
// A checkpoint with fewer keys than this puts them into the newest run while
// that holds fewer than kYoungRun keys, rather than start a run of its own.
constexpr uint64_t kSmallCheckpoint = 4096;
constexpr uint64_t kYoungRun = uint64_t{1} << 16;
// A merge transaction reads twice this many keys, shared among its runs.
constexpr size_t kMergeStep = size_t{1} << 17;
// Runs merged into one at a time, at most.
constexpr size_t kMergeFanIn = 4;
// Keys a checkpoint merges for each key it writes, at most: merging writes
// a key again about once per fourfold growth of the index, so this keeps up
// to far beyond a full device, while no checkpoint stalls on one large merge.
constexpr uint64_t kMergePerKey = 16;

std::string run_table(size_t slot) { return "hashes." + std::to_string(slot + 1); }

// The largest device whose byte size fits in 64 bits.
constexpr uint64_t kMaxBlocks = std::numeric_limits<uint64_t>::max() >> kBlockShift;

KvBytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Integer keys are big-endian so that tables iterate in numeric order.
std::array<uint8_t, 8> id_key(ObjectId id) {
  std::array<uint8_t, 8> k;
  for (int i = 0; i < 8; ++i) k[i] = uint8_t(id >> (8 * (7 - i)));
  return k;
}
std::array<uint8_t, 4> segment_key(SegmentId s) {
  std::array<uint8_t, 4> k;
  for (int i = 0; i < 4; ++i) k[i] = uint8_t(s.value >> (8 * (3 - i)));
  return k;
}
std::array<uint8_t, 8> u64_value(uint64_t v) {
  std::array<uint8_t, 8> b;
  le::put64(b.data(), v);
  return b;
}

Result<uint64_t> decode_u64(KvBytes value) {
  if (value.size() != 8) return fail(Error::corrupt(store_text::kBadValue));
  return le::get64(value.data());
}

Result<ObjectId> decode_id_key(KvBytes key) {
  if (key.size() != 8) return fail(Error::corrupt(store_text::kBadValue));
  ObjectId id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | key[i];
  return id;
}

Result<SegmentId> decode_segment_key(KvBytes key) {
  if (key.size() != 4) return fail(Error::corrupt(store_text::kBadValue));
  return SegmentId(uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | key[3]);
}

std::optional<ObjectId> id_or_none(uint64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

Result<uint64_t> required(KvReadTransaction& txn, KvTable table, std::string_view key) {
  auto value = txn.get(table, text(key));
  ORVOLAN_TRY(value);
  if (!*value) return fail(Error::corrupt(store_text::kLacksKey));
  return decode_u64(**value);
}

// The slots of the index's runs as `txn` sees them.
struct RunSlots {
  std::vector<HashRun> runs;        // newest first
  std::vector<HashRun> leftovers;   // written in part by a merge that did not end
  std::vector<size_t> free;         // no table, or an empty one
};

Result<RunSlots> list_runs(KvReadTransaction& txn) {
  RunSlots out;
  for (size_t slot = 0; slot < kRunSlots; ++slot) {
    auto table = txn.find_table(run_table(slot));
    ORVOLAN_TRY(table);
    if (!*table) {
      out.free.push_back(slot);
      continue;
    }
    auto entries = txn.entries(**table);
    ORVOLAN_TRY(entries);
    if (*entries == 0) {
      out.free.push_back(slot);
      continue;
    }
    auto generation = txn.get(**table, kGenerationKey);
    ORVOLAN_TRY(generation);
    if (!*generation) {
      out.leftovers.push_back(HashRun{**table, 0, *entries, slot});
      continue;
    }
    auto value = decode_u64(**generation);
    ORVOLAN_TRY(value);
    out.runs.push_back(HashRun{**table, *value, *entries - 1, slot});
  }
  std::sort(out.runs.begin(), out.runs.end(),
            [](const HashRun& a, const HashRun& b) { return a.generation > b.generation; });
  return out;
}

bool is_dedup_key(KvBytes key) { return key.size() == kDedupKeySize; }

}  // namespace

Result<std::vector<HashRun>> open_hash_runs(KvReadTransaction& txn) {
  auto slots = list_runs(txn);
  ORVOLAN_TRY(slots);
  return std::move(slots->runs);
}

Result<std::optional<ObjectId>> find_indexed(KvReadTransaction& txn, KvTable objects, KvTable hashes,
                                             std::span<const HashRun> runs, const DedupKey& key) {
  auto try_table = [&](KvTable table) -> Result<std::optional<ObjectId>> {
    auto value = txn.get(table, key);
    ORVOLAN_TRY(value);
    if (!*value) return std::optional<ObjectId>();
    auto id = decode_u64(**value);
    ORVOLAN_TRY(id);
    if (*id == 0) return std::optional<ObjectId>();
    auto row = txn.get(objects, id_key(*id));
    ORVOLAN_TRY(row);
    if (!*row) return std::optional<ObjectId>();
    auto object = decode_object_row(**row, store_text::kBadObjectRow);
    ORVOLAN_TRY(object);
    if (dedup_key(object->kind, object->hash) != key) return std::optional<ObjectId>();
    return std::optional<ObjectId>(*id);
  };
  for (const HashRun& run : runs) {
    auto found = try_table(run.table);
    ORVOLAN_TRY(found);
    if (*found) return found;
  }
  return try_table(hashes);
}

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
    m.checkpoint_position = Position{SegmentId(uint32_t(*ckpt_segment)), *ckpt_offset};
    m.synced_position = m.checkpoint_position;

    auto head = txn.get(*table, text(kHeadKey));
    ORVOLAN_TRY(head);
    if (*head) {
      auto root = decode_u64(**head);
      ORVOLAN_TRY(root);
      m.head = id_or_none(*root);
    }

    auto live = txn.open_table(kLiveTable);
    ORVOLAN_TRY(live);
    auto r = txn.for_each(*live, [&](KvBytes key, KvBytes value) -> Result<void> {
      auto segment = decode_segment_key(key);
      ORVOLAN_TRY(segment);
      auto bytes = decode_u64(value);
      ORVOLAN_TRY(bytes);
      m.live[*segment] = *bytes;
      return {};
    });
    ORVOLAN_TRY(r);

    auto snapshots = txn.open_table(kSnapshotsTable);
    ORVOLAN_TRY(snapshots);
    r = txn.for_each(*snapshots, [&](KvBytes key, KvBytes value) -> Result<void> {
      auto root = decode_u64(value);
      ORVOLAN_TRY(root);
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

// ---------------------------------------------------------------------------
// Read views of concurrent readers

Result<std::unique_ptr<ReadViews>> ReadViews::open(std::shared_ptr<KvStore> db) {
  std::unique_ptr<ReadViews> views(new ReadViews(std::move(db)));
  auto txn = views->db_->begin_read();
  ORVOLAN_TRY(txn);
  (*txn)->reset();
  views->fallback_ = std::move(*txn);
  return views;
}

ReadViews::~ReadViews() {
  for (Slot& slot : slots_) delete slot.view.exchange(nullptr);
}

Result<std::unique_ptr<ReadViews::View>> ReadViews::take(size_t slot) {
  std::unique_ptr<View> view(slots_[slot].view.exchange(nullptr, std::memory_order_acquire));
  if (view) {
    if (!view->active) {
      ORVOLAN_TRY(view->txn->renew());  // a failed one is dropped
      view->active = true;
    }
    return view;
  }
  auto txn = db_->begin_read();
  ORVOLAN_TRY(txn);
  view = std::make_unique<View>();
  view->txn = std::move(*txn);
  view->active = true;
  return view;
}

void ReadViews::give_back(size_t slot, std::unique_ptr<View> view) {
  View* empty = nullptr;
  if (slots_[slot].view.compare_exchange_strong(empty, view.get(), std::memory_order_release)) (void)view.release();
}

void ReadViews::reset_all() {
  for (Slot& slot : slots_) {
    View* view = slot.view.load(std::memory_order_acquire);
    if (view != nullptr && view->active) {
      view->txn->reset();
      view->active = false;
    }
  }
}

Result<KvTable> ReadViews::objects_table(KvReadTransaction& txn) {
  int64_t handle = objects_.load(std::memory_order_relaxed);
  if (handle < 0) {
    auto table = txn.open_table(kObjectsTable);
    ORVOLAN_TRY(table);
    handle = int64_t(table->handle);
    objects_.store(handle, std::memory_order_relaxed);
  }
  return KvTable{unsigned(handle)};
}

template <typename F>
Result<void> ReadViews::with_view(F&& lookup) {
  const size_t slot = thread_slot(kSlots);
  auto view = take(slot);
  if (view) {
    auto done = lookup(*(*view)->txn);
    give_back(slot, std::move(*view));
    return done;
  }
  // No transaction to spare: one shared by such readers, one at a time.
  std::lock_guard guard(fallback_mutex_);
  if (fallback_ && !fallback_->renew()) fallback_.reset();
  if (!fallback_) {
    auto opened = db_->begin_read();
    if (!opened) return fail(std::move(opened.error()));
    fallback_ = std::move(*opened);
  }
  auto done = lookup(*fallback_);
  fallback_->reset();
  return done;
}

Result<std::optional<Object>> ReadViews::object(ObjectId id) {
  std::optional<Object> found;
  ORVOLAN_TRY(with_view([&](KvReadTransaction& txn) -> Result<void> {
    auto table = objects_table(txn);
    ORVOLAN_TRY(table);
    auto row = txn.get(*table, id_key(id));
    ORVOLAN_TRY(row);
    if (!*row) return {};
    auto object = decode_object_row(**row, store_text::kBadObjectRow);
    ORVOLAN_TRY(object);
    found = *object;
    return {};
  }));
  return found;
}

Result<void> ReadViews::objects(std::span<const ObjectId> ids, std::span<std::optional<Object>> rows) {
  ids = ids.first(std::min(ids.size(), rows.size()));
  if (ids.empty()) return {};
  return with_view([&](KvReadTransaction& txn) -> Result<void> {
    auto table = objects_table(txn);
    ORVOLAN_TRY(table);
    // The keys, a batch at a time: no allocation.
    constexpr size_t kBatch = 64;
    std::array<std::array<uint8_t, 8>, kBatch> keys;
    std::array<KvBytes, kBatch> views;
    for (size_t base = 0; base < ids.size(); base += kBatch) {
      const size_t n = std::min(kBatch, ids.size() - base);
      for (size_t i = 0; i < n; ++i) {
        keys[i] = id_key(ids[base + i]);
        views[i] = KvBytes(keys[i]);
      }
      ORVOLAN_TRY(txn.get_each(*table, std::span(views.data(), n),
                               [&](size_t i, std::optional<KvBytes> row) -> Result<void> {
                                 rows[base + i].reset();
                                 if (!row) return {};
                                 auto object = decode_object_row(*row, store_text::kBadObjectRow);
                                 ORVOLAN_TRY(object);
                                 rows[base + i] = *object;
                                 return {};
                               }));
    }
    return {};
  });
}

Result<std::optional<Object>> Meta::object_shared(ObjectId id) const {
  if (const std::optional<Object>* changed = overlay_object(id)) return *changed;
  return stored_object(id);
}

const std::optional<Object>* Meta::overlay_object(ObjectId id) const {
  // Empty after a checkpoint with no writes since; its table stays large.
  if (overlay_delta.objects.empty()) return nullptr;
  auto it = overlay_delta.objects.find(id);
  return it == overlay_delta.objects.end() ? nullptr : &it->second;
}

Result<std::optional<Object>> Meta::stored_object(ObjectId id) const { return read_views_->object(id); }

Result<void> Meta::stored_objects(std::span<const ObjectId> ids, std::span<std::optional<Object>> rows) const {
  return read_views_->objects(ids, rows);
}

Result<Snapshot*> Meta::snapshot() {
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
  if (auto it = overlay_delta.hashes.find(key); it != overlay_delta.hashes.end()) return it->second;
  auto view = snapshot();
  ORVOLAN_TRY(view);
  Snapshot& v = **view;
  return find_indexed(*v.txn, v.objects, v.hashes, v.runs, key);
}

Result<std::optional<Object>> Meta::object(ObjectId id) {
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

Result<void> Meta::add_ref(ObjectId id, bool aside) {
  Object row;
  auto it = overlay_delta.objects.find(id);
  if (it != overlay_delta.objects.end()) {
    if (!it->second) return fail(Error::corrupt(store_text::kMissingObject));
    if (it->second->refs == std::numeric_limits<uint32_t>::max()) {
      return fail(Error::corrupt(store_text::kRefOverflow));
    }
    ++it->second->refs;
    row = *it->second;
  } else {
    auto stored = object(id);
    ORVOLAN_TRY(stored);
    if (!*stored) return fail(Error::corrupt(store_text::kMissingObject));
    row = **stored;
    if (row.refs == std::numeric_limits<uint32_t>::max()) return fail(Error::corrupt(store_text::kRefOverflow));
    ++row.refs;
    overlay_delta.objects.emplace(id, row);
  }
  if (aside && !commit_delta.objects.contains(id)) {
    commit_rows.emplace_back(id, row);
    return {};
  }
  commit_delta.objects.insert_or_assign(id, row);
  return {};
}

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
  ObjectId id = next_id_++;
  commit_delta.next_id = next_id_;
  overlay_delta.next_id = next_id_;
  return id;
}

void Meta::set_head(std::optional<ObjectId> root) {
  if (root == ObjectId(0)) root.reset();
  head = root;
  commit_delta.head = root;
  overlay_delta.head = root;
}

void Meta::set_block(uint64_t block, ObjectId id, DeltaSpares* spares) {
  put_with_spare(commit_delta.blocks, spares ? &spares->blocks : nullptr, block, id);
}

void Meta::set_blocks(uint64_t first, std::span<const ObjectId> ids, DeltaSpares* spares) {
  auto& blocks = commit_delta.blocks;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t block = first + i;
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
    uint64_t magnitude = uint64_t(-(difference + 1)) + 1;
    if (magnitude > current) return fail(Error::corrupt(store_text::kLiveNegative));
    updated = current - magnitude;
  } else {
    if (__builtin_add_overflow(current, uint64_t(difference), &updated)) {
      return fail(Error::corrupt(store_text::kLiveNegative));
    }
  }
  live.insert_or_assign(segment, updated);
  commit_delta.live.insert_or_assign(segment, updated);
  overlay_delta.live.insert_or_assign(segment, updated);
  return {};
}

void Meta::drop_segment(SegmentId segment) {
  live.erase(segment);
  commit_delta.live.insert_or_assign(segment, std::nullopt);
  overlay_delta.live.insert_or_assign(segment, std::nullopt);
}

void Meta::reserve_commit(Delta& fresh, size_t entries) {
  if (commit_delta.empty()) {
    std::swap(commit_delta, fresh);
    return;
  }
  commit_delta.objects.reserve(commit_delta.objects.size() + entries);
  commit_delta.hashes.reserve(commit_delta.hashes.size() + entries);
}

void Meta::prefetch_overlay(RecordKind kind, std::span<const Hash> hashes, size_t new_ids) const {
  for (const Hash& hash : hashes) overlay_delta.hashes.prefetch(dedup_key(kind, hash));
  const ObjectId next = next_id();
  for (size_t i = 0; i < new_ids; ++i) overlay_delta.objects.prefetch(next + i);
}

std::optional<Delta> Meta::take_commit() {
  if (commit_delta.empty()) return std::nullopt;
  return std::exchange(commit_delta, Delta{});
}

void merge_part(Delta& delta, SyncedPart&& part) {
  for (auto& [id, row] : part.rows) delta.objects.insert_or_assign(id, std::optional<Object>(row));
  part.rows = {};
  delta.merge(std::move(part.delta));
}

void CheckpointWork::merge_parts() {
  for (SyncedPart& part : parts) merge_part(delta, std::move(part));
  parts.clear();
}

void Meta::mark_synced(uint64_t seq) {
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

void Meta::replay(const Delta& delta, Position end) {
  for (SyncedPart& part : synced_parts) merge_part(synced_delta, std::move(part));
  synced_parts.clear();
  if (delta.head) head = *delta.head;
  if (delta.next_id) next_id_ = *delta.next_id;
  if (delta.snapshots) snapshots = *delta.snapshots;
  for (const auto& [segment, value] : delta.live) {
    if (value) {
      live.insert_or_assign(segment, *value);
    } else {
      live.erase(segment);
    }
  }
  overlay_delta.merge(delta.without_blocks());
  synced_delta.merge(Delta(delta));
  synced_position = end;
}

std::optional<CheckpointWork> Meta::begin_checkpoint() {
  const bool parts_empty =
      std::all_of(synced_parts.begin(), synced_parts.end(), [](const SyncedPart& p) { return p.empty(); });
  if (synced_delta.empty() && parts_empty && synced_position == checkpoint_position) return std::nullopt;
  return CheckpointWork{std::exchange(synced_delta, Delta{}), db_, synced_position,
                        std::exchange(synced_parts, {})};
}

void Meta::end_checkpoint(const Delta& checkpointed, Position position) {
  CheckpointEnd end(*this, checkpointed, position);
  while (!end.step(SIZE_MAX)) {
  }
}

Meta::CheckpointEnd::CheckpointEnd(Meta& meta, const Delta& checkpointed, Position position)
    : meta_(meta),
      delta_(checkpointed),
      object_(checkpointed.objects.begin()),
      hash_(checkpointed.hashes.begin()),
      live_(checkpointed.live.begin()) {
  meta.checkpoint_position = position;
  meta.drop_read_view();
  Delta& overlay = meta.overlay_delta;
  if (overlay.head == checkpointed.head) overlay.head.reset();
  if (overlay.next_id == checkpointed.next_id) overlay.next_id.reset();
  if (overlay.snapshots == checkpointed.snapshots) overlay.snapshots.reset();
}

bool Meta::CheckpointEnd::step(size_t limit, const std::function<void(ObjectId, const Object&)>& dropped) {
  Delta& overlay = meta_.overlay_delta;
  size_t done = 0;
  auto drop = [&](auto& map, auto& at, const auto& end, auto&& removed) {
    for (; at != end && done < limit; ++at, ++done) {
      const auto& [key, value] = *at;
      auto it = map.find(key);
      if (it == map.end() || !(it->second == value)) continue;  // changed since: the overlay keeps it
      // Erasing from the flat maps of objects and hashes frees nothing.
      map.erase(it);
      removed(key, value);
    }
    return at == end;
  };
  auto object_dropped = [&](ObjectId id, const std::optional<Object>& object) {
    if (object && dropped) dropped(id, *object);
  };
  auto nothing = [](const auto&, const auto&) {};
  return drop(overlay.objects, object_, delta_.objects.end(), object_dropped) &&
         drop(overlay.hashes, hash_, delta_.hashes.end(), nothing) &&
         drop(overlay.live, live_, delta_.live.end(), nothing);
}

namespace {

// The write transactions of one checkpoint. Rows are counted by cost: a row
// that may land on any page (a hash key put into an existing run, a change
// of an existing object) costs kScattered, an appended row (which fills
// pages one after another, about 55 to a page) costs 1. A transaction takes rows up to the cost of
// kCheckpointBatch scattered ones. Each commits durably; the one that ends
// the checkpoint holds the "meta" keys, so the checkpoint position moves
// only once every row is in.
class CheckpointWriter {
 public:
  static constexpr size_t kScattered = 16;
  static constexpr size_t kBudget = kCheckpointBatch * kScattered;

  CheckpointWriter(KvStore& db, const std::function<void()>& part_committed)
      : db_(db), part_committed_(part_committed) {}

  // The transaction for the next row of `cost`.
  Result<KvWriteTransaction*> for_row(size_t cost) {
    if (txn_ && used_ + cost > kBudget) {
      ORVOLAN_TRY(commit_part());
    }
    if (!txn_) {
      ORVOLAN_TRY(begin());
    }
    used_ += cost;
    return txn_.get();
  }

  // The transaction that ends the checkpoint.
  Result<KvWriteTransaction*> last() {
    if (!txn_) ORVOLAN_TRY(begin());
    return txn_.get();
  }

  KvTable objects() const { return objects_; }
  KvTable hashes() const { return hashes_; }

 private:
  Result<void> begin() {
    auto txn = db_.begin_write();
    ORVOLAN_TRY(txn);
    txn_ = std::move(*txn);
    used_ = 0;
    auto objects = txn_->open_table(kObjectsTable);
    ORVOLAN_TRY(objects);
    auto hashes = txn_->open_table(kHashesTable);
    ORVOLAN_TRY(hashes);
    objects_ = *objects;
    hashes_ = *hashes;
    return {};
  }

  Result<void> commit_part() {
    auto r = txn_->commit();
    txn_.reset();
    ORVOLAN_TRY(r);
    if (part_committed_) part_committed_();
    return {};
  }

  KvStore& db_;
  const std::function<void()>& part_committed_;
  std::unique_ptr<KvWriteTransaction> txn_;
  size_t used_ = 0;
  KvTable objects_{};
  KvTable hashes_{};
};

}  // namespace

Result<void> write_checkpoint(KvStore& db, const Delta& delta, uint64_t offset, SegmentId segment,
                              const std::function<void()>& part_committed) {
  CheckpointWriter writer(db, part_committed);

  // The delta's entries are copied out once, side by side, and sorted there:
  // walking the hash maps' nodes (and looking entries up in them) costs a
  // cache miss per entry, about as much as the database's own work per row.
  //
  // Ids only grow, so the rows of new objects go in ascending order after
  // every stored key: appended, they fill their pages completely (puts of
  // rising keys leave every page half full).
  std::vector<std::pair<ObjectId, const std::optional<Object>*>> objects;
  objects.reserve(delta.objects.size());
  for (const auto& [id, object] : delta.objects) objects.emplace_back(id, &object);
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Hash keys are random: in key order, each transaction's rows cover one
  // stretch of the table, so the checkpoint changes every page of it about
  // once, however many transactions it takes; in the delta's order each
  // transaction would change pages all over the table, most of them again.
  // Removed keys (the contents of freed objects) are as random and go in
  // key order too, in the last transaction.
  std::vector<std::pair<DedupKey, std::optional<ObjectId>>> hashes(delta.hashes.begin(), delta.hashes.end());
  std::sort(hashes.begin(), hashes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Removals wait for the last transaction: until the checkpoint position
  // moves, the database must still hold every object of the state at the old
  // position, because the next open replays the commits after it over that
  // state (the old head's nodes, say, are loaded before a replayed commit
  // frees them). Puts and appends ahead of the position are harmless: every
  // key they touch is in a replayed commit, whose overlay answers first.
  const size_t scattered = CheckpointWriter::kScattered;
  std::optional<ObjectId> stored_last;
  if (!objects.empty()) {
    auto txn = writer.for_row(0);
    ORVOLAN_TRY(txn);
    auto last = (*txn)->last_key(writer.objects());
    ORVOLAN_TRY(last);
    if (*last) {
      auto id = decode_id_key(**last);
      ORVOLAN_TRY(id);
      stored_last = *id;
    }
  }
  for (const auto& [id, object] : objects) {
    if (!*object) continue;
    const bool appended = !stored_last || id > *stored_last;
    auto txn = writer.for_row(appended ? 1 : scattered);
    ORVOLAN_TRY(txn);
    auto key = id_key(id);
    ObjectRow row = encode_object_row(**object);
    Result<void> r;
    if (appended) {
      r = (*txn)->append(writer.objects(), key, row);
      stored_last = id;
    } else {
      r = (*txn)->put(writer.objects(), key, row);
    }
    ORVOLAN_TRY(r);
  }
  // The keys, removed ones with id 0, go into a run: a new one, appended
  // and so full pages, or for a few keys the newest run while it is small.
  if (!hashes.empty()) {
    auto txn = writer.for_row(0);
    ORVOLAN_TRY(txn);
    auto slots = list_runs(**txn);
    ORVOLAN_TRY(slots);
    const HashRun* newest = slots->runs.empty() ? nullptr : &slots->runs.front();
    KvTable run = writer.hashes();  // every slot taken (never so far): "hashes" takes them, only slower
    bool append = false;
    if (newest && hashes.size() < kSmallCheckpoint && newest->entries + hashes.size() <= kYoungRun) {
      run = newest->table;
    } else if (!slots->free.empty()) {
      auto table = (*txn)->open_table(run_table(slots->free.front()));
      ORVOLAN_TRY(table);
      run = *table;
      append = true;
      ORVOLAN_TRY((*txn)->append(run, kGenerationKey, u64_value(newest ? newest->generation + 1 : 1)));
    } else if (newest) {
      run = newest->table;
    }
    for (const auto& [key, id] : hashes) {
      if (!id && run.handle == writer.hashes().handle) continue;  // removed from "hashes" below
      auto t = writer.for_row(append ? 1 : scattered);
      ORVOLAN_TRY(t);
      const auto value = u64_value(id.value_or(0));
      ORVOLAN_TRY(append ? (*t)->append(run, key, value) : (*t)->put(run, key, value));
    }
  }

  auto txn_or = writer.last();
  ORVOLAN_TRY(txn_or);
  KvWriteTransaction& txn = **txn_or;
  for (const auto& [id, object] : objects) {
    if (*object) continue;
    ORVOLAN_TRY(txn.remove(writer.objects(), id_key(id)));
  }
  for (const auto& [key, id] : hashes) {
    if (id) continue;
    ORVOLAN_TRY(txn.remove(writer.hashes(), key));
  }

  auto live = txn.open_table(kLiveTable);
  ORVOLAN_TRY(live);
  for (const auto& [seg, value] : delta.live) {
    auto key = segment_key(seg);
    auto r = value ? txn.put(*live, key, u64_value(*value)) : txn.remove(*live, key);
    ORVOLAN_TRY(r);
  }

  if (delta.snapshots) {
    auto snapshots = txn.open_table(kSnapshotsTable);
    ORVOLAN_TRY(snapshots);
    std::vector<std::vector<uint8_t>> old;
    auto r = txn.for_each(*snapshots, [&](KvBytes key, KvBytes) -> Result<void> {
      old.emplace_back(key.begin(), key.end());
      return {};
    });
    ORVOLAN_TRY(r);
    for (const auto& key : old) {
      if (r = txn.remove(*snapshots, key); !r) return r;
    }
    for (const auto& [name, root] : *delta.snapshots) {
      if (r = txn.put(*snapshots, text(name), u64_value(root.value_or(0))); !r) return r;
    }
  }

  auto meta = txn.open_table(kMetaTable);
  ORVOLAN_TRY(meta);
  if (delta.head) {
    ORVOLAN_TRY(txn.put(*meta, text(kHeadKey), u64_value(delta.head->value_or(0))));
  }
  if (delta.next_id) {
    ORVOLAN_TRY(txn.put(*meta, text(kNextIdKey), u64_value(*delta.next_id)));
  }
  ORVOLAN_TRY(txn.put(*meta, text(kCkptSegmentKey), u64_value(segment.value)));
  ORVOLAN_TRY(txn.put(*meta, text(kCkptOffsetKey), u64_value(offset)));
  ORVOLAN_TRY(txn.commit());
  if (part_committed) part_committed();
  return merge_hash_runs(db, std::max<uint64_t>(2 * kMergeStep, kMergePerKey * hashes.size()), part_committed);
}

namespace {

struct RunEntry {
  DedupKey key;
  uint64_t id;
};

// Up to `limit` dedup keys of `run` after `after`, into `out`; true when the
// run has none after those.
Result<bool> read_run(KvReadTransaction& txn, KvTable run, const std::optional<DedupKey>& after, size_t limit,
                      std::vector<RunEntry>& out) {
  out.clear();
  bool ended = true;
  std::optional<KvBytes> from;
  if (after) from = KvBytes(*after);
  ORVOLAN_TRY(txn.scan(run, from, [&](KvBytes key, KvBytes value) -> Result<bool> {
    if (!is_dedup_key(key)) return true;  // the generation
    if (out.size() == limit) {
      ended = false;
      return false;
    }
    auto id = decode_u64(value);
    ORVOLAN_TRY(id);
    RunEntry e;
    std::copy(key.begin(), key.end(), e.key.begin());
    e.id = *id;
    out.push_back(e);
    return true;
  }));
  return ended;
}

// A merge: its target slot and its sources, oldest first.
struct MergeSlots {
  size_t target = 0;
  std::vector<size_t> sources;
};

// The target, the number of sources, then the sources: a byte each.
uint64_t pack(const MergeSlots& m) {
  uint64_t v = uint64_t(m.target) | uint64_t(m.sources.size()) << 8;
  for (size_t i = 0; i < m.sources.size(); ++i) v |= uint64_t(m.sources[i]) << (16 + 8 * i);
  return v;
}
MergeSlots unpack(uint64_t v) {
  MergeSlots m{size_t(v & 0xff), {}};
  const size_t n = std::min<size_t>(v >> 8 & 0xff, kMergeFanIn);
  for (size_t i = 0; i < n; ++i) m.sources.push_back(size_t(v >> (16 + 8 * i) & 0xff));
  return m;
}

// One transaction of merging `sources` (oldest first) into the run `out`,
// from the keys after the target's last one. Of a key in several, the
// newest entry stands; a removal there drops the older entries too, and
// with `last` (nothing older than the oldest source) a removal has nothing
// left to hide and is dropped. The last transaction gives the target the
// newest source's generation and empties every source, so every commit
// leaves every key findable. Answers the keys read, and whether the merge
// ended.
Result<std::pair<uint64_t, bool>> merge_step(KvWriteTransaction& t, KvTable meta,
                                             const std::vector<const HashRun*>& sources, KvTable out, bool last) {
  std::optional<DedupKey> after;
  auto last_key = t.last_key(out);
  ORVOLAN_TRY(last_key);
  if (*last_key) {
    if (!is_dedup_key(**last_key)) return fail(Error::corrupt(store_text::kBadValue));
    after.emplace();
    std::copy((*last_key)->begin(), (*last_key)->end(), after->begin());
  }
  // Keys up to the last one read of a run that goes on are merged in this
  // step: that run's next keys may come before the others'.
  const size_t per_source = 2 * kMergeStep / sources.size();
  std::vector<std::vector<RunEntry>> read(sources.size());
  std::optional<DedupKey> bound;
  for (size_t s = 0; s < sources.size(); ++s) {
    auto ended = read_run(t, sources[s]->table, after, per_source, read[s]);
    ORVOLAN_TRY(ended);
    if (!*ended && (!bound || read[s].back().key < *bound)) bound = read[s].back().key;
  }
  std::vector<size_t> at(sources.size(), 0);
  uint64_t taken = 0;
  for (;;) {
    // The smallest key left in this step, and the newest source holding it.
    const DedupKey* key = nullptr;
    for (size_t s = 0; s < sources.size(); ++s) {
      if (at[s] == read[s].size() || (bound && *bound < read[s][at[s]].key)) continue;
      if (!key || read[s][at[s]].key < *key) key = &read[s][at[s]].key;
    }
    if (!key) break;
    const DedupKey k = *key;
    size_t holders = 0;
    uint64_t id = 0;
    for (size_t s = 0; s < sources.size(); ++s) {
      if (at[s] < read[s].size() && read[s][at[s]].key == k) {
        id = read[s][at[s]++].id;  // later sources are newer
        ++holders;
        ++taken;
      }
    }
    if (id == 0 && (holders > 1 || last)) continue;
    ORVOLAN_TRY(t.append(out, k, u64_value(id)));
  }
  if (bound) return std::pair{taken, false};
  ORVOLAN_TRY(t.put(out, kGenerationKey, u64_value(sources.back()->generation)));
  for (const HashRun* source : sources) ORVOLAN_TRY(t.clear(source->table));
  ORVOLAN_TRY(t.remove(meta, text(kHashMergeKey)));
  return std::pair{taken, true};
}

// Runs of like size: a tier for each factor of 4 in size.
int tier(const HashRun& run) { return std::bit_width(run.entries >> 12) / 2; }

// The runs to merge next, neighbours in age: a newer run of a higher tier
// than the one before it takes that one in (sizes fall from the oldest run
// to the newest); else kMergeFanIn neighbours of one tier become one of the
// next. So a key is written again about once per fourfold growth of the
// index, and a lookup reads a few runs per tier. As indices into `runs`
// (newest first), the newest first; empty when there is nothing to merge.
std::vector<size_t> runs_to_merge(const std::vector<HashRun>& runs) {
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    if (tier(runs[i]) > tier(runs[i + 1])) return {i, i + 1};
  }
  for (size_t i = 0; i + kMergeFanIn <= runs.size(); ++i) {
    bool alike = true;
    for (size_t j = 1; j < kMergeFanIn; ++j) alike = alike && tier(runs[i + j]) == tier(runs[i]);
    if (alike) {
      std::vector<size_t> picked;
      for (size_t j = 0; j < kMergeFanIn; ++j) picked.push_back(i + j);
      return picked;
    }
  }
  return {};
}

}  // namespace

Result<void> merge_hash_runs(KvStore& db, uint64_t budget, const std::function<void()>& part_committed) {
  uint64_t done = 0;
  while (done < budget) {
    {
      // Mostly there is nothing to do, which a read finds out without a
      // write transaction (and its syncs). Without a reader slot to find
      // out, the merge waits for a later checkpoint: it only compacts the
      // index, and every key answers from its run meanwhile.
      auto txn = db.begin_read();
      if (!txn) return {};
      auto meta = (*txn)->open_table(kMetaTable);
      ORVOLAN_TRY(meta);
      auto recorded = (*txn)->get(*meta, text(kHashMergeKey));
      ORVOLAN_TRY(recorded);
      auto slots = list_runs(**txn);
      ORVOLAN_TRY(slots);
      const bool due = !runs_to_merge(slots->runs).empty() && !slots->free.empty();
      if (!*recorded && slots->leftovers.empty() && !due) return {};
    }
    auto txn_or = db.begin_write();
    ORVOLAN_TRY(txn_or);
    KvWriteTransaction& t = **txn_or;
    auto meta = t.open_table(kMetaTable);
    ORVOLAN_TRY(meta);
    auto slots = list_runs(t);
    ORVOLAN_TRY(slots);
    auto find_run = [&](size_t slot) -> const HashRun* {
      for (const HashRun& run : slots->runs) {
        if (run.slot == slot) return &run;
      }
      return nullptr;
    };
    std::optional<MergeSlots> merge;
    auto recorded = t.get(*meta, text(kHashMergeKey));
    ORVOLAN_TRY(recorded);
    if (*recorded) {
      auto value = decode_u64(**recorded);
      ORVOLAN_TRY(value);
      merge = unpack(*value);
      // Sources that are no runs (any more), or a target that is one: the
      // record is stale; the leftover target is emptied below.
      bool stale = merge->sources.size() < 2 || merge->target >= kRunSlots || find_run(merge->target);
      for (size_t slot : merge->sources) stale = stale || !find_run(slot);
      if (stale) {
        merge.reset();
        ORVOLAN_TRY(t.remove(*meta, text(kHashMergeKey)));
      }
    }
    bool cleared = false;
    for (const HashRun& run : slots->leftovers) {
      if (merge && run.slot == merge->target) continue;
      ORVOLAN_TRY(t.clear(run.table));
      cleared = true;
    }
    if (!merge) {
      const std::vector<size_t> picked = runs_to_merge(slots->runs);
      if (picked.empty() || slots->free.empty()) {
        if (cleared) ORVOLAN_TRY(t.commit());
        return {};
      }
      merge = MergeSlots{slots->free.front(), {}};
      for (auto it = picked.rbegin(); it != picked.rend(); ++it) merge->sources.push_back(slots->runs[*it].slot);
      ORVOLAN_TRY(t.put(*meta, text(kHashMergeKey), u64_value(pack(*merge))));
    }
    std::vector<const HashRun*> sources;
    for (size_t slot : merge->sources) sources.push_back(find_run(slot));
    auto out = t.open_table(run_table(merge->target));
    ORVOLAN_TRY(out);
    const bool last = sources.front() == &slots->runs.back();
    auto step = merge_step(t, *meta, sources, *out, last);
    ORVOLAN_TRY(step);
    ORVOLAN_TRY(t.commit());
    if (part_committed) part_committed();
    done += std::max<uint64_t>(step->first, 1);
  }
  return {};
}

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
