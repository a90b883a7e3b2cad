// End to end: the real daemon in XPC mode, serving an image file and a store,
// driven by the test client over the local-socket transport.
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/test_support.h"
#include "daemon/testing/xpc_client.h"

namespace orvod {
namespace {

using nlohmann::json;
using testing::Daemon;
using testing::ScratchDir;
using testing::XpcClient;
using testing::XpcReply;

// Device size used for both backends: the image is made this large and the store is created with
// it, and HELLO reports it back as the size.
constexpr uint64_t kSize = 64 << 20;
// Largest READ length the daemon accepts; the tests show that exactly this many bytes is served
// and one byte more gets status 22.
constexpr uint64_t kMaxRead = 16 << 20;

// The static counter keeps names distinct within one test process, and the pid keeps them apart
// from other test processes running at the same time.
std::string unique_name() {
  static int n = 0;
  return "orvod-xpc-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// The same seed always gives the same bytes, so a test can rebuild the expected data instead of
// keeping it.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The wire bytes of one frame holding `body`.
std::vector<uint8_t> frame(std::vector<uint8_t> body) {
  // The frame header is the body length as a 32-bit little-endian number, so a 300-byte body
  // starts with 0x2c 0x01 0x00 0x00.
  const auto n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> f{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Builds a MessagePack fixstr: the length sits in the low five bits of the first byte, so this
// only holds for keys shorter than 32 bytes.
std::vector<uint8_t> key(std::string_view k) {
  std::vector<uint8_t> out{uint8_t(0xa0 | k.size())};
  for (char ch : k) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

// A call that failed at the transport gets -1000, a value no test expects, so the comparison fails
// rather than the test dereferencing an error.
int64_t status(const std::expected<XpcReply, std::string>& r) { return r ? r->status : -1000; }

enum class Kind { Image, Store };

class XpcMode : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // Image backend: the empty file is grown to kSize, so it reads back as zeros, like a new
    // store.
    if (GetParam() == Kind::Image) {
      { std::ofstream(dir_ / "disk.img"); }
      std::filesystem::resize_file(dir_ / "disk.img", kSize);
    } else {
      Daemon create({"--create-store", device().string(), std::to_string(kSize)}, dir_ / "create.err");
      ASSERT_EQ(create.exit_code(), 0) << create.err();
    }
  }

  // The same fixture serves both backends, so every path that a test checks goes through this
  // choice.
  std::filesystem::path device() const { return dir_ / (GetParam() == Kind::Image ? "disk.img" : "store"); }
  std::filesystem::path trace() const { return dir_ / "trace"; }

  // Starts the daemon on a fresh service name and says hello.
  std::unique_ptr<Daemon> start(std::optional<std::string> trace_file = std::nullopt) {
    // Each start takes a new service name, so a restarted daemon in the same test never meets a
    // name left by the previous run.
    name_ = unique_name();
    std::vector<std::string> args;
    if (GetParam() == Kind::Store) args.push_back("--store");
    args.push_back(device().string());
    args.push_back("xpc:" + name_);
    // Each run writes to its own stderr file, so output from an earlier daemon in the same test
    // cannot satisfy wait_for_output. When no trace file is given the optional is empty.
    auto d = std::make_unique<Daemon>(args, dir_ / ("stderr" + std::to_string(runs_++)),
                                      std::map<std::string, std::optional<std::string>>{{"ORVOD_TRACE", trace_file}});
    EXPECT_TRUE(d->wait_for_output("orvod serving block device on xpc:" + name_)) << d->err();
    return d;
  }

  XpcClient client() {
    // Throws instead of asserting so it can be used as an initializer; gtest reports the exception
    // as a failure of the test.
    auto c = XpcClient::connect_when_ready(name_);
    if (!c) throw std::runtime_error(c.error());
    auto h = c->hello();
    if (!h || h->status != 0) throw std::runtime_error("hello failed");
    return std::move(*c);
  }

  ScratchDir dir_;
  std::string name_;
  int runs_ = 0;
};

// Uses a raw call instead of client() so the HELLO is sent exactly as built here, with no instance
// field.
TEST_P(XpcMode, StartUpLinesAndHello) {
  auto d = start();
  auto c = XpcClient::connect_when_ready(name_);
  ASSERT_TRUE(c) << c.error();
  // No "instance" needed for HELLO.
  auto h = c->call(json{{"op", 0u}});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 0);
  ASSERT_TRUE(h->data);
  ASSERT_EQ(h->data->size(), 16u);
  // Bytes 8 to 16 of the HELLO data hold the device size, and bytes 0 to 8 hold a nonzero value.
  EXPECT_EQ(testing::le64(h->data->data() + 8), kSize);
  EXPECT_NE(testing::le64(h->data->data()), 0u);
  // The comparison is exact, so any extra start-up line on stderr fails the test.
  EXPECT_EQ(d->err(), "orvod serving " + device().string() + "\norvod serving block device on xpc:" + name_ + "\n");
}

TEST_P(XpcMode, InstanceIsCheckedBeforeTheOperation) {
  auto d = start();
  auto c = client();
  struct Case {
    json request;
    int64_t status;
  } cases[] = {
      {{{"op", 1u}, {"length", 10u}}, 70},                      // no instance
      {{{"op", 2u}, {"data", json::binary({1, 2})}}, 70},       // no instance
      {{{"op", 3u}}, 70},                                       // no instance
      {{{"op", 9u}, {"instance", c.instance}}, 22},             // unknown operation
      {{{"op", 9u}, {"instance", c.instance + 1}}, 70},         // wrong instance first
      {{{"op", 3u}, {"instance", std::to_string(c.instance)}}, 70},  // a string is not a number
      {{{"op", 2u}, {"instance", c.instance}}, 22},             // WRITE without data
      {{{"op", 2u}, {"instance", c.instance}, {"data", "text"}}, 22},  // text is not data
      {{{"op", 1u}, {"instance", c.instance}, {"length", kMaxRead + 1}}, 22},
  };
  // Every case is refused, and a refusal never carries data. The op 9 pair shows the order of the
  // checks: with the right instance it gets 22, with a wrong one 70, so the instance is checked
  // first.
  for (const auto& k : cases) {
    auto r = c.call(k.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, k.status) << k.request.dump();
    EXPECT_FALSE(r->data) << k.request.dump();
  }
  // "op" of another type reads as 0: a HELLO.
  auto h = c.call(json{{"op", "1"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 0);
  EXPECT_TRUE(h->data && h->data->size() == 16);
}

TEST_P(XpcMode, ReadLimitsAndTheEndOfTheDevice) {
  auto d = start();
  auto c = client();
  const auto data = pattern(kMaxRead, 1);
  // Fills the last 16 MiB so the end-of-device reads below have known contents.
  ASSERT_EQ(status(c.write(kSize - kMaxRead, data)), 0);

  auto whole = c.read(kSize - kMaxRead, kMaxRead);  // exactly 16 MiB is allowed
  ASSERT_EQ(status(whole), 0);
  ASSERT_TRUE(whole->data);
  EXPECT_TRUE(*whole->data == data);

  auto empty = c.read(4096, 0);
  ASSERT_EQ(status(empty), 0);
  ASSERT_TRUE(empty->data);  // present, and empty
  EXPECT_TRUE(empty->data->empty());

  // Only 100 bytes remain before kSize, so the 4096-byte read is cut to the last 100 bytes written
  // above.
  auto straddle = c.read(kSize - 100, 4096);
  ASSERT_EQ(status(straddle), 0);
  ASSERT_TRUE(straddle->data);
  EXPECT_TRUE(std::equal(straddle->data->begin(), straddle->data->end(), data.end() - 100, data.end()));
  EXPECT_EQ(straddle->data->size(), 100u);

  // A read that starts past the end is not an error: status 0 with empty data.
  auto beyond = c.read(kSize + 4096, 10);
  ASSERT_EQ(status(beyond), 0);
  EXPECT_TRUE(beyond->data && beyond->data->empty());

  // Past the limit by one: no data, and the connection still serves.
  auto over = c.read(0, kMaxRead + 1);
  // The refused read must not break the connection, as the next read on it shows.
  ASSERT_EQ(status(over), 22);
  EXPECT_FALSE(over->data);
  EXPECT_EQ(status(c.read(0, 1)), 0);
}

TEST_P(XpcMode, WritesOutsideTheDevice) {
  auto d = start();
  auto c = client();
  // A range that wraps past 2^64 is never written at a wrapped offset.
  EXPECT_EQ(status(c.write(UINT64_MAX - 1, {1, 2, 3, 4})), 28);
  auto start_of_device = c.read(0, 4);
  ASSERT_EQ(status(start_of_device), 0);
  EXPECT_EQ(*start_of_device->data, std::vector<uint8_t>(4, 0));

  auto past = c.write(kSize - 2, {1, 2, 3, 4});
  // A store has a fixed size and refuses the write with 28 without logging an i/o error, while an
  // image file is extended to kSize+2.
  if (GetParam() == Kind::Store) {
    EXPECT_EQ(status(past), 28);
    EXPECT_EQ(d->err().find("i/o error"), std::string::npos) << d->err();
  } else {
    // An image file grows.
    EXPECT_EQ(status(past), 0);
    EXPECT_EQ(std::filesystem::file_size(device()), kSize + 2);
  }
  // An empty write is a write.
  EXPECT_EQ(status(c.call(c.write_request(0, {}))), 0);
}

// Each trace line holds six fields: two times, the in-flight depth, an op letter, the offset and
// the length. The refused read leaves no line, the flush shows as "C 0 0", and the past-the-end
// write is traced on both backends whatever its status.
TEST_P(XpcMode, TraceLinesForReadWriteAndFlush) {
  auto d = start(trace().string());
  auto c = client();
  ASSERT_EQ(status(c.write(8192, pattern(5000, 2))), 0);
  ASSERT_EQ(status(c.read(100, 300)), 0);
  ASSERT_EQ(status(c.read(0, kMaxRead + 1)), 22);  // refused before any read: no line
  ASSERT_EQ(status(c.flush()), 0);
  ASSERT_EQ(status(c.write(kSize - 1, {1, 2})), GetParam() == Kind::Store ? 28 : 0);
  std::istringstream lines(testing::read_text(trace()));
  std::vector<std::string> ops;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    uint64_t t0, t1, depth;
    std::string op, offset, length;
    ASSERT_TRUE(f >> t0 >> t1 >> depth >> op >> offset >> length) << line;
    EXPECT_LE(t0, t1);
    // Requests are sent one at a time and each reply is awaited, so the depth is always 1.
    EXPECT_EQ(depth, 1u);
    ops.push_back(op + " " + offset + " " + length);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"W 8192 5000", "R 100 300", "C 0 0",
                                           "W " + std::to_string(kSize - 1) + " 2"}));
}

TEST_P(XpcMode, OldInstanceIsStaleAfterARestartUntilHello) {
  const auto data = pattern(10000, 3);
  uint64_t old_instance = 0;
  {
    auto d = start();
    auto c = client();
    old_instance = c.instance;
    ASSERT_EQ(status(c.write(12345, data)), 0);
    ASSERT_EQ(status(c.flush()), 0);
  }
  // A new daemon under a new name, on the same device.
  auto d = start();
  auto c = XpcClient::connect_when_ready(name_);
  ASSERT_TRUE(c);
  c->instance = old_instance;
  // The old instance gets 70 for read, write and flush alike until a HELLO gives the client the
  // new instance.
  EXPECT_EQ(status(c->read(12345, data.size())), 70);
  EXPECT_EQ(status(c->write(0, {1})), 70);
  EXPECT_EQ(status(c->flush()), 70);
  ASSERT_EQ(status(c->hello()), 0);
  EXPECT_NE(c->instance, old_instance);
  // The data flushed in the first run is read back through the new daemon.
  auto back = c->read(12345, data.size());
  ASSERT_EQ(status(back), 0);
  EXPECT_TRUE(*back->data == data);
}

// Far more requests than the daemon keeps in flight per connection, sent
// before any reply is read: each gets exactly one reply.
TEST_P(XpcMode, EveryRequestGetsOneReplyWhenRepliesAreReadLate) {
  auto d = start();
  auto c = client();
  std::map<uint64_t, int64_t> expected;
  for (int i = 0; i < 300; ++i) {
    // The kinds cycle every three requests: reads get 0, an unknown op with the right instance
    // gets 22, and a read without an instance gets 70.
    json request = i % 3 == 0 ? c.read_request(uint64_t(i) * 4096, 4096)
                   : i % 3 == 1 ? json{{"op", 9u}, {"instance", c.instance}}
                                : json{{"op", 1u}, {"length", 1u}};  // no instance
    auto id = c.send(request);
    ASSERT_TRUE(id);
    expected[*id] = i % 3 == 0 ? 0 : i % 3 == 1 ? 22 : 70;
  }
  for (int i = 0; i < 300; ++i) {
    auto r = c.receive();
    ASSERT_TRUE(r) << r.error();
    auto it = expected.find(r->id);
    // Each reply id is removed once it is matched, so a second reply to the same id fails here.
    ASSERT_NE(it, expected.end()) << "a second reply to " << r->id;
    EXPECT_EQ(r->status, it->second);
    expected.erase(it);
  }
  EXPECT_TRUE(expected.empty());
}

// Signed MessagePack forms of a non-negative number read as that number.
TEST_P(XpcMode, SignedNonNegativeNumbersReadAsUnsigned) {
  auto d = start();
  auto c = client();
  ASSERT_EQ(status(c.write(0, pattern(64, 4))), 0);
  // A fixmap of four entries; values are built by hand to choose the signed MessagePack encodings
  // that the client would not produce.
  std::vector<uint8_t> body{0x84};
  auto add = [&](std::vector<uint8_t> bytes) { body.insert(body.end(), bytes.begin(), bytes.end()); };
  add(key("op"));
  add({0xd0, 0x01});  // int8 1: READ
  add(key("instance"));
  add({0xcf});
  // MessagePack stores uint64 big-endian, so the instance is written from its high byte down.
  for (int i = 7; i >= 0; --i) body.push_back(uint8_t(c.instance >> (8 * i)));
  add(key("offset"));
  add({0xd1, 0x00, 0x08});  // int16 8
  add(key("length"));
  add({0xd3, 0, 0, 0, 0, 0, 0, 0, 16});  // int64 16
  ASSERT_TRUE(c.send_raw(frame(body)));
  auto r = c.receive();
  ASSERT_EQ(status(r), 0);
  ASSERT_TRUE(r->data);
  const auto want = pattern(64, 4);
  // Offset 8 and length 16 select bytes 8 to 24 of what was written at offset 0.
  EXPECT_TRUE(std::equal(r->data->begin(), r->data->end(), want.begin() + 8, want.begin() + 24));
  EXPECT_EQ(r->data->size(), 16u);
  // A negative number is another type: "length" -1 reads as 0.
  body = {0x84};
  add(key("op"));
  add({0x01});
  add(key("instance"));
  add({0xcf});
  for (int i = 7; i >= 0; --i) body.push_back(uint8_t(c.instance >> (8 * i)));
  add(key("offset"));
  add({0x00});
  add(key("length"));
  // 0xff is a negative fixint; the reply has status 0 and empty data, as for a zero length.
  add({0xff});
  ASSERT_TRUE(c.send_raw(frame(body)));
  r = c.receive();
  ASSERT_EQ(status(r), 0);
  EXPECT_TRUE(r->data && r->data->empty());
}

// What breaks the framing closes only that connection; the daemon goes on
// serving others.
TEST_P(XpcMode, BrokenFramesCloseOnlyTheirConnection) {
  auto d = start();
  // A one-entry map whose value is 200000 nested one-element arrays ending in nil.
  std::vector<uint8_t> deep{0x81, 0xa1, 'x'};
  for (int i = 0; i < 200000; ++i) deep.push_back(0x91);
  deep.push_back(0xc0);
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"header past the cap", {0xff, 0xff, 0xff, 0x7f, 0x80}},
      {"one byte past the cap", {0x01, 0x10, 0x00, 0x01}},
      {"empty frame", frame({})},
      {"array, not a map", frame({0x92, 0x01, 0x02})},
      {"invalid type byte", frame({0x81, 0xa1, 'x', 0xc1})},
      {"number as a key", frame({0x81, 0x01, 0x02})},
      {"map claims more than it holds", frame({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'x'})},
      {"bytes after the map", frame({0x80, 0x80})},
      {"nested too deeply", frame(deep)},
  };
  for (const auto& [what, bytes] : cases) {
    // A fresh connection per case, because each broken frame closes its own.
    auto c = client();
    ASSERT_TRUE(c.send_raw(bytes)) << what;
    EXPECT_TRUE(c.closed_by_peer()) << what;
  }
  // A peer that goes away inside a frame.
  {
    auto c = client();
    // The header claims a body of 0x00100000 bytes, but only two follow before the client goes
    // away.
    ASSERT_TRUE(c.send_raw(std::vector<uint8_t>{0x00, 0x00, 0x10, 0x00, 0x81, 0xa1}));
  }
  // After all the broken connections, a new client is still served and the daemon is still
  // running.
  auto c = client();
  EXPECT_EQ(status(c.read(0, 10)), 0);
  EXPECT_FALSE(d->exited()) << d->err();
}

// Names the instances Image and Store in the test names.
INSTANTIATE_TEST_SUITE_P(Backends, XpcMode, ::testing::Values(Kind::Image, Kind::Store),
                         [](const auto& info) { return info.param == Kind::Image ? "Image" : "Store"; });

// A store-only fixture whose start takes the service name, so a restart can reuse the same name.
class XpcStore : public ::testing::Test {
 protected:
  void SetUp() override {
    Daemon create({"--create-store", (dir_ / "store").string(), std::to_string(kSize)}, dir_ / "create.err");
    ASSERT_EQ(create.exit_code(), 0) << create.err();
  }
  std::unique_ptr<Daemon> start(const std::string& name, const std::string& err) {
    auto d = std::make_unique<Daemon>(std::vector<std::string>{"--store", (dir_ / "store").string(), "xpc:" + name},
                                      dir_ / err);
    EXPECT_TRUE(d->wait_for_output("orvod serving block device on xpc:" + name)) << d->err();
    return d;
  }
  ScratchDir dir_;
};

TEST_F(XpcStore, FlushedWritesSurviveKill9) {
  const std::string name = unique_name();
  std::mt19937_64 rng(5);
  struct Piece {
    uint64_t offset;
    std::vector<uint8_t> data;
  };
  std::vector<Piece> pieces;
  // Each piece's pattern is seeded by its index; later pieces may overlap earlier ones, which is
  // why reads are checked against the model, not the pieces.
  for (int i = 0; i < 30; ++i) pieces.push_back({rng() % (kSize - 300000), pattern(1 + rng() % 300000, i)});
  std::vector<uint8_t> model(kSize);
  for (const auto& p : pieces) std::copy(p.data.begin(), p.data.end(), model.begin() + p.offset);
  {
    auto d = start(name, "run1.err");
    auto c = XpcClient::connect_when_ready(name);
    ASSERT_TRUE(c);
    ASSERT_EQ(status(c->hello()), 0);
    for (const auto& p : pieces) ASSERT_EQ(status(c->write(p.offset, p.data)), 0);
    ASSERT_EQ(status(c->flush()), 0);
    // Killed right after the flush, so only data the flush made durable can be read back below.
    d->signal(SIGKILL);
    EXPECT_EQ(d->exit_code(), -SIGKILL);
  }
  auto d = start(name, "run2.err");
  auto c = XpcClient::connect_when_ready(name);
  ASSERT_TRUE(c);
  ASSERT_EQ(status(c->hello()), 0);
  for (const auto& p : pieces) {
    auto r = c->read(p.offset, p.data.size());
    ASSERT_TRUE(r && r->status == 0 && r->data);
    EXPECT_TRUE(std::equal(r->data->begin(), r->data->end(), model.begin() + p.offset)) << p.offset;
  }
}

TEST_F(XpcStore, PeerOfAnotherUserIsRefused) {
  const std::string name = unique_name();
  auto d = start(name, "run.err");
  ASSERT_TRUE(XpcClient::connect_when_ready(name));  // listening
  // Runs the helper client as an unprivileged user against the same service name.
  const std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                          std::string(ORVOLAN_BINARY_DIR) + "/daemon/testing/orvod-xpc " + name +
                          " hello > " + (dir_ / "nobody.out").string() + " 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  // Closed at accept: the client sees it at its send or at its read.
  const std::string out = testing::read_text(dir_ / "nobody.out");
  EXPECT_TRUE(out.starts_with("orvod-xpc: send: ") || out.starts_with("orvod-xpc: the connection closed")) << out;
  // No "instance" in the output means the helper never got a HELLO reply.
  EXPECT_EQ(out.find("instance"), std::string::npos) << out;
  // Root (this test) is served.
  auto c = XpcClient::connect(name);
  ASSERT_TRUE(c);
  EXPECT_EQ(status(c->hello()), 0);
}

TEST_F(XpcStore, AServiceNameInUseEndsTheSecondDaemon) {
  const std::string name = unique_name();
  auto first = start(name, "first.err");
  ASSERT_TRUE(XpcClient::connect_when_ready(name));
  // The store is the first daemon's; an image serves the second.
  { std::ofstream(dir_ / "disk.img"); }
  // The second daemon serves an empty image under the name the first one holds.
  Daemon second({(dir_ / "disk.img").string(), "xpc:" + name}, dir_ / "second.err");
  EXPECT_EQ(second.exit_code(), 1);
  // Both start-up lines are printed before the listen fails, and the daemon then exits with 1.
  EXPECT_EQ(second.err(), "orvod serving " + (dir_ / "disk.img").string() +
                              "\norvod serving block device on xpc:" + name + "\nError: serving xpc:" + name +
                              "\n\nCaused by:\n    Address already in use\n");
  EXPECT_FALSE(first->exited());
}

TEST_F(XpcStore, EmptyServiceName) {
  // "xpc:" alone serves the empty name. Abstract socket names belong to the
  // network namespace, so a private one keeps the name to this test.
  const std::string bin = ORVOLAN_BINARY_DIR;
  // The script starts the daemon in the background, tries a HELLO up to 400 times 0.05 s apart,
  // kills the daemon and exits with 0 only if a HELLO succeeded.
  const std::string script =
      "unshare -n sh -c '" + bin + "/daemon/orvod --store " + (dir_ / "store").string() + " xpc: 2>" +
      (dir_ / "run.err").string() + " & pid=$!; rc=1; for i in $(seq 400); do if " + bin +
      "/daemon/testing/orvod-xpc \"\" hello >" + (dir_ / "hello.out").string() +
      " 2>/dev/null; then rc=0; break; fi; sleep 0.05; done; kill -9 $pid; wait $pid 2>/dev/null; exit $rc'";
  EXPECT_EQ(std::system(script.c_str()), 0) << testing::read_text(dir_ / "run.err");
  EXPECT_NE(testing::read_text(dir_ / "hello.out").find("size " + std::to_string(kSize)), std::string::npos);
  EXPECT_NE(testing::read_text(dir_ / "run.err").find("orvod serving block device on xpc:\n"), std::string::npos);
}

// A device that fails every write and sync: each request still gets its one
// reply, with status 5, and the daemon reports the cause.
TEST(XpcFailingDevice, FailuresAnswerFiveAndKeepServing) {
  ScratchDir dir;
  const std::string name = unique_name();
  // /dev/full serves as the device: it reports size 0 here, and writing or syncing it fails.
  Daemon d({"/dev/full", "xpc:" + name}, dir / "stderr");
  ASSERT_TRUE(d.wait_for_output("orvod serving block device on xpc:" + name)) << d.err();
  auto c = XpcClient::connect_when_ready(name);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(status(c->hello()), 0);
  EXPECT_EQ(c->device_size, 0u);
  EXPECT_EQ(status(c->write(0, {1, 2, 3})), 5);
  EXPECT_EQ(status(c->flush()), 5);
  // With size 0 every read starts at the end, so it succeeds with empty data.
  auto r = c->read(0, 10);
  ASSERT_EQ(status(r), 0);
  EXPECT_TRUE(r->data && r->data->empty());
  EXPECT_NE(d.err().find("orvod: i/o error: No space left on device\n"), std::string::npos) << d.err();
}

TEST(XpcStartUp, TraceThatCannotBeOpenedEndsTheDaemon) {
  ScratchDir dir;
  { std::ofstream(dir / "disk.img"); }
  // The trace goes into a directory that does not exist, so opening it fails.
  Daemon d({(dir / "disk.img").string(), "xpc:" + unique_name()}, dir / "stderr",
           {{"ORVOD_TRACE", (dir / "missing" / "trace").string()}});
  EXPECT_EQ(d.exit_code(), 1);
  // The daemon ends after the first start-up line and never prints the xpc serving line.
  EXPECT_EQ(d.err(), "orvod serving " + (dir / "disk.img").string() + "\nError: No such file or directory\n");
}

TEST(OrvodExports, EntryPointsAreInTheDynamicSymbolTable) {
  ScratchDir dir;
  // nm -D lists only the dynamic symbol table, and --defined-only drops symbols the binary
  // imports.
  const std::string cmd = "nm -D --defined-only " + testing::orvod_binary() + " > " + (dir / "nm").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string nm = testing::read_text(dir / "nm");
  // " T " marks each name as a symbol defined in the text section.
  for (const char* sym : {"orvod_hello", "orvod_instance", "orvod_read", "orvod_write", "orvod_flush",
                          "orvod_xpc_listen"})
    EXPECT_NE(nm.find(std::string(" T ") + sym + "\n"), std::string::npos) << sym;
}

}  // namespace
}  // namespace orvod
