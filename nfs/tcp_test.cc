#include "nfs/tcp.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <thread>
#include <map>

#include <gtest/gtest.h>

#include "nfs/testing/memfs.h"
#include "nfs/testing/socket_programs.h"
#include "nfs/testing/wire.h"

namespace quillport {
namespace {

using testing::bytes_of;
using testing::call_bytes;
using testing::Gate;
using testing::RawClient;
using testing::TestServer;

// Binds on `io` and waits; the listener must be dropped before `io` is.
IoResult<std::unique_ptr<NFSTcpListener>> bind_on(boost::asio::io_context& io, std::string addr) {
  auto fut = boost::asio::co_spawn(io, NFSTcpListener::bind(std::move(addr), nullptr),
                                   boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

TEST(Bind, AddressText) {
  struct Case {
    const char* addr;
    const char* message;  // nullptr: binds
  } cases[] = {
      {"127.0.0.1", "IP Address must be of form ip:port"},
      {"127.0.0.1:70000", "Port not in range 0..=65535"},
      {"127.0.0.1:", "Port not in range 0..=65535"},
      {"127.0.0.1:-1", "Port not in range 0..=65535"},
      {"127.0.0.1:1a", "Port not in range 0..=65535"},
      {"127.0.0.1:0000065536", "Port not in range 0..=65535"},
      {"127.0.0.1:++0", "Port not in range 0..=65535"},
      // Leading zeros, as many as typed: the daemon's address rule lets the
      // same text through.
      {"127.0.0.1:0000000000", nullptr},
      {"127.0.0.1:+00000000000000000000", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:+0", nullptr},
      {"localhost:0", nullptr},
      {"auto:0", nullptr},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    auto r = bind_on(io, c.addr);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().message;
      EXPECT_NE((*r)->get_listen_port(), 0) << "the kernel's port is read back";
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().kind, IoErrorKind::AddrNotAvailable);
      EXPECT_EQ(r.error().message, c.message) << c.addr;
    }
  }
}

TEST(Bind, AddressInUseIsAnError) {
  // Address reuse does not let two listeners share a port.
  boost::asio::io_context io;
  auto first = bind_on(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  auto second = bind_on(io, fmt::format("127.0.0.1:{}", (*first)->get_listen_port()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
}

TEST(Bind, GenerateHostIp) {
  EXPECT_EQ(generate_host_ip(1), "127.88.0.1");
  EXPECT_EQ(generate_host_ip(258), "127.88.1.2");
  EXPECT_EQ(generate_host_ip(33), "127.88.0.33");
}

class SocketTest : public ::testing::Test {
 protected:
  SocketTest() { Gate::reset(); }
  TestServer server{testing::test_programs()};

  void expect_served(RawClient& c, uint32_t xid) {
    ASSERT_TRUE(c.send_record(call_bytes(xid, 100003, 3, testing::kNull)));
    auto reply = c.read_record();
    ASSERT_TRUE(reply) << "xid " << xid;
    EXPECT_EQ(*reply, bytes_of({xid, 1, 0, 0, 0, 0}));
  }
};

TEST_F(SocketTest, ReplyIsOneFragmentRecord) {
  RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_record(call_bytes(9, 100003, 3, testing::kNull)));
  auto raw = c.read_raw(28);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<uint8_t>{0x80, 0, 0, 24, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SocketTest, ThreeFragmentsMakeOneRecord) {
  testing::LogCapture events("rpcwire");
  RawClient c(server.port());
  auto call = call_bytes(11, 100003, 3, testing::kArgBytes, {}, std::vector<uint8_t>(20, 0));
  std::span<const uint8_t> all(call);
  ASSERT_TRUE(c.send_fragment(all.subspan(0, 8), false));
  ASSERT_TRUE(c.send_fragment(all.subspan(8, 30), false));
  ASSERT_TRUE(c.send_fragment(all.subspan(38), true));
  auto reply = c.read_record();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, bytes_of({11, 1, 0, 0, 0, 0, 20}));
  EXPECT_EQ(events.count_prefix("Reading fragment length:"), 3u);
  EXPECT_EQ(events.count_prefix("Finishing Reading fragment length:"), 1u);
}

TEST_F(SocketTest, EmptyLastFragmentCompletesTheRecord) {
  RawClient c(server.port());
  auto call = call_bytes(12, 100003, 3, testing::kNull);
  ASSERT_TRUE(c.send_fragment(call, false));
  ASSERT_TRUE(c.send_fragment({}, true));
  auto reply = c.read_record();
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::word_at(*reply, 0), 12u);
}

TEST_F(SocketTest, LargestWriteSizedRecordIsServed) {
  // A 1 MiB WRITE arrives as about 1 MiB + 108 bytes, here in two fragments.
  RawClient c(server.port());
  std::vector<uint8_t> args(1024 * 1024 + 68, 0x5A);
  auto call = call_bytes(13, 100003, 3, testing::kArgBytes, {}, args);
  std::span<const uint8_t> all(call);
  ASSERT_TRUE(c.send_fragment(all.subspan(0, 1000), false));
  ASSERT_TRUE(c.send_fragment(all.subspan(1000), true));
  auto reply = c.read_record();
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::word_at(*reply, 6), args.size());
}

TEST_F(SocketTest, ARecordInAReusedBufferHoldsOnlyItsOwnBytes) {
  // Each record after the first may take over the buffer of a finished call:
  // large, small, empty and large again, each sees exactly its arguments.
  RawClient c(server.port());
  uint32_t xid = 20;
  for (size_t n : {size_t{1} << 20, size_t{16}, size_t{0}, size_t{300000}, size_t{4}}) {
    auto call = call_bytes(++xid, 100003, 3, testing::kArgBytes, {}, std::vector<uint8_t>(n, 0x3C));
    ASSERT_TRUE(c.send_record(call));
    auto reply = c.read_record();
    ASSERT_TRUE(reply) << n;
    EXPECT_EQ(*reply, bytes_of({xid, 1, 0, 0, 0, 0, static_cast<uint32_t>(n)}));
  }
}

TEST_F(SocketTest, RepliesLargerThanTheSocketTakesGoOutWholeAndInOrder) {
  // Five 3 MiB replies to a client that reads only after sending all
  // calls: more than the socket takes at once, so a call that writes its
  // own reply while the writer waits leaves a rest for the writer, and the
  // replies after it queue behind that rest.
  RawClient c(server.port());
  std::vector<uint8_t> calls;
  std::vector<std::vector<uint8_t>> args;
  constexpr uint32_t kCalls = 5;
  for (uint32_t i = 0; i < kCalls; ++i) {
    std::vector<uint8_t> a(3 << 20);
    for (size_t j = 0; j < a.size(); ++j) a[j] = static_cast<uint8_t>(j * 7 + i);
    testing::append_record(calls, call_bytes(40 + i, 100003, 3, testing::kEcho, {}, a));
    args.push_back(std::move(a));
  }
  ASSERT_TRUE(c.send_raw(calls));
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto reply = c.read_record();
    ASSERT_TRUE(reply) << "reply " << i;
    std::vector<uint8_t> want = bytes_of({40 + i, 1, 0, 0, 0, 0});
    want.insert(want.end(), args[i].begin(), args[i].end());
    EXPECT_TRUE(*reply == want) << "reply " << i << ": " << reply->size() << " bytes";
  }
  expect_served(c, 50);
}

TEST_F(SocketTest, LargeAndSmallRepliesTogetherStayWholeRecords) {
  // Sixteen calls always in flight, large and small replies mixed, each call
  // ending on the connection's thread after a hop through another thread, as
  // calls that wait for the blocking pool do: the writer keeps meeting
  // replies queued while calls end, and no call may put its bytes before or
  // into the middle of a reply the writer has already taken.
  RawClient c(server.port());
  constexpr uint32_t kCalls = 400, kDepth = 16;
  std::map<uint32_t, std::vector<uint8_t>> want;
  auto send = [&](uint32_t i) {
    std::vector<uint8_t> a(i % 2 == 0 ? (512 << 10) : 8);
    for (size_t j = 0; j < a.size(); ++j) a[j] = static_cast<uint8_t>(j * 13 + i);
    const uint32_t xid = 100 + i;
    std::vector<uint8_t> w = bytes_of({xid, 1, 0, 0, 0, 0});
    w.insert(w.end(), a.begin(), a.end());
    want.emplace(xid, std::move(w));
    return c.send_record(call_bytes(xid, 100003, 3, testing::kEchoLater, {}, a));
  };
  uint32_t sent = 0;
  for (; sent < kDepth; ++sent) ASSERT_TRUE(send(sent));
  for (uint32_t i = 0; i < kCalls; ++i) {
    // A client slower than the server, so that the socket fills and replies
    // go out in parts.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto reply = c.read_record();
    ASSERT_TRUE(reply) << "reply " << i;
    ASSERT_GE(reply->size(), 4u) << "reply " << i;
    const uint32_t xid = uint32_t((*reply)[0]) << 24 | uint32_t((*reply)[1]) << 16 | uint32_t((*reply)[2]) << 8 |
                         uint32_t((*reply)[3]);
    auto it = want.find(xid);
    ASSERT_NE(it, want.end()) << "reply " << i << " has xid " << xid;
    ASSERT_TRUE(*reply == it->second) << "reply " << i << " (xid " << xid << "): " << reply->size() << " bytes";
    want.erase(it);
    if (sent < kCalls) {
      ASSERT_TRUE(send(sent++));
    }
  }
  expect_served(c, 50);
}

TEST_F(SocketTest, RecordOverTheCapClosesTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint32_t> headers;  // fragment headers, each followed by no data
  } cases[] = {
      {"one huge header", {0x80000000u | 0x7FFFFFFFu}},
      {"just over the cap", {0x80000000u | (uint32_t(kMaxRecordSize) + 1)}},
  };
  for (const Case& c : cases) {
    RawClient bad(server.port());
    for (uint32_t h : c.headers) ASSERT_TRUE(bad.send_raw(bytes_of({h})));
    ASSERT_TRUE(bad.send_raw(std::vector<uint8_t>(100, 1)));
    EXPECT_TRUE(bad.closed_by_server()) << c.name;
  }
  // Fragments that add up past the cap.
  RawClient sum(server.port());
  std::vector<uint8_t> chunk(kMaxRecordSize / 2, 0);
  ASSERT_TRUE(sum.send_fragment(chunk, false));
  ASSERT_TRUE(sum.send_fragment(chunk, false));
  ASSERT_TRUE(sum.send_raw(bytes_of({0x80000001u})));
  EXPECT_TRUE(sum.closed_by_server());

  RawClient good(server.port());
  expect_served(good, 14);
}

TEST_F(SocketTest, HugeHeaderThenCloseAllocatesNothing) {
  {
    RawClient c(server.port());
    ASSERT_TRUE(c.send_raw(bytes_of({0x7FFFFFFFu, 1, 2})));
  }  // closed by us
  {
    RawClient c(server.port());
    const uint8_t half[2] = {0x80, 0};
    ASSERT_TRUE(c.send_raw(half));  // a partial header, then close
  }
  RawClient good(server.port());
  expect_served(good, 15);
}

TEST_F(SocketTest, UndecodableCallClosesOnlyItsConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  } cases[] = {
      {"empty record", {}},
      {"unknown flavor", bytes_of({1, 0, 2, 100003, 3, 0, 6, 0, 0, 0})},
      {"a reply", bytes_of({1, 1, 0, 0, 0, 0})},
      {"short AUTH_UNIX body", bytes_of({1, 0, 2, 100003, 3, 0, 1, 3, 0, 0, 0, 0, 0})},
      {"opaque length 0xFFFFFFFF", bytes_of({1, 0, 2, 100003, 3, 0, 0, 0xFFFFFFFF, 0, 0})},
      {"failing handler", call_bytes(1, 100003, 3, testing::kFail)},
  };
  RawClient other(server.port());
  uint32_t xid = 100;
  for (const Case& c : cases) {
    RawClient bad(server.port());
    ASSERT_TRUE(bad.send_record(c.record)) << c.name;
    EXPECT_TRUE(bad.closed_by_server()) << c.name;
    expect_served(other, ++xid);
  }
}

TEST_F(SocketTest, RepliesReadyTogetherGoOutWholeAndInOrder) {
  // Records that arrive in one piece are answered together; the writer
  // sends what is ready in one gathered write. Each reply must still be one
  // whole record, in completion order, with a retransmission of a call still
  // running in between answered by nothing, and a failing call among them
  // must end the connection only after the replies that were ready before
  // it (the running call's reply goes nowhere).
  testing::LogCapture events("tcp", spdlog::level::trace);
  std::vector<uint8_t> calls;
  const std::vector<uint8_t> big_args(200000, 0x33);
  testing::append_record(calls, call_bytes(0, 100003, 3, testing::kSlow));
  testing::append_record(calls, call_bytes(1, 100003, 3, testing::kFast));
  testing::append_record(calls, call_bytes(2, 100003, 3, testing::kArgBytes, {}, big_args));
  testing::append_record(calls, call_bytes(0, 100003, 3, testing::kSlow));  // retransmission
  for (uint32_t xid = 3; xid <= 20; ++xid)
    testing::append_record(calls, call_bytes(xid, 100003, 3, testing::kNull));
  testing::append_record(calls, call_bytes(21, 100003, 3, testing::kFail));
  testing::append_record(calls, call_bytes(22, 100003, 3, testing::kNull));
  RawClient c(server.port());
  ASSERT_TRUE(c.send_raw(calls));
  auto first = c.read_record();
  auto second = c.read_record();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, bytes_of({1, 1, 0, 0, 0, 0, 2}));
  EXPECT_EQ(*second, bytes_of({2, 1, 0, 0, 0, 0, static_cast<uint32_t>(big_args.size())}));
  for (uint32_t xid = 3; xid <= 20; ++xid) {
    auto reply = c.read_record();
    ASSERT_TRUE(reply) << "xid " << xid;
    EXPECT_EQ(*reply, bytes_of({xid, 1, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(c.closed_by_server()) << "nothing after the failed call";
  EXPECT_EQ(events.count_prefix("Writing fragment length:"), 20u);
  EXPECT_EQ(Gate::slow_started.load(), 1);
  Gate::open = true;
}

TEST_F(SocketTest, RetransmissionOfAnEndedCallIsServedAgainAndAnotherConnectionToo) {
  testing::LogCapture events("rpcwire", spdlog::level::debug);
  RawClient a(server.port());
  expect_served(a, 77);
  expect_served(a, 77);
  EXPECT_EQ(events.count_prefix("Retransmission detected"), 0u);
  EXPECT_EQ(Gate::calls.load(), 2);

  RawClient b(server.port());
  expect_served(b, 77);
}

TEST_F(SocketTest, WrongRpcVersionIsAnsweredEveryTime) {
  RawClient c(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send_record(call_bytes(5, 100003, 3, 0, {}, {}, 3)));
    auto reply = c.read_record();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, bytes_of({5, 1, 1, 0, 2, 2}));
  }
}

TEST_F(SocketTest, UnknownProgramIsUnavailable) {
  RawClient c(server.port());
  for (uint32_t prog : {100004u, 100227u}) {
    ASSERT_TRUE(c.send_record(call_bytes(prog, prog, 1, 0)));
    auto reply = c.read_record();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, bytes_of({prog, 1, 0, 0, 0, 1}));
  }
}

// Sends `calls` READs of `count` bytes of file `fh` on a new connection and
// closes it without reading a single reply. Sending gives up when the server
// takes nothing for two seconds (it stopped reading).
void flood_and_close(uint16_t port, const nfs_fh3& fh, uint32_t first_xid, uint32_t calls,
                     uint32_t count) {
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < calls; ++i) {
    XdrWriter args;
    ASSERT_TRUE(XDR::serialize(args, fh));
    ASSERT_TRUE(args.write_u64(0));
    ASSERT_TRUE(args.write_u32(count));
    testing::append_record(stream, call_bytes(first_xid + i, 100003, 3, 6, {}, args.bytes()));
  }
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  timeval tv{2, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)c.send_raw(stream);
}

TEST(Connection, ClosingItReleasesEveryCallOfIt) {
  // Every call holds the file system through its context; once the
  // connections are gone and their calls done, only the listener does.
  auto fs = std::make_shared<testing::MemFs>();
  const fileid3 file = fs->add_file(testing::MemFs::kRootId, "f", std::vector<uint8_t>(64 * 1024, 7));
  const nfs_fh3 fh = fs->id_to_fh(file);
  TestServer server(default_programs(), fs);
  const long base = fs.use_count();
  for (uint32_t flood = 0; flood < 2; ++flood) flood_and_close(server.port(), fh, flood * 10000, 3000, 64 * 1024);
  for (int i = 0; i < 3000 && fs.use_count() > base; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fs.use_count(), base) << "calls of closed connections still alive";
  // And the server still serves.
  RawClient c(server.port());
  ASSERT_TRUE(c.send_record(call_bytes(1, 100003, 3, 0)));
  EXPECT_TRUE(c.read_record());
}

// A server destroyed while a call of a closed connection still runs
// destroys the call's task with it, after the call's context, then the last
// owner of the duplicate filter but one: the call's end must not reach a
// filter already freed (a sanitizer build sees it).
TEST(Connection, AServerDestroyedWhileACallRunsEndsTheCallCleanly) {
  Gate::reset();
  auto fs = std::make_shared<testing::MemFs>();
  {
    TestServer server(testing::test_programs(), fs);
    const long base = fs.use_count();
    RawClient c(server.port());
    ASSERT_TRUE(c.send_record(call_bytes(1, 100003, 3, testing::kSlow)));
    for (int i = 0; i < 5000 && Gate::slow_started == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Gate::slow_started.load(), 1);
    c.close();
    // Until only the call's context is left of the connection.
    for (int i = 0; i < 5000 && fs.use_count() > base + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fs.use_count(), base + 1);
  }
  EXPECT_EQ(Gate::slow_finished.load(), 0) << "the call was ended with its server";
}

// When run as a child (see below), connects to the port in the environment,
// sends a NULL call and exits 0 when answered, 3 when closed unanswered.
TEST(PeerCheck, ClientHelper) {
  const char* port = std::getenv("QUILLPORT_PEER_PORT");
  if (port == nullptr) GTEST_SKIP() << "only run as a child process";
  RawClient c(static_cast<uint16_t>(std::atoi(port)));
  if (!c.connected()) std::_Exit(4);
  if (!c.send_record(call_bytes(1, 100003, 3, 0))) std::_Exit(3);
  std::_Exit(c.read_record() ? 0 : 3);
}

int run_client_as(const std::vector<std::string>& prefix, uint16_t port) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  std::string cmd = fmt::format("QUILLPORT_PEER_PORT={} ", port);
  for (const auto& p : prefix) cmd += p + " ";
  cmd += fmt::format("'{}' --gtest_filter=PeerCheck.ClientHelper >/dev/null 2>&1", exe);
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SocketTest, ConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  testing::LogCapture events("tcp", spdlog::level::warn);
  EXPECT_EQ(run_client_as({}, server.port()), 0) << "our own user is served";
  EXPECT_EQ(run_client_as({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                          server.port()),
            3);
  EXPECT_TRUE(events.wait_for("Refusing connection from 127.0.0.1:"));
  RawClient c(server.port());
  expect_served(c, 16);
}

// Connects `n` sockets to `port` from a child process (which has its own
// descriptors), then holds them until the parent closes hold[1].
pid_t hog_connections(uint16_t port, int n, const rlimit& own_limit, const int ready[2],
                      const int hold[2]) {
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    return pid;
  }
  // Child of a threaded process: system calls only.
  ::setrlimit(RLIMIT_NOFILE, &own_limit);
  ::close(hold[1]);
  const int ready_fd = ready[1];
  const int hold_fd = hold[0];
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
  }
  char b = 'r';
  if (::write(ready_fd, &b, 1) != 1) ::_exit(2);
  (void)::read(hold_fd, &b, 1);
  ::_exit(0);
}

TEST(AcceptLoop, SurvivesRunningOutOfDescriptors) {
  Gate::reset();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  TestServer server(testing::test_programs());
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  {
    testing::LogCapture events("tcp", spdlog::level::warn);
    // Room for a few accepted sockets only: a limit with four free
    // descriptors below it.
    int limit = 0;
    for (int free_fds = 0; free_fds < 4; ++limit)
      if (::fcntl(limit, F_GETFD) == -1) ++free_fds;
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const pid_t child = hog_connections(server.port(), 12, old, ready, hold);
    char b;
    const bool connected = ::read(ready[0], &b, 1) == 1;
    const bool exhausted = connected && events.wait_for("accept failed");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ::close(hold[1]);  // the child exits and its connections close
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(exhausted) << "the accept loop saw EMFILE";
  }
  ::close(ready[0]);
  ::close(hold[0]);
  EXPECT_FALSE(server.ended()) << server.ended()->message;
  RawClient c(server.port());
  ASSERT_TRUE(c.send_record(call_bytes(1, 100003, 3, 0)));
  EXPECT_TRUE(c.read_record()) << "serving again once descriptors are free";
}

}  // namespace
}  // namespace quillport
