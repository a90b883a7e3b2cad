// The Linux XPC transport's frames: the map decoder (with its fast path for
// long byte strings) against nlohmann's own encoder, and the frame reader's
// limits on a socket pair.
#include "daemon/xpc_frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon/xpc_transport.h"

namespace orvod::xpc {
namespace {

using nlohmann::json;

// Each byte is seed + 7·i, wrapping at 256 (seed 1 gives 1, 8, 15, …), so contents differ between
// cases and between nearby positions.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Drops the 4-byte length header that encode_frame writes, leaving the body that decode_map takes.
std::vector<uint8_t> body_of(const json& j) {
  auto f = encode_frame(j);
  EXPECT_TRUE(f);
  return std::vector<uint8_t>(f->begin() + 4, f->end());
}

TEST(XpcFrame, DecodesWhatTheEncoderWrites) {
  // 1023 and 1024 straddle kBulk. A nested or subtyped byte string goes through the decoder
  // itself. The 16 MiB value still fits under kMaxFrame, which leaves 4096 bytes for keys.
  const json cases[] = {
      json::object(),
      {{"op", 1u}, {"offset", UINT64_MAX}, {"neg", -5}, {"f", 1.5}, {"s", "text"}, {"nil", nullptr}},
      {{"data", json::binary(bytes(1023, 1))}, {"op", 2u}},  // below the fast path
      {{"data", json::binary(bytes(1024, 2))}, {"op", 2u}},  // the fast path from here
      {{"a", json::binary(bytes(70000, 3))}, {"b", json::binary({})}, {"c", json::binary(bytes(5000, 4))}},
      {{"nested", json::array({json::binary(bytes(4096, 5)), 1u})}, {"data", json::binary(bytes(2000, 6))}},
      {{"ext", json::binary(bytes(3000, 7), 9)}},  // a typed byte string keeps its subtype
      {{"data", json::binary(bytes(16 << 20, 8))}, {"op", 2u}, {"instance", 77u}},
  };
  for (const auto& j : cases) {
    auto m = decode_map(body_of(j));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, j) << j.dump().substr(0, 200);
  }
}

// Both values exceed kBulk (0x07d0 = 2000, 0x05dc = 1500), so both are copied back in frame order
// and the second one must win.
TEST(XpcFrame, RepeatedKeyEndsWithItsLastValue) {
  // {"d": bin(2000 x 1), "x": 5, "d": bin(1500 x 2)}
  std::vector<uint8_t> b{0x83, 0xa1, 'd', 0xc5, 0x07, 0xd0};
  b.insert(b.end(), 2000, 1);
  b.insert(b.end(), {0xa1, 'x', 0x05, 0xa1, 'd', 0xc5, 0x05, 0xdc});
  b.insert(b.end(), 1500, 2);
  auto m = decode_map(b);
  ASSERT_TRUE(m) << m.error();
  const std::vector<uint8_t>& d = (*m)["d"].get_binary();
  EXPECT_EQ(d, std::vector<uint8_t>(1500, 2));
  EXPECT_EQ((*m)["x"], 5u);
}

// In order, the cases are: empty, an array, a key without a value, a length of 65535 with no
// bytes, 0xc1, an integer key, a byte after the map, and a count of 2³² entries with nothing
// present.
TEST(XpcFrame, RefusesWhatIsNotOneMap) {
  std::vector<uint8_t> deep{0x81, 0xa1, 'x'};
  deep.insert(deep.end(), 17, 0x91);
  deep.push_back(0xc0);
  std::vector<uint8_t> long_key{0x81, 0xc5, 0x04, 0x00};  // a byte string as a key
  long_key.insert(long_key.end(), 1024, 'k');
  long_key.push_back(0x01);
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0x90},
      {0x81, 0xa1, 'x'},
      {0x81, 0xa1, 'x', 0xc5, 0xff, 0xff, 0x00},
      {0x81, 0xa1, 'x', 0xc1},
      {0x81, 0x01, 0x02},
      {0x80, 0x00},
      {0xdf, 0xff, 0xff, 0xff, 0xff},
      deep,
      long_key,
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_map(c)) << ::testing::PrintToString(c);
  // Sixteen containers deep, the map included, is fine.
  deep.erase(deep.begin() + 3, deep.begin() + 5);
  // After removing two 0x91 bytes, 15 arrays remain: the map plus 15 arrays is 16 levels, which
  // passes the pending.size() > kMaxDepth check. The 17 arrays before did not.
  EXPECT_TRUE(decode_map(deep));
}

// fds_[0] is the side being read. hang_up closes the writing side so the reader sees end of file,
// and TearDown skips that descriptor once it is -1.
class XpcFrameReader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void send(const std::vector<uint8_t>& b) { ASSERT_EQ(::write(fds_[1], b.data(), b.size()), ssize_t(b.size())); }
  void hang_up() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(XpcFrameReader, CloseBetweenFramesIsNoProtocolError) {
  // No header byte arrives, so this is Got::Eof, a plain close.
  hang_up();
  auto eof = read_frame(fds_[0]);
  ASSERT_FALSE(eof);
  EXPECT_FALSE(eof.error().protocol);
}

TEST_F(XpcFrameReader, HeaderPastTheCapIsRefusedAtOnce) {
  // 16777216 + 4096 + 1 = 16781313. No body follows, so the test would block if read_frame waited
  // for one.
  const uint32_t n = kMaxFrame + 1;
  send({uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
  auto r = read_frame(fds_[0]);  // returns without waiting for the body
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().protocol);
  EXPECT_EQ(r.error().text, "frame of 16781313 bytes exceeds the limit of 16781312");
}

TEST_F(XpcFrameReader, PeerGoneInsideAFrame) {
  // The first case breaks off inside the header. The second announces 0x00100000 = 1048576 bytes
  // but sends one.
  for (const auto& partial : std::vector<std::vector<uint8_t>>{{0x05, 0x00}, {0x00, 0x00, 0x10, 0x00, 0x81}}) {
    SetUp();
    send(partial);
    hang_up();
    auto r = read_frame(fds_[0]);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().protocol);
    EXPECT_EQ(r.error().text, "the peer disconnected inside a frame");
    ::close(fds_[0]);
  }
  // Gives TearDown a fresh pair to close.
  SetUp();
}

TEST_F(XpcFrameReader, FrameOfExactlyTheCap) {
  std::vector<uint8_t> body(kMaxFrame, 0x5a);
  // 16 MiB exceeds the socket buffer, so the writes block until read_frame drains them. That is
  // why the writing runs on its own thread.
  std::jthread writer([&] {
    send({uint8_t(kMaxFrame), uint8_t(kMaxFrame >> 8), uint8_t(kMaxFrame >> 16), uint8_t(kMaxFrame >> 24)});
    send(body);
  });
  auto r = read_frame(fds_[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, body);
}

}  // namespace
}  // namespace orvod::xpc
