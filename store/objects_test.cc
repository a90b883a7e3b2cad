#include "store/objects.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "store/codec.h"
#include "store/testing/invariants.h"
#include "util/try.h"
#include "util/testing/temp_dir.h"

namespace orvostore {
namespace {

namespace fs = std::filesystem;

using Block = std::vector<uint8_t>;

Block filled(uint8_t value) { return Block(kBlockSize, value); }

Block random_block(std::mt19937_64& rng) {
  Block b(kBlockSize);
  for (auto& byte : b) byte = uint8_t(rng());
  return b;
}

std::string error_text(const Error& e) { return e.message(); }

// A record as the log holds it: header, then payload.
Block record(RecordKind kind, Codec codec, const Hash& hash, std::span<const uint8_t> payload) {
  const auto header = RecordHeader::make(kind, codec, hash, payload).encode();
  Block out(header.size() + payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + header.size());
  return out;
}

// The store's commit cycle, played directly on Tree + Core (+ Meta and
// Segments inside it): writes, light and full commits, syncs, checkpoints and
// reopening with replay.
class Rig {
 public:
  Rig(std::string_view name, uint64_t blocks, size_t cache_bytes = NodeCache::kDefaultBytes)
      : temp_("orvo-objects-" + std::string(name)), dir_(temp_.path()), cache_bytes_(cache_bytes) {
    EXPECT_TRUE(Meta::create(dir_ / "meta.db", blocks));
    open();
  }

  void open() {
    tree.reset();
    core.reset();
    auto meta = Meta::open(dir_ / "meta.db");
    ASSERT_TRUE(meta) << error_text(meta.error());
    auto rec = Segments::recover(posix_file_system(), dir_ / "segments",
                                 meta->checkpoint_position.offset, meta->checkpoint_position.segment);
    ASSERT_TRUE(rec) << error_text(rec.error());
    auto height = tree_height(meta->blocks());
    ASSERT_TRUE(height);
    const auto head = meta->head;
    core = std::make_unique<Core>(std::move(*meta), std::move(rec->segments), cache_bytes_);
    tree = std::make_unique<Tree>(*height, head);
    seq_ = 0;
    for (const auto& commit : rec->commits) {
      auto delta = Delta::decode(commit.payload);
      ASSERT_TRUE(delta) << error_text(delta.error());
      for (const auto& [id, row] : delta->objects)
        if (row && row->kind == RecordKind::Block && row->refs == 0) core->orphans.push_back(id);
      if (delta->head) tree->reset(*delta->head);
      core->meta.replay(*delta, commit.end);
      for (const auto& [block, id] : delta->blocks) ASSERT_TRUE(tree->set(*core, block, id));
    }
  }

  // A whole-block write, as Store::write does it.
  Result<ObjectId> write(uint64_t block, const Block& bytes) {
    ObjectId id = 0;
    if (bytes != Block(kBlockSize, 0)) {
      auto stored = core->store_encoded(RecordKind::Block, Encoded::of(bytes));
      ORVOLAN_TRY(stored);
      id = stored->first;
    }
    ORVOLAN_TRY(tree->set(*core, block, id));
    core->meta.set_block(block, id);
    return id;
  }

  Result<Block> read(uint64_t block) {
    auto id = tree->get(*core, block);
    ORVOLAN_TRY(id);
    if (*id == 0) return Block(kBlockSize, 0);
    auto located = core->locate(*id);
    ORVOLAN_TRY(located);
    auto bytes = located->second.fetch();
    ORVOLAN_TRY(bytes);
    return open_record(*bytes, located->first, false);
  }

  // Inner::prepare, then the drain of Store::write.
  Result<void> commit(bool full) {
    if (full) {
      core->begin_full_commit();
      auto root = tree->materialize(*core);
      ORVOLAN_TRY(root);
      if (*root != core->meta.head) {
        if (*root) {
          if (auto r = core->incref(**root); !r) return r;
        }
        if (core->meta.head) {
          if (auto r = core->release_root(*tree, *core->meta.head); !r) return r;
        }
        core->meta.set_head(*root);
      }
      if (auto r = core->free_orphans(); !r) return r;
    }
    ObjectRows rows = core->meta.take_commit_rows();
    std::optional<Delta> delta = core->meta.take_commit();
    if (!delta && !rows.empty()) delta.emplace();
    if (delta) {
      std::vector<uint8_t> payload;
      Delta::encode_rows(rows, payload);
      delta->encode_to(payload);
      auto at = core->segments.append(RecordKind::Commit, Codec::Raw, blake3(payload), payload);
      ORVOLAN_TRY(at);
      core->meta.unsynced.push_back(Unsynced{++seq_, std::move(*delta), core->segments.end(), std::move(rows)});
    }
    return core->segments.drain();
  }

  // The checkpoint: a full commit, fully synced, then written to the database.
  Result<void> sync_and_checkpoint() {
    if (auto r = commit(true); !r) return r;
    if (auto r = run_syncs(core->segments.take_unsynced(true)); !r) return r;
    core->meta.synced(seq_);
    auto work = core->meta.begin_checkpoint();
    if (!work) return {};
    if (auto r = write_checkpoint(*work->db, work->delta, work->position.offset, work->position.segment); !r)
      return r;
    core->meta.end_checkpoint(work->delta, work->position);
    return core->retire_checkpointed();
  }

  std::vector<std::string> problems() {
    auto r = check_invariants(*core, *tree);
    if (!r) return {"checker failed: " + error_text(r.error())};
    return *r;
  }

  uint64_t live_total() const {
    uint64_t sum = 0;
    for (const auto& [s, bytes] : core->meta.live) sum += bytes;
    return sum;
  }

  uint32_t refs(ObjectId id) {
    auto o = core->meta.object(id);
    EXPECT_TRUE(o && *o) << id;
    return (o && *o) ? (*o)->refs : 0;
  }
  bool exists(ObjectId id) {
    auto o = core->meta.object(id);
    return o && o->has_value();
  }

  const fs::path& dir() const { return dir_; }

  ~Rig() {
    tree.reset();
    core.reset();
  }

  std::unique_ptr<Core> core;
  std::unique_ptr<Tree> tree;

 private:
  orvolan::testing::TempDir temp_;
  fs::path dir_;
  size_t cache_bytes_;
  uint64_t seq_ = 0;
};

#define EXPECT_SOUND(rig)                                            \
  do {                                                               \
    auto problems_ = (rig).problems();                               \
    EXPECT_TRUE(problems_.empty()) << fmt::format("{}", fmt::join(problems_, "\n")); \
  } while (0)

// ---------------------------------------------------------------------------
// Encoded

TEST(Encoded, RepetitiveBlockIsCompressedRandomBlockStaysRaw) {
  const Block a = filled(0x41);
  const Encoded ea = Encoded::of(a);
  EXPECT_TRUE(ea.compressed);
  EXPECT_EQ(ea.codec(), Codec::Lz4);
  EXPECT_LT(ea.payload.size(), 100u);
  EXPECT_EQ(ea.hash, blake3(a));
  EXPECT_EQ(*lz4_decompress(ea.payload, kBlockSize), a);

  std::mt19937_64 rng(1);
  const Block r = random_block(rng);
  const Encoded er = Encoded::of(r);
  EXPECT_FALSE(er.compressed);
  EXPECT_EQ(er.codec(), Codec::Raw);
  EXPECT_EQ(er.payload, r);
  EXPECT_EQ(er.hash, blake3(r));
}

// ---------------------------------------------------------------------------
// open_record

struct RecordCase {
  const char* name;
  Block bytes;
  Object object;
  bool verify;
  std::string_view text;
};

TEST(OpenRecord, RejectsRecordsThatDoNotFitTheirObject) {
  const Block a = filled(0x41);
  const Hash ha = blake3(a);
  const Block b = filled(0x42);
  const Hash hb = blake3(b);
  const Encoded ea = Encoded::of(a);
  const Object block_a{.hash = ha, .kind = RecordKind::Block, .refs = 0, .location = {}};
  const Object node_a{.hash = ha, .kind = RecordKind::Node, .refs = 0, .location = {}};

  Block long_raw(kBlockSize + 1, 0x41);
  Block long_lz4 = lz4_compress(long_raw);
  Block short_lz4 = lz4_compress(Block(100, 0x41));
  Block garbage_lz4 = {0xF0, 0x00};  // a literal run longer than the block

  const RecordCase cases[] = {
      {"header hash of other content", record(RecordKind::Block, Codec::Lz4, hb, ea.payload), block_a, true,
       "record does not belong to the object pointing at it"},
      {"header hash differs, no verify", record(RecordKind::Block, Codec::Lz4, hb, ea.payload), block_a, false,
       "record does not belong to the object pointing at it"},
      {"a node's record for a block", record(RecordKind::Node, Codec::Lz4, ha, ea.payload), block_a, true,
       "record does not belong to the object pointing at it"},
      {"a commit record", record(RecordKind::Commit, Codec::Raw, ha, a), block_a, true,
       "record does not belong to the object pointing at it"},
      {"raw payload one byte short", record(RecordKind::Block, Codec::Raw, ha, Block(kBlockSize - 1, 0x41)),
       block_a, false, "undecodable payload"},
      {"raw payload one byte long", record(RecordKind::Block, Codec::Raw, ha, long_raw), block_a, false,
       "undecodable payload"},
      {"raw node payload one byte long", record(RecordKind::Node, Codec::Raw, ha, long_raw), node_a, true,
       "undecodable payload"},
      {"lz4 decoding to 4097 bytes", record(RecordKind::Block, Codec::Lz4, ha, long_lz4), block_a, false,
       "undecodable payload"},
      {"lz4 decoding to 100 bytes", record(RecordKind::Block, Codec::Lz4, ha, short_lz4), block_a, false,
       "undecodable payload"},
      {"malformed lz4", record(RecordKind::Block, Codec::Lz4, ha, garbage_lz4), block_a, false,
       "undecodable payload"},
      {"content differs from the hash", record(RecordKind::Block, Codec::Raw, ha, b), block_a, true,
       "content hash mismatch"},
  };
  for (const auto& c : cases) {
    auto r = open_record(c.bytes, c.object, c.verify);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is(Error::Kind::Corrupt)) << c.name;
    EXPECT_EQ(r.error().detail(), c.text) << c.name;
  }
}

TEST(OpenRecord, DecodesAndSkipsTheHashOnlyWhenAsked) {
  const Block a = filled(0x41);
  const Block b = filled(0x42);
  const Object block_a{.hash = blake3(a), .kind = RecordKind::Block, .refs = 0, .location = {}};
  auto good = open_record(record(RecordKind::Block, Codec::Lz4, block_a.hash, Encoded::of(a).payload), block_a, true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, a);
  // Device reads skip the content hash; the CRCs still guard the bytes.
  auto unchecked = open_record(record(RecordKind::Block, Codec::Raw, block_a.hash, b), block_a, false);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(*unchecked, b);
  // Record-level failures come back unchanged.
  Block damaged = record(RecordKind::Block, Codec::Raw, block_a.hash, a);
  damaged[100] ^= 1;
  auto r = open_record(damaged, block_a, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "record payload checksum mismatch");
}

// ---------------------------------------------------------------------------
// NodeCache

TEST(NodeCache, DropsTheLeastRecentlyUsed) {
  NodeCache cache(3 * kBlockSize);
  EXPECT_EQ(cache.capacity(), 3u);
  auto node = [](ObjectId v) {
    Node n{};
    n[0] = v;
    return std::make_shared<const Node>(n);
  };
  cache.put(1, node(1));
  cache.put(2, node(2));
  cache.put(3, node(3));
  ASSERT_TRUE(cache.get(1));  // 2 is now the oldest
  cache.put(4, node(4));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get(2));
  EXPECT_TRUE(cache.get(1));
  EXPECT_TRUE(cache.get(3));
  cache.put(3, node(33));  // replaces in place
  EXPECT_EQ((*cache.get(3))[0], 33u);
  cache.erase(3);
  EXPECT_FALSE(cache.get(3));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(NodeCache(0).capacity(), 1u);
}

// With room for every id, the cache answers exactly as a map would through
// any order of puts, replacements and erasures (erasing moves later slots of
// a probe run back; a slot lost or left behind shows here).
TEST(NodeCache, AnswersAsAMapWhileNothingIsDropped) {
  constexpr size_t kIds = 48;
  NodeCache cache(kIds * kBlockSize);
  std::mt19937_64 rng(7);
  std::vector<ObjectId> ids;
  for (size_t i = 0; i < kIds; ++i) ids.push_back(rng() % 1000000 + 1);
  std::map<ObjectId, uint64_t> model;
  for (int round = 0; round < 20000; ++round) {
    const ObjectId id = ids[rng() % kIds];
    if (rng() % 3 == 0) {
      cache.erase(id);
      model.erase(id);
    } else if (rng() % 5 == 0) {
      // A batch, as a release walk drops what it freed; some ids of it are
      // absent, some named twice.
      std::vector<ObjectId> batch;
      for (size_t n = rng() % 5; n > 0; --n) batch.push_back(ids[rng() % kIds]);
      cache.erase(batch);
      for (ObjectId gone : batch) model.erase(gone);
    } else {
      Node n{};
      n[5] = uint64_t(round);
      cache.put(id, std::make_shared<const Node>(n));
      model[id] = uint64_t(round);
    }
    ASSERT_EQ(cache.size(), model.size());
  }
  for (ObjectId id : ids) {
    auto it = model.find(id);
    auto entry = cache.entry(id, 5);
    ASSERT_EQ(entry.has_value(), it != model.end()) << id;
    if (entry) {
      EXPECT_EQ(*entry, it->second) << id;
    }
  }
  EXPECT_FALSE(cache.entry(0, 5));
}

// ---------------------------------------------------------------------------
// LocationCache

Object located_at(RecordKind kind, Codec codec, uint32_t segment, uint64_t offset, uint32_t len, uint8_t fill) {
  Object o;
  o.hash.fill(fill);
  o.hash[31] = uint8_t(~fill);
  o.kind = kind;
  o.refs = 7;  // never kept
  o.location = Location{SegmentId{segment}, offset, len, codec};
  return o;
}

TEST(LocationCache, KeepsWhatIsPutUntilItsSlotIsTaken) {
  LocationCache cache(3);  // rounded up to 4 slots
  EXPECT_EQ(cache.slots(), 4u);
  const uint64_t last_kept = (uint64_t{1} << 48) - 1;
  struct Case {
    ObjectId id;
    Object object;
    bool kept;
  };
  const Case cases[] = {
      {1, located_at(RecordKind::Block, Codec::Raw, 1, 0, 4096, 0x11), true},
      {2, located_at(RecordKind::Node, Codec::Lz4, 0xFFFFFFFF, last_kept, 17, 0x22), true},
      {3, located_at(RecordKind::Block, Codec::Lz4, 9, uint64_t{1} << 48, 100, 0x33), false},
      {4, located_at(RecordKind::Block, Codec::Raw, 2, 52, 0xFFFFFFFF, 0x44), true},
  };
  for (const Case& c : cases) cache.put(c.id, c.object);
  for (const Case& c : cases) {
    auto found = cache.find(c.id);
    ASSERT_EQ(found.has_value(), c.kept) << c.id;
    if (!found) continue;
    Object want = c.object;
    want.refs = 0;
    EXPECT_EQ(*found, want) << c.id;
  }
  EXPECT_FALSE(cache.find(0));
  // Id 5 takes the slot of id 1; erasing an id that lost its slot leaves the
  // slot's new owner alone.
  cache.put(5, cases[0].object);
  EXPECT_FALSE(cache.find(1));
  cache.erase(1);
  EXPECT_TRUE(cache.find(5));
  cache.erase(5);
  EXPECT_FALSE(cache.find(5));
  EXPECT_TRUE(cache.find(2));

  // Slots on pages that no put has written: erasing their ids changes
  // nothing, and puts there later are found as always.
  LocationCache paged(1024);
  const ObjectId on_page_0 = 3;
  const ObjectId on_page_9 = 9 * 64 + 1;
  paged.put(on_page_0, cases[0].object);
  paged.erase(on_page_9);
  paged.erase(on_page_0 + 1024);  // another id of a written page's slot
  EXPECT_TRUE(paged.find(on_page_0));
  paged.put(on_page_9, cases[1].object);
  EXPECT_TRUE(paged.find(on_page_9));
  paged.erase(on_page_9);
  EXPECT_FALSE(paged.find(on_page_9));
  EXPECT_TRUE(paged.find(on_page_0));

  LocationCache none(0);
  none.put(1, cases[0].object);
  EXPECT_FALSE(none.find(1));
  EXPECT_EQ(none.slots(), 0u);
}

// Rows read from the database are kept for the next read; a freed object's
// entry goes with it, so its id answers "reference to a missing object" again
// once the database no longer holds it.
TEST(Core, LocateKeepsDatabaseRowsAndForgetsFreedObjects) {
  Rig rig("locations", 1024);
  auto first = rig.write(3, filled(5));
  ASSERT_TRUE(first);
  ASSERT_TRUE(rig.sync_and_checkpoint());
  ASSERT_TRUE(rig.core->meta.overlay_delta.objects.empty());
  EXPECT_FALSE(rig.core->locations.find(*first));
  for (int pass = 0; pass < 2; ++pass) {  // from the database, then from the cache
    auto read = rig.read(3);
    ASSERT_TRUE(read) << error_text(read.error());
    EXPECT_EQ(*read, filled(5));
    auto kept = rig.core->locations.find(*first);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->location, (*rig.core->meta.object(*first))->location);
  }
  ASSERT_TRUE(rig.write(3, filled(6)));
  ASSERT_TRUE(rig.sync_and_checkpoint());
  EXPECT_FALSE(rig.exists(*first));
  EXPECT_FALSE(rig.core->locations.find(*first));
  auto gone = rig.core->locate(*first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail(), "reference to a missing object");
  auto read = rig.read(3);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, filled(6));
  EXPECT_SOUND(rig);
}

// locate_all answers as locate does for each id, whichever knows it: the
// overlay (written since the checkpoint), the cache, or the database (what
// the cache does not hold is looked up together and then kept); an id no one
// knows fails the call as locate fails.
TEST(Core, LocateAllAnswersAsLocateFromEverySource) {
  Rig rig("locate_all", 1024);
  std::vector<ObjectId> ids;
  for (uint64_t b = 0; b < 6; ++b) {
    auto id = rig.write(b, filled(uint8_t(10 + b)));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(rig.sync_and_checkpoint());
  ASSERT_TRUE(rig.core->locate(ids[1]));  // in the cache; the others only in the database
  auto late = rig.write(6, filled(30));   // in the overlay
  ASSERT_TRUE(late);
  const std::vector<ObjectId> asked = {ids[0], ids[1], *late, ids[3], ids[2], ids[5], ids[1]};
  std::vector<std::pair<Object, Pending>> out;
  Core::LocateRoom room;
  for (int pass = 0; pass < 2; ++pass) {  // the second from the cache
    out.clear();
    ASSERT_TRUE(rig.core->locate_all(asked, out, room));
    ASSERT_EQ(out.size(), asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      auto one = rig.core->locate(asked[i]);
      ASSERT_TRUE(one);
      EXPECT_EQ(out[i].first.location, one->first.location) << i;
      EXPECT_EQ(out[i].first.hash, one->first.hash) << i;
      auto bytes = out[i].second.fetch();
      ASSERT_TRUE(bytes);
      auto block = open_record(*bytes, out[i].first, true);
      ASSERT_TRUE(block) << error_text(block.error());
    }
    EXPECT_TRUE(rig.core->locations.find(ids[3]));
  }
  out.clear();
  const std::vector<ObjectId> unknown = {ids[0], ObjectId{987654}, ids[2]};
  auto gone = rig.core->locate_all(unknown, out, room);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail(), "reference to a missing object");
  EXPECT_SOUND(rig);
}

// ---------------------------------------------------------------------------
// Core

TEST(Core, SameContentTwiceIsOneObjectAndOneRecord) {
  Rig rig("dedup", 1024);
  auto first = rig.write(0, filled(0x41));
  ASSERT_TRUE(first);
  const uint64_t buffered = rig.core->segments.buffered();
  const uint64_t live = rig.live_total();
  EXPECT_EQ(live, Encoded::of(filled(0x41)).payload.size() + 52);
  auto second = rig.write(1, filled(0x41));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(rig.core->segments.buffered(), buffered);
  EXPECT_EQ(rig.live_total(), live);
  // As a node the same bytes are another object.
  auto as_node = rig.core->store_encoded(RecordKind::Node, Encoded::of(filled(0x41)));
  ASSERT_TRUE(as_node);
  EXPECT_TRUE(as_node->second);
  EXPECT_NE(as_node->first, *first);
}

TEST(Core, InterningTheSameNodeTwiceStoresItOnce) {
  Rig rig("intern", 1024);
  auto a = rig.write(0, filled(1));
  ASSERT_TRUE(a);
  Node node{};
  node[3] = *a;
  node[7] = *a;
  auto n1 = rig.core->intern(node);
  ASSERT_TRUE(n1);
  const uint64_t buffered = rig.core->segments.buffered();
  auto n2 = rig.core->intern(node);
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n1, *n2);
  EXPECT_EQ(rig.core->segments.buffered(), buffered);
  EXPECT_EQ(rig.refs(*a), 2u);  // once per entry, from the first intern only
  EXPECT_EQ(rig.refs(*n1), 0u);
  auto loaded = rig.core->load(*n1);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(**loaded, node);
}

TEST(Core, OverwrittenBlockIsFreedByTheOrphanRule) {
  Rig rig("orphan", 1024);
  ASSERT_TRUE(rig.write(5, filled(9)));
  ASSERT_TRUE(rig.commit(true));
  const uint64_t live = rig.live_total();
  auto gone = rig.write(6, filled(1));
  ASSERT_TRUE(gone);
  ASSERT_TRUE(rig.write(6, filled(2)));
  ASSERT_TRUE(rig.commit(false));
  EXPECT_TRUE(rig.exists(*gone));  // a light commit frees nothing
  ASSERT_TRUE(rig.commit(true));
  EXPECT_FALSE(rig.exists(*gone));
  EXPECT_FALSE(rig.core->meta.find(RecordKind::Block, blake3(filled(1)))->has_value());
  EXPECT_TRUE(rig.core->orphans.empty());
  // Back to the block at 5, the new block at 6, and the replaced leaf.
  ASSERT_TRUE(rig.write(6, Block(kBlockSize, 0)));
  ASSERT_TRUE(rig.commit(true));
  EXPECT_EQ(rig.live_total(), live);
  EXPECT_SOUND(rig);
}

// The orphan rule skips the orphans that the new leaves referenced; the
// others are looked up and freed when nothing points at them: one
// overwritten, one zeroed, and one whose content a later write took up
// again (a dedup hit on an orphan, which must stay). Orphans whose ids lie
// far apart are each looked up, with the same outcome.
TEST(Core, OrphanRuleFreesExactlyTheOrphansNothingReferences) {
  for (const bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "orphans far apart" : "orphans close together");
    Rig rig(spread ? "orphans-spread" : "orphans-close", 4096);
    auto old = rig.write(0, filled(1));
    ASSERT_TRUE(old && rig.commit(true));
    ASSERT_TRUE(rig.write(0, filled(2)));  // `old` goes with the old root
    auto kept_old = rig.write(1, filled(3));
    ASSERT_TRUE(kept_old && rig.commit(true));
    if (spread) {
      for (int i = 0; i < 70000; ++i) ASSERT_TRUE(rig.core->meta.allocate_id());
    }
    auto overwritten = rig.write(2, filled(4));
    auto zeroed = rig.write(3, filled(5));
    ASSERT_TRUE(overwritten && zeroed);
    ASSERT_TRUE(rig.write(2, filled(6)));
    ASSERT_TRUE(rig.write(3, Block(kBlockSize, 0)));
    auto taken_up = rig.write(1000, filled(4));  // another leaf
    ASSERT_TRUE(taken_up);
    EXPECT_EQ(*taken_up, *overwritten);
    if (spread) rig.core->orphans.push_back(*kept_old);  // as a replayed log may list it
    ASSERT_TRUE(rig.commit(true));

    EXPECT_FALSE(rig.exists(*old));
    EXPECT_FALSE(rig.exists(*zeroed));
    EXPECT_EQ(rig.refs(*overwritten), 1u);
    EXPECT_EQ(rig.refs(*kept_old), 1u);
    EXPECT_TRUE(rig.core->orphans.empty());
    EXPECT_SOUND(rig);
    for (const auto& [block, want] : {std::pair{1, filled(3)}, {2, filled(6)}, {1000, filled(4)}}) {
      auto got = rig.read(uint64_t(block));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << block;
    }
  }
}

// A damaged commit record can give an orphan's id the row of a node at refs
// 0. The orphan rule frees it like any object at 0 (its entries lose their
// reference) rather than stopping the process.
TEST(Core, OrphanWithANodeRowIsFreedWithoutAborting) {
  Rig rig("orphan-node", 1024);
  auto a = rig.write(0, filled(1));
  auto b = rig.write(1, filled(2));
  ASSERT_TRUE(a && b);
  Node node{};
  node[0] = *b;
  auto n = rig.core->intern(node);
  ASSERT_TRUE(n);
  ASSERT_EQ(rig.refs(*b), 1u);
  Object row = **rig.core->meta.object(*n);
  rig.core->meta.put_object(*a, row);  // a now claims to be that node, at refs 0

  ASSERT_TRUE(rig.core->free_orphans());
  EXPECT_FALSE(rig.exists(*a));
  EXPECT_FALSE(rig.exists(*b));  // its one reference came from the freed node
  EXPECT_TRUE(rig.core->orphans.empty());
}

TEST(Core, ReleasingARootFreesOnlyWhatTheNewTreeDoesNotShare) {
  Rig rig("release", 300000);  // height 3
  auto shared = rig.write(0, filled(1));
  auto lone = rig.write(262144, filled(2));  // its own path below the root
  ASSERT_TRUE(shared && lone);
  ASSERT_TRUE(rig.write(1, filled(1)));
  ASSERT_TRUE(rig.commit(true));
  EXPECT_EQ(rig.refs(*shared), 2u);
  const ObjectId old_root = *rig.core->meta.head;
  const Node top = **rig.core->load(old_root);
  const ObjectId lone_mid = top[1];
  ASSERT_NE(lone_mid, 0u);

  ASSERT_TRUE(rig.write(262144, Block(kBlockSize, 0)));
  ASSERT_TRUE(rig.write(2, filled(3)));
  ASSERT_TRUE(rig.commit(true));
  EXPECT_FALSE(rig.exists(old_root));
  EXPECT_FALSE(rig.exists(lone_mid));
  EXPECT_FALSE(rig.exists(*lone));
  EXPECT_EQ(rig.refs(*shared), 2u);
  EXPECT_SOUND(rig);

  // Everything goes when every block is zero again.
  for (uint64_t b : {0, 1, 2}) ASSERT_TRUE(rig.write(b, Block(kBlockSize, 0)));
  ASSERT_TRUE(rig.commit(true));
  EXPECT_EQ(rig.core->meta.head, std::nullopt);
  EXPECT_EQ(rig.live_total(), 0u);
  EXPECT_SOUND(rig);
}

TEST(Core, ReferenceCountErrors) {
  Rig rig("refs", 1024);
  auto missing = rig.core->incref(77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "reference to a missing object");
  auto located = rig.core->locate(77);
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().detail(), "reference to a missing object");

  auto id = rig.write(0, filled(4));
  ASSERT_TRUE(id);
  const Tree clean(1, std::nullopt);
  auto underflow = rig.core->release_root(clean, *id);
  ASSERT_FALSE(underflow);
  EXPECT_EQ(underflow.error().detail(), "reference count underflow");

  Object row = **rig.core->meta.object(*id);
  row.refs = 0xFFFFFFFF;
  rig.core->meta.put_object(*id, row);
  auto overflow = rig.core->incref(*id);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().detail(), "reference count overflow");
  EXPECT_EQ(rig.refs(*id), 0xFFFFFFFFu);
}

// Rewrites the payload of the record at `at` in its segment file with other
// bytes of the same length, fixing both CRCs but keeping the header hash.
void swap_payload(const fs::path& segment, const Location& at, RecordKind kind, const Hash& hash,
                  std::span<const uint8_t> payload) {
  ASSERT_EQ(payload.size(), at.len);
  const Block bytes = record(kind, at.codec, hash, payload);
  auto file = posix_file_system()->open(segment);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_at(at.offset, bytes));
}

TEST(Core, DamagedContentIsCaughtByTheHashCheckOnly) {
  Rig rig("hash", 1024);
  std::mt19937_64 rng(7);
  const Block a = random_block(rng);
  auto id = rig.write(3, a);
  ASSERT_TRUE(id);
  ASSERT_TRUE(rig.commit(true));
  const Object row = **rig.core->meta.object(*id);
  ASSERT_EQ(row.location.codec, Codec::Raw);
  const Block other = random_block(rng);
  swap_payload(segment_path(rig.core->segments.dir(), row.location.segment), row.location, RecordKind::Block,
               row.hash, other);

  auto checked = rig.core->read_object(*id);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "corrupt store: content hash mismatch");
  auto device = rig.read(3);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, other);
}

TEST(Core, DamagedNodeFailsTheTreeWalk) {
  Rig rig("node", 1024);
  ASSERT_TRUE(rig.write(600, filled(5)));
  ASSERT_TRUE(rig.sync_and_checkpoint());
  const ObjectId root = *rig.core->meta.head;
  const Object row = **rig.core->meta.object(root);
  Node forged = **rig.core->load(root);
  rig.open();
  ASSERT_LT(forged[1], 0x80u);
  forged[1] ^= 0x80;  // one byte of the literal changes, nothing else
  const auto bytes = node_bytes(forged);
  const Encoded enc = Encoded::of(bytes);
  ASSERT_EQ(enc.payload.size(), row.location.len);  // both compress the same way
  swap_payload(segment_path(rig.core->segments.dir(), row.location.segment), row.location, RecordKind::Node,
               row.hash, enc.payload);
  auto got = rig.tree->get(*rig.core, 600);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail(), "content hash mismatch");
}

TEST(Core, RecordOfAnotherObjectIsRefused) {
  Rig rig("foreign", 1024);
  auto a = rig.write(0, filled(1));
  auto b = rig.write(1, filled(2));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(rig.commit(false));
  // Point a's row at b's record, as a damaged row would.
  Object row = **rig.core->meta.object(*a);
  row.location = (**rig.core->meta.object(*b)).location;
  rig.core->meta.put_object(*a, row);
  auto r = rig.core->read_object(*a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt store: record does not belong to the object pointing at it");
  auto device = rig.read(0);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().detail(), "record does not belong to the object pointing at it");
}

// ---------------------------------------------------------------------------
// The checker itself: each planted fault is reported

bool mentions(const std::vector<std::string>& problems, std::string_view text) {
  for (const auto& p : problems)
    if (p.find(text) != std::string::npos) return true;
  return false;
}

TEST(Invariants, ReportPlantedFaults) {
  Rig rig("planted", 1024);
  auto a = rig.write(0, filled(1));
  auto b = rig.write(1, filled(2));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(rig.commit(true));
  EXPECT_SOUND(rig);
  Meta& meta = rig.core->meta;
  const Object row_a = **meta.object(*a);
  const Object row_b = **meta.object(*b);

  Object more = row_a;
  ++more.refs;
  meta.put_object(*a, more);
  EXPECT_TRUE(mentions(rig.problems(), fmt::format("object {} has refs 2, 1 point at it", *a)));
  meta.put_object(*a, row_a);

  meta.free_object(*b);
  EXPECT_TRUE(mentions(rig.problems(), fmt::format("names freed object {}", *b)));
  meta.put_object(*b, row_b);

  ASSERT_TRUE(meta.add_live(row_a.location.segment, 1));
  EXPECT_TRUE(mentions(rig.problems(), "live bytes"));
  ASSERT_TRUE(meta.add_live(row_a.location.segment, -1));

  meta.remove_hash(dedup_key(RecordKind::Block, row_a.hash));
  EXPECT_TRUE(mentions(rig.problems(), fmt::format("hash key of object {}", *a)));
  meta.put_hash(dedup_key(RecordKind::Block, row_a.hash), *a);

  // A key of content never stored that names a live object: the next write of
  // that content would be answered with the other object.
  const DedupKey stray = dedup_key(RecordKind::Block, blake3(filled(3)));
  meta.put_hash(stray, *b);
  EXPECT_TRUE(mentions(rig.problems(), fmt::format("names object {} of other content", *b)));
  meta.remove_hash(stray);
  meta.put_hash(stray, 999);
  EXPECT_TRUE(mentions(rig.problems(), "names object 999 of other content"));
  meta.remove_hash(stray);

  EXPECT_SOUND(rig);
}

// ---------------------------------------------------------------------------
// Random workloads, checked after every commit and every reopen

struct Workload {
  const char* name;
  uint64_t blocks;
  size_t cache_bytes;
  uint64_t seed;
};

class RandomWorkload : public ::testing::TestWithParam<Workload> {};

TEST_P(RandomWorkload, BookkeepingStaysSound) {
  const Workload w = GetParam();
  Rig rig(w.name, w.blocks, w.cache_bytes);
  std::mt19937_64 rng(w.seed);
  std::vector<Block> palette;
  for (int i = 0; i < 12; ++i) palette.push_back(i % 3 == 0 ? random_block(rng) : filled(uint8_t(i)));
  std::map<uint64_t, Block> model;
  // Blocks clustered in a few regions so that leaves fill up and repeat.
  auto pick_block = [&] {
    const uint64_t region = rng() % 4;
    const uint64_t base = region * (w.blocks / 4);
    return std::min(w.blocks - 1, base + rng() % 1100);
  };

  for (int step = 0; step < 400; ++step) {
    const unsigned op = rng() % 100;
    if (op < 70) {
      const uint64_t b = pick_block();
      const unsigned what = rng() % 10;
      Block content = what == 0  ? Block(kBlockSize, 0)
                      : what < 8 ? palette[rng() % palette.size()]
                                 : random_block(rng);
      ASSERT_TRUE(rig.write(b, content)) << step;
      model[b] = content;
    } else if (op < 82) {
      ASSERT_TRUE(rig.commit(false)) << step;
      EXPECT_SOUND(rig);
    } else if (op < 94) {
      ASSERT_TRUE(rig.commit(true)) << step;
      EXPECT_SOUND(rig);
    } else if (op < 97) {
      ASSERT_TRUE(rig.sync_and_checkpoint()) << step;
      EXPECT_SOUND(rig);
    } else {
      ASSERT_TRUE(rig.commit(false)) << step;
      if (rng() % 2) {
        ASSERT_TRUE(rig.sync_and_checkpoint());
      }
      rig.open();
      EXPECT_SOUND(rig);
    }
    if (HasFailure()) return;
  }
  ASSERT_TRUE(rig.commit(true));
  EXPECT_SOUND(rig);
  rig.open();
  for (const auto& [b, content] : model) {
    auto got = rig.read(b);
    ASSERT_TRUE(got) << b;
    EXPECT_EQ(*got, content) << b;
  }
  ASSERT_TRUE(rig.commit(true));
  EXPECT_SOUND(rig);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RandomWorkload,
                         ::testing::Values(Workload{"one_level", 512, NodeCache::kDefaultBytes, 1},
                                           Workload{"two_levels", 262144, NodeCache::kDefaultBytes, 2},
                                           Workload{"three_levels_tiny_cache", 1 << 27, 2 * kBlockSize, 3},
                                           Workload{"eight_tib", uint64_t{1} << 31, NodeCache::kDefaultBytes, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvostore
