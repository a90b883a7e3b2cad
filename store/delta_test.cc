/*
 * Tests for Delta and its DeltaMap: encode/decode round trips, the exact byte layout, rejection of
 * damaged payloads, the hash entries left out and implied back, merging, without_blocks and puts
 * through spare nodes. The helpers build sample objects and hand-assemble single entries in the
 * payload's layout (a tag byte, then little-endian fixed-width fields), so tests can compare
 * encoder output byte for byte and cut or alter payloads at known offsets. The flat map is checked
 * against std::map through a long pseudo-random run.
 */
#include "store/delta.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvostore {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7*i, wrapping at 256, so byte 0 equals the seed and different seeds always give
// different hashes; seed 1 gives 1, 8, 15, ...
Hash hash_of(uint8_t seed) {
  Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(seed + i * 7);
  return h;
}

// Odd seeds give a Node stored with Lz4, even seeds a Block stored raw; seed 2, for example, gives
// kind Block, refs 5, and location values 8192 and 1002 in segment 2.
Object sample_object(uint8_t seed) {
  Object o;
  o.hash = hash_of(seed);
  o.kind = seed % 2 ? RecordKind::Node : RecordKind::Block;
  o.refs = 3 + seed;
  o.location = Location{SegmentId(2), 4096u * seed, 1000u + seed, seed % 2 ? Codec::Lz4 : Codec::Raw};
  return o;
}

// A delta with every kind of entry, both forms of each.
Delta full_delta() {
  // Each map holds both its present and its removed form (object 9 freed, the Node key of hash 1
  // removed, segment 3's counter removed), blocks include a 0 target, and the snapshot table holds
  // an absent root and a name with a multi-byte UTF-8 character.
  Delta d;
  d.objects[1] = sample_object(1);
  d.objects[2] = sample_object(2);
  d.objects[9] = std::nullopt;
  d.hashes[dedup_key(RecordKind::Block, hash_of(1))] = 1;
  d.hashes[dedup_key(RecordKind::Node, hash_of(1))] = std::nullopt;
  d.live[SegmentId(1)] = 4148;
  d.live[SegmentId(3)] = std::nullopt;
  d.head = std::optional<ObjectId>(77);
  d.next_id = 10;
  d.blocks[0] = 1;
  d.blocks[5] = 0;
  d.snapshots = SnapshotTable{{"base", 77}, {"empty", std::nullopt}, {"z\xc3\xa9", 2}};
  return d;
}

// Low byte first: 0x0102 is written as 02 01 followed by six zero bytes; the expected payloads
// below only match if the encoder uses the same order.
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Tag 1, the 8-byte id, then the encoded row, so the row's own bytes start at offset 9; the damage
// test counts its offsets from there.
Bytes object_entry(ObjectId id, const Object& o) {
  Bytes b{1};
  put64(b, id);
  ObjectRow row = encode_object_row(o);
  b.insert(b.end(), row.begin(), row.end());
  return b;
}

// One snapshot group holding one entry: tag 7, a count of 1, the 32-bit name length, the name
// bytes and the 64-bit root, 17 + name length bytes in all ("name" gives 21); a root of 0 decodes
// as no root.
Bytes snapshot_entry(std::string_view name, uint64_t root) {
  Bytes b{7};
  put32(b, 1);
  put32(b, uint32_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  put64(b, root);
  return b;
}

// Tag 4, the 32-bit segment, a presence byte and the 64-bit value: 14 bytes.
Bytes live_entry(uint32_t segment, uint8_t presence, uint64_t value) {
  Bytes b{4};
  put32(b, segment);
  b.push_back(presence);
  put64(b, value);
  return b;
}

// Gives "decoded" when the payload is accepted, so a failed expectation names the case that should
// have been rejected; otherwise the error must be Corrupt and its detail text is returned for
// comparison.
std::string decode_failure(const Bytes& payload) {
  auto d = Delta::decode(payload);
  if (d) return "decoded";
  EXPECT_TRUE(d.error().is(Error::Kind::Corrupt)) << d.error().debug();
  return d.error().detail();
}

// Delta's defaulted equality compares the DeltaMaps by content, so the decoded maps may hold their
// entries in a different order.
TEST(DeltaTest, EveryEntryKindRoundTrips) {
  Delta d = full_delta();
  auto back = Delta::decode(d.encode());
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, d);
}

// The delta's flat map answers as an ordered map does through a long mix of
// puts, overwrites, erases (by key and by position) and copies: with a hash
// that sends most keys to a few slots (long runs, wrapping around the end of
// the index) and with the real one. Equal contents compare equal whatever
// the order they came in, and reserved room takes inserts in place.
TEST(DeltaTest, FlatMapAnswersAsAnOrderedMap) {
  // Every key hashes to 0, 1 or 2, so after DeltaMap's mixing only three home slots are used (hash
  // 0 always starts at slot 0) and about a hundred keys share each run.
  struct Crowded {
    size_t operator()(uint64_t key) const noexcept { return size_t(key % 3); }
  };
  // The map is taken by value, so each run starts from its own empty map.
  auto run = [](auto map) {
    std::map<uint64_t, uint64_t> model;
    // A xorshift generator with a fixed nonzero seed: the same sequence each run, and the state
    // never reaches zero.
    uint64_t state = 12345;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (int step = 0; step < 20000; ++step) {
      // Only 300 distinct keys over 20000 steps, so most steps hit a key that is already present
      // or was just erased.
      const uint64_t key = next() % 300;
      switch (next() % 6) {
        case 0:
        case 1:
          // Two of the six choices overwrite, so inserts outweigh each kind of erase.
          map.insert_or_assign(key, step);
          model.insert_or_assign(key, step);
          break;
        case 2:
          map.try_emplace(key, step);
          model.try_emplace(key, step);
          break;
        case 3:
          // Both return the number of entries removed, 0 or 1.
          ASSERT_EQ(map.erase(key), model.erase(key)) << step;
          break;
        case 4:
          // Erasing through an iterator moves the last entry into the hole and repoints its index
          // slot, a path the by-key erase also takes but reached here from a found position.
          if (auto it = map.find(key); it != map.end()) map.erase(it);
          model.erase(key);
          break;
        case 5: {
          // Copy-constructs (entries and index copied slot for slot), then move-assigns back,
          // which first moves the old contents into a temporary freed at the end of the
          // assignment.
          auto copy = map;
          map = std::move(copy);
          break;
        }
      }
      ASSERT_EQ(map.size(), model.size()) << step;
      ASSERT_EQ(map.contains(key), model.contains(key)) << step;
      // Every 97 steps the entries are walked; emplace returning false would mean a key was stored
      // twice.
      if (step % 97 == 0) {
        std::map<uint64_t, uint64_t> walked;
        for (const auto& [k, v] : map) ASSERT_TRUE(walked.emplace(k, v).second) << step;
        ASSERT_EQ(walked, model) << step;
      }
    }
    for (const auto& [k, v] : model) ASSERT_EQ(map.at(k), v);
  };
  run(DeltaMap<uint64_t, uint64_t, Crowded>{});
  run(DeltaMap<uint64_t, uint64_t, ObjectIdHash>{});

  // reserve(100) makes room for 100 entries and bit_ceil(200) = 256 index slots; place rehashes
  // only when 2*(size+1) exceeds the slots, first at size 128, and grows entries only at size 100,
  // so these 100 inserts move nothing and begin() stays put.
  DeltaMap<uint64_t, uint64_t, ObjectIdHash> up;
  // Without reserve, room grows from 8 entries to 17, 35, 71 and 143 as the keys arrive in reverse
  // order, yet the maps compare equal.
  DeltaMap<uint64_t, uint64_t, ObjectIdHash> down;
  up.reserve(100);
  const auto room = up.begin();
  for (uint64_t i = 0; i < 100; ++i) {
    up[i] = i;
    down[99 - i] = 99 - i;
  }
  EXPECT_EQ(up.begin(), room);
  EXPECT_EQ(up, down);
  // Same size and keys, one value differs.
  down[5] = 6;
  EXPECT_FALSE(up == down);
  // clear frees the index too; find on the empty map still works because locate returns before
  // reading any slot when size is 0.
  down.clear();
  EXPECT_TRUE(down.empty());
  EXPECT_EQ(down.find(5), down.end());
}

// Encoding into a buffer that held something (cleared first) gives
// encode()'s bytes and keeps the buffer's memory when it is large enough;
// the bound covers them.
TEST(DeltaTest, EncodeToReusesTheBufferAndGivesTheSameBytes) {
  const Delta d = full_delta();
  const std::vector<uint8_t> want = d.encode();
  EXPECT_LE(want.size(), d.encoded_bound());
  // clear keeps a vector's capacity, so the buffer still has room for three encodings; the pointer
  // check fails if encode_to reallocates.
  std::vector<uint8_t> out(3 * want.size() + 5, 0xAB);
  const uint8_t* memory = out.data();
  out.clear();
  d.encode_to(out);
  EXPECT_EQ(out, want);
  EXPECT_EQ(out.data(), memory);
  out.clear();
  // An empty delta appends nothing.
  Delta{}.encode_to(out);
  EXPECT_TRUE(out.empty());
}

// A commit's payload leaves out the hash entries of the objects it made
// (ids from the bound on) that point at them, and only those; imply_hashes
// with the same bound puts them back, so the replayed delta is the written
// one. A reader that implies nothing sees every other entry as written.
TEST(DeltaTest, HashEntriesOfTheCommitsOwnObjectsAreLeftOutAndImpliedBack) {
  // With next_id 30, ids 20 through 29 are the objects this commit made.
  constexpr ObjectId kFirstNew = 20;
  auto block_key = [](uint8_t seed) { return dedup_key(RecordKind::Block, hash_of(seed)); };
  auto node_key = [](uint8_t seed) { return dedup_key(RecordKind::Node, hash_of(seed)); };
  struct Case {
    const char* what;
    ObjectId id;                 // its row, when `row`
    std::optional<Object> row;   // nullopt: freed in the commit
    DedupKey key;
    std::optional<ObjectId> to;  // the entry: the key's new id, or removed
    bool left_out;
  };
  auto block = [](uint8_t seed) {
    Object o = sample_object(seed);
    o.kind = RecordKind::Block;
    return o;
  };
  auto node = [](uint8_t seed) {
    Object o = sample_object(seed);
    o.kind = RecordKind::Node;
    return o;
  };
  // Only the first three are left out: a row is present, its id is at least 20, the key is the
  // row's own kind and hash, and the entry points at that same id. Each other case breaks one of
  // these.
  const std::vector<Case> cases = {
      {"a new block's own key", 20, block(20), block_key(20), 20, true},
      {"a new node's own key", 21, node(21), node_key(21), 21, true},
      {"the last id below next_id is new too", 29, block(29), block_key(29), 29, true},
      {"an older object's row (a reference changed) and its key", 5, block(5), block_key(5), 5, false},
      {"a new object's content, keyed to an older object", 22, block(22), block_key(22), 6, false},
      {"a key of the other kind than the new row's", 23, block(23), node_key(23), 23, false},
      {"a key of other content than the new row's", 24, block(24), block_key(99), 24, false},
      {"a new object freed again, its key removed", 25, std::nullopt, block_key(25), std::nullopt, false},
      {"a removed key", 7, std::nullopt, block_key(7), std::nullopt, false},
  };
  Delta d;
  d.next_id = 30;
  size_t left_out = 0;
  for (const Case& c : cases) {
    d.objects[c.id] = c.row;
    d.hashes[c.key] = c.to;
    left_out += c.left_out;
  }
  // A block entry so the payload carries a group after the hashes.
  d.blocks[0] = 20;

  std::vector<uint8_t> payload;
  d.encode_to(payload, kFirstNew);
  // Each left-out hash entry saves its tag, its key and its 8-byte id; with three left out the
  // payload is 3 * (1 + kDedupKeySize + 8) bytes shorter.
  EXPECT_EQ(payload.size(), d.encode().size() - left_out * (1 + kDedupKeySize + 8));
  auto back = Delta::decode(payload);
  ASSERT_TRUE(back) << back.error().debug();
  for (const Case& c : cases) {
    EXPECT_EQ(back->hashes.contains(c.key), !c.left_out) << c.what;
    if (!c.left_out) {
      EXPECT_EQ(back->hashes.at(c.key), c.to) << c.what;
    }
  }
  Delta implied = *back;
  // Row 22's own key is present (pointing at 6) and row 25 has no row, so neither gains an entry.
  implied.imply_hashes(kFirstNew);
  // The two new rows keyed to nothing of their own get their own key too.
  for (const ObjectId id : {ObjectId(23), ObjectId(24)}) {
    const DedupKey own = block_key(uint8_t(id));
    ASSERT_TRUE(implied.hashes.contains(own)) << id;
    EXPECT_EQ(implied.hashes.at(own), id);
    implied.hashes.erase(own);
  }
  EXPECT_EQ(implied, d);
  // Without a bound nothing is left out, and nothing is implied.
  std::vector<uint8_t> whole;
  d.encode_to(whole);
  EXPECT_EQ(whole, d.encode());
  Delta untouched = *back;
  // kNothingImplied is UINT64_MAX: no id is at or above it, so no row gets a key.
  untouched.imply_hashes(Delta::kNothingImplied);
  EXPECT_EQ(untouched, *back);
}

// A payload written whole (as every commit of a store written before hash
// entries were left out) replays unchanged; a new row that came without an
// entry of its key gets one, pointing at it.
TEST(DeltaTest, ImplyingHashesKeepsWholePayloadsAndAddsOnlyMissingKeys) {
  // With bound 1 rows 1 and 2 count as new; row 1 is a Node whose key already has an entry
  // (removed), so it is left alone; row 2 is a Block with no entry for its key, so one is added;
  // object 9 was freed and has no row.
  Delta d = full_delta();  // next id 10; rows 1 and 2, key of 1 present
  auto back = Delta::decode(d.encode());
  ASSERT_TRUE(back);
  back->imply_hashes(1);
  const DedupKey key2 = dedup_key(sample_object(2).kind, hash_of(2));
  ASSERT_TRUE(back->hashes.contains(key2));
  EXPECT_EQ(back->hashes.at(key2), ObjectId(2));
  back->hashes.erase(key2);
  EXPECT_EQ(*back, d);
}

TEST(DeltaTest, HeadSetToNoRootAndEmptySnapshotTableRoundTrip) {
  // Set head to no root; set the snapshot table to empty.
  Delta d{.snapshots = SnapshotTable{}, .head = std::optional<ObjectId>()};
  auto back = Delta::decode(d.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  ASSERT_TRUE(back->head.has_value());
  EXPECT_FALSE(back->head->has_value());
  ASSERT_TRUE(back->snapshots.has_value());
  EXPECT_TRUE(back->snapshots->empty());
}

TEST(DeltaTest, EmptyDeltaIsZeroBytesAndBack) {
  Delta d;
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(d.encode().empty());
  // An empty span is a valid payload holding no entries.
  auto back = Delta::decode({});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// The expected bytes spell the group order; within live, blocks and snapshots entries follow
// ascending key order, so segment 2, block 2 and name "a" come first though inserted last.
TEST(DeltaTest, EncodesGroupsInFixedOrderWithExactLengths) {
  Delta d;
  d.snapshots = SnapshotTable{{"b", 2}, {"a", std::nullopt}};
  d.blocks[7] = 3;
  d.blocks[2] = 0;
  d.next_id = 4;
  d.head = std::optional<ObjectId>(3);
  d.live[SegmentId(9)] = 5;
  d.live[SegmentId(2)] = std::nullopt;
  d.hashes[dedup_key(RecordKind::Block, hash_of(0))] = 3;
  d.objects[3] = sample_object(0);
  Bytes b = d.encode();

  Bytes want = object_entry(3, sample_object(0));
  want.push_back(3);
  auto key = dedup_key(RecordKind::Block, hash_of(0));
  want.insert(want.end(), key.begin(), key.end());
  put64(want, 3);
  // A removed counter is written as presence 0 with value 0.
  Bytes l2 = live_entry(2, 0, 0), l9 = live_entry(9, 1, 5);
  want.insert(want.end(), l2.begin(), l2.end());
  want.insert(want.end(), l9.begin(), l9.end());
  want.push_back(5);
  put64(want, 3);
  want.push_back(6);
  put64(want, 4);
  // Block 2's target 0 stands for zeros, written as an ordinary id.
  for (auto [block, id] : {std::pair<uint64_t, uint64_t>{2, 0}, {7, 3}}) {
    want.push_back(8);
    put64(want, block);
    put64(want, id);
  }
  want.push_back(7);
  // The snapshot group has one tag and one count, then each name length, name and root, with an
  // absent root written as 0.
  put32(want, 2);
  for (auto [name, root] : {std::pair<std::string_view, uint64_t>{"a", 0}, {"b", 2}}) {
    put32(want, uint32_t(name.size()));
    want.insert(want.end(), name.begin(), name.end());
    put64(want, root);
  }
  EXPECT_EQ(b, want);
}

TEST(DeltaTest, DecodeRejectsDamagedPayloads) {
  Object o = sample_object(4);
  Bytes good_object = object_entry(5, o);
  Bytes object_zero = object_entry(0, o);
  Bytes reserved = good_object;
  // Row byte 37 is reserved, 32 holds the kind and 54 the codec; a value outside what decode
  // accepts makes the row "bad object".
  reserved[9 + 37] = 1;
  Bytes kind2 = good_object;
  kind2[9 + 32] = 2;
  Bytes codec2 = good_object;
  codec2[9 + 54] = 2;
  Bytes freed_zero{2};
  put64(freed_zero, 0);
  // Tag 3 followed by 41 zero bytes: a whole hash entry is 42 bytes, here the zero key with id 0.
  Bytes hash(42, 0);
  hash[0] = 3;
  Bytes head{5};
  put64(head, 1);
  Bytes next{6};
  put64(next, 1);
  Bytes block{8};
  put64(block, 1);
  put64(block, 1);
  Bytes snap = snapshot_entry("name", 1);
  // Counts two entries but holds one, so the decoder runs out of bytes.
  Bytes snap_two{7};
  put32(snap_two, 2);
  put32(snap_two, 1);
  snap_two.push_back('a');
  put64(snap_two, 0);
  Bytes live = live_entry(1, 1, 100);

  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  auto then = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    Bytes payload;
    std::string_view want;
  };
  // The cut reserved row reports truncation rather than a bad object, and the cut row with id 0
  // reports object 0: the id is checked as soon as its 8 bytes are read, the row only once it is
  // complete.
  const Case cases[] = {
      {"object: tag only", cut(good_object, 1), "truncated commit record"},
      {"object: id cut", cut(good_object, 8), "truncated commit record"},
      {"object: row cut", cut(good_object, 63), "truncated commit record"},
      {"object: row cut, reserved byte set", cut(reserved, 63), "truncated commit record"},
      {"object: id 0", object_zero, "commit record names object 0"},
      {"object: id 0 with the row cut", cut(object_zero, 20), "commit record names object 0"},
      {"object: reserved byte set", reserved, "bad object"},
      {"object: kind byte 2", kind2, "bad object"},
      {"object: codec byte 2", codec2, "bad object"},
      {"freed: id cut", cut(freed_zero, 5), "truncated commit record"},
      {"freed: id 0", freed_zero, "commit record names object 0"},
      {"hash: cut", cut(hash, 41), "truncated commit record"},
      {"live: cut", cut(live, 13), "truncated commit record"},
      {"head: cut", cut(head, 8), "truncated commit record"},
      {"next id: cut", cut(next, 2), "truncated commit record"},
      {"block: cut", cut(block, 16), "truncated commit record"},
      {"snapshots: count cut", cut(snap, 4), "truncated commit record"},
      {"snapshots: name length cut", cut(snap, 7), "truncated commit record"},
      {"snapshots: name cut", cut(snap, 11), "truncated commit record"},
      {"snapshots: root cut", cut(snap, snap.size() - 1), "truncated commit record"},
      {"snapshots: fewer entries than counted", snap_two, "truncated commit record"},
      {"snapshots: stray continuation byte", snapshot_entry("a\x80", 1), "snapshot name is not utf-8"},
      {"snapshots: overlong slash", snapshot_entry("\xc0\xaf", 1), "snapshot name is not utf-8"},
      {"snapshots: surrogate", snapshot_entry("\xed\xa0\x80", 1), "snapshot name is not utf-8"},
      {"snapshots: above U+10FFFF", snapshot_entry("\xf4\x90\x80\x80", 1), "snapshot name is not utf-8"},
      {"snapshots: cut sequence", snapshot_entry("\xe2\x82", 1), "snapshot name is not utf-8"},
      {"tag 0", Bytes{0}, "unknown commit entry"},
      {"tag 9", Bytes{9}, "unknown commit entry"},
      {"tag 255", Bytes{255}, "unknown commit entry"},
      {"good entry, then a bad one", then(good_object, Bytes{9}), "unknown commit entry"},
      {"good entry, then a cut one", then(good_object, cut(head, 3)), "truncated commit record"},
  };
  // Compares the detail text, not just failure, so each case must fail for its stated reason.
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.payload), c.want) << c.name;
}

TEST(DeltaTest, PresenceByteOtherThanOneIsARemovedCounter) {
  // Only presence 1 means a counter is present; 0, 2 and 255 all read as removed, with the value
  // ignored.
  for (uint8_t presence : {uint8_t(0), uint8_t(2), uint8_t(255)}) {
    auto d = Delta::decode(live_entry(1, presence, 100));
    ASSERT_TRUE(d.has_value()) << int(presence);
    ASSERT_EQ(d->live.count(SegmentId(1)), 1u);
    EXPECT_FALSE(d->live.at(SegmentId(1)).has_value()) << int(presence);
  }
}

// Each zero sentinel reads as a removal: presence 0, hash id 0, head root 0 and snapshot root 0.
TEST(DeltaTest, DecodeReadsSentinelsAsRemovals) {
  Bytes b = live_entry(4, 0, 0);
  Bytes hash(42, 0);
  hash[0] = 3;
  b.insert(b.end(), hash.begin(), hash.end());
  b.push_back(5);
  put64(b, 0);
  Bytes snap = snapshot_entry("s", 0);
  b.insert(b.end(), snap.begin(), snap.end());

  auto d = Delta::decode(b);
  ASSERT_TRUE(d) << d.error().debug();
  EXPECT_EQ(d->live.at(SegmentId(4)), std::nullopt);
  DedupKey zero_key{};
  EXPECT_EQ(d->hashes.at(zero_key), std::nullopt);
  ASSERT_TRUE(d->head);
  EXPECT_EQ(*d->head, std::nullopt);
  EXPECT_EQ(d->snapshots->at("s"), std::nullopt);
}

TEST(DeltaTest, ValidUtf8NamesDecode) {
  // Includes the empty name, and names using two-, three- and four-byte sequences.
  for (std::string_view name : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    auto d = Delta::decode(snapshot_entry(name, 3));
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->snapshots->at(std::string(name)), ObjectId(3));
  }
}

// The freed entry for object 5 replaces the earlier row, and the second snapshot group replaces
// the first table whole, so "one" is gone.
TEST(DeltaTest, LaterEntriesInOnePayloadWin) {
  Bytes b = object_entry(5, sample_object(1));
  Bytes freed{2};
  put64(freed, 5);
  b.insert(b.end(), freed.begin(), freed.end());
  Bytes s1 = snapshot_entry("one", 1), s2 = snapshot_entry("two", 2);
  b.insert(b.end(), s1.begin(), s1.end());
  b.insert(b.end(), s2.begin(), s2.end());

  auto d = Delta::decode(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->objects.at(5), std::nullopt);
  EXPECT_EQ(*d->snapshots, (SnapshotTable{{"two", 2}}));
}

TEST(DeltaTest, EmptySnapshotTableDiffersFromNoTable) {
  // Tag 7 with a count of 0: a table that is present but empty, which makes the delta non-empty.
  Bytes b{7, 0, 0, 0, 0};
  auto d = Delta::decode(b);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->snapshots.has_value());
  EXPECT_TRUE(d->snapshots->empty());
  EXPECT_FALSE(d->empty());
  EXPECT_FALSE(Delta::decode({})->snapshots.has_value());
}

TEST(DeltaTest, MergeTakesLaterValuesPerKey) {
  Delta earlier;
  earlier.objects[1] = sample_object(1);
  earlier.objects[2] = sample_object(2);
  earlier.hashes[dedup_key(RecordKind::Block, hash_of(1))] = 1;
  earlier.live[SegmentId(1)] = 10;
  earlier.live[SegmentId(2)] = 20;
  earlier.blocks[0] = 1;
  earlier.blocks[1] = 2;
  earlier.head = std::optional<ObjectId>(8);
  earlier.next_id = 3;
  earlier.snapshots = SnapshotTable{{"a", 1}};

  // later has no head and no snapshot table, so earlier's are kept.
  Delta later;
  later.objects[2] = std::nullopt;
  later.objects[3] = sample_object(3);
  later.hashes[dedup_key(RecordKind::Block, hash_of(1))] = std::nullopt;
  later.live[SegmentId(2)] = std::nullopt;
  later.blocks[1] = 0;
  later.next_id = 4;

  earlier.merge(std::move(later));
  EXPECT_EQ(earlier.objects.at(1), sample_object(1));
  EXPECT_EQ(earlier.objects.at(2), std::nullopt);
  EXPECT_EQ(earlier.objects.at(3), sample_object(3));
  EXPECT_EQ(earlier.hashes.at(dedup_key(RecordKind::Block, hash_of(1))), std::nullopt);
  EXPECT_EQ(earlier.live, (std::map<SegmentId, std::optional<uint64_t>>{{SegmentId(1), 10}, {SegmentId(2), std::nullopt}}));
  EXPECT_EQ(earlier.blocks, (std::map<uint64_t, ObjectId>{{0, 1}, {1, 0}}));
  EXPECT_EQ(earlier.head, std::optional<std::optional<ObjectId>>(8));  // later left it unchanged
  EXPECT_EQ(earlier.next_id, 4u);
  EXPECT_EQ(earlier.snapshots, (SnapshotTable{{"a", 1}}));  // later had no table
}

TEST(DeltaTest, MergeReplacesHeadSetToNoRootAndWholeSnapshotTable) {
  Delta earlier;
  earlier.head = std::optional<ObjectId>(8);
  earlier.snapshots = SnapshotTable{{"a", 1}, {"b", 2}};
  Delta later{.snapshots = SnapshotTable{}, .head = std::optional<ObjectId>()};
  earlier.merge(std::move(later));
  ASSERT_TRUE(earlier.head.has_value());
  EXPECT_FALSE(earlier.head->has_value());
  EXPECT_EQ(earlier.snapshots, SnapshotTable{});
}

// Merging works from the smaller side; the later entry still wins per key
// whichever side is larger.
TEST(DeltaTest, MergeKeepsTheLaterEntryWhicheverSideIsLarger) {
  // Earlier holds ids 0..earlier_n-1 and later ids 1..later_n, so the union has max(earlier_n,
  // later_n + 1) keys: 10 for (2, 9), 9 for (9, 2).
  for (const auto& [earlier_n, later_n] : {std::pair{2, 9}, std::pair{9, 2}}) {
    Delta earlier;
    Delta later;
    for (int i = 0; i < earlier_n; ++i) {
      earlier.objects[ObjectId(i)] = sample_object(uint8_t(i));
      earlier.hashes[dedup_key(RecordKind::Block, hash_of(uint8_t(i)))] = ObjectId(i);
      earlier.live[SegmentId(uint32_t(i))] = uint64_t(i);
      earlier.blocks[uint64_t(i)] = ObjectId(i);
    }
    for (int i = 1; i <= later_n; ++i) {
      later.objects[ObjectId(i)] = std::nullopt;
      later.hashes[dedup_key(RecordKind::Block, hash_of(uint8_t(i)))] = ObjectId(100 + i);
      later.live[SegmentId(uint32_t(i))] = uint64_t(100 + i);
      later.blocks[uint64_t(i)] = ObjectId(100 + i);
    }
    earlier.merge(std::move(later));
    const int n = std::max(earlier_n, later_n + 1);
    ASSERT_EQ(earlier.objects.size(), size_t(n)) << earlier_n;
    EXPECT_EQ(earlier.objects.at(0), sample_object(0)) << earlier_n;  // only the earlier had it
    EXPECT_EQ(earlier.hashes.at(dedup_key(RecordKind::Block, hash_of(0))), ObjectId(0));
    EXPECT_EQ(earlier.live.at(SegmentId(0)), 0u);
    EXPECT_EQ(earlier.blocks.at(0), ObjectId(0));
    for (int i = 1; i < n; ++i) {
      const bool in_later = i <= later_n;
      EXPECT_EQ(earlier.objects.at(ObjectId(i)), in_later ? std::nullopt : std::optional(sample_object(uint8_t(i))))
          << earlier_n << " " << i;
      const ObjectId want = in_later ? ObjectId(100 + i) : ObjectId(i);
      EXPECT_EQ(earlier.hashes.at(dedup_key(RecordKind::Block, hash_of(uint8_t(i)))), want) << i;
      EXPECT_EQ(earlier.live.at(SegmentId(uint32_t(i))), uint64_t(want)) << i;
      EXPECT_EQ(earlier.blocks.at(uint64_t(i)), want) << i;
    }
    // The merged-from delta must be left empty.
    EXPECT_TRUE(later.empty());
  }
}

TEST(DeltaTest, MergeIntoEmptyEqualsTheLaterDelta) {
  Delta d;
  // Every present and removed form survives a merge into nothing.
  d.merge(full_delta());
  EXPECT_EQ(d, full_delta());
}

TEST(DeltaTest, WithoutBlocksKeepsEverythingElse) {
  Delta d = full_delta();
  // The copy drops only the blocks; clearing them from the original must make the two equal.
  Delta w = d.without_blocks();
  EXPECT_TRUE(w.blocks.empty());
  d.blocks.clear();
  EXPECT_EQ(w, d);
}

// Puts through spare nodes end as plain insert_or_assign would: a new key
// takes a node, an existing key is overwritten and hands its node back, and
// with no spares left the map allocates as usual.
TEST(DeltaTest, PutsWithSpareNodesMatchInsertOrAssign) {
  DeltaSpares spares;
  // Two spare nodes. Trace: 7 takes one (1 left); 7 again takes the last, finds 7 present,
  // overwrites it and hands the node back (1 left); 8 takes it (0 left); 9 finds none and falls
  // back to insert_or_assign.
  spares.make(2);
  ASSERT_EQ(spares.blocks.size(), 2u);
  Delta with;
  Delta plain;
  struct Put {
    uint64_t key;
    uint64_t value;
    size_t spares_after;
  };
  // 7 new, 7 again (overwrite: its node goes back), 8 and 9 new (the last
  // one with no spare left).
  for (const Put& p : std::vector<Put>{{7, 1, 1}, {7, 2, 1}, {8, 3, 0}, {9, 4, 0}}) {
    put_with_spare(with.blocks, &spares.blocks, p.key, ObjectId(p.value));
    plain.blocks.insert_or_assign(p.key, ObjectId(p.value));
    EXPECT_EQ(spares.blocks.size(), p.spares_after) << p.key;
  }
  EXPECT_EQ(with, plain);
}

}  // namespace
}  // namespace orvostore
