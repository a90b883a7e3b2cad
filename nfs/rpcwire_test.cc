/*
 * Tests handle_rpc, which decodes one RPC record, dispatches it through a program table and writes
 * the reply. The table used here records each call and the caller's uid in static vectors. Each
 * test gets a fixture whose TransactionTracker keeps replies for 60 s against a fake clock that
 * moves only when a test advances it, so retention is tested without waiting. The tests check
 * reply bytes, which calls reached a handler, how many entries the tracker holds, and lines
 * captured from the "rpcwire" logger.
 */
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

// Static, so the captureless handler lambdas below can record into it; the fixture's constructor
// clears both vectors before every test.
struct Seen {
  static inline std::vector<std::string> calls;  // "prog/proc"
  static inline std::vector<std::optional<uint32_t>> uids;
};

std::shared_ptr<const RpcPrograms> recording_programs() {
  auto p = std::make_shared<RpcPrograms>();
  p->nfs = [](uint32_t xid, call_body call, XdrReader, XdrWriter* reply,
              RPCContext ctx) -> boost::asio::awaitable<IoResult<>> {
    Seen::calls.push_back(fmt::format("nfs/{}", call.proc));
    // nullopt whenever the context carries no credential for the call being handled.
    Seen::uids.push_back(ctx.auth ? std::optional(ctx.auth->uid) : std::nullopt);
    // Procedures 9 and 10 make the NFS handler fail, one with an error value and one with an
    // exception; FailedOrThrowingHandlerLeavesNothingBehind relies on both.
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
  // A static that lasts for the whole process and only moves forward;
  // AKeptReplyAnswersOnlyTheSameCall advances it.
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
  // run_sync drives handle_rpc to completion. The bool is false when the call was dropped without
  // writing a reply, as for a retransmission still in progress.
  Outcome call(const std::vector<uint8_t>& record) {
    XdrReader r(record);
    XdrWriter w;
    auto res = run_sync(handle_rpc(&r, &w, context, programs));
    return {res, w.take()};
  }
  // Replies kept by this tracker expire 60 s after they are recorded, measured on FakeClock.
  std::shared_ptr<TransactionTracker> tracker =
      std::make_shared<TransactionTracker>(60s, &FakeClock::read);
  std::shared_ptr<const RpcPrograms> programs = recording_programs();
  RPCContext context;
};

TEST_F(HandleRpcTest, DispatchesByProgramNumber) {
  // reply_tail is msg_type REPLY, MSG_ACCEPTED, an empty verifier, then accept_stat: 0 (SUCCESS)
  // from a recording handler, or 1 (PROG_UNAVAIL) for programs that handle_rpc answers without a
  // handler, including 100227, which it logs and ignores.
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
    // Arguments are xid, program, version 3 and procedure 4. The xid is pre-incremented, so the
    // first case uses 101.
    auto out = call(call_bytes(++xid, c.prog, 3, 4));
    ASSERT_TRUE(out.result) << c.prog;
    EXPECT_TRUE(*out.result);
    auto expected = bytes_of({xid});
    expected.insert(expected.end(), c.reply_tail.begin(), c.reply_tail.end());
    EXPECT_EQ(out.reply, expected) << c.prog;
    EXPECT_EQ(Seen::calls, c.seen.empty() ? std::vector<std::string>{} : std::vector{c.seen});
    EXPECT_EQ(tracker->size(), 0u) << "answered, and nothing to keep: " << c.prog;
    if (c.prog == 100004) {
      EXPECT_EQ(events.count_prefix("Unknown RPC Program number 100004 != 100003"), 1u);
    }
    if (c.prog == 100227) {
      EXPECT_EQ(events.count_prefix("ignoring NFS_ACL packet"), 1u);
    }
  }
}

TEST_F(HandleRpcTest, WrongRpcVersionIsDeniedAndNotTracked) {
  // Sent twice with the same xid. Both sends are denied afresh, because a denied call is never
  // recorded as in progress or kept.
  for (int i = 0; i < 2; ++i) {
    auto out = call(call_bytes(42, 100003, 3, 0, {}, {}, 3));
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(*out.result);
    // REPLY, MSG_DENIED, RPC_MISMATCH, then the supported range low 2 and high 2, for a call whose
    // rpcvers (the seventh argument) is 3.
    EXPECT_EQ(out.reply, bytes_of({42, 1, 1, 0, 2, 2}));
  }
  EXPECT_EQ(tracker->size(), 0u);
  EXPECT_TRUE(Seen::calls.empty());

  // msg_type 2: the initial CALL with rpcvers 0.
  auto out = call(bytes_of({43, 2, 2, 100003, 3, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.reply, bytes_of({43, 1, 1, 0, 2, 2}));
}

// The same xid from the same address again: dropped while the first call
// runs; once it ended, a call that changes something gets the reply kept for
// it, and any other runs again.
TEST_F(HandleRpcTest, ARetransmissionIsDroppedWhileRunningAndAnsweredOnceEnded) {
  struct Case {
    const char* name;
    uint32_t prog, vers, proc;
    // 1 marks the NFS version 3 procedures that change state: their second send is answered from
    // the kept reply. 2 means the handler runs again; this includes version 2 WRITE.
    size_t runs;  // of the handler, for both sends
  } cases[] = {
      {"NFS NULL", 100003, 3, 0, 2},
      {"NFS GETATTR", 100003, 3, 1, 2},
      {"NFS READ", 100003, 3, 6, 2},
      {"NFS COMMIT", 100003, 3, 21, 2},
      {"NFS SETATTR", 100003, 3, 2, 1},
      {"NFS WRITE", 100003, 3, 7, 1},
      {"NFS CREATE", 100003, 3, 8, 1},
      {"NFS REMOVE", 100003, 3, 12, 1},
      {"NFS RMDIR", 100003, 3, 13, 1},
      {"NFS RENAME", 100003, 3, 14, 1},
      {"NFS version 2 WRITE", 100003, 2, 7, 2},
      {"MOUNT MNT", 100005, 3, 1, 2},
      {"portmap GETPORT", 100000, 2, 3, 2},
  };
  uint32_t xid = 10;
  for (const Case& c : cases) {
    ++xid;
    Seen::calls.clear();
    testing::LogCapture events("rpcwire");
    // The xid is also the argument body, so every case sends a record that differs from the
    // others.
    const auto record = call_bytes(xid, c.prog, c.vers, c.proc, {}, bytes_of({xid}));
    auto first = call(record);
    ASSERT_TRUE(first.result && *first.result) << c.name;
    auto again = call(record);
    ASSERT_TRUE(again.result && *again.result) << c.name;
    EXPECT_EQ(again.reply, first.reply) << c.name;
    EXPECT_EQ(Seen::calls.size(), c.runs) << c.name;
    EXPECT_EQ(events.count_prefix(fmt::format("Retransmission answered again, xid: {}", xid)),
              c.runs == 1 ? 1u : 0u)
        << c.name;
  }
  // Six, one per case with runs == 1.
  EXPECT_EQ(tracker->size(), 6u) << "the kept replies only";

  // Still running: the key is in progress.
  Seen::calls.clear();
  testing::LogCapture events("rpcwire");
  // Asking the tracker registers xid 99 from this address as in progress. The call that follows is
  // then dropped as a retransmission of a call that is still running.
  ASSERT_EQ(tracker->is_retransmission(99, context.client_addr).kind, Retransmission::Kind::None);
  auto running = call(call_bytes(99, 100003, 3, 7));
  ASSERT_TRUE(running.result);
  EXPECT_FALSE(*running.result);
  EXPECT_TRUE(running.reply.empty());
  EXPECT_TRUE(Seen::calls.empty());
  EXPECT_EQ(events.count_prefix("Retransmission detected, xid: 99, client_addr: 127.0.0.1:4000"), 1u);
}

// What a kept reply answers: the same call from the same address within the
// retention. Another port is another client; another call under the same xid
// (a client that started again) is a new call.
TEST_F(HandleRpcTest, AKeptReplyAnswersOnlyTheSameCall) {
  // A WRITE is a call whose reply is kept, so the first case can be answered from the kept reply
  // without running the handler.
  const auto write = call_bytes(7, 100003, 3, 7, {}, bytes_of({1, 2, 3}));
  ASSERT_TRUE(call(write).result);
  struct Case {
    const char* name;
    const char* client_addr;
    std::vector<uint8_t> record;
    std::chrono::seconds later;
    size_t runs;  // 0: answered from the kept reply
  } cases[] = {
      {"the same call", "127.0.0.1:4000", write, 0s, 0},
      {"from another port", "127.0.0.1:4001", write, 0s, 1},
      {"other arguments", "127.0.0.1:4000", call_bytes(7, 100003, 3, 7, {}, bytes_of({1, 2, 4})), 0s, 1},
      {"another procedure", "127.0.0.1:4000", call_bytes(7, 100003, 3, 2, {}, bytes_of({1, 2, 3})), 0s, 1},
      {"after the retention", "127.0.0.1:4000", write, 62s, 1},
  };
  for (const Case& c : cases) {
    // The WRITE again, kept as it first was.
    context.client_addr = "127.0.0.1:4000";
    ASSERT_TRUE(call(write).result);
    Seen::calls.clear();
    // The advances add up across cases: only the last one moves the clock 62 s, which is past the
    // 60 s retention.
    FakeClock::now += c.later;
    context.client_addr = c.client_addr;
    auto out = call(c.record);
    ASSERT_TRUE(out.result && *out.result) << c.name;
    EXPECT_EQ(Seen::calls.size(), c.runs) << c.name;
  }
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
  // A record that fails to decode leaves no tracker entry and reaches no handler.
  EXPECT_EQ(tracker->size(), 0u);
  EXPECT_TRUE(Seen::calls.empty());
}

// A failed call got no reply and keeps none, so it cannot stay in progress
// (and swallow its xid) or answer its retransmission with nothing.
TEST_F(HandleRpcTest, FailedOrThrowingHandlerLeavesNothingBehind) {
  for (uint32_t proc : {9u, 10u}) {
    for (int again = 0; again < 2; ++again) {
      // The procedure number doubles as the xid, so the second send repeats the first call
      // exactly. It must run again rather than be dropped.
      auto out = call(call_bytes(proc, 100003, 3, proc));
      ASSERT_FALSE(out.result) << proc;
      if (proc == 10) {
        EXPECT_EQ(out.result.error().message, "handler failed: boom");
      }
    }
  }
  // 2 procedures times 2 sends each.
  EXPECT_EQ(Seen::calls.size(), 4u) << "every send ran";
  EXPECT_EQ(tracker->size(), 0u);
}

TEST_F(HandleRpcTest, CredentialsBelongToTheirCallOnly) {
  // A credential left in the context must not reach the calls: each call sees only the credential
  // it carried.
  context.auth = auth_unix{0, {}, 4242, 4242, {}};  // left over from an earlier call
  ASSERT_TRUE(call(call_bytes(1, 100003, 3, 0, testing::unix_cred(1000, 100))).result);
  ASSERT_TRUE(call(call_bytes(2, 100003, 3, 0)).result);
  opaque_auth short_cred{auth_flavor::AUTH_SHORT, {1, 2, 3, 4}};
  ASSERT_TRUE(call(call_bytes(3, 100003, 3, 0, short_cred)).result);
  // The AUTH_UNIX call sees uid 1000. The call without credentials and the AUTH_SHORT call both
  // see none, never the 4242 left in the context.
  EXPECT_EQ(Seen::uids, (std::vector<std::optional<uint32_t>>{1000, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace quillport
