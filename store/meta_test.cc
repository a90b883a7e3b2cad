#include "store/meta.h"
#include "store/hash_runs.h"
#include "store/kv_test_dir.h"
#include "store/testing/faulty_kv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvostore {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

KvBytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Bytes u64(uint64_t v) {
  Bytes b(8);
  le::put64(b.data(), v);
  return b;
}

Bytes be64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * (7 - i)));
  return b;
}

Hash hash_of(uint8_t seed) {
  Hash h;
  h.fill(seed);
  return h;
}

Object object_with(uint8_t seed, uint32_t refs) {
  Object o;
  o.hash = hash_of(seed);
  o.kind = RecordKind::Block;
  o.refs = refs;
  o.location = Location{SegmentId(1), 100u * seed, 4000, Codec::Lz4};
  return o;
}

class MetaTest : public TempDirTest {
 protected:

  void create(uint64_t blocks = 1u << 20) {
    auto r = Meta::create(path_, blocks);
    ASSERT_TRUE(r) << r.error().debug();
  }

  Meta open() {
    auto m = Meta::open(path_);
    EXPECT_TRUE(m) << m.error().debug();
    if (!m) std::abort();
    return std::move(*m);
  }

  // Changes the file underneath, as damage or an older writer would.
  void edit(std::string_view table, const std::function<void(KvWriteTransaction&, KvTable)>& change) {
    auto db = open_kv_store(path_);
    ASSERT_TRUE(db);
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    auto t = (*txn)->open_table(table);
    ASSERT_TRUE(t);
    change(**txn, *t);
    ASSERT_TRUE((*txn)->commit());
  }
  void put(std::string_view table, KvBytes key, KvBytes value) {
    edit(table, [&](KvWriteTransaction& txn, KvTable t) { ASSERT_TRUE(txn.put(t, key, value)); });
  }
  void remove(std::string_view table, KvBytes key) {
    edit(table, [&](KvWriteTransaction& txn, KvTable t) { ASSERT_TRUE(txn.remove(t, key)); });
  }

  std::string open_failure() {
    auto m = Meta::open(path_);
    if (m) return "opened";
    EXPECT_TRUE(m.error().is(Error::Kind::Corrupt)) << m.error().debug();
    return m.error().detail();
  }

  // Runs one whole checkpoint of everything synced.
  static void checkpoint(Meta& m) {
    auto work = m.begin_checkpoint();
    ASSERT_TRUE(work);
    ASSERT_TRUE(write_checkpoint(*work->db, work->delta, work->position.offset, work->position.segment));
    m.end_checkpoint(work->delta, work->position);
  }

  // Moves the commit being built through the log: unsynced, then synced.
  static void commit_and_sync(Meta& m, uint64_t seq, Position end) {
    auto d = m.take_commit();
    ASSERT_TRUE(d);
    m.unsynced.push_back(Unsynced{seq, std::move(*d), end});
    m.synced(seq);
  }

};

TEST_F(MetaTest, NewStoreOpensWithItsInitialState) {
  create(2048);
  Meta m = open();
  EXPECT_EQ(m.blocks(), 2048u);
  EXPECT_EQ(m.next_id(), 1u);
  EXPECT_EQ(m.head, std::nullopt);
  EXPECT_EQ(m.checkpoint_position, (Position{SegmentId(1), 0}));
  EXPECT_EQ(m.synced_position, m.checkpoint_position);
  EXPECT_TRUE(m.live.empty());
  EXPECT_TRUE(m.snapshots.empty());
  EXPECT_TRUE(m.overlay_delta.empty() && m.commit_delta.empty() && m.synced_delta.empty());
  EXPECT_TRUE(m.unsynced.empty());
  auto found = m.find(RecordKind::Block, hash_of(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_FALSE(m.begin_checkpoint());

  auto txn = (*open_kv_store(path_))->begin_read();
  for (auto table : {"meta", "objects", "hashes", "live", "snapshots"}) {
    EXPECT_TRUE((*txn)->open_table(table)) << table;
  }
}

TEST_F(MetaTest, OpenOfAMissingFileIsADbErrorAndCreatesNothing) {
  auto m = Meta::open(path_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(Error::Kind::Db));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(MetaTest, CreateRefusesAnExistingFile) {
  create();
  auto again = Meta::create(path_, 8);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Error::Kind::Db));
}

TEST_F(MetaTest, CheckpointLacksARequiredKey) {
  for (auto key : {"blocks", "next_id", "ckpt_segment", "ckpt_offset"}) {
    reset_dir();
    create();
    remove("meta", text(key));
    EXPECT_EQ(open_failure(), "checkpoint lacks a required key") << key;
    auto m = Meta::open(path_);
    EXPECT_EQ(m.error().message(), "corrupt store: checkpoint lacks a required key");
  }
}

TEST_F(MetaTest, DamagedValuesAreCorruptNotFaults) {
  struct Case {
    const char* name;
    std::string table;
    Bytes key;
    Bytes value;
    std::string_view want;
  };
  auto key = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const Case cases[] = {
      {"short meta value", "meta", key("ckpt_offset"), Bytes(7, 0), "undecodable metadata value"},
      {"long head value", "meta", key("head"), Bytes(9, 0), "undecodable metadata value"},
      {"zero blocks", "meta", key("blocks"), u64(0), "device size out of range"},
      {"device past 64-bit bytes", "meta", key("blocks"), u64(uint64_t(1) << 52), "device size out of range"},
      {"next id 0", "meta", key("next_id"), u64(0), "ids start at 1"},
      {"live key of 3 bytes", "live", Bytes{0, 0, 1}, u64(1), "undecodable metadata value"},
      {"live value of 4 bytes", "live", Bytes{0, 0, 0, 1}, Bytes(4, 0), "undecodable metadata value"},
      {"snapshot root of 1 byte", "snapshots", key("s"), Bytes(1, 0), "undecodable metadata value"},
  };
  for (const auto& c : cases) {
    reset_dir();
    create();
    put(c.table, c.key, c.value);
    EXPECT_EQ(open_failure(), c.want) << c.name;
  }
}

TEST_F(MetaTest, LargestDeviceOpens) {
  create();
  put("meta", text("blocks"), u64((uint64_t(1) << 52) - 1));
  EXPECT_EQ(open().blocks(), (uint64_t(1) << 52) - 1);
}

TEST_F(MetaTest, HeadAndTablesLoadAtOpen) {
  create();
  {
    Meta m = open();
    EXPECT_EQ(m.head, std::nullopt);  // no "head" key
  }
  put("meta", text("head"), u64(0));
  EXPECT_EQ(open().head, std::nullopt);
  put("meta", text("head"), u64(42));
  put("meta", text("ckpt_segment"), u64((uint64_t(7) << 32) | 3));
  put("live", Bytes{0, 0, 1, 0}, u64(4148));
  put("snapshots", text("kept"), u64(42));
  put("snapshots", text("none"), u64(0));
  Meta m = open();
  EXPECT_EQ(m.head, ObjectId(42));
  EXPECT_EQ(m.checkpoint_position.segment, SegmentId(3));  // the low 32 bits
  EXPECT_EQ(m.live, (std::map<SegmentId, uint64_t>{{SegmentId(256), 4148}}));
  EXPECT_EQ(m.snapshots, (SnapshotTable{{"kept", 42}, {"none", std::nullopt}}));
}

TEST_F(MetaTest, UndecodableObjectRow) {
  create();
  ObjectRow good = encode_object_row(object_with(1, 1));
  Bytes reserved(good.begin(), good.end());
  reserved[37] = 1;
  Bytes kind(good.begin(), good.end());
  kind[32] = 2;
  Bytes codec(good.begin(), good.end());
  codec[54] = 2;
  const Bytes rows[] = {Bytes(good.begin(), good.end() - 1), Bytes(56, 0), reserved, kind, codec, Bytes{}};
  ObjectId id = 10;
  for (const auto& row : rows) put("objects", be64(id++), row);
  put("objects", be64(id), Bytes(good.begin(), good.end()));

  Meta m = open();
  for (ObjectId bad = 10; bad < id; ++bad) {
    auto o = m.object(bad);
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error().message(), "corrupt store: undecodable object row") << bad;
  }
  auto o = m.object(id);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, object_with(1, 1));
  EXPECT_EQ(*m.object(999), std::nullopt);
}

TEST_F(MetaTest, HashRowOfTheWrongLengthIsCorrupt) {
  create();
  put("hashes", dedup_key(RecordKind::Node, hash_of(3)), Bytes(3, 1));
  Meta m = open();
  auto f = m.find(RecordKind::Node, hash_of(3));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().detail(), "undecodable metadata value");
}

TEST_F(MetaTest, OverlayAnswersBeforeTheDatabase) {
  create();
  DedupKey kept = dedup_key(RecordKind::Block, hash_of(1));
  DedupKey removed = dedup_key(RecordKind::Block, hash_of(2));
  DedupKey zero = dedup_key(RecordKind::Block, hash_of(3));
  put("hashes", kept, u64(1));
  put("hashes", removed, u64(2));
  put("hashes", zero, u64(0));
  for (uint8_t i = 1; i <= 3; ++i) put("objects", be64(i), encode_object_row(object_with(i, 1)));

  Meta m = open();
  m.remove_hash(removed);
  m.free_object(2);
  m.put_object(3, object_with(3, 9));
  m.put_hash(dedup_key(RecordKind::Node, hash_of(1)), 3);

  EXPECT_EQ(*m.find(RecordKind::Block, hash_of(1)), ObjectId(1));
  EXPECT_EQ(*m.find(RecordKind::Block, hash_of(2)), std::nullopt);  // removed in the overlay
  EXPECT_EQ(*m.find(RecordKind::Block, hash_of(3)), std::nullopt);  // a stored 0
  EXPECT_EQ(*m.find(RecordKind::Node, hash_of(1)), ObjectId(3));    // same hash, other kind
  EXPECT_EQ(*m.object(1), object_with(1, 1));
  EXPECT_EQ(*m.object(2), std::nullopt);  // freed in the overlay
  EXPECT_EQ(*m.object(3), object_with(3, 9));
  EXPECT_EQ(m.commit_delta.objects, m.overlay_delta.objects);
  EXPECT_EQ(m.commit_delta.hashes, m.overlay_delta.hashes);
}

TEST_F(MetaTest, ChangesGoIntoBothDeltasButBlocksOnlyIntoTheCommit) {
  create();
  Meta m = open();
  auto id = m.allocate_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(m.next_id(), 2u);
  m.set_head(7);
  m.set_block(5, 1);
  ASSERT_TRUE(m.add_live(SegmentId(1), 4148));
  EXPECT_EQ(m.commit_delta.next_id, 2u);
  EXPECT_EQ(m.overlay_delta.next_id, 2u);
  EXPECT_EQ(m.overlay_delta.head, m.commit_delta.head);
  EXPECT_EQ(m.overlay_delta.live, m.commit_delta.live);
  EXPECT_EQ(m.commit_delta.blocks, (std::map<uint64_t, ObjectId>{{5, 1}}));
  EXPECT_TRUE(m.overlay_delta.blocks.empty());

  auto taken = m.take_commit();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->blocks.size(), 1u);
  EXPECT_TRUE(m.commit_delta.empty());
  EXPECT_FALSE(m.take_commit());

  m.set_head(0);  // 0 is no root
  ASSERT_TRUE(m.commit_delta.head);
  EXPECT_EQ(*m.commit_delta.head, std::nullopt);
  EXPECT_EQ(m.head, std::nullopt);
}

// A run of block entries ends as the same entries set one by one would:
// into an empty commit, after entries below it, and over entries it meets.
TEST_F(MetaTest, BlockRunsEqualSingleBlockEntries) {
  create();
  struct Case {
    std::vector<std::pair<uint64_t, ObjectId>> before;
    uint64_t first;
    std::vector<ObjectId> ids;
  };
  const Case cases[] = {
      {{}, 10, {1, 2, 3}},
      {{{2, 7}}, 10, {1, 0, 3}},
      {{{11, 7}, {40, 8}}, 10, {1, 2, 3}},
      {{{12, 7}}, 10, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Meta m = open();
    for (const auto& [block, id] : c.before) m.set_block(block, id);
    Delta single = m.commit_delta;
    for (size_t i = 0; i < c.ids.size(); ++i) single.blocks.insert_or_assign(c.first + i, c.ids[i]);
    DeltaSpares spares;
    spares.make(2);  // fewer than the run: the rest are allocated
    m.set_blocks(c.first, c.ids, &spares);
    EXPECT_EQ(m.commit_delta, single) << c.first;
    EXPECT_TRUE(m.overlay_delta.blocks.empty());
  }
}

TEST_F(MetaTest, LiveBytesNeverGoNegative) {
  create();
  Meta m = open();
  ASSERT_TRUE(m.add_live(SegmentId(2), 100));
  ASSERT_TRUE(m.add_live(SegmentId(2), -40));
  EXPECT_EQ(m.live.at(SegmentId(2)), 60u);

  auto under = m.add_live(SegmentId(2), -61);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().message(), "corrupt store: live bytes never go negative");
  auto missing = m.add_live(SegmentId(9), -1);
  ASSERT_FALSE(missing);
  auto lowest = m.add_live(SegmentId(2), std::numeric_limits<int64_t>::min());
  ASSERT_FALSE(lowest);
  EXPECT_EQ(m.live.at(SegmentId(2)), 60u);
  EXPECT_FALSE(m.live.contains(SegmentId(9)));
  EXPECT_EQ(m.commit_delta.live.at(SegmentId(2)), 60u);

  m.live[SegmentId(3)] = std::numeric_limits<uint64_t>::max() - 1;
  EXPECT_TRUE(m.add_live(SegmentId(3), 1));
  EXPECT_FALSE(m.add_live(SegmentId(3), 1));
}

TEST_F(MetaTest, IdZeroInADamagedStoreIsNotHandedOut) {
  create();
  Meta m = open();
  Delta wrapped;  // a counter that wrapped around
  wrapped.next_id = 0;
  m.replay(wrapped, Position{SegmentId(1), 0});
  auto id = m.allocate_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().detail(), "ids start at 1");
}

TEST_F(MetaTest, SyncedMovesOnlyCommitsUpToTheSequence) {
  create();
  Meta m = open();
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    Delta d;
    d.live[SegmentId(1)] = seq * 10;
    d.blocks[seq] = seq;
    m.unsynced.push_back(Unsynced{seq, std::move(d), Position{SegmentId(1), seq * 100}});
  }
  m.synced(2);
  ASSERT_EQ(m.unsynced.size(), 1u);
  EXPECT_EQ(m.unsynced.front().seq, 3u);
  EXPECT_EQ(m.synced_position, (Position{SegmentId(1), 200}));
  EXPECT_EQ(m.synced_delta.live.at(SegmentId(1)), 20u);
  EXPECT_EQ(m.synced_delta.blocks, (std::map<uint64_t, ObjectId>{{1, 1}, {2, 2}}));
  m.synced(2);
  EXPECT_EQ(m.unsynced.size(), 1u);
}

// mark_synced leaves the commits unmerged for the checkpoint to merge; the
// result is what synced would have made, later commits winning per key,
// also when both are used one after the other.
TEST_F(MetaTest, MarkSyncedLeavesCommitsForTheCheckpointToMergeInOrder) {
  create();
  Meta m = open();
  auto push = [&](uint64_t seq) {
    Delta d;
    d.live[SegmentId(1)] = seq * 10;
    d.live[SegmentId(uint32_t(seq + 1))] = seq;
    d.blocks[seq] = seq;
    d.next_id = seq + 100;
    m.unsynced.push_back(Unsynced{seq, std::move(d), Position{SegmentId(1), seq * 100}});
  };
  for (uint64_t seq = 1; seq <= 4; ++seq) push(seq);
  m.mark_synced(2);
  EXPECT_EQ(m.synced_parts.size(), 2u);
  EXPECT_TRUE(m.synced_delta.empty());
  EXPECT_EQ(m.synced_position, (Position{SegmentId(1), 200}));
  ASSERT_EQ(m.unsynced.size(), 2u);

  auto work = m.begin_checkpoint();
  ASSERT_TRUE(work);
  EXPECT_TRUE(m.synced_parts.empty());
  work->merge_parts();
  EXPECT_TRUE(work->parts.empty());
  EXPECT_EQ(work->delta.live, (std::map<SegmentId, std::optional<uint64_t>>{
                                  {SegmentId(1), 20}, {SegmentId(2), 1}, {SegmentId(3), 2}}));
  EXPECT_EQ(work->delta.blocks, (std::map<uint64_t, ObjectId>{{1, 1}, {2, 2}}));
  EXPECT_EQ(work->delta.next_id, 102u);
  EXPECT_EQ(work->position, (Position{SegmentId(1), 200}));

  m.mark_synced(3);
  m.synced(4);  // merges what mark_synced left first
  EXPECT_TRUE(m.synced_parts.empty());
  EXPECT_EQ(m.synced_delta.live.at(SegmentId(1)), 40u);
  EXPECT_EQ(m.synced_delta.next_id, 104u);
  EXPECT_EQ(m.synced_delta.blocks, (std::map<uint64_t, ObjectId>{{3, 3}, {4, 4}}));
}

// A full commit's references set aside: a row goes to commit_rows unless the
// commit delta holds its id already, and the commit's record, its merge at
// a sync and its merge at a checkpoint all read "rows, then the delta", so
// each id ends at its last row.
TEST_F(MetaTest, RowsSetAsideComeBeforeTheDeltaEverywhere) {
  create();
  Meta m = open();
  for (uint8_t seed = 1; seed <= 3; ++seed) m.put_object(seed, object_with(seed, 0));
  ASSERT_TRUE(m.take_commit());
  m.put_object(3, object_with(3, 0));  // 3 is in the commit being built
  ASSERT_TRUE(m.add_ref(1, /*aside=*/true));
  ASSERT_TRUE(m.add_ref(1, /*aside=*/true));  // twice: the later row wins
  ASSERT_TRUE(m.add_ref(2, /*aside=*/true));
  ASSERT_TRUE(m.add_ref(3, /*aside=*/true));
  EXPECT_EQ(m.commit_rows, (ObjectRows{{1, object_with(1, 1)}, {1, object_with(1, 2)}, {2, object_with(2, 1)}}));
  EXPECT_EQ(m.commit_delta.objects.at(3), object_with(3, 1));
  EXPECT_FALSE(m.commit_delta.objects.contains(1));
  m.free_object(2);  // a later change of an id set aside lands in the delta
  EXPECT_EQ((*m.overlay_object(1)), object_with(1, 2));

  ObjectRows rows = m.take_commit_rows();
  EXPECT_TRUE(m.commit_rows.empty());
  auto delta = m.take_commit();
  ASSERT_TRUE(delta);
  decltype(Delta::objects) want;
  want.insert_or_assign(1, std::optional<Object>(object_with(1, 2)));
  want.insert_or_assign(2, std::optional<Object>());
  want.insert_or_assign(3, std::optional<Object>(object_with(3, 1)));

  std::vector<uint8_t> payload;
  Delta::encode_rows(rows, payload);
  delta->encode_to(payload);
  auto decoded = Delta::decode(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->objects, want);

  for (const bool at_checkpoint : {true, false}) {
    SCOPED_TRACE(at_checkpoint ? "merged by the checkpoint" : "merged at the sync");
    m.unsynced.push_back(Unsynced{1, Delta(*delta), Position{SegmentId(1), 100}, rows});
    if (at_checkpoint) {
      m.mark_synced(1);
      auto work = m.begin_checkpoint();  // takes everything synced so far
      ASSERT_TRUE(work);
      work->merge_parts();
      EXPECT_EQ(work->delta.objects, want);
    } else {
      m.synced(1);
      EXPECT_EQ(m.synced_delta.objects, want);
    }
  }
}

TEST_F(MetaTest, ReplayAppliesACommitFoundAfterTheCheckpoint) {
  create();
  put("live", Bytes{0, 0, 0, 1}, u64(500));
  put("live", Bytes{0, 0, 0, 2}, u64(600));
  put("objects", be64(4), encode_object_row(object_with(4, 1)));
  Meta m = open();

  Delta d;
  d.head = std::optional<ObjectId>(9);
  d.next_id = 12;
  d.snapshots = SnapshotTable{{"s", 9}};
  d.live[SegmentId(1)] = 700;
  d.live[SegmentId(2)] = std::nullopt;
  d.objects[4] = std::nullopt;
  d.objects[11] = object_with(11, 0);
  d.hashes[dedup_key(RecordKind::Block, hash_of(11))] = 11;
  d.blocks[3] = 11;
  m.replay(d, Position{SegmentId(2), 4096});

  EXPECT_EQ(m.head, ObjectId(9));
  EXPECT_EQ(m.next_id(), 12u);
  EXPECT_EQ(m.snapshots, (SnapshotTable{{"s", 9}}));
  EXPECT_EQ(m.live, (std::map<SegmentId, uint64_t>{{SegmentId(1), 700}}));
  EXPECT_EQ(*m.object(4), std::nullopt);
  EXPECT_EQ(*m.object(11), object_with(11, 0));
  EXPECT_EQ(*m.find(RecordKind::Block, hash_of(11)), ObjectId(11));
  EXPECT_TRUE(m.overlay_delta.blocks.empty());
  EXPECT_EQ(m.synced_delta, d);
  EXPECT_EQ(m.synced_position, (Position{SegmentId(2), 4096}));
  EXPECT_TRUE(m.commit_delta.empty());

  // The replayed commit reaches the database with the first checkpoint.
  checkpoint(m);
  Meta again = open();
  EXPECT_EQ(again.head, ObjectId(9));
  EXPECT_EQ(again.next_id(), 12u);
  EXPECT_EQ(again.checkpoint_position, (Position{SegmentId(2), 4096}));
  EXPECT_EQ(again.live, m.live);
  EXPECT_EQ(*again.object(4), std::nullopt);
  EXPECT_EQ(*again.object(11), object_with(11, 0));
}

// Each commit's payload leaves out the hash keys of the objects that commit
// made (its first id is where the commit before it left next_id), and
// replaying the payloads over the same checkpoint finds every key again.
TEST_F(MetaTest, ReplayFindsTheKeysACommitsPayloadLeftOut) {
  create();
  Meta m = open();
  std::vector<std::vector<uint8_t>> payloads;
  auto commit = [&] {
    const ObjectId first = m.commit_first_id();
    auto d = m.take_commit();
    ASSERT_TRUE(d);
    payloads.emplace_back();
    d->encode_to(payloads.back(), first);
  };
  auto store = [&](uint8_t seed) {
    auto id = m.allocate_id();
    EXPECT_TRUE(id);
    m.put_object(*id, object_with(seed, 0));
    m.put_hash(dedup_key(RecordKind::Block, hash_of(seed)), *id);
    return *id;
  };
  const ObjectId a = store(1);
  commit();
  EXPECT_EQ(m.commit_first_id(), a + 1);
  const ObjectId b = store(2);
  m.put_object(a, object_with(1, 1));  // an older object's row changes
  commit();
  // Nothing made in between: the next commit's first id stays.
  m.put_object(b, object_with(2, 1));
  commit();
  EXPECT_EQ(m.commit_first_id(), b + 1);
  for (const auto& payload : payloads) {
    auto d = Delta::decode(payload);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->hashes.empty());
  }

  Meta again = open();
  Position end{SegmentId(1), 0};
  for (const auto& payload : payloads) {
    auto d = Delta::decode(payload);
    ASSERT_TRUE(d);
    end.offset += payload.size();
    again.replay(*d, end);
  }
  EXPECT_EQ(*again.find(RecordKind::Block, hash_of(1)), a);
  EXPECT_EQ(*again.find(RecordKind::Block, hash_of(2)), b);
  EXPECT_EQ(again.overlay_delta, m.overlay_delta);
  EXPECT_EQ(again.commit_first_id(), m.commit_first_id());
}

// The checkpoint's end in steps, with writers changing rows between the
// steps: every lookup answers the current value throughout, and what a step
// leaves in the overlay only ever equals the database.
TEST_F(MetaTest, ACheckpointEndInStepsAnswersEveryLookupBetweenTheSteps) {
  create();
  Meta m = open();
  constexpr uint8_t kRows = 40;
  std::map<ObjectId, Object> rows;
  for (uint8_t i = 1; i <= kRows; ++i) {
    ObjectId id = *m.allocate_id();
    rows[id] = object_with(i, 1);
    m.put_object(id, rows[id]);
    m.put_hash(dedup_key(RecordKind::Block, hash_of(i)), id);
  }
  commit_and_sync(m, 1, Position{SegmentId(1), 9000});
  auto work = m.begin_checkpoint();
  ASSERT_TRUE(work);
  ASSERT_TRUE(write_checkpoint(*work->db, work->delta, work->position.offset, work->position.segment));

  Meta::CheckpointEnd end(m, work->delta, work->position);
  EXPECT_EQ(m.checkpoint_position, (Position{SegmentId(1), 9000}));
  size_t steps = 0;
  for (bool done = false; !done; ++steps) {
    done = end.step(3);
    // A writer changes one row between two steps, some before and some after
    // the step that looks at it.
    const ObjectId id = ObjectId(steps % kRows + 1);
    rows[id].refs += 1;
    m.put_object(id, rows[id]);
    for (const auto& [row_id, row] : rows) ASSERT_EQ(*m.object(row_id), row) << row_id << " after step " << steps;
  }
  EXPECT_GT(steps, 10u);
  for (uint8_t i = 1; i <= kRows; ++i) EXPECT_EQ(*m.find(RecordKind::Block, hash_of(i)), ObjectId(i));
  EXPECT_TRUE(m.overlay_delta.hashes.empty());
  // The rows changed after the checkpoint stay in the overlay; the others left it.
  for (const auto& [id, row] : rows) EXPECT_EQ(m.overlay_delta.objects.contains(id), row.refs != 1) << id;
}

TEST_F(MetaTest, CheckpointKeepsRowsChangedAgainBeforeItEnds) {
  create();
  Meta m = open();
  DedupKey k1 = dedup_key(RecordKind::Block, hash_of(1));
  DedupKey k2 = dedup_key(RecordKind::Block, hash_of(2));
  for (uint8_t i = 1; i <= 3; ++i) {
    ObjectId id = *m.allocate_id();
    m.put_object(id, object_with(i, 1));
    m.put_hash(dedup_key(RecordKind::Block, hash_of(i)), id);
  }
  ASSERT_TRUE(m.add_live(SegmentId(1), 3 * 4052));
  ASSERT_TRUE(m.add_live(SegmentId(2), 10));
  m.set_head(3);
  m.snapshots = SnapshotTable{{"a", 1}};
  m.commit_delta.snapshots = m.overlay_delta.snapshots = m.snapshots;
  commit_and_sync(m, 1, Position{SegmentId(1), 20000});

  auto work = m.begin_checkpoint();
  ASSERT_TRUE(work);
  EXPECT_TRUE(m.synced_delta.empty());

  // Writers go on between begin and end of the checkpoint.
  m.put_object(1, object_with(1, 2));  // refs changed again
  m.free_object(2);
  m.remove_hash(k2);
  ASSERT_TRUE(m.add_live(SegmentId(1), -4052));
  m.set_head(5);
  ObjectId four = *m.allocate_id();
  m.put_object(four, object_with(4, 0));
  // The view opened now sees the database before this checkpoint.
  EXPECT_EQ(*m.object(3), object_with(3, 1));

  ASSERT_TRUE(write_checkpoint(*work->db, work->delta, work->position.offset, work->position.segment));
  m.end_checkpoint(work->delta, work->position);

  EXPECT_EQ(m.checkpoint_position, (Position{SegmentId(1), 20000}));
  // Newer values survive in the overlay.
  EXPECT_EQ(*m.object(1), object_with(1, 2));
  EXPECT_EQ(*m.object(2), std::nullopt);
  EXPECT_EQ(*m.find(RecordKind::Block, hash_of(2)), std::nullopt);
  EXPECT_EQ(*m.object(four), object_with(4, 0));
  EXPECT_TRUE(m.overlay_delta.objects.contains(1));
  EXPECT_TRUE(m.overlay_delta.objects.contains(2));
  EXPECT_TRUE(m.overlay_delta.live.contains(SegmentId(1)));
  EXPECT_EQ(m.overlay_delta.head, std::optional<std::optional<ObjectId>>(5));
  EXPECT_TRUE(m.overlay_delta.next_id.has_value());
  // What was checkpointed unchanged left the overlay and is read from the new view.
  EXPECT_FALSE(m.overlay_delta.objects.contains(3));
  EXPECT_FALSE(m.overlay_delta.hashes.contains(k1));
  EXPECT_FALSE(m.overlay_delta.live.contains(SegmentId(2)));
  EXPECT_FALSE(m.overlay_delta.snapshots.has_value());
  EXPECT_EQ(*m.object(3), object_with(3, 1));
  EXPECT_EQ(*m.find(RecordKind::Block, hash_of(1)), ObjectId(1));

  {
    // The file holds the state at the checkpoint.
    Meta at = open();
    EXPECT_EQ(at.checkpoint_position, (Position{SegmentId(1), 20000}));
    EXPECT_EQ(at.next_id(), 4u);
    EXPECT_EQ(at.head, ObjectId(3));
    EXPECT_EQ(*at.object(1), object_with(1, 1));
    EXPECT_EQ(*at.object(2), object_with(2, 1));
    EXPECT_EQ(at.live, (std::map<SegmentId, uint64_t>{{SegmentId(1), 3 * 4052}, {SegmentId(2), 10}}));
    EXPECT_EQ(at.snapshots, (SnapshotTable{{"a", 1}}));
  }

  // Nothing synced since: no checkpoint to make.
  EXPECT_FALSE(m.begin_checkpoint());

  // The newer values reach the file with the next checkpoint.
  m.drop_segment(SegmentId(2));
  m.snapshots = SnapshotTable{};
  m.commit_delta.snapshots = m.overlay_delta.snapshots = m.snapshots;
  commit_and_sync(m, 2, Position{SegmentId(1), 30000});
  checkpoint(m);
  EXPECT_TRUE(m.overlay_delta.empty());

  Meta after = open();
  EXPECT_EQ(after.head, ObjectId(5));
  EXPECT_EQ(after.next_id(), 5u);
  EXPECT_EQ(*after.object(1), object_with(1, 2));
  EXPECT_EQ(*after.object(2), std::nullopt);
  EXPECT_EQ(*after.object(four), object_with(4, 0));
  EXPECT_EQ(*after.find(RecordKind::Block, hash_of(2)), std::nullopt);
  EXPECT_EQ(after.live, (std::map<SegmentId, uint64_t>{{SegmentId(1), 2 * 4052}}));
  EXPECT_TRUE(after.snapshots.empty());
}

TEST_F(MetaTest, CheckpointOfOnlyAPositionMoveWritesThePosition) {
  create();
  Meta m = open();
  m.synced_position = Position{SegmentId(3), 77};
  checkpoint(m);
  EXPECT_EQ(open().checkpoint_position, (Position{SegmentId(3), 77}));
  EXPECT_FALSE(m.begin_checkpoint());
}

TEST_F(MetaTest, FailedCheckpointLeavesThePreviousOne) {
  create();
  auto inner = open_kv_store(path_);
  ASSERT_TRUE(inner);
  auto faulty = std::make_shared<FaultyKvStore>(*inner);
  auto opened = Meta::open(faulty);
  ASSERT_TRUE(opened);
  Meta& m = *opened;
  m.put_object(*m.allocate_id(), object_with(1, 0));
  ASSERT_TRUE(m.add_live(SegmentId(1), 4052));
  commit_and_sync(m, 1, Position{SegmentId(1), 5000});

  for (KvOp op : {KvOp::BeginWrite, KvOp::Put, KvOp::Commit}) {
    faulty->heal();
    faulty->fail(op, op == KvOp::Put ? 2 : 0);
    Delta copy = m.synced_delta;
    auto r = write_checkpoint(*faulty, copy, 5000, SegmentId(1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Db));
  }
  Meta before = open();
  EXPECT_EQ(before.checkpoint_position, (Position{SegmentId(1), 0}));
  EXPECT_EQ(before.next_id(), 1u);
  EXPECT_EQ(*before.object(1), std::nullopt);
  EXPECT_TRUE(before.live.empty());
}

TEST_F(MetaTest, ReadViewFailureIsADbError) {
  create();
  auto faulty = std::make_shared<FaultyKvStore>(*open_kv_store(path_));
  auto m = Meta::open(faulty);
  ASSERT_TRUE(m);
  faulty->fail(KvOp::Get);
  auto o = m->object(1);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().is(Error::Kind::Db));
  faulty->heal();
  EXPECT_TRUE(m->object(1));  // the view stays usable
}

// Objects and hash keys enough for several transactions: the first commits
// with only data synced, and a failure in a later one leaves the checkpoint
// position and the "meta" keys at the previous checkpoint. What the earlier
// ones wrote is newer than that position; the replay of the commits after it
// (which hold all of it) puts the overlay on top, and the next checkpoint
// completes it.
TEST_F(MetaTest, CheckpointsLargerThanOneTransactionAreSplit) {
  create();
  auto inner = open_kv_store(path_);
  ASSERT_TRUE(inner);
  auto faulty = std::make_shared<FaultyKvStore>(*inner);
  auto opened = Meta::open(faulty);
  ASSERT_TRUE(opened);
  Meta& m = *opened;
  // An object of the previous checkpoint that this one frees: its row and
  // key must stay until the checkpoint position moves.
  const Object old = object_with(9, 0);
  m.put_object(*m.allocate_id(), old);
  m.put_hash(dedup_key(RecordKind::Block, old.hash), 1);
  commit_and_sync(m, 1, Position{SegmentId(1), 10});
  checkpoint(m);
  m.free_object(1);
  m.remove_hash(dedup_key(RecordKind::Block, old.hash));
  // New rows and hash keys are both appended, at 1/16 of a scattered row
  // each: more of them than one transaction takes.
  const size_t n = kCheckpointBatch * 8 + kCheckpointBatch / 2;
  auto object_for = [](size_t i) {
    Object o = object_with(1, 0);
    le::put64(o.hash.data(), i);
    return o;
  };
  for (size_t i = 0; i < n; ++i) {
    auto id = m.allocate_id();
    ASSERT_TRUE(id);
    m.put_object(*id, object_for(i));
    m.put_hash(dedup_key(RecordKind::Block, object_for(i).hash), *id);
  }
  ASSERT_TRUE(m.add_live(SegmentId(1), 4052));
  commit_and_sync(m, 2, Position{SegmentId(1), 5000});
  const Delta delta = m.synced_delta;

  // The second transaction's commit fails.
  faulty->fail(KvOp::Commit, 1);
  const uint64_t begun = faulty->calls(KvOp::BeginWrite);
  size_t parts = 0;
  auto failed = write_checkpoint(*faulty, delta, 5000, SegmentId(1), [&] { ++parts; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(parts, 1u);
  EXPECT_EQ(faulty->calls(KvOp::BeginWrite), begun + 2);
  faulty->heal();
  {
    Meta after = open();
    EXPECT_EQ(after.checkpoint_position, (Position{SegmentId(1), 10}));
    EXPECT_EQ(after.next_id(), 2u);
    EXPECT_TRUE(after.live.empty());
    EXPECT_EQ(*after.object(1), old);
    EXPECT_EQ(*after.find(RecordKind::Block, old.hash), ObjectId(1));
    after.replay(delta, Position{SegmentId(1), 5000});
    EXPECT_EQ(after.next_id(), n + 2);
    EXPECT_EQ(*after.object(1), std::nullopt);
    for (size_t i : {size_t{0}, n / 2, n - 1}) {
      EXPECT_EQ(*after.object(i + 2), object_for(i));
      EXPECT_EQ(*after.find(RecordKind::Block, object_for(i).hash), ObjectId(i + 2));
    }
  }

  // Written again in full (the rows already there are now puts, which cost
  // more), the database alone holds it all.
  ASSERT_TRUE(write_checkpoint(*faulty, delta, 5000, SegmentId(1)));
  Meta done = open();
  EXPECT_EQ(done.checkpoint_position, (Position{SegmentId(1), 5000}));
  EXPECT_EQ(done.next_id(), n + 2);
  EXPECT_EQ(done.live.at(SegmentId(1)), 4052u);
  EXPECT_EQ(*done.object(1), std::nullopt);
  EXPECT_EQ(*done.find(RecordKind::Block, old.hash), std::nullopt);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(*done.object(i + 2), object_for(i)) << i;
    ASSERT_EQ(*done.find(RecordKind::Block, object_for(i).hash), ObjectId(i + 2)) << i;
  }
}

// A block's content as the index knows it, for many distinct blocks.
Object numbered_object(uint64_t n) {
  Object o = object_with(1, 1);
  le::put64(o.hash.data(), n * 0x9E3779B97F4A7C15ull);  // spread like content hashes
  o.location.offset = n * 4148;
  return o;
}

DedupKey numbered_key(uint64_t n) { return dedup_key(RecordKind::Block, numbered_object(n).hash); }

const Bytes kGeneration = {0};

// The index is believed only where its object is there under that very kind
// and hash: an entry left over or damaged must cost a duplicate at most,
// never point a block at other content.
TEST_F(MetaTest, IndexAnswersOnlyAnIdWhoseObjectHoldsTheContent) {
  Object node = object_with(1, 1);
  node.kind = RecordKind::Node;
  const struct {
    const char* name;
    std::optional<Object> row;
    bool found;
  } cases[] = {
      {"its object", object_with(1, 1), true},
      {"no object", std::nullopt, false},
      {"other content", object_with(2, 1), false},
      {"other kind", node, false},
  };
  for (std::string_view table : {"hashes", "hashes.1"}) {
    for (const auto& c : cases) {
      reset_dir();
      create();
      if (table != "hashes") put(table, kGeneration, u64(1));
      put(table, dedup_key(RecordKind::Block, hash_of(1)), u64(5));
      if (c.row) put("objects", be64(5), encode_object_row(*c.row));
      const std::optional<ObjectId> want = c.found ? std::optional<ObjectId>(5) : std::nullopt;
      {
        Meta m = open();
        auto found = m.find(RecordKind::Block, hash_of(1));
        ASSERT_TRUE(found) << found.error().debug();
        EXPECT_EQ(*found, want) << table << ": " << c.name;
        const Hash h = hash_of(1);
        auto committed = find_committed(*m.db(), RecordKind::Block, std::span(&h, 1));
        ASSERT_TRUE(committed) << committed.error().debug();
        EXPECT_EQ(committed->ids.at(0), want) << table << ": " << c.name;
      }
    }
  }
}

// A store whose index is the "hashes" table alone, as stores were written
// before the index had runs: its keys answer, a freed object's key leaves
// that table, and new keys go elsewhere.
TEST_F(MetaTest, IndexHeldInHashesAloneStaysReadable) {
  create();
  for (uint64_t i = 1; i <= 3; ++i) {
    put("objects", be64(i), encode_object_row(numbered_object(i)));
    put("hashes", numbered_key(i), u64(i));
  }
  put("meta", text("next_id"), u64(4));
  {
    Meta m = open();
    for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(*m.find(RecordKind::Block, numbered_object(i).hash), ObjectId(i));
    m.free_object(2);
    m.remove_hash(numbered_key(2));
    auto id = m.allocate_id();
    ASSERT_TRUE(id);
    m.put_object(*id, numbered_object(4));
    m.put_hash(numbered_key(4), *id);
    commit_and_sync(m, 1, Position{SegmentId(1), 100});
    checkpoint(m);
  }
  Meta again = open();
  const std::optional<ObjectId> want[] = {1, std::nullopt, 3, 4};
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(*again.find(RecordKind::Block, numbered_object(i).hash), want[i - 1]) << i;
  auto txn = again.db()->begin_read();
  ASSERT_TRUE(txn);
  auto hashes = (*txn)->open_table("hashes");
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*(*txn)->entries(*hashes), 2u);  // key 2 removed, key 4 not added
}

// Checkpoints of a few thousand keys each start a run of their own; runs of
// like size merge, so only a few stand at any time, and every key answers
// as it should through the merges, those of freed objects none.
TEST_F(MetaTest, RunsMergeAsTheIndexGrowsAndKeepEveryKey) {
  create();
  Meta m = open();
  constexpr uint64_t kPer = 4096;
  constexpr uint64_t kCheckpoints = 12;
  constexpr uint64_t kFreedAfter = 4;  // checkpoint c frees what checkpoint c - 4 stored
  uint64_t written = 0;
  for (uint64_t c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < kPer; ++i) {
      auto id = m.allocate_id();
      ASSERT_TRUE(id);
      m.put_object(*id, numbered_object(*id));
      m.put_hash(numbered_key(*id), *id);
    }
    written += kPer;
    if (c >= kFreedAfter) {
      for (uint64_t id = (c - kFreedAfter) * kPer + 1; id <= (c - kFreedAfter + 1) * kPer; ++id) {
        m.free_object(id);
        m.remove_hash(numbered_key(id));
      }
      written += kPer;
    }
    commit_and_sync(m, c + 1, Position{SegmentId(1), 100 * (c + 1)});
    checkpoint(m);
    auto txn = m.db()->begin_read();
    ASSERT_TRUE(txn);
    auto runs = open_hash_runs(**txn);
    ASSERT_TRUE(runs);
    // kMergeFanIn runs of like size become one: all of these stay within
    // one tier of each other, so never more than kMergeFanIn - 1 stand.
    EXPECT_LE(runs->size(), kMergeFanIn - 1) << "after checkpoint " << c;
    // The writers' view, renewed after each checkpoint, sees the runs it
    // added and merged.
    const ObjectId newest = (c + 1) * kPer;
    auto found = m.find(RecordKind::Block, numbered_object(newest).hash);
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_EQ(*found, std::optional<ObjectId>(newest)) << "after checkpoint " << c;
  }
  auto txn = m.db()->begin_read();
  ASSERT_TRUE(txn);
  auto runs = open_hash_runs(**txn);
  ASSERT_TRUE(runs);
  uint64_t entries = 0;
  for (const HashRun& run : *runs) entries += run.entries;
  EXPECT_LT(entries, written);  // merges dropped freed keys with their removals
  Meta again = open();
  for (uint64_t id = 1; id <= kCheckpoints * kPer; ++id) {
    const bool freed = id <= (kCheckpoints - kFreedAfter) * kPer;
    auto found = again.find(RecordKind::Block, numbered_object(id).hash);
    ASSERT_TRUE(found);
    ASSERT_EQ(*found, freed ? std::nullopt : std::optional<ObjectId>(id)) << id;
  }
}

// A merge cut short after its first transaction (a failed commit, as a
// crash leaves it): every key still answers, and the next merge call, after
// a reopen, finishes it into one run.
TEST_F(MetaTest, MergeCutShortGoesOnAtTheNextCall) {
  create();
  auto inner = open_kv_store(path_);
  ASSERT_TRUE(inner);
  auto faulty = std::make_shared<FaultyKvStore>(*inner);
  // A small run, then one larger than a merge transaction reads of each
  // run, which takes the small one in.
  constexpr uint64_t kSmall = 5000;
  constexpr uint64_t kLarge = (uint64_t{1} << 17) + 5000;
  constexpr uint64_t kAll = kSmall + kLarge;
  auto delta_of = [](uint64_t first, uint64_t count) {
    Delta d;
    for (uint64_t id = first; id < first + count; ++id) {
      d.objects[id] = numbered_object(id);
      d.hashes[numbered_key(id)] = id;
    }
    d.next_id = first + count;
    return d;
  };
  ASSERT_TRUE(write_checkpoint(*faulty, delta_of(1, kSmall), 10, SegmentId(1)));
  auto merging = [&] {
    auto txn = (*inner)->begin_read();
    auto meta = (*txn)->open_table("meta");
    return bool(*(*txn)->get(*meta, text("hash_merge")));
  };
  bool cut = false;
  auto failed = write_checkpoint(*faulty, delta_of(1 + kSmall, kLarge), 20, SegmentId(1), [&] {
    if (!cut && merging()) {
      faulty->fail(KvOp::Commit);
      cut = true;
    }
  });
  ASSERT_TRUE(cut);
  ASSERT_FALSE(failed);
  faulty->heal();

  auto all_found = [&](KvStore& db) {
    std::vector<Hash> hashes;
    for (uint64_t id = 1; id <= kAll; ++id) hashes.push_back(numbered_object(id).hash);
    auto found = find_committed(db, RecordKind::Block, hashes);
    EXPECT_TRUE(found);
    if (!found) return false;
    for (uint64_t id = 1; id <= kAll; ++id) {
      if (found->ids[id - 1] != std::optional<ObjectId>(id)) return false;
    }
    return true;
  };
  Meta m = open();
  EXPECT_TRUE(merging());
  EXPECT_TRUE(all_found(*m.db()));
  ASSERT_TRUE(merge_hash_runs(*m.db(), uint64_t{1} << 30));
  EXPECT_FALSE(merging());
  auto txn = m.db()->begin_read();
  ASSERT_TRUE(txn);
  auto runs = open_hash_runs(**txn);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().entries, kAll);
  EXPECT_TRUE(all_found(*m.db()));
}

// The index's runs and merge records written straight into the file, as
// an earlier writer (or a crash) leaves them.
class IndexRunsTest : public MetaTest {
 protected:
  // A run in `slot` of the objects first .. first + count - 1, their rows
  // included; without a generation, a merge's target written in part.
  void make_run(size_t slot, std::optional<uint64_t> generation, uint64_t first, uint64_t count) {
    auto db = open_kv_store(path_);
    ASSERT_TRUE(db);
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    auto run = (*txn)->open_table(run_table(slot));
    auto objects = (*txn)->open_table("objects");
    ASSERT_TRUE(run && objects);
    if (generation) {
      ASSERT_TRUE((*txn)->put(*run, kGeneration, u64(*generation)));
    }
    for (uint64_t id = first; id < first + count; ++id) {
      ASSERT_TRUE((*txn)->put(*run, numbered_key(id), u64(id)));
      ASSERT_TRUE((*txn)->put(*objects, be64(id), encode_object_row(numbered_object(id))));
    }
    ASSERT_TRUE((*txn)->commit());
  }
  // A merge record as the store packs it: target, count, sources.
  void record(size_t record, size_t target, std::vector<size_t> sources) {
    uint64_t v = target | sources.size() << 8;
    for (size_t i = 0; i < sources.size(); ++i) v |= uint64_t(sources[i]) << (16 + 8 * i);
    put("meta", text(merge_record_key(record)), u64(v));
  }

  static bool recorded(KvStore& db, size_t record) {
    auto txn = db.begin_read();
    auto meta = (*txn)->open_table("meta");
    return bool(*(*txn)->get(*meta, text(merge_record_key(record))));
  }
  // Entries of the runs, newest first.
  static std::vector<uint64_t> run_sizes(KvStore& db) {
    auto txn = db.begin_read();
    auto runs = open_hash_runs(**txn);
    std::vector<uint64_t> sizes;
    for (const HashRun& run : *runs) sizes.push_back(run.entries);
    return sizes;
  }
  static uint64_t table_entries(KvStore& db, size_t slot) {
    auto txn = db.begin_read();
    auto table = (*txn)->find_table(run_table(slot));
    return *table ? *(*txn)->entries(**table) : 0;
  }
  // Whether the objects first .. last all answer from the database.
  static bool all_found(KvStore& db, uint64_t first, uint64_t last) {
    std::vector<Hash> hashes;
    for (uint64_t id = first; id <= last; ++id) hashes.push_back(numbered_object(id).hash);
    auto found = find_committed(db, RecordKind::Block, hashes);
    EXPECT_TRUE(found);
    if (!found) return false;
    for (uint64_t id = first; id <= last; ++id) {
      if (found->ids[id - first] != std::optional<ObjectId>(id)) return false;
    }
    return true;
  }
};

// A merge of young runs starts while one of older runs is under way, and a
// crash (a failed commit) cuts both short: every key still answers, and
// after a reopen both go on and end.
TEST_F(IndexRunsTest, TwoMergesCutShortGoOnAfterAReopen) {
  create();
  // Pairs of a small run and a newer one larger than a merge transaction
  // reads of each: the newer takes the older in, over two transactions.
  constexpr uint64_t kSmall = 10;
  constexpr uint64_t kLarge = (uint64_t{1} << 17) + 100;
  make_run(0, 1, 1, kSmall);
  make_run(1, 2, 1 + kSmall, kLarge);
  {
    auto db = open_kv_store(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(merge_hash_runs(**db, 1));  // one transaction of the old pair's merge
    ASSERT_TRUE(recorded(**db, 0));
  }
  const uint64_t young = 1 + kSmall + kLarge;
  make_run(5, 3, young, kSmall);  // slot 2 is the old pair's target
  make_run(6, 4, young + kSmall, kLarge - 5);  // fewer keys: goes on first
  const uint64_t all = young + kSmall + kLarge - 6;
  {
    auto inner = open_kv_store(path_);
    ASSERT_TRUE(inner);
    auto faulty = std::make_shared<FaultyKvStore>(*inner);
    bool cut = false;
    auto failed = merge_hash_runs(*faulty, uint64_t{1} << 30, [&] {
      if (!cut && recorded(**inner, 1)) {
        faulty->fail(KvOp::Commit);
        cut = true;
      }
    });
    ASSERT_TRUE(cut);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(recorded(**inner, 0));
    EXPECT_TRUE(recorded(**inner, 1));
    EXPECT_EQ(run_sizes(**inner).size(), 4u);  // no merge ended
    EXPECT_TRUE(all_found(**inner, 1, all));
  }
  Meta m = open();
  EXPECT_TRUE(all_found(*m.db(), 1, all));
  ASSERT_TRUE(merge_hash_runs(*m.db(), uint64_t{1} << 30));
  EXPECT_FALSE(recorded(*m.db(), 0));
  EXPECT_FALSE(recorded(*m.db(), 1));
  EXPECT_EQ(run_sizes(*m.db()), (std::vector<uint64_t>{kSmall + kLarge - 5, kSmall + kLarge}));
  EXPECT_TRUE(all_found(*m.db(), 1, all));
  for (size_t slot : {0, 1, 5, 6}) EXPECT_EQ(table_entries(*m.db(), slot), 0u) << slot;
}

// Merge records that can no longer go on, as an older writer, which knows
// only "hash_merge", leaves the others after using their slots: each is
// dropped and its target, unless another merge's, emptied; the merges that
// can go on end, and every key answers throughout.
TEST_F(IndexRunsTest, StaleMergeRecordsAreDroppedAndCostNoKey) {
  const struct {
    const char* name;
    std::vector<size_t> first;   // "hash_merge": target, then sources
    std::vector<size_t> second;  // "hash_merge.2"
    std::vector<uint64_t> runs;  // after the merges
  } cases[] = {
      {"target a run", {}, {2, 0, 1}, {100, 100, 100}},
      {"target the first's", {5, 0, 1}, {5, 1, 2}, {100, 200}},
      {"source the first's", {5, 0, 1}, {6, 1, 2}, {100, 200}},
      {"source no run", {}, {6, 1, 7}, {100, 100, 100}},
      {"one source", {}, {6, 1}, {100, 100, 100}},
  };
  for (const auto& c : cases) {
    reset_dir();
    create();
    // Three runs of one tier: no merge of their own is due.
    for (size_t slot = 0; slot < 3; ++slot) make_run(slot, slot + 1, 1 + 100 * slot, 100);
    // The first's target written in part, as far as the lowest keys of its
    // sources (the two oldest runs); the second's with keys of its own.
    if (!c.first.empty()) {
      std::vector<std::pair<DedupKey, uint64_t>> keys;
      for (uint64_t id = 1; id <= 200; ++id) keys.emplace_back(numbered_key(id), id);
      std::sort(keys.begin(), keys.end());
      edit(run_table(c.first[0]), [&](KvWriteTransaction& txn, KvTable t) {
        for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(txn.append(t, keys[i].first, u64(keys[i].second)));
      });
      record(0, c.first[0], {c.first.begin() + 1, c.first.end()});
    }
    if (c.second[0] != 2 && (c.first.empty() || c.first[0] != c.second[0])) {
      make_run(c.second[0], std::nullopt, 301, 10);
    }
    record(1, c.second[0], {c.second.begin() + 1, c.second.end()});
    {
      Meta m = open();
      EXPECT_TRUE(all_found(*m.db(), 1, 300)) << c.name;
      ASSERT_TRUE(merge_hash_runs(*m.db(), uint64_t{1} << 30)) << c.name;
      EXPECT_FALSE(recorded(*m.db(), 0)) << c.name;
      EXPECT_FALSE(recorded(*m.db(), 1)) << c.name;
      EXPECT_EQ(run_sizes(*m.db()), c.runs) << c.name;
      EXPECT_EQ(table_entries(*m.db(), 6), 0u) << c.name;
      EXPECT_TRUE(all_found(*m.db(), 1, 300)) << c.name;
    }
  }
}

// A checkpoint of a few keys while the newest run, small, is a source of a
// merge under way: its keys go into a run of their own, since those behind
// where the merge has got to would leave the index with the source.
TEST_F(IndexRunsTest, CheckpointKeysStayOutOfARunBeingMerged) {
  create();
  // Five runs of one tier, each longer than a merge transaction reads of
  // each of five and still small enough for a small checkpoint's keys.
  constexpr uint64_t kPer = 2 * (uint64_t{1} << 17) / kMergeFanIn + 1000;
  static_assert(kPer + 100 <= kYoungRun);
  for (size_t slot = 0; slot < kMergeFanIn; ++slot) make_run(slot, slot + 1, 1 + kPer * slot, kPer);
  const uint64_t next = 1 + kPer * kMergeFanIn;
  {
    auto db = open_kv_store(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(merge_hash_runs(**db, 1));
    ASSERT_TRUE(recorded(**db, 0));
    Delta d;
    for (uint64_t id = next; id < next + 100; ++id) {
      d.objects[id] = numbered_object(id);
      d.hashes[numbered_key(id)] = id;
    }
    d.next_id = next + 100;
    ASSERT_TRUE(write_checkpoint(**db, d, 10, SegmentId(1)));  // and the merge ends
    EXPECT_FALSE(recorded(**db, 0));
    EXPECT_EQ(run_sizes(**db), (std::vector<uint64_t>{100, kPer * kMergeFanIn}));
  }
  Meta m = open();
  EXPECT_TRUE(all_found(*m.db(), 1, next + 99));
}

// Rows of objects older than the last stored one are put, newer ones
// appended, whatever order the delta holds them in.
TEST_F(MetaTest, CheckpointUpdatesOldRowsAndAppendsNewOnes) {
  create();
  Meta m = open();
  for (uint8_t i = 1; i <= 3; ++i) m.put_object(*m.allocate_id(), object_with(i, 0));
  commit_and_sync(m, 1, Position{SegmentId(1), 100});
  checkpoint(m);
  m.put_object(2, object_with(2, 7));
  m.free_object(3);
  for (uint8_t i = 4; i <= 6; ++i) m.put_object(*m.allocate_id(), object_with(i, 1));
  commit_and_sync(m, 2, Position{SegmentId(1), 200});
  checkpoint(m);
  Meta again = open();
  EXPECT_EQ(*again.object(1), object_with(1, 0));
  EXPECT_EQ(*again.object(2), object_with(2, 7));
  EXPECT_EQ(*again.object(3), std::nullopt);
  for (uint8_t i = 4; i <= 6; ++i) EXPECT_EQ(*again.object(i), object_with(i, 1));
  EXPECT_EQ(again.next_id(), 7u);
}

}  // namespace
}  // namespace orvostore
