// Server throughput and latency over loopback, with libnfs's raw asynchronous
// calls as the client, against the in-memory file system; and, in the same
// run, a plain TCP stream moving the same bytes as the upper bound. Prints
// figures; asserts nothing.
//
// The last lines split a GETATTR's round trip: the same call record from a
// client that blocks in read(2), answered by the server, by a responder
// that does no work but polls its socket as the server's lanes do while
// busy, and by one that blocks in read(2). On a machine where waking a
// sleeping thread on another processor is dear (a virtual machine), the
// polling responder's figure is what the server cannot go below, since the
// client sleeps; the server's own share is the difference to it.
//
//   nfs_bench [--tuned-malloc] [--latency] [server threads (default 4)]
//
// --latency runs only the round trips at the end.
//
// --tuned-malloc keeps glibc from serving the per-call 1 MiB buffers with
// fresh mappings (first-touch page faults on every call) and from trimming
// the heap after them; compare the two runs to see what that costs.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "nfs/testing/memfs.h"
#include "nfs/testing/server.h"

// After the server's headers: the client's headers define macros (AUTH_NULL
// and others) that would rewrite the server's declarations.
extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using quillport::testing::MemFs;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kFileSize = 256 * kMiB;
constexpr size_t kSeqBytes = 512 * kMiB;  // per sequential run: the file twice
constexpr size_t kRandomReads = 200000;
constexpr size_t kRoundTrips = 20000;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nfs_bench: %s\n", what.c_str());
  std::exit(1);
}

// The server on its own threads, serving one MemFs with two 256 MiB files.
struct Server {
  std::shared_ptr<MemFs> fs = std::make_shared<MemFs>();
  quillport::fileid3 read_file = 0;
  quillport::fileid3 write_file = 0;
  std::unique_ptr<quillport::testing::TestServer> server;

  explicit Server(int nthreads) {
    std::vector<uint8_t> data(kFileSize);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < data.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    read_file = fs->add_file(MemFs::kRootId, "read", data);
    write_file = fs->add_file(MemFs::kRootId, "write", std::move(data));
    server = std::make_unique<quillport::testing::TestServer>(fs, "127.0.0.1:0", nthreads);
    if (!server->ok()) die(fmt::format("bind: {}", server->error()));
  }
  std::string url() const { return server->url("/", "&version=3"); }
  std::vector<uint8_t> fh(quillport::fileid3 id) const { return fs->id_to_fh(id).data; }
};

// One mounted connection; calls go out raw on its RPC context.
struct Client {
  nfs_context* nfs = nullptr;
  rpc_context* rpc = nullptr;
  int inflight = 0;
  size_t failures = 0;

  explicit Client(const std::string& url_text) {
    nfs = nfs_init_context();
    if (!nfs) die("nfs_init_context");
    nfs_url* url = nfs_parse_url_dir(nfs, url_text.c_str());
    if (!url) die(fmt::format("url: {}", nfs_get_error(nfs)));
    if (nfs_mount(nfs, url->server, url->path) != 0) die(fmt::format("mount: {}", nfs_get_error(nfs)));
    nfs_destroy_url(url);
    rpc = nfs_get_rpc_context(nfs);
    // libnfs leaves Nagle on: a call queued behind an unacknowledged one
    // would wait for the server's delayed ACK, which is not the server's cost.
    const int one = 1;
    if (setsockopt(nfs_get_fd(nfs), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      die("TCP_NODELAY");
    }
  }
  ~Client() { nfs_destroy_context(nfs); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits for socket events once and lets libnfs run the callbacks.
  void service() {
    pollfd pfd{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
    if (poll(&pfd, 1, 1000) < 0) die("poll");
    if (nfs_service(nfs, pfd.revents) < 0) die(fmt::format("service: {}", nfs_get_error(nfs)));
  }
  void wait_idle() {
    while (inflight > 0) service();
  }
};

// Completion of one call: counts it off and remembers a failed status.
template <typename Res>
void done(rpc_context*, int status, void* data, void* priv) {
  auto* c = static_cast<Client*>(priv);
  --c->inflight;
  if (status != RPC_STATUS_SUCCESS || (data && static_cast<Res*>(data)->status != NFS3_OK)) ++c->failures;
}

void done_null(rpc_context*, int status, void*, void* priv) {
  auto* c = static_cast<Client*>(priv);
  --c->inflight;
  if (status != RPC_STATUS_SUCCESS) ++c->failures;
}

nfs_fh3 as_fh(std::vector<uint8_t>& bytes) {
  nfs_fh3 fh;
  fh.data.data_len = static_cast<u_int>(bytes.size());
  fh.data.data_val = reinterpret_cast<char*>(bytes.data());
  return fh;
}

void send_read(Client& c, std::vector<uint8_t>& fh, uint64_t offset, uint32_t count) {
  READ3args a{};
  a.file = as_fh(fh);
  a.offset = offset;
  a.count = count;
  if (rpc_nfs3_read_async(c.rpc, &done<READ3res>, &a, &c) != 0) die("read call");
  ++c.inflight;
}

void send_write(Client& c, std::vector<uint8_t>& fh, uint64_t offset, std::vector<char>& data) {
  WRITE3args a{};
  a.file = as_fh(fh);
  a.offset = offset;
  a.count = static_cast<count3>(data.size());
  a.stable = UNSTABLE;
  a.data.data_len = static_cast<u_int>(data.size());
  a.data.data_val = data.data();
  if (rpc_nfs3_write_async(c.rpc, &done<WRITE3res>, &a, &c) != 0) die("write call");
  ++c.inflight;
}

void send_commit(Client& c, std::vector<uint8_t>& fh) {
  COMMIT3args a{};
  a.file = as_fh(fh);
  if (rpc_nfs3_commit_async(c.rpc, &done<COMMIT3res>, &a, &c) != 0) die("commit call");
  ++c.inflight;
}

// Sequential 1 MiB calls at `depth`, kSeqBytes in all; writes end with a COMMIT.
double sequential(Client& c, std::vector<uint8_t> fh, bool write, int depth) {
  std::vector<char> payload(kMiB, 'w');
  const size_t ops = kSeqBytes / kMiB;
  const auto t0 = Clock::now();
  size_t issued = 0;
  while (issued < ops || c.inflight > 0) {
    while (issued < ops && c.inflight < depth) {
      const uint64_t offset = (issued * kMiB) % kFileSize;
      if (write) {
        send_write(c, fh, offset, payload);
      } else {
        send_read(c, fh, offset, kMiB);
      }
      ++issued;
    }
    c.service();
  }
  if (write) {
    send_commit(c, fh);
    c.wait_idle();
  }
  return static_cast<double>(kSeqBytes) / seconds_since(t0);
}

// Random 4 KiB READs, `depth` in flight on each of `conns` connections, each
// on its own thread. Answers calls per second.
double random_reads(Server& s, int conns, int depth, size_t* failures) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < conns; ++i) clients.push_back(std::make_unique<Client>(s.url()));
  const size_t per_conn = kRandomReads / conns;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      Client& c = *clients[i];
      std::vector<uint8_t> fh = s.fh(s.read_file);
      std::mt19937_64 rng(100 + i);
      while (!go) std::this_thread::yield();
      size_t issued = 0;
      while (issued < per_conn || c.inflight > 0) {
        while (issued < per_conn && c.inflight < depth) {
          send_read(c, fh, (rng() % (kFileSize / 4096)) * 4096, 4096);
          ++issued;
        }
        c.service();
      }
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double secs = seconds_since(t0);
  for (auto& c : clients) *failures += c->failures;
  return static_cast<double>(per_conn * conns) / secs;
}

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

// One call at a time; `send` issues it.
template <typename Send>
Latency round_trips(Client& c, Send send) {
  std::vector<double> us;
  us.reserve(kRoundTrips);
  for (size_t i = 0; i < kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    send();
    c.wait_idle();
    us.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The bound: kSeqBytes through one loopback TCP connection in 1 MiB writes,
// read on another thread in 1 MiB reads. Bytes per second.
double tcp_stream() {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket sender(io);
  sender.connect(acceptor.local_endpoint());
  tcp::socket receiver = acceptor.accept();
  sender.set_option(tcp::no_delay(true));
  const auto t0 = Clock::now();
  std::thread reader([&] {
    std::vector<char> buf(kMiB);
    size_t got = 0;
    boost::system::error_code ec;
    while (got < kSeqBytes) {
      const size_t n = receiver.read_some(asio::buffer(buf), ec);
      if (ec) die("tcp read");
      got += n;
    }
  });
  std::vector<char> buf(kMiB, 't');
  for (size_t sent = 0; sent < kSeqBytes; sent += kMiB) asio::write(sender, asio::buffer(buf));
  reader.join();
  return static_cast<double>(kSeqBytes) / seconds_since(t0);
}

double best_of(int n, auto f) {
  double best = 0;
  for (int i = 0; i < n; ++i) best = std::max(best, f());
  return best;
}

// ---- where a GETATTR's time goes ------------------------------------------

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One record-marked GETATTR call with AUTH_UNIX credentials of uid 0.
std::vector<uint8_t> getattr_record(uint32_t xid, const std::vector<uint8_t>& fh) {
  std::vector<uint8_t> r;
  put_u32(r, 0);  // the fragment header, filled in below
  for (uint32_t v : {xid, 0u, 2u, 100003u, 3u, 1u}) put_u32(r, v);  // CALL, NFS v3, GETATTR
  // AUTH_UNIX: stamp, machine name "b", uid 0, gid 0, no groups; AUTH_NULL verifier.
  for (uint32_t v : {1u, 24u, 0u, 1u, 0x62000000u, 0u, 0u, 0u, 0u, 0u}) put_u32(r, v);
  put_u32(r, static_cast<uint32_t>(fh.size()));
  r.insert(r.end(), fh.begin(), fh.end());
  while (r.size() % 4 != 0) r.push_back(0);
  const uint32_t len = static_cast<uint32_t>(r.size() - 4) | 0x80000000u;
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
  return r;
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) die("TCP_NODELAY");
  return fd;
}

// `record` sent kRoundTrips times on `fd`, one at a time, each time with the
// next xid (the server answers a repeated one never), reading the whole
// reply record with blocking reads.
Latency record_round_trips(int fd, std::vector<uint8_t> record) {
  std::vector<double> us;
  us.reserve(kRoundTrips);
  std::vector<uint8_t> reply(4096);
  for (size_t i = 0; i < kRoundTrips; ++i) {
    const uint32_t xid = 1000 + static_cast<uint32_t>(i);
    for (int b = 0; b < 4; ++b) record[4 + b] = static_cast<uint8_t>(xid >> (24 - 8 * b));
    const auto t0 = Clock::now();
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) die("write");
    size_t got = 0;
    size_t want = 4;
    while (got < want) {
      const ssize_t n = ::read(fd, reply.data() + got, reply.size() - got);
      if (n <= 0) die("read");
      got += static_cast<size_t>(n);
      if (want == 4 && got >= 4) {
        want = 4 + (((size_t{reply[0]} << 24) | (size_t{reply[1]} << 16) | (size_t{reply[2]} << 8) |
                     reply[3]) & 0x7FFFFFFF);
        if (want > reply.size()) die("reply too large");
      }
    }
    us.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// A responder that answers every record with a 112-byte reply (a GETATTR
// reply's size) and does nothing else; `polling` spins on a non-blocking
// socket instead of sleeping in read(2). Serves one connection.
Latency responder_round_trips(const std::vector<uint8_t>& record, bool polling) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    die("responder listen");
  }
  std::thread responder([listener, polling] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) die("accept");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(65536);
    size_t have = 0;
    uint8_t reply[116] = {0x80, 0, 0, 112};
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, polling ? MSG_DONTWAIT : 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      while (have >= 4) {
        const size_t len = ((size_t{buf[0]} << 24) | (size_t{buf[1]} << 16) | (size_t{buf[2]} << 8) |
                            buf[3]) & 0x7FFFFFFF;
        if (have < 4 + len) break;
        std::memcpy(reply + 4, buf.data() + 4, 4);  // the xid
        if (::write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
        std::memmove(buf.data(), buf.data() + 4 + len, have - 4 - len);
        have -= 4 + len;
      }
    }
    ::close(fd);
  });
  const int fd = connect_loopback(ntohs(a.sin_port));
  const Latency l = record_round_trips(fd, record);
  ::close(fd);
  responder.join();
  ::close(listener);
  return l;
}

// The throughput figures: the TCP bound, sequential 1 MiB READ and WRITE at
// depths 1 to 16, random 4 KiB READs.
void throughput(Server& server, Client& client, size_t* failures) {
  const double bound = best_of(3, tcp_stream);
  std::printf("%-34s %9.0f MiB/s\n", "TCP stream (bound)", bound / kMiB);

  for (bool write : {false, true}) {
    for (int depth : {1, 4, 16}) {
      const double rate = best_of(3, [&] {
        return sequential(client, server.fh(write ? server.write_file : server.read_file), write,
                          depth);
      });
      const std::string name =
          fmt::format("{} 1 MiB seq, depth {}", write ? "WRITE+COMMIT" : "READ", depth);
      std::printf("%-34s %9.0f MiB/s  %5.2f of bound\n", name.c_str(), rate / kMiB, rate / bound);
    }
  }

  for (int conns : {1, 4}) {
    const double iops = random_reads(server, conns, 32, failures);
    const std::string name = fmt::format("READ 4 KiB random, depth 32 x {}", conns);
    std::printf("%-34s %9.0f calls/s  %7.1f MiB/s  %5.3f of bound\n", name.c_str(), iops,
                iops * 4096 / kMiB, iops * 4096 / bound);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool tuned_malloc = false;
  bool latency_only = false;
  int server_threads = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tuned-malloc") {
      tuned_malloc = true;
    } else if (std::string(argv[i]) == "--latency") {
      latency_only = true;
    } else {
      server_threads = std::atoi(argv[i]);
    }
  }
  if (tuned_malloc) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  Server server(server_threads);
  std::printf("server threads %d, file %zu MiB, %zu MiB per sequential run, %s malloc\n",
              server_threads, kFileSize / kMiB, kSeqBytes / kMiB,
              tuned_malloc ? "tuned" : "default");

  Client client(server.url());
  size_t failures = 0;
  if (!latency_only) throughput(server, client, &failures);

  std::vector<uint8_t> fh = server.fh(server.read_file);
  const Latency null_rt = round_trips(client, [&] {
    if (rpc_nfs3_null_async(client.rpc, &done_null, &client) != 0) die("null call");
    ++client.inflight;
  });
  const Latency getattr_rt = round_trips(client, [&] {
    GETATTR3args a{};
    a.object = as_fh(fh);
    if (rpc_nfs3_getattr_async(client.rpc, &done<GETATTR3res>, &a, &client) != 0) die("getattr call");
    ++client.inflight;
  });
  std::printf("%-34s p50 %6.1f us  p99 %6.1f us\n", "NULL round trip", null_rt.p50_us,
              null_rt.p99_us);
  std::printf("%-34s p50 %6.1f us  p99 %6.1f us\n", "GETATTR round trip", getattr_rt.p50_us,
              getattr_rt.p99_us);
  failures += client.failures;

  const std::vector<uint8_t> record = getattr_record(0, fh);
  const int fd = connect_loopback(server.server->port());
  const Latency server_rt = record_round_trips(fd, record);
  ::close(fd);
  const Latency polling_rt = responder_round_trips(record, true);
  const Latency blocking_rt = responder_round_trips(record, false);
  std::printf("%-34s p50 %6.1f us  p99 %6.1f us\n", "GETATTR, client blocking in read", server_rt.p50_us,
              server_rt.p99_us);
  std::printf("%-34s p50 %6.1f us  p99 %6.1f us\n", "  no-work responder, polling", polling_rt.p50_us,
              polling_rt.p99_us);
  std::printf("%-34s p50 %6.1f us  p99 %6.1f us\n", "  no-work responder, blocking", blocking_rt.p50_us,
              blocking_rt.p99_us);
  std::printf("%-34s p50 %6.1f us\n", "  server's own share (vs polling)", server_rt.p50_us - polling_rt.p50_us);
  if (failures != 0) std::printf("failed calls: %zu\n", failures);
  return 0;
}
