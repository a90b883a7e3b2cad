/*
 * Pins the exact text of every error message, the debug forms, the geometry checks, the object
 * row's byte layout and its rejections, the dedup key's leading kind byte, and the ordering of
 * Position. Each case compares against literal strings or bytes, so any change to a message text
 * or a row offset shows up as a failure.
 */
#include "store/types.h"

#include <gtest/gtest.h>

namespace orvostore {
namespace {

TEST(ErrorTest, MessagesAreExact) {
  struct Case {
    Error error;
    const char* message;
  };
  // There is one case per Kind, in enum order, so a kind added without a case here goes untested.
  const Case cases[] = {
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "i/o: No such file or directory"},
      {Error::db(-30798, "MDB_NOTFOUND: No matching key/data pair found"),
       "metadata: MDB_NOTFOUND: No matching key/data pair found"},
      {Error::corrupt("bad object"), "corrupt store: bad object"},
      {Error::newer_format("unknown codec"), "written by a newer version: unknown codec"},
      {Error::out_of_range(), "access outside the device"},
      {Error::geometry(), "device size must be a nonzero multiple of the block size"},
      {Error::already_exists(), "a store already exists here"},
      {Error::no_such_snapshot(), "no snapshot by that name"},
      {Error::snapshot_exists(), "a snapshot by that name exists"},
      {Error::poisoned(), "an earlier flush failed; reopen the store to recover"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(ErrorTest, DebugFormNamesTheVariant) {
  EXPECT_EQ(Error::corrupt("bad object").debug(), "Corrupt(\"bad object\")");
  EXPECT_EQ(Error::newer_format("unknown codec").debug(), "NewerFormat(\"unknown codec\")");
  EXPECT_EQ(Error::poisoned().debug(), "Poisoned");
  // source() keeps the generic-category code, so it compares equal to the portable errc value.
  EXPECT_EQ(Error::io_errno(ENOENT).source(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(SegmentId(7).debug(), "SegmentId(7)");
}

TEST(GeometryTest, SizeMustBeANonzeroMultipleOfTheBlock) {
  EXPECT_EQ(blocks_for_size(4096).value(), 1u);
  // 2^43 bytes shift down to 2^31 blocks, which checks that large sizes come through intact.
  EXPECT_EQ(blocks_for_size(uint64_t(1) << 43).value(), uint64_t(1) << 31);
  // 0 breaks the nonzero rule; 4095 and 4097 each miss a multiple of the block size by one byte.
  for (uint64_t bad : {uint64_t(0), uint64_t(4097), uint64_t(4095)}) {
    ASSERT_FALSE(blocks_for_size(bad).has_value()) << bad;
    EXPECT_TRUE(blocks_for_size(bad).error().is(Error::Kind::Geometry));
  }
  // 8191 is 4096 + 4095, the last byte of block 1.
  EXPECT_EQ(block_of(8191), 1u);
  EXPECT_EQ(offset_in_block(8191), 4095u);
}

// The fields are chosen so their bytes can be told apart in the row: the hash bytes run 1 through
// 32, refs and offset have distinct bytes, and kind and codec are both 1.
Object sample_object() {
  Object o;
  for (size_t i = 0; i < o.hash.size(); ++i) o.hash[i] = uint8_t(i + 1);
  o.kind = RecordKind::Node;
  o.refs = 0x01020304;
  o.location = {SegmentId(0x0A0B0C0D), 0x1122334455667788, 4148, Codec::Lz4};
  return o;
}

TEST(ObjectRowTest, EncodesTheFixedLayout) {
  ObjectRow row = encode_object_row(sample_object());
  EXPECT_EQ(row[0], 1);
  EXPECT_EQ(row[31], 32);
  EXPECT_EQ(row[32], 1);                        // kind
  // 0x01020304 in little-endian order puts 0x04 at byte 33, the low end, and 0x01 at byte 36.
  EXPECT_EQ(row[33], 0x04);                     // refs, little-endian
  EXPECT_EQ(row[36], 0x01);
  EXPECT_EQ(row[37], 0);                        // reserved
  EXPECT_EQ(row[38], 0x0D);                     // segment
  // The offset's low byte 0x88 lands at 42 and its high byte 0x11 at 49.
  EXPECT_EQ(row[42], 0x88);                     // offset
  EXPECT_EQ(row[49], 0x11);
  EXPECT_EQ(le::get32(&row[50]), 4148u);        // len
  EXPECT_EQ(row[54], 1);                        // codec
  // In the round trip, decoding the encoded row must give back an Object equal field by field
  // under the defaulted ==.
  auto back = decode_object_row(row, "bad object");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_object());
}

TEST(ObjectRowTest, RejectsMalformedRows) {
  ObjectRow good = encode_object_row(sample_object());
  struct Case {
    const char* what;
    size_t index;
    uint8_t value;
  };
  // Each case changes one byte of a valid row to a value just past what the decoder accepts.
  const Case cases[] = {{"reserved byte set", 37, 1}, {"kind commit", 32, 2}, {"codec 2", 54, 2}};
  for (const auto& c : cases) {
    ObjectRow row = good;
    row[c.index] = c.value;
    auto r = decode_object_row(row, "undecodable object row");
    ASSERT_FALSE(r.has_value()) << c.what;
    // The failure text the caller passes is the one that ends up in the message.
    EXPECT_EQ(r.error().message(), "corrupt store: undecodable object row") << c.what;
  }
  // Rows of 54 and 56 bytes, one short and one long, must both be refused.
  std::vector<uint8_t> short_row(good.begin(), good.end() - 1);
  std::vector<uint8_t> long_row(good.begin(), good.end());
  long_row.push_back(0);
  for (const auto& v : {short_row, long_row}) {
    auto r = decode_object_row(v, "bad object");
    ASSERT_FALSE(r.has_value()) << v.size();
    EXPECT_EQ(r.error().message(), "corrupt store: bad object");
  }
}

TEST(DedupKeyTest, KindComesFirstSoBlockAndNodeDiffer) {
  Hash h{};
  h.fill(0xAB);
  DedupKey block = dedup_key(RecordKind::Block, h);
  DedupKey node = dedup_key(RecordKind::Node, h);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(node[0], 1);
  // Bytes 1 to 32 match, so the kind byte alone tells the two keys apart.
  EXPECT_TRUE(std::equal(block.begin() + 1, block.end(), node.begin() + 1));
}

// The defaulted <=> compares the segment first, so any offset in segment 1 sorts before offset 0
// of segment 2.
TEST(PositionTest, OrdersBySegmentThenOffset) {
  EXPECT_LT((Position{SegmentId(1), 900}), (Position{SegmentId(2), 0}));
  EXPECT_LT((Position{SegmentId(2), 1}), (Position{SegmentId(2), 2}));
}

}  // namespace
}  // namespace orvostore
