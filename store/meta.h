// Meta: the store's metadata. Its durable form is a checkpoint in "meta.db";
// everything after the checkpoint lives in commit records of the segment log
// and in the in-memory deltas below.
//
// Tables of "meta.db" (integer keys big-endian, so they iterate in numeric
// order; integer values little-endian, 8 bytes):
//   "meta"      text -> u64: "blocks", "next_id", "ckpt_segment", "ckpt_offset", "head"
//   "objects"   u64 ObjectId -> 55-byte object row
//   "hashes"    33-byte dedup key -> u64 ObjectId
//   "hashes.1" .. "hashes.40"
//               runs of the dedup index, written since: 33-byte dedup key ->
//               u64 ObjectId, 0 for a key removed; the 1-byte key 0x00 holds
//               the run's generation (u64, newer runs higher)
//   "live"      u32 SegmentId -> u64 live bytes
//   "snapshots" text -> u64 root (0 = none)
//
// Every Meta operation but write_checkpoint runs under the store's main lock.
// The database plus overlay_delta describe the current state; the database
// alone describes the state at checkpoint_position.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "store/delta.h"
#include "store/kv.h"
#include "store/types.h"

namespace orvostore {

// New rows of objects, in the order they were made; a later row of an id
// replaces an earlier one. A full commit keeps the rows that its new nodes
// give one more reference here rather than in its delta (see
// Meta::commit_rows).
using ObjectRows = std::vector<std::pair<ObjectId, Object>>;

// A commit appended to the log and not yet synced: `rows`, then `delta`.
struct Unsynced {
  Unsynced() = default;
  Unsynced(uint64_t seq_, Delta delta_, Position end_, ObjectRows rows_ = {})
      : seq(seq_), delta(std::move(delta_)), end(end_), rows(std::move(rows_)) {}

  uint64_t seq = 0;
  Delta delta;
  Position end;
  ObjectRows rows;  // come before the delta's own entries
};

// A synced commit not yet merged: `rows`, then `delta`.
struct SyncedPart {
  ObjectRows rows;
  Delta delta;

  bool empty() const { return rows.empty() && delta.empty(); }
};

// What Meta::begin_checkpoint hands to write_checkpoint.
struct CheckpointWork {
  Delta delta;
  std::shared_ptr<KvStore> db;
  Position position;
  // Synced commits not yet folded into `delta`, in commit order (see
  // Meta::mark_synced); merge_parts() folds them in, without any lock.
  std::vector<SyncedPart> parts;

  void merge_parts();
};

// Folds `part` into `delta`: its rows, then its delta.
void merge_part(Delta& delta, SyncedPart&& part);

// A run of the dedup index: a table of sorted keys written at once, by a
// checkpoint or by merging runs.
struct HashRun {
  KvTable table;
  uint64_t generation = 0;
  uint64_t entries = 0;  // its keys, the generation's entry not counted
  size_t slot = 0;
};

// A read view of the metadata database (not a device snapshot of the
// "snapshots" table): a read transaction with "objects", "hashes" and the
// index's runs (newest first) open, opened lazily. Owns a reference to its
// database.
struct Snapshot {
  std::shared_ptr<KvStore> db;
  std::unique_ptr<KvReadTransaction> txn;
  KvTable objects;
  KvTable hashes;
  std::vector<HashRun> runs;  // the index's runs as `txn` sees them
  bool active = true;         // false: reset, renewed on its next use
};

// Read transactions for lookups that run concurrently (readers sharing the
// main lock), each used by one reader at a time. Kept transactions are spread
// over slots by thread, so readers on different threads rarely touch the same
// one. A kept transaction goes on seeing the state it began on until
// reset_all(), which the store calls whenever the single read view is dropped
// (under the main lock held alone, so no reader holds one then): after it the
// next lookup renews it on the last commit, and until then it keeps no newer
// state of the database from being reclaimed than the single view would.
class ReadViews {
 public:
  // Takes the fallback's transaction (and with it a reader slot of the
  // database) at once, so that it is there when no other can be had.
  static Result<std::unique_ptr<ReadViews>> open(std::shared_ptr<KvStore> db);
  ~ReadViews();
  ReadViews(const ReadViews&) = delete;
  ReadViews& operator=(const ReadViews&) = delete;

  // The "objects" row of `id` in the database.
  Result<std::optional<Object>> object(ObjectId id);
  // The rows of `ids` into `rows` (as long), through one walk of the table:
  // ids that follow each other cost a step each rather than a search.
  Result<void> objects(std::span<const ObjectId> ids, std::span<std::optional<Object>> rows);
  // Ends the view of every kept transaction. Only while no lookup runs.
  void reset_all();

 private:
  explicit ReadViews(std::shared_ptr<KvStore> db) : db_(std::move(db)) {}

  static constexpr size_t kSlots = 32;
  struct View {
    std::unique_ptr<KvReadTransaction> txn;
    bool active = false;  // false: reset, renewed on its next use
  };
  struct alignas(64) Slot {
    std::atomic<View*> view{nullptr};
  };
  Result<std::unique_ptr<View>> take(size_t slot);
  // Runs `lookup` on a view of the calling thread's slot, or on the shared
  // fallback when the database has none to spare.
  template <typename F>
  Result<void> with_view(F&& lookup);
  Result<KvTable> objects_table(KvReadTransaction& txn);
  void give_back(size_t slot, std::unique_ptr<View> view);

  std::shared_ptr<KvStore> db_;
  std::atomic<int64_t> objects_{-1};  // the table's handle once known
  std::array<Slot, kSlots> slots_{};
  // Serialises the fallback when the database has no transaction to spare
  // (every reader slot of its lock file taken); kept reset between uses.
  std::mutex fallback_mutex_;
  std::unique_ptr<KvReadTransaction> fallback_;
};

class Meta {
 public:
  // Creates the database file with the keys of a new store of `blocks`
  // blocks and the four empty tables, commits and closes it.
  static Result<void> create(const std::filesystem::path& path, uint64_t blocks);
  // Opens an existing database file.
  static Result<Meta> open(const std::filesystem::path& path);
  // Opens over an already opened database (tests put a FaultyKvStore here).
  static Result<Meta> open(std::shared_ptr<KvStore> db);

  Meta(Meta&&) noexcept = default;
  Meta& operator=(Meta&&) noexcept = default;

  // Overlay first, then the read view.
  Result<std::optional<ObjectId>> find(RecordKind kind, const Hash& hash);
  Result<std::optional<Object>> object(ObjectId id);
  // The same for readers that share the main lock, safe to call from several
  // at once (each reads the database through a view of its own): the overlay,
  // then the database's last commit, which holds everything the overlay no
  // longer does.
  Result<std::optional<Object>> object_shared(ObjectId id) const;
  // Its two halves: the overlay's entry for `id` (a freed object's answers
  // none), null when the overlay has none; and the database's last commit.
  const std::optional<Object>* overlay_object(ObjectId id) const;
  Result<std::optional<Object>> stored_object(ObjectId id) const;
  // stored_object of each of `ids`, into `rows` (as long).
  Result<void> stored_objects(std::span<const ObjectId> ids, std::span<std::optional<Object>> rows) const;
  // The read view, opened on first use after the last checkpoint. The
  // pointer is valid until the next end_checkpoint.
  Result<Snapshot*> snapshot();

  // --- changes; each goes into commit_delta and overlay_delta ---
  // One more reference to `id`: its row with refs + 1. Corrupt "reference
  // to a missing object" when there is no such object, "reference count
  // overflow" at the u32 maximum; nothing changes then. One lookup when the
  // row is in the overlay (as the rows of every object stored since the last
  // checkpoint are). `aside`: the new row goes to commit_rows instead,
  // unless commit_delta holds the id already.
  Result<void> add_ref(ObjectId id, bool aside = false);
  // set_block and set_blocks take their map nodes from `spares` while it
  // has some.
  void put_object(ObjectId id, const Object& object);
  void free_object(ObjectId id);
  void put_hash(const DedupKey& key, ObjectId id);
  void remove_hash(const DedupKey& key);
  // Hands out next_id and records the grown counter. Corrupt "ids start at 1"
  // when a damaged store holds 0.
  Result<ObjectId> allocate_id();
  void set_head(std::optional<ObjectId> root);
  // Block entries go into commit_delta only.
  void set_block(uint64_t block, ObjectId id, DeltaSpares* spares = nullptr);
  // set_block for the blocks from `first` on, one for each entry of `ids`.
  void set_blocks(uint64_t first, std::span<const ObjectId> ids, DeltaSpares* spares = nullptr);
  // Corrupt "live bytes never go negative" when the counter would go below
  // zero or past the u64 range; nothing changes then.
  Result<void> add_live(SegmentId segment, int64_t difference);
  void drop_segment(SegmentId segment);

  // --- the writers' side ---
  // Objects in the overlay: what the checkpoint has yet to move into the
  // database, by which the writers are paced.
  size_t overlay_objects() const { return overlay_delta.objects.size(); }
  // Room in commit_delta for `entries` more objects and hash keys, made in
  // one step each rather than by rehashing along the way. `fresh`, sized
  // before the main lock, becomes commit_delta when that is empty; what a
  // failed write left there stays.
  void reserve_commit(Delta& fresh, size_t entries);
  // Loads the overlay's index slots for the dedup keys of `hashes` and for
  // the next `new_ids` ids, ahead of the lookups.
  void prefetch_overlay(RecordKind kind, std::span<const Hash> hashes, size_t new_ids) const;
  // Room in the overlay for `entries` objects and hash keys, made at once.
  void reserve_overlay(size_t entries) {
    overlay_delta.objects.reserve(entries);
    overlay_delta.hashes.reserve(entries);
  }

  // --- the life of a commit ---
  // None when commit_delta is empty; otherwise hands it out.
  std::optional<Delta> take_commit();
  // next_id as the last commit handed out (or replayed, or the checkpoint)
  // left it: the commit being built made every object at or above it, so
  // its payload may leave out their hash entries (Delta::encode_to), which
  // replay implies back from the same bound.
  ObjectId commit_first_id() const { return commit_first_id_; }
  // Hands out commit_rows, which go before the delta of the same commit.
  ObjectRows take_commit_rows() { return std::exchange(commit_rows, {}); }
  // Moves every unsynced commit up to `seq` into synced_delta.
  void synced(uint64_t seq);
  // The same, but the commits only join synced_parts, unmerged: under the
  // main lock this costs a move per commit, however large the commits. The
  // checkpoint that takes them merges them with no lock held.
  void mark_synced(uint64_t seq);
  // Applies a commit found after the checkpoint at open time. Block entries
  // are left to the caller (they go to the tree).
  void replay(const Delta& delta, Position end);

  // --- checkpoint ---
  // None when nothing was synced since the last checkpoint.
  std::optional<CheckpointWork> begin_checkpoint();
  // After a successful write_checkpoint: drops the read view and removes
  // from the overlay only what still equals what was written.
  void end_checkpoint(const Delta& checkpointed, Position position);
  // Drops the read view; the next lookup renews it on the last commit. Safe
  // at any time: what the database holds beyond the view is in the overlay
  // until end_checkpoint. Its transaction is only reset and keeps its reader
  // slot, so a lookup under the lock finds one even when readers and the
  // writers' lookups before the lock have taken every other.
  void drop_read_view() {
    if (read_view_) {
      read_view_->txn->reset();
      read_view_->active = false;
    }
    read_views_->reset_all();
  }

  // end_checkpoint in steps, for a caller that lets readers and writers take
  // the main lock in between (each step runs under it). Constructing it is
  // the first step: it moves the checkpoint position, drops the read view
  // and settles head, next_id and the snapshot table. Each step() then
  // removes the overlay entries that still equal the checkpointed ones, for
  // the next `limit` entries of the checkpointed delta. Between steps the
  // overlay still holds some entries equal to the database's rows, which
  // changes no lookup. `checkpointed` must outlive it unchanged.
  class CheckpointEnd {
   public:
    CheckpointEnd(Meta& meta, const Delta& checkpointed, Position position);
    // True once every entry has been looked at. `dropped` sees each object
    // whose overlay entry went (its row now answers from the database).
    bool step(size_t limit, const std::function<void(ObjectId, const Object&)>& dropped = {});

   private:
    Meta& meta_;
    const Delta& delta_;
    decltype(Delta::objects)::const_iterator object_;
    decltype(Delta::hashes)::const_iterator hash_;
    decltype(Delta::live)::const_iterator live_;
  };

  // Device size in blocks; fixed at creation.
  uint64_t blocks() const { return blocks_; }
  // The id allocate_id hands out next; grows only (replay and allocate_id).
  ObjectId next_id() const { return next_id_; }

  std::optional<ObjectId> head;
  SnapshotTable snapshots;
  std::map<SegmentId, uint64_t> live;

  Delta overlay_delta;  // every change since the last checkpoint, no block entries
  Delta commit_delta;   // the commit being built
  // Rows of the commit being built that come before commit_delta's entries:
  // a full commit's new nodes give each of their entries one more
  // reference, tens of thousands of rows, which an insert each into
  // commit_delta's map would cost under the main lock. No id here is
  // followed by a later row of it here once commit_delta holds the id, so
  // "rows, then commit_delta" keeps the order of the changes.
  ObjectRows commit_rows;
  Delta synced_delta;   // synced commits not yet checkpointed
  // Synced commits after those in synced_delta, not yet merged, in order.
  std::vector<SyncedPart> synced_parts;
  Position checkpoint_position;
  Position synced_position;
  std::deque<Unsynced> unsynced;  // in commit order

  const std::shared_ptr<KvStore>& db() const { return db_; }

 private:
  Meta() = default;

  uint64_t blocks_ = 0;
  ObjectId next_id_ = 1;
  ObjectId commit_first_id_ = 1;
  std::shared_ptr<KvStore> db_;  // shared with a running write_checkpoint
  std::unique_ptr<Snapshot> read_view_;
  std::unique_ptr<ReadViews> read_views_;  // for object_shared
};

// Scattered rows (changes of existing "objects" rows, hash keys put into a
// run that is there already) that one write transaction of a checkpoint
// takes at most; appended rows ("objects" rows of new objects, the hash keys
// of a new run) count 1/16 each. A scattered row changes about one page of
// its own, and the
// database keeps every page a transaction changes in memory (and reuses that
// memory for later transactions) and cannot reuse in the file the pages that
// its last transactions replaced. So this bounds both the memory a checkpoint
// takes (about 32 MiB) and the free pages the file carries, whatever the size
// of the tables and of the checkpoint.
inline constexpr size_t kCheckpointBatch = 8192;

// Writes one checkpoint without any store lock: the delta's objects, hashes,
// live counters and snapshot table, "head" when changed, "next_id" when
// present, and always the checkpoint position. Block entries are not written.
//
// The delta's hash keys go into a run of their own, appended in key order
// (a small delta's into the newest run while that is small and no merge
// reads it; run_for_checkpoint), removed keys with id 0; removed keys also
// leave "hashes", which the runs never grow.
// Inserting random keys into one large table would change about a page per
// key once the table has more pages than a checkpoint has keys. After the
// checkpoint's last transaction, neighbouring runs of like size are merged
// (merge_hash_runs), so each key is written again about once per fivefold
// growth of the index and a lookup reads O(log keys) runs.
//
// Rows go in write transactions of at most kCheckpointBatch scattered rows
// each; the last transaction holds the rest, every removal, the live
// counters, the snapshot table and the "meta" keys, so the checkpoint moves
// only when all of it is in. The earlier ones only add and change rows ahead
// of the database's checkpoint position: every key they touch belongs to a
// commit after that position, which the next open replays (its overlay
// answering first), while everything the state at that position holds stays
// in the database. `Meta::open` reads only "meta", "live" and "snapshots",
// which only the last transaction writes. So after a failure or a crash the
// database plus the replay still describe the state at the previous
// checkpoint position and beyond.
//
// `part_committed` runs after each earlier transaction commits, without any
// store lock; the store drops its read view there, so the pages those
// transactions replaced can be reused by the next ones.
Result<void> write_checkpoint(KvStore& db, const Delta& delta, uint64_t offset, SegmentId segment,
                              const std::function<void()>& part_committed = {});

// Merges the runs of the dedup index while neighbours in age are of like
// size (or a newer one is larger), merging about `budget` keys at most (a
// merge left unfinished goes on at the next call, also after a reopen).
// Each merge writes a new run in a free slot over transactions of a bounded
// size and, in its last, empties the runs it replaces, so every commit
// leaves every key findable. Several merges, of other runs each, may be
// under way; each transaction goes on with the one of the fewest keys
// (next_merge). A run left half written with no merge under way is emptied
// (it has no generation yet; its sources still hold all it holds), and so
// is the record of a merge that cannot go on. `part_committed` runs after
// each transaction.
Result<void> merge_hash_runs(KvStore& db, uint64_t budget, const std::function<void()>& part_committed = {});

// The dedup index of the database, as `txn` sees it: the id of the newest
// entry for `key`, in the runs (newest first) and then in "hashes", whose
// object "objects" holds under this very kind and hash. Entries of removed
// keys, and entries whose object is gone or holds other content (the runs
// keep such entries until a merge drops them), answer nothing: an entry
// missing costs only space, one believed wrongly would be corruption.
Result<std::optional<ObjectId>> find_indexed(KvReadTransaction& txn, KvTable objects, KvTable hashes,
                                             std::span<const HashRun> runs, const DedupKey& key);

// The runs of the dedup index that `txn` sees, newest first.
Result<std::vector<HashRun>> open_hash_runs(KvReadTransaction& txn);

// What the database's last commit holds for the dedup keys of `hashes` (of
// `kind`), read through a read transaction of its own, so safe to call with
// no store lock held, beside the checkpoint's writes. `position` is the
// checkpoint position that the same commit holds: the answers stand for the
// store's state while Meta::checkpoint_position is at or before it, for every
// key the overlay does not hold (everything a checkpoint writes stays in the
// overlay until the checkpoint's end has moved checkpoint_position to it).
struct CommittedIds {
  Position position;
  std::vector<std::optional<ObjectId>> ids;  // in the order of `hashes`
};
Result<CommittedIds> find_committed(KvStore& db, RecordKind kind, std::span<const Hash> hashes);

}  // namespace orvostore
