/*
 * Tests for the XDR codec and the NFSv3 types built on it. Most cases encode with XdrWriter
 * through XDR::serialize, decode the bytes with XdrReader through XDR::deserialize, and compare
 * the result with the input or with hand-built words from bytes_of. Other cases feed cut or
 * malformed input and check the IoErrorKind and message returned, or check the exact wire size of
 * a result type.
 */
#include "nfs/xdr.h"

#include <gtest/gtest.h>

#include "nfs/nfs.h"
#include "nfs/testing/wire.h"

namespace quillport {
namespace {

using testing::bytes_of;

// Encodes `v` as a variable-length opaque and returns the wire bytes. It uses EXPECT rather than
// ASSERT because ASSERT cannot return from a function that yields a value.
std::vector<uint8_t> encode_opaque(std::vector<uint8_t> v) {
  XdrWriter w;
  EXPECT_TRUE(XDR::serialize(w, v));
  return w.take();
}

TEST(Xdr, OpaqueIsPaddedToFourBytes) {
  struct Case {
    size_t len;
    // The wire size is a 4-byte length word plus the data rounded up to a multiple of 4. For
    // example, len 5 gives 4 + 8 = 12, and len 0 gives only the length word.
    size_t wire;
  } cases[] = {{0, 4}, {1, 8}, {3, 8}, {4, 8}, {5, 12}, {8, 12}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.len, 0xAB);
    auto wire = encode_opaque(data);
    ASSERT_EQ(wire.size(), c.wire) << c.len;
    EXPECT_EQ(testing::word_at(wire, 0), c.len);
    for (size_t i = 4 + c.len; i < wire.size(); ++i) EXPECT_EQ(wire[i], 0) << "padding is zero";

    XdrReader r(wire);
    std::vector<uint8_t> back;
    ASSERT_TRUE(XDR::deserialize(r, back));
    EXPECT_EQ(back, data);
    EXPECT_EQ(r.remaining(), 0u) << "decoding consumes the padding too";
  }
}

// An opaque handed over whole is the same bytes on the wire as one copied in,
// whether read back joined or as the pieces of a gathered write, and with
// writes before and after it (a second one joins the first in place).
TEST(Xdr, OwnedOpaqueMatchesACopiedOne) {
  // The lengths cover empty, unaligned and multiple-of-four sizes; 4099 leaves one padding byte.
  for (size_t len : {0u, 1u, 4u, 5u, 4099u}) {
    orvolan::UninitBytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    XdrWriter copied, owned, pieces;
    // A leading word keeps the opaque from starting at offset 0 of any writer.
    for (XdrWriter* w : {&copied, &owned, &pieces}) ASSERT_TRUE(w->write_u32(0xA1B2C3D4));
    ASSERT_TRUE(copied.write_opaque(data) && copied.write_u32(9) && copied.write_opaque(data));
    ASSERT_TRUE(owned.write_opaque_owned(data) && owned.write_u32(9) && owned.write_opaque_owned(data));
    // This writer holds only the first owned opaque and the word after it, so its size equals the
    // copied output up to the second opaque: 4 + 4 + padded length + 4.
    ASSERT_TRUE(pieces.write_opaque_owned(data) && pieces.write_u32(9));
    EXPECT_EQ(owned.size(), copied.size()) << len;
    EXPECT_EQ(owned.bytes(), copied.bytes()) << len;
    const size_t size = pieces.size();
    XdrWriter::Pieces p = pieces.take_pieces();
    ASSERT_EQ(p.size(), size);
    // The wire is rebuilt as inline bytes before owned_at, then the owned data, then the rest of
    // the inline bytes. Matching the copied output means the padding and the later word must sit
    // in the inline part.
    std::vector<uint8_t> wire(p.inline_bytes.begin(), p.inline_bytes.begin() + p.owned_at);
    wire.insert(wire.end(), p.owned.begin(), p.owned.end());
    wire.insert(wire.end(), p.inline_bytes.begin() + p.owned_at, p.inline_bytes.end());
    std::vector<uint8_t> expect = copied.bytes();
    expect.resize(size);  // the part before the second opaque
    EXPECT_EQ(wire, expect) << len;
  }
}

TEST(Xdr, ShortOpaqueFailsWithUnexpectedEnd) {
  // Length 5 and its 5 data bytes, but the padding is missing.
  std::vector<uint8_t> wire = {0, 0, 0, 5, 1, 2, 3, 4, 5};
  struct Case {
    size_t keep;
  } cases[] = {{0}, {2}, {4}, {7}, {9}, {11}};
  for (const Case& c : cases) {
    std::vector<uint8_t> cut(wire.begin(), wire.begin() + std::min(c.keep, wire.size()));
    // For keep 11 this appends two zero bytes, so the decoder sees padding that ends early rather
    // than none.
    if (c.keep > wire.size()) cut.resize(c.keep, 0);
    XdrReader r(cut);
    std::vector<uint8_t> out;
    auto res = XDR::deserialize(r, out);
    ASSERT_FALSE(res) << c.keep;
    EXPECT_EQ(res.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(res.error().message, "failed to fill whole buffer");
  }
}

TEST(Xdr, NonZeroPaddingIsAccepted) {
  // The three padding bytes are 0xFF, yet decoding still succeeds and yields "x".
  std::vector<uint8_t> wire = {0, 0, 0, 1, 'x', 0xFF, 0xFF, 0xFF};
  XdrReader r(wire);
  nfsstring s;
  ASSERT_TRUE(XDR::deserialize(r, s));
  EXPECT_EQ(s, nfsstring::from("x"));
}

TEST(Xdr, HugeLengthWordFailsWithoutReserving) {
  // A maximal length word has only 296 bytes behind it. Decoding must fail with UnexpectedEof, and
  // a capacity of 0 shows nothing was reserved from the claimed length.
  std::vector<uint8_t> wire = bytes_of({0xFFFFFFFF});
  wire.resize(300, 7);
  XdrReader r(wire);
  std::vector<uint8_t> out;
  auto res = XDR::deserialize(r, out);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(out.capacity(), 0u);

  // The same check for a vector of words, where the length counts elements rather than bytes.
  XdrReader r2(wire);
  std::vector<uint32_t> words;
  ASSERT_FALSE(XDR::deserialize(r2, words));
  EXPECT_EQ(words.capacity(), 0u);
}

TEST(Xdr, BooleanDecodesAnyNonZeroAsTrue) {
  struct Case {
    uint32_t word;
    bool value;
  } cases[] = {{0, false}, {1, true}, {2, true}, {0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    auto wire = bytes_of({c.word});
    XdrReader r(wire);
    // Starting from the opposite value shows that decoding actually wrote `b`.
    bool b = !c.value;
    ASSERT_TRUE(XDR::deserialize(r, b));
    EXPECT_EQ(b, c.value) << c.word;
    XdrWriter w;
    ASSERT_TRUE(XDR::serialize(w, b));
    EXPECT_EQ(testing::word_at(w.bytes(), 0), c.value ? 1u : 0u) << "encoder writes 0 or 1 only";
  }
}

TEST(Xdr, IntegersAreBigEndian) {
  XdrWriter w;
  ASSERT_TRUE(XDR::serialize(w, uint32_t{0x01020304}));
  ASSERT_TRUE(XDR::serialize(w, uint64_t{0x05060708090A0B0Cull}));
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  XdrReader r(w.bytes());
  uint32_t a = 0;
  uint64_t b = 0;
  ASSERT_TRUE(XDR::deserialize(r, a));
  ASSERT_TRUE(XDR::deserialize(r, b));
  EXPECT_EQ(a, 0x01020304u);
  EXPECT_EQ(b, 0x05060708090A0B0Cull);
  uint32_t c = 0;
  EXPECT_EQ(XDR::deserialize(r, c).error().message, "failed to fill whole buffer");
}

TEST(Xdr, FixedOpaqueHasNoLengthWord) {
  // writeverf3 is written as its 8 raw bytes, so 7 bytes of input are too few to decode it.
  writeverf3 v = {1, 2, 3, 4, 5, 6, 7, 8};
  XdrWriter w;
  ASSERT_TRUE(XDR::serialize(w, v));
  EXPECT_EQ(w.bytes(), std::vector<uint8_t>(v.begin(), v.end()));
  std::vector<uint8_t> seven(7, 0);
  XdrReader r(seven);
  writeverf3 out{};
  EXPECT_FALSE(XDR::deserialize(r, out));
}

TEST(Xdr, WriteCounterCountsOnlyWhatPassesThroughIt) {
  XdrWriter w;
  ASSERT_TRUE(w.write_all(std::vector<uint8_t>(40, 1)));
  // The 40 bytes already in `w` did not pass through the counter. It counts 24 for the reply while
  // `w` grows to 64, and a later u64 adds 8 for 32.
  WriteCounter counter(w);
  ASSERT_TRUE(XDR::serialize(counter, make_success_reply(7)));
  EXPECT_EQ(counter.count(), 24u);
  EXPECT_EQ(w.size(), 64u);
  ASSERT_TRUE(counter.write_u64(1));
  EXPECT_EQ(counter.count(), 32u);
}

TEST(NfsTypes, SetTimeRejectsUnknownHow) {
  struct Case {
    uint32_t how;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    // The words are `how`, then seconds and nanoseconds, which are read only when `how` is 2.
    auto wire = bytes_of({c.how, 10, 20});
    XdrReader ra(wire);
    set_atime a;
    auto ra_res = XDR::deserialize(ra, a);
    XdrReader rm(wire);
    set_mtime m;
    auto rm_res = XDR::deserialize(rm, m);
    EXPECT_EQ(bool(ra_res), c.ok) << c.how;
    EXPECT_EQ(bool(rm_res), c.ok) << c.how;
    if (!c.ok) {
      EXPECT_EQ(ra_res.error().message, "Invalid value for set_atime");
      EXPECT_EQ(rm_res.error().message, "Invalid value for set_mtime");
      EXPECT_EQ(ra_res.error().kind, IoErrorKind::InvalidData);
    }
  }
  auto wire = bytes_of({2, 10, 20});
  XdrReader r(wire);
  set_atime a;
  ASSERT_TRUE(XDR::deserialize(r, a));
  EXPECT_EQ(a.how, time_how::SET_TO_CLIENT_TIME);
  EXPECT_EQ(a.time, (nfstime3{10, 20}));
}

TEST(NfsTypes, Sattr3DecodesOptionalMembers) {
  // mode set (any non-zero word is TRUE), uid absent, gid set, size set,
  // atime server time, mtime client time.
  auto wire = bytes_of({7, 0644, 0, 1, 50, 1, 0, 4096, 1, 2, 3, 4});
  // Trace: 7,0644 gives mode; 0 leaves uid absent; 1,50 gives gid; 1,0,4096 gives size as a
  // two-word u64; 1 sets atime to server time; 2,3,4 sets mtime to client time {3,4}.
  XdrReader r(wire);
  sattr3 s;
  ASSERT_TRUE(XDR::deserialize(r, s));
  EXPECT_EQ(s.mode, 0644u);
  EXPECT_FALSE(s.uid);
  EXPECT_EQ(s.gid, 50u);
  EXPECT_EQ(s.size, 4096u);
  EXPECT_EQ(s.atime.how, time_how::SET_TO_SERVER_TIME);
  EXPECT_EQ(s.mtime.how, time_how::SET_TO_CLIENT_TIME);
  EXPECT_EQ(s.mtime.time, (nfstime3{3, 4}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(NfsTypes, LongHandleDecodes) {
  nfs_fh3 fh{std::vector<uint8_t>(100, 9)};
  XdrWriter w;
  ASSERT_TRUE(XDR::serialize(w, fh));
  XdrReader r(w.bytes());
  nfs_fh3 back;
  ASSERT_TRUE(XDR::deserialize(r, back));
  EXPECT_EQ(back, fh);
}

TEST(NfsTypes, ResultTypesHaveTheirWireSizes) {
  fattr3 a;
  a.ftype = ftype3::NF3DIR;
  a.fileid = 1;
  XdrWriter w;
  ASSERT_TRUE(XDR::serialize(w, a));
  // fattr3 always takes 84 bytes, with the type word first (NF3DIR encodes as 2).
  EXPECT_EQ(w.size(), 84u);
  EXPECT_EQ(testing::word_at(w.bytes(), 0), 2u);

  XdrWriter none;
  ASSERT_TRUE(XDR::serialize(none, post_op_attr{}));
  ASSERT_TRUE(XDR::serialize(none, wcc_data{}));
  // Absent attributes are a single FALSE word each: one for post_op_attr and two for wcc_data's
  // before and after parts.
  EXPECT_EQ(none.bytes(), bytes_of({0, 0, 0}));

  XdrWriter wcc;
  ASSERT_TRUE(XDR::serialize(wcc, wcc_data{wcc_attr{5, {1, 2}, {3, 4}}, a}));
  // The size is a TRUE word, a 24-byte wcc_attr (8-byte size plus two 8-byte times), another TRUE
  // word and an 84-byte fattr3.
  EXPECT_EQ(wcc.size(), 4u + 24u + 4u + 84u);

  fsinfo3 info;
  XdrWriter fi;
  ASSERT_TRUE(XDR::serialize(fi, info));
  // The size is a FALSE post_op_attr word, seven 32-bit limits, an 8-byte maximum file size, an
  // 8-byte time delta and a properties word.
  EXPECT_EQ(fi.size(), 4u + 7 * 4 + 8 + 8 + 4);
  XdrReader r(fi.bytes());
  fsinfo3 back;
  ASSERT_TRUE(XDR::deserialize(r, back));
  EXPECT_EQ(back, info);
}

TEST(NfsTypes, NfsstringDisplayReplacesInvalidUtf8) {
  EXPECT_EQ(display(nfsstring::from("disk.img")), "\"disk.img\"");
  EXPECT_EQ(display(nfsstring::from("a\"b\n")), "\"a\\\"b\\n\"");
  const uint8_t bad[] = {'a', 0xFF, 'b'};
  // display quotes the string, escapes quotes and newlines, and turns the invalid byte 0xFF into
  // U+FFFD (EF BF BD in UTF-8).
  EXPECT_EQ(display(nfsstring::from(std::span<const uint8_t>(bad))), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(fmt::format("{}", nfsstring::from("x")), "\"x\"");
}

}  // namespace
}  // namespace quillport
