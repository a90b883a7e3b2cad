/*
 * Tests the RPC message codec in both directions: call decoding, decode failures, how reply unions
 * decode their arms, AUTH_UNIX bodies, and the exact words of each server reply header. Decoding
 * always goes through the local helper, which reads one whole rpc_msg from a byte vector.
 */
#include "nfs/rpc.h"

#include <gtest/gtest.h>

#include "nfs/testing/wire.h"

namespace quillport {
namespace {

using testing::bytes_of;

// Turns the reader's error result into the expected's error, so tests can check the kind and
// message of any failure.
IoResult<rpc_msg> decode(const std::vector<uint8_t>& wire) {
  XdrReader r(wire);
  rpc_msg m;
  auto res = XDR::deserialize(r, m);
  if (!res) return std::unexpected(res.error());
  return m;
}

// Appends b to a copy of a; used to put junk after an encoded credential.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The credential body stays opaque in the message and is decoded as AUTH_UNIX by a second reader
// over it.
TEST(Rpc, CallDecodes) {
  auto wire = testing::call_bytes(0x1234, 100003, 3, 1, testing::unix_cred(1000, 1000, {1, 2}));
  auto m = decode(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->xid, 0x1234u);
  EXPECT_EQ(m->body.mtype, msg_type::CALL);
  EXPECT_EQ(m->body.call.rpcvers, 2u);
  EXPECT_EQ(m->body.call.prog, 100003u);
  EXPECT_EQ(m->body.call.vers, 3u);
  EXPECT_EQ(m->body.call.proc, 1u);
  EXPECT_EQ(m->body.call.cred.flavor, auth_flavor::AUTH_UNIX);
  XdrReader cr(m->body.call.cred.body);
  auth_unix au;
  ASSERT_TRUE(XDR::deserialize(cr, au));
  EXPECT_EQ(au.uid, 1000u);
  EXPECT_EQ(au.gids, (std::vector<uint32_t>{1, 2}));
}

// Message type 2 is neither CALL nor REPLY; decoding still succeeds and leaves the call body at
// its defaults.
TEST(Rpc, UnknownMessageTypeDecodesAsInitialCall) {
  auto wire = bytes_of({77, 2, 2, 100003, 3, 0, 0, 0, 0, 0});
  auto m = decode(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->xid, 77u);
  EXPECT_EQ(m->body.mtype, msg_type::CALL);
  EXPECT_EQ(m->body.call, call_body{});
}

// Flavors 6 and 4 and auth_stat 0 or 6 fall outside their enums. A credential length of 0xFFFFFFFF
// fails as end of input, not as an allocation.
TEST(Rpc, DecodeFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    IoErrorKind kind;
    const char* message;
  } cases[] = {
      {"empty", {}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"xid only", bytes_of({1}), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"credential flavor 6", bytes_of({1, 0, 2, 100003, 3, 0, 6, 0, 0, 0}),
       IoErrorKind::InvalidData, "Invalid value for auth_flavor"},
      {"verifier flavor 4", bytes_of({1, 0, 2, 100003, 3, 0, 0, 0, 4, 0}),
       IoErrorKind::InvalidData, "Invalid value for auth_flavor"},
      {"credential length 0xFFFFFFFF", bytes_of({1, 0, 2, 100003, 3, 0, 1, 0xFFFFFFFF, 0, 0}),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"auth_stat 6", bytes_of({1, 1, 1, 1, 6}), IoErrorKind::InvalidData,
       "Invalid value for auth_stat"},
      {"auth_stat 0", bytes_of({1, 1, 1, 1, 0}), IoErrorKind::InvalidData,
       "Invalid value for auth_stat"},
  };
  for (const Case& c : cases) {
    auto m = decode(c.wire);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, c.kind) << c.name;
    EXPECT_EQ(m.error().message, c.message) << c.name;
  }
}

// Reply arms that are not expected decode without error: an out-of-range accept_stat reads as
// GARBAGE_ARGS, an unknown reject_stat as RPC_MISMATCH 0..0, and an unknown reply_stat as the
// initial body.
TEST(Rpc, ReplyDecodingRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    reply_body expected;
  } cases[] = {
      {"accept_stat 5 is GARBAGE_ARGS", bytes_of({9, 1, 0, 0, 0, 5}),
       reply_body{reply_stat::MSG_ACCEPTED, {{}, {accept_stat::GARBAGE_ARGS, {}}}, {}}},
      {"PROG_MISMATCH carries low/high", bytes_of({9, 1, 0, 0, 0, 2, 3, 4}),
       reply_body{reply_stat::MSG_ACCEPTED, {{}, {accept_stat::PROG_MISMATCH, {3, 4}}}, {}}},
      {"reject_stat 7 is RPC_MISMATCH 0..0", bytes_of({9, 1, 1, 7}),
       reply_body{reply_stat::MSG_DENIED, {}, {reject_stat::RPC_MISMATCH, {0, 0}, auth_stat::AUTH_BADCRED}}},
      {"AUTH_ERROR", bytes_of({9, 1, 1, 1, 5}),
       reply_body{reply_stat::MSG_DENIED, {}, {reject_stat::AUTH_ERROR, {}, auth_stat::AUTH_TOOWEAK}}},
      {"reply_stat 9 is the initial body", bytes_of({9, 1, 9}), reply_body{}},
  };
  for (const Case& c : cases) {
    auto m = decode(c.wire);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->body.mtype, msg_type::REPLY) << c.name;
    EXPECT_EQ(m->body.reply, c.expected) << c.name;
  }
}

// A 300-byte machine name and 40 gids round-trip, and the 8 trailing bytes stay unread.
TEST(Rpc, AuthUnixIgnoresTrailingBytesAndHasNoBounds) {
  auth_unix au{5, nfsstring::from(std::string(300, 'm')), 1, 2, std::vector<uint32_t>(40, 7)};
  XdrWriter w;
  ASSERT_TRUE(XDR::serialize(w, au));
  auto body = cat(w.take(), std::vector<uint8_t>(8, 0xEE));
  XdrReader r(body);
  auth_unix back;
  ASSERT_TRUE(XDR::deserialize(r, back));
  EXPECT_EQ(back, au);
  EXPECT_EQ(r.remaining(), 8u);

  // Three bytes cannot hold even the four-byte stamp.
  std::vector<uint8_t> three = {0, 0, 0};
  XdrReader s(three);
  auth_unix shorty;
  EXPECT_EQ(XDR::deserialize(s, shorty).error().kind, IoErrorKind::UnexpectedEof);
}

// Each header must encode to exactly these words and decode back to an equal message; fields of
// unused union arms keep their defaults on both sides, so equality holds.
TEST(Rpc, ReplyHeadersOnTheWire) {
  struct Case {
    const char* name;
    rpc_msg msg;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"success", make_success_reply(5), bytes_of({5, 1, 0, 0, 0, 0})},
      {"program unavailable", prog_unavail_reply_message(5), bytes_of({5, 1, 0, 0, 0, 1})},
      {"program mismatch", prog_mismatch_reply_message(5, 3, 3), bytes_of({5, 1, 0, 0, 0, 2, 3, 3})},
      {"procedure unavailable", proc_unavail_reply_message(5), bytes_of({5, 1, 0, 0, 0, 3})},
      {"garbage arguments", garbage_args_reply_message(5), bytes_of({5, 1, 0, 0, 0, 4})},
      {"rpc version mismatch", rpc_vers_mismatch(5), bytes_of({5, 1, 1, 0, 2, 2})},
  };
  for (const Case& c : cases) {
    XdrWriter w;
    ASSERT_TRUE(XDR::serialize(w, c.msg)) << c.name;
    EXPECT_EQ(w.bytes(), c.wire) << c.name;
    auto back = decode(w.bytes());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.msg) << c.name;
  }
}

}  // namespace
}  // namespace quillport
