#include "nfs/rpcwire.h"

#include <gtest/gtest.h>

#include "nfs/testing/wire.h"
#include "nfs/transaction_tracker.h"

namespace quillport {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::call_bytes;
using testing::run_sync;

struct Seen {
  static inline std::vector<std::string> calls;  // "prog/proc"
  static inline std::vector<std::optional<uint32_t>> uids;
};

std::shared_ptr<const RpcPrograms> recording_programs() {
  auto p = std::make_shared<RpcPrograms>();
  p->nfs = [](uint32_t xid, call_body call, XdrReader, XdrWriter* reply,
              RPCContext ctx) -> boost::asio::awaitable<IoResult<>> {
    Seen::calls.push_back(fmt::format("nfs/{}", call.proc));
    Seen::uids.push_back(ctx.auth ? std::optional(ctx.auth->uid) : std::nullopt);
    if (call.proc == 9) co_return std::unexpected(IoError::unexpected_eof());
    if (call.proc == 10) throw std::runtime_error("boom");
    co_return XDR::serialize(*reply, make_success_reply(xid));
  };
  p->mount = [](uint32_t xid, call_body call, XdrReader, XdrWriter* reply,
                RPCContext) -> boost::asio::awaitable<IoResult<>> {
    Seen::calls.push_back(fmt::format("mount/{}", call.proc));
    co_return XDR::serialize(*reply, make_success_reply(xid));
  };
  p->portmap = [](uint32_t xid, const call_body& call, XdrReader&, XdrWriter& reply,
                  const RPCContext&) -> IoResult<> {
    Seen::calls.push_back(fmt::format("portmap/{}", call.proc));
    return XDR::serialize(reply, make_success_reply(xid));
  };
  return p;
}

struct FakeClock {
  static inline auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  static std::chrono::system_clock::time_point read() { return now; }
};

class HandleRpcTest : public ::testing::Test {
 protected:
  HandleRpcTest() {
    Seen::calls.clear();
    Seen::uids.clear();
    context.client_addr = "127.0.0.1:4000";
    context.tracker = tracker;
    context.export_path = std::make_shared<const std::string>("/");
  }
  struct Outcome {
    IoResult<bool> result;
    std::vector<uint8_t> reply;
  };
  Outcome call(const std::vector<uint8_t>& record) {
    XdrReader r(record);
    XdrWriter w;
    auto res = run_sync(handle_rpc(&r, &w, context, programs));
    return {res, w.take()};
  }
  std::shared_ptr<TransactionTracker> tracker =
      std::make_shared<TransactionTracker>(60s, &FakeClock::read);
  std::shared_ptr<const RpcPrograms> programs = recording_programs();
  RPCContext context;
};

TEST_F(HandleRpcTest, DispatchesByProgramNumber) {
  struct Case {
    uint32_t prog;
    std::vector<uint8_t> reply_tail;  // after xid
    std::string seen;
  } cases[] = {
      {100003, bytes_of({1, 0, 0, 0, 0}), "nfs/4"},
      {100005, bytes_of({1, 0, 0, 0, 0}), "mount/4"},
      {100000, bytes_of({1, 0, 0, 0, 0}), "portmap/4"},
      {100227, bytes_of({1, 0, 0, 0, 1}), ""},
      {100270, bytes_of({1, 0, 0, 0, 1}), ""},
      {200024, bytes_of({1, 0, 0, 0, 1}), ""},
      {100004, bytes_of({1, 0, 0, 0, 1}), ""},
  };
  uint32_t xid = 100;
  for (const Case& c : cases) {
    Seen::calls.clear();
    testing::LogCapture events("rpcwire");
    auto out = call(call_bytes(++xid, c.prog, 3, 4));
    ASSERT_TRUE(out.result) << c.prog;
    EXPECT_TRUE(*out.result);
    auto expected = bytes_of({xid});
    expected.insert(expected.end(), c.reply_tail.begin(), c.reply_tail.end());
    EXPECT_EQ(out.reply, expected) << c.prog;
    EXPECT_EQ(Seen::calls, c.seen.empty() ? std::vector<std::string>{} : std::vector{c.seen});
    EXPECT_TRUE(tracker->is_retransmission(xid, context.client_addr)) << "tracked: " << c.prog;
    if (c.prog == 100004) {
      EXPECT_EQ(events.count_prefix("Unknown RPC Program number 100004 != 100003"), 1u);
    }
    if (c.prog == 100227) {
      EXPECT_EQ(events.count_prefix("ignoring NFS_ACL packet"), 1u);
    }
  }
}

TEST_F(HandleRpcTest, WrongRpcVersionIsDeniedAndNotTracked) {
  for (int i = 0; i < 2; ++i) {
    auto out = call(call_bytes(42, 100003, 3, 0, {}, {}, 3));
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(*out.result);
    EXPECT_EQ(out.reply, bytes_of({42, 1, 1, 0, 2, 2}));
  }
  EXPECT_EQ(tracker->size(), 0u);
  EXPECT_TRUE(Seen::calls.empty());

  // msg_type 2: the initial CALL with rpcvers 0.
  auto out = call(bytes_of({43, 2, 2, 100003, 3, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.reply, bytes_of({43, 1, 1, 0, 2, 2}));
}

TEST_F(HandleRpcTest, RetransmissionGetsNoReply) {
  testing::LogCapture events("rpcwire");
  auto first = call(call_bytes(7, 100003, 3, 0));
  ASSERT_TRUE(first.result && *first.result);
  auto again = call(call_bytes(7, 100003, 3, 0));
  ASSERT_TRUE(again.result);
  EXPECT_FALSE(*again.result);
  EXPECT_TRUE(again.reply.empty());
  EXPECT_EQ(Seen::calls.size(), 1u);
  EXPECT_EQ(events.count_prefix("Retransmission detected, xid: 7, client_addr: 127.0.0.1:4000"), 1u);

  context.client_addr = "127.0.0.1:4001";
  auto other = call(call_bytes(7, 100003, 3, 0));
  ASSERT_TRUE(other.result && *other.result) << "another port is another client";

  FakeClock::now += 62s;
  context.client_addr = "127.0.0.1:4000";
  auto later = call(call_bytes(7, 100003, 3, 0));
  ASSERT_TRUE(later.result && *later.result) << "remembered for 60 s only";
}

TEST_F(HandleRpcTest, UndecodableCallsFail) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    const char* message;
  } cases[] = {
      {"empty record", {}, "failed to fill whole buffer"},
      {"unknown flavor", bytes_of({1, 0, 2, 100003, 3, 0, 6, 0, 0, 0}), "Invalid value for auth_flavor"},
      {"a reply", bytes_of({1, 1, 0, 0, 0, 0}), "Bad RPC Call format"},
      {"short AUTH_UNIX body", bytes_of({1, 0, 2, 100003, 3, 0, 1, 3, 0, 0, 0}),
       "failed to fill whole buffer"},
      {"opaque length 0xFFFFFFFF", bytes_of({1, 0, 2, 100003, 3, 0, 0, 0xFFFFFFFF, 0, 0}),
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    testing::LogCapture events("rpcwire");
    auto out = call(c.record);
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.result.error().message, c.message) << c.name;
    EXPECT_TRUE(out.reply.empty()) << c.name;
    if (std::string_view(c.name) == "a reply") {
      EXPECT_EQ(events.count_prefix("Unexpectedly received a Reply instead of a Call"), 1u);
    }
  }
  EXPECT_EQ(tracker->size(), 0u);
  EXPECT_TRUE(Seen::calls.empty());
}

TEST_F(HandleRpcTest, FailedOrThrowingHandlerIsStillMarkedProcessed) {
  for (uint32_t proc : {9u, 10u}) {
    auto out = call(call_bytes(proc, 100003, 3, proc));
    ASSERT_FALSE(out.result) << proc;
    if (proc == 10) {
      EXPECT_EQ(out.result.error().message, "handler failed: boom");
    }
  }
  // Processed entries expire; a key left in progress never would.
  FakeClock::now += 62s;
  EXPECT_FALSE(tracker->is_retransmission(1000, context.client_addr));  // runs the clean-up
  EXPECT_FALSE(tracker->is_retransmission(9, context.client_addr));
  EXPECT_FALSE(tracker->is_retransmission(10, context.client_addr));
}

TEST_F(HandleRpcTest, CredentialsBelongToTheirCallOnly) {
  context.auth = auth_unix{0, {}, 4242, 4242, {}};  // left over from an earlier call
  ASSERT_TRUE(call(call_bytes(1, 100003, 3, 0, testing::unix_cred(1000, 100))).result);
  ASSERT_TRUE(call(call_bytes(2, 100003, 3, 0)).result);
  opaque_auth short_cred{auth_flavor::AUTH_SHORT, {1, 2, 3, 4}};
  ASSERT_TRUE(call(call_bytes(3, 100003, 3, 0, short_cred)).result);
  EXPECT_EQ(Seen::uids, (std::vector<std::optional<uint32_t>>{1000, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace quillport
