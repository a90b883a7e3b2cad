// Concurrent calls over real sockets; also run under ThreadSanitizer.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "nfs/testing/rpc_client.h"
#include "nfs/testing/socket_programs.h"
#include "nfs/tcp.h"
#include "nfs/testing/wire.h"

namespace quillport {
namespace {

using testing::bytes_of;
using testing::call_bytes;
using testing::Gate;
using testing::RawClient;
using testing::TestServer;

class ConcurrencyTest : public ::testing::Test {
 protected:
  ConcurrencyTest() { Gate::reset(); }
  TestServer server{testing::test_programs()};
};

TEST_F(ConcurrencyTest, RepliesGoOutInCompletionOrder) {
  RawClient c(server.port());
  ASSERT_TRUE(c.send_record(call_bytes(1, 100003, 3, testing::kSlow)));
  ASSERT_TRUE(c.send_record(call_bytes(2, 100003, 3, testing::kFast)));
  // The slow call is held until the fast reply has arrived, so replies in
  // arrival order would never come.
  auto first = c.read_record();
  Gate::open = true;
  auto second = c.read_record();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, bytes_of({2, 1, 0, 0, 0, 0, 2}));
  EXPECT_EQ(*second, bytes_of({1, 1, 0, 0, 0, 0, 1}));
}

TEST_F(ConcurrencyTest, IdenticalCallsTogetherAreHandledOnce) {
  RawClient c(server.port());
  auto call = call_bytes(5, 100003, 3, testing::kSlow);
  std::vector<uint8_t> both;
  for (int i = 0; i < 2; ++i) testing::append_record(both, call);
  testing::LogCapture events("rpcwire", spdlog::level::debug);
  ASSERT_TRUE(c.send_raw(both));  // one write: both records arrive together
  ASSERT_TRUE(events.wait_for("Retransmission detected, xid: 5"));
  Gate::open = true;
  auto reply = c.read_record();
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::word_at(*reply, 0), 5u);
  ASSERT_TRUE(c.send_record(call_bytes(6, 100003, 3, testing::kFast)));
  auto next = c.read_record();
  ASSERT_TRUE(next);
  EXPECT_EQ(testing::word_at(*next, 0), 6u) << "no second reply for xid 5";
  EXPECT_EQ(Gate::slow_started.load(), 1);
}

// A client whose connection broke while a call ran reconnects from the same
// port and sends the call again: dropped while the first still runs (whose
// reply goes nowhere), and run again once that has ended.
TEST_F(ConcurrencyTest, ACallSentAgainFromTheSamePortWhileItRunsIsDroppedThenRunsAgain) {
  using testing::RawRpcClient;
  testing::LogCapture events("rpcwire", spdlog::level::debug);
  uint16_t port = 0;
  {
    RawRpcClient first(server.port(), RawRpcClient::FromPort{});
    ASSERT_TRUE(first.connected());
    port = first.local_port();
    ASSERT_TRUE(first.send(5, 100003, 3, testing::kSlow, {}, std::nullopt));
    for (int i = 0; i < 5000 && Gate::slow_started == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Gate::slow_started.load(), 1);
  }
  RawRpcClient again(server.port(), RawRpcClient::FromPort{port});
  ASSERT_TRUE(again.connected());
  ASSERT_TRUE(again.send(5, 100003, 3, testing::kSlow, {}, std::nullopt));
  ASSERT_TRUE(events.wait_for("Retransmission detected, xid: 5"));
  Gate::open = true;
  // The first call has ended when the filter has forgotten it.
  for (int i = 0; i < 5000 && server.listener().tracker()->size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(server.listener().tracker()->size(), 0u);
  auto reply = again.call(5, 100003, 3, testing::kSlow, {}, std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, bytes_of({5, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Gate::slow_started.load(), 2);
}

TEST_F(ConcurrencyTest, ClosingTheClientDuringASlowCallEndsTheConnection) {
  testing::LogCapture events("tcp", spdlog::level::debug);
  {
    RawClient c(server.port());
    ASSERT_TRUE(c.send_record(call_bytes(1, 100003, 3, testing::kSlow)));
    for (int i = 0; i < 5000 && Gate::slow_started == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Gate::slow_started.load(), 1);
  }
  // The connection ends while the call still runs.
  EXPECT_TRUE(events.wait_for("Message loop broken due to"));
  EXPECT_EQ(Gate::slow_finished.load(), 0);
  Gate::open = true;
  for (int i = 0; i < 5000 && Gate::slow_finished == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Gate::slow_finished.load(), 1) << "the call finishes; its reply goes nowhere";
  RawClient d(server.port());
  ASSERT_TRUE(d.send_record(call_bytes(2, 100003, 3, testing::kFast)));
  EXPECT_TRUE(d.read_record());
}

TEST_F(ConcurrencyTest, ManyConnectionsWithPipelinedCalls) {
  constexpr int kConnections = 8;
  constexpr uint32_t kCalls = 64;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int k = 0; k < kConnections; ++k) {
    clients.emplace_back([&] {
      RawClient c(server.port());
      std::vector<uint8_t> batch;
      for (uint32_t i = 0; i < kCalls; ++i) {
        // The same xids on every connection: the filter keys on the address.
        testing::append_record(batch,
                               call_bytes(i, 100003, 3, i % 2 ? testing::kFast : testing::kNull));
      }
      if (!c.send_raw(batch)) return;
      std::set<uint32_t> xids;
      for (uint32_t i = 0; i < kCalls; ++i) {
        auto r = c.read_record();
        if (!r) return;
        xids.insert(testing::word_at(*r, 0));
      }
      if (xids.size() == kCalls && *xids.rbegin() == kCalls - 1) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kConnections);
  EXPECT_EQ(Gate::calls.load(), kConnections * static_cast<int>(kCalls));
}

TEST_F(ConcurrencyTest, FailingCallClosesOnlyItsConnection) {
  RawClient bad(server.port());
  RawClient good(server.port());
  ASSERT_TRUE(good.send_record(call_bytes(1, 100003, 3, testing::kSlow)));
  ASSERT_TRUE(bad.send_record(call_bytes(1, 100003, 3, testing::kFail)));
  EXPECT_TRUE(bad.closed_by_server());
  Gate::open = true;
  auto reply = good.read_record();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, bytes_of({1, 1, 0, 0, 0, 0, 1}));
}

TEST_F(ConcurrencyTest, AConnectionAtItsLimitStopsBeingRead) {
  // A client that sends calls and does not read the answers: the server
  // starts calls only up to the connection's caps, then stops reading until
  // replies leave. Held by the gate, no call finishes, so the count of calls
  // started when the reader stops is exact. Both caps: the number of calls,
  // and the bytes of their records (1 MiB arguments each).
  struct Case {
    const char* name;
    size_t arg_bytes;
    int expect_started;
  } cases[] = {
      {"calls", 0, static_cast<int>(kMaxCallsInFlight)},
      {"bytes", 1 << 20, static_cast<int>(kMaxBytesInFlight / (1 << 20))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate::reset();
    constexpr uint32_t kCalls = 100;
    testing::LogCapture events("rpcwire", spdlog::level::trace);
    RawClient client(server.port());
    std::thread sender([&] {
      const std::vector<uint8_t> args(c.arg_bytes, 0x11);
      for (uint32_t i = 0; i < kCalls; ++i) {
        if (!client.send_record(call_bytes(1000 + i, 100003, 3, testing::kSlow, {}, args))) return;
      }
    });
    ASSERT_TRUE(events.wait_for("Connection 127.0.0.1:", std::chrono::seconds(20)))
        << "the reader never stopped; calls started: " << Gate::slow_started.load();
    EXPECT_EQ(Gate::slow_started.load(), c.expect_started);
    // Once the gate opens every call is answered, none lost.
    Gate::open = true;
    std::set<uint32_t> xids;
    for (uint32_t i = 0; i < kCalls; ++i) {
      auto r = client.read_record();
      if (!r) break;
      xids.insert(testing::word_at(*r, 0));
    }
    sender.join();
    EXPECT_EQ(xids.size(), kCalls);
    EXPECT_EQ(Gate::slow_finished.load(), static_cast<int>(kCalls));
  }
}

}  // namespace
}  // namespace quillport
