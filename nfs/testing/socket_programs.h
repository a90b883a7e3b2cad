// Test programs for the socket tests: probes, a slow call held by a gate,
// a fast call, a failing call, one that reports its argument size and two
// that echo their arguments (at once, or after a hop through another thread).
#pragma once

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nfs/rpcwire.h"

namespace quillport::testing {

enum TestProc : uint32_t {
  kNull = 0,
  kSlow = 1,       // waits until Gate::open, answers word 1
  kFast = 2,       // answers word 2
  kFail = 3,       // argument decode failure: no reply, connection closed
  kArgBytes = 4,   // answers the number of argument bytes
  kEcho = 5,       // answers its argument bytes as they came
  kEchoLater = 6,  // as kEcho, after a hop through another thread: calls end in no set order
};

struct Gate {
  static inline std::atomic<bool> open{false};
  static inline std::atomic<int> slow_started{0};
  static inline std::atomic<int> slow_finished{0};
  static inline std::atomic<int> calls{0};
  static void reset() {
    open = false;
    slow_started = 0;
    slow_finished = 0;
    calls = 0;
  }
};

inline IoResult<> answer_word(uint32_t xid, XdrWriter* reply, uint32_t word) {
  ORVOLAN_TRY(XDR::serialize(*reply, make_success_reply(xid)));
  return reply->write_u32(word);
}

inline boost::asio::awaitable<IoResult<>> test_nfs(uint32_t xid, call_body call, XdrReader args,
                                                   XdrWriter* reply, RPCContext) {
  ++Gate::calls;
  switch (call.proc) {
    case kNull:
      co_return XDR::serialize(*reply, make_success_reply(xid));
    case kSlow: {
      ++Gate::slow_started;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex);
      // Bounded: a test that never opens the gate fails instead of hanging.
      for (int i = 0; i < 10000 && !Gate::open; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      ++Gate::slow_finished;
      co_return answer_word(xid, reply, 1);
    }
    case kFast:
      co_return answer_word(xid, reply, 2);
    case kFail:
      co_return std::unexpected(IoError::unexpected_eof());
    case kArgBytes:
      co_return answer_word(xid, reply, static_cast<uint32_t>(args.remaining()));
    case kEchoLater:
    case kEcho: {
      if (call.proc == kEchoLater) {
        // Through another thread and back, as a call that waits for the
        // blocking pool comes back: its end is posted from outside the
        // connection's thread, at any moment of it.
        static boost::asio::thread_pool others(2);
        co_await boost::asio::post(others.get_executor(), boost::asio::use_awaitable);
      }
      std::vector<uint8_t> bytes(args.remaining());
      if (auto r = args.read_fixed(bytes); !r) co_return r;
      if (auto r = XDR::serialize(*reply, make_success_reply(xid)); !r) co_return r;
      co_return reply->write_all(bytes);
    }
    default:
      co_return XDR::serialize(*reply, proc_unavail_reply_message(xid));
  }
}

inline std::shared_ptr<const RpcPrograms> test_programs() {
  auto p = std::make_shared<RpcPrograms>();
  p->nfs = &test_nfs;
  return p;
}

}  // namespace quillport::testing
