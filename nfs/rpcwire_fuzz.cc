// Record reassembly under arbitrary byte streams: SocketMessageHandler reads
// from one end of a socket pair that the fuzzer feeds, in pieces, on the same
// thread. A plain model of record marking says how many fragments must be
// accepted and how many records must reach a call task before the stream
// ends or a record exceeds kMaxRecordSize.
//
// Input: one control byte, then the stream. Control bit 0 set: the stream is
// built from 5-byte steps (see build_stream), so that records of megabytes
// can be described by a few bytes. Bits 1..3 pick the write piece size.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nfs/rpc.h"
#include "nfs/rpcwire.h"
#include "nfs/transaction_tracker.h"

namespace {

using namespace quillport;
namespace asio = boost::asio;

constexpr size_t kPieceSizes[8] = {1, 3, 17, 1000, 4096, 65536, 200000, 1u << 30};
constexpr size_t kMaxStream = 9u << 20;

[[noreturn]] void fail(const char* what, size_t want, size_t got) {
  std::fprintf(stderr, "rpcwire_fuzz: %s: expected %zu, got %zu\n", what, want, got);
  std::abort();
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Steps of [op][u32 big-endian]: op % 3 == 0 appends the word itself (a
// fragment header), 1 appends 0x5A filler bytes (word & 0xFFFF of them, or
// word % 5 MiB when op >= 0xF0), 2 appends the next word & 0xFF bytes of the
// input verbatim.
std::vector<uint8_t> build_stream(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i + 5 <= size && out.size() < kMaxStream) {
    const uint8_t op = data[i];
    const uint32_t word = (uint32_t{data[i + 1]} << 24) | (uint32_t{data[i + 2]} << 16) |
                          (uint32_t{data[i + 3]} << 8) | data[i + 4];
    i += 5;
    switch (op % 3) {
      case 0:
        put_u32(out, word);
        break;
      case 1: {
        // Large runs only when asked for, so that most inputs stay cheap.
        const size_t run = op >= 0xF0 ? word % (5u << 20) : word & 0xFFFF;
        const size_t n = std::min<size_t>(run, kMaxStream - out.size());
        out.insert(out.end(), n, uint8_t{0x5A});
        break;
      }
      default: {
        const size_t n = std::min<size_t>(word & 0xFF, size - i);
        out.insert(out.end(), data + i, data + i + n);
        i += n;
        break;
      }
    }
  }
  return out;
}

struct Expected {
  size_t fragments = 0;  // read() passes that succeed
  size_t records = 0;    // call tasks started
};

// Record marking as a reader without a socket sees it: a header needs four
// bytes, a fragment all its bytes, a record at most kMaxRecordSize in all.
Expected model(const std::vector<uint8_t>& s) {
  Expected e;
  size_t pos = 0;
  size_t record = 0;
  for (;;) {
    if (s.size() - pos < 4) return e;
    const uint32_t word = (uint32_t{s[pos]} << 24) | (uint32_t{s[pos + 1]} << 16) |
                          (uint32_t{s[pos + 2]} << 8) | s[pos + 3];
    pos += 4;
    const size_t length = word & 0x7FFFFFFFu;
    if (length > kMaxRecordSize - record) return e;
    if (s.size() - pos < length) return e;
    pos += length;
    record += length;
    ++e.fragments;
    if (word & 0x80000000u) {
      ++e.records;
      record = 0;
    }
  }
}

// Stand-in programs: every call that gets this far is answered at once, so
// every record yields exactly one item in the reply channel.
IoResult<> answer(uint32_t xid, XdrWriter& reply) { return XDR::serialize(reply, make_success_reply(xid)); }

asio::awaitable<IoResult<>> async_answer(uint32_t xid, call_body, XdrReader, XdrWriter* reply,
                                         RPCContext) {
  co_return answer(xid, *reply);
}

IoResult<> sync_answer(uint32_t xid, const call_body&, XdrReader&, XdrWriter& reply,
                       const RPCContext&) {
  return answer(xid, reply);
}

std::shared_ptr<const RpcPrograms> stub_programs() {
  static const auto programs = [] {
    auto p = std::make_shared<RpcPrograms>();
    p->nfs = &async_answer;
    p->mount = &async_answer;
    p->portmap = &sync_answer;
    return std::shared_ptr<const RpcPrograms>(std::move(p));
  }();
  return programs;
}

// A clock that jumps 2 s per reading: with a retention of zero every call
// already answered is forgotten before the next is checked, so a repeated
// xid in the stream is never taken for a retransmission.
std::chrono::system_clock::time_point jumping_clock() {
  static std::chrono::system_clock::time_point t{};
  t += std::chrono::seconds(2);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> stream = (control & 1) ? build_stream(data + 1, size - 1)
                                              : std::vector<uint8_t>(data + 1, data + size);
  // At most a few hundred writes per input, however small the pieces asked for.
  const size_t piece = std::max(kPieceSizes[(control >> 1) & 7], stream.size() / 256);
  const Expected expected = model(stream);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  const int feed = fds[1];

  RPCContext context;
  context.client_addr = "127.0.0.1:700";
  context.export_path = std::make_shared<const std::string>("/");
  context.tracker = std::make_shared<TransactionTracker>(std::chrono::seconds(0), &jumping_clock);
  auto replies = std::make_shared<ReplyChannel>(io, 1u << 20);
  // No writer takes replies here, so the connection's limits are lifted.
  SocketMessageHandler handler(&socket, context, replies, stub_programs(), io.get_executor(),
                               ConnectionLimits{SIZE_MAX, SIZE_MAX});

  size_t fragments = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          IoResult<> r = co_await handler.read();
          if (!r) break;
          ++fragments;
        }
        ended = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });

  // Feed the stream in pieces, letting the handler run between them; the
  // close at the end is what ends its last read.
  size_t pos = 0;
  bool closed = false;
  while (!ended) {
    if (pos < stream.size()) {
      const size_t want = std::min(piece, stream.size() - pos);
      const ssize_t n = ::send(feed, stream.data() + pos, want, MSG_NOSIGNAL);
      if (n > 0) {
        pos += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        break;  // the handler closed its end after a failed read
      }
    } else if (!closed) {
      ::shutdown(feed, SHUT_WR);
      closed = true;
    }
    io.poll();
    io.restart();
  }
  // Let the call tasks already started finish.
  io.run();
  ::close(feed);

  if (fragments != expected.fragments) fail("fragments accepted", expected.fragments, fragments);
  size_t items = 0;
  while (replies->try_receive([&](boost::system::error_code, ReplyItem) { ++items; })) {
  }
  if (items != expected.records) fail("records dispatched", expected.records, items);
  return 0;
}
