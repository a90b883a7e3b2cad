// One store served by orvod twice in one run: over the XPC transport (the
// local-socket stand-in) and over NFS with libnfs's raw asynchronous calls as
// the client. Sequential 1 MiB writes (ending with a flush or COMMIT) and
// reads, and random 4 KiB reads, each at queue depth 1 and 16 on one
// connection, the paths taking turns for three rounds. Prints the best
// figure of each and their ratio; asserts nothing.
//
//   build/plain/bench/xpc_bench
//
// The goal: the XPC path at least 1.5 times the NFS path at depth 16.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/test_support.h"
#include "daemon/testing/xpc_client.h"

extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using orvod::testing::Daemon;
using orvod::testing::ScratchDir;
using orvod::testing::XpcClient;

constexpr uint64_t kDeviceSize = 1ull << 30;
constexpr uint64_t kRegion = 256ull << 20;  // written, then read
constexpr size_t kMiB = 1 << 20;
constexpr size_t kRandomReads = 40000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "xpc_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Unique, incompressible content for every 4 KiB block, so that the store
// keeps and compresses nothing away.
struct Blocks {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMiB);
  uint64_t counter;
  explicit Blocks(uint64_t start) : counter(start) {
    std::mt19937_64 rng(start);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
  }
  const std::vector<uint8_t>& next() {
    for (size_t off = 0; off < buf.size(); off += 4096) {
      ++counter;
      std::memcpy(buf.data() + off, &counter, sizeof counter);
    }
    return buf;
  }
};

// The one workload, whichever path runs it. Results in bytes per second.
struct Path {
  virtual ~Path() = default;
  // `count` operations from `op(i)`: (offset, length, write?), `depth` in flight.
  virtual void run(size_t count, size_t depth, bool write, size_t length,
                   const std::function<uint64_t(size_t)>& offset) = 0;
  virtual void flush() = 0;
};

struct XpcPath : Path {
  XpcClient c;
  Blocks blocks{1ull << 40};
  explicit XpcPath(XpcClient client) : c(std::move(client)) {}

  void run(size_t count, size_t depth, bool write, size_t length,
           const std::function<uint64_t(size_t)>& offset) override {
    size_t sent = 0, got = 0;
    while (got < count) {
      while (sent < count && sent - got < depth) {
        auto request = write ? c.write_request(offset(sent), blocks.next()) : c.read_request(offset(sent), length);
        if (!c.send(std::move(request))) die("xpc send");
        ++sent;
      }
      auto r = c.receive();
      if (!r || r->status != 0) die("xpc request failed");
      if (!write && (!r->data || r->data->size() != length)) die("xpc short read");
      ++got;
    }
  }
  void flush() override {
    auto r = c.flush();
    if (!r || r->status != 0) die("xpc flush");
  }
};

struct NfsPath : Path {
  nfs_context* nfs = nullptr;
  rpc_context* rpc = nullptr;
  std::vector<uint8_t> fh;
  int inflight = 0;
  size_t failures = 0;
  Blocks blocks{1ull << 41};

  explicit NfsPath(uint16_t port) {
    nfs = nfs_init_context();
    if (!nfs) die("nfs_init_context");
    const std::string url = fmt::format("nfs://127.0.0.1//?nfsport={}&mountport={}&version=3", port, port);
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    if (!u) die(fmt::format("url: {}", nfs_get_error(nfs)));
    if (nfs_mount(nfs, u->server, u->path) != 0) die(fmt::format("mount: {}", nfs_get_error(nfs)));
    nfs_destroy_url(u);
    rpc = nfs_get_rpc_context(nfs);
    // libnfs leaves Nagle on; a call queued behind another would wait for a
    // delayed ACK, which is neither server's cost.
    const int one = 1;
    if (setsockopt(nfs_get_fd(nfs), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) die("TCP_NODELAY");
    // "disk.img": the export's fixed handle, "orvolan1" and file id 2.
    const std::string tag = "orvolan1";
    fh.assign(tag.begin(), tag.end());
    for (int i = 0; i < 8; ++i) fh.push_back(i == 0 ? 2 : 0);
  }
  ~NfsPath() override { nfs_destroy_context(nfs); }

  nfs_fh3 handle() {
    nfs_fh3 h;
    h.data.data_len = static_cast<u_int>(fh.size());
    h.data.data_val = reinterpret_cast<char*>(fh.data());
    return h;
  }
  template <typename Res>
  static void done(rpc_context*, int status, void* data, void* priv) {
    auto* p = static_cast<NfsPath*>(priv);
    --p->inflight;
    if (status != RPC_STATUS_SUCCESS || (data && static_cast<Res*>(data)->status != NFS3_OK)) ++p->failures;
  }
  void service() {
    pollfd pfd{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
    if (poll(&pfd, 1, 1000) < 0) die("poll");
    if (nfs_service(nfs, pfd.revents) < 0) die(fmt::format("service: {}", nfs_get_error(nfs)));
  }

  void run(size_t count, size_t depth, bool write, size_t length,
           const std::function<uint64_t(size_t)>& offset) override {
    size_t sent = 0;
    while (sent < count || inflight > 0) {
      while (sent < count && static_cast<size_t>(inflight) < depth) {
        if (write) {
          const auto& data = blocks.next();
          WRITE3args a{};
          a.file = handle();
          a.offset = offset(sent);
          a.count = static_cast<count3>(data.size());
          a.stable = UNSTABLE;
          a.data.data_len = static_cast<u_int>(data.size());
          a.data.data_val = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
          if (rpc_nfs3_write_async(rpc, &done<WRITE3res>, &a, this) != 0) die("write call");
        } else {
          READ3args a{};
          a.file = handle();
          a.offset = offset(sent);
          a.count = static_cast<count3>(length);
          if (rpc_nfs3_read_async(rpc, &done<READ3res>, &a, this) != 0) die("read call");
        }
        ++inflight;
        ++sent;
      }
      service();
    }
    if (failures) die("nfs calls failed");
  }
  void flush() override {
    COMMIT3args a{};
    a.file = handle();
    if (rpc_nfs3_commit_async(rpc, &done<COMMIT3res>, &a, this) != 0) die("commit call");
    ++inflight;
    while (inflight > 0) service();
    if (failures) die("commit failed");
  }
};

struct Figure {
  std::string name;
  double rate;  // bytes per second
};

std::vector<Figure> measure(Path& p) {
  std::vector<Figure> out;
  for (size_t depth : {1, 16}) {
    const size_t ops = kRegion / kMiB;
    auto t0 = Clock::now();
    p.run(ops, depth, true, kMiB, [](size_t i) { return uint64_t(i) * kMiB; });
    p.flush();
    out.push_back({fmt::format("write 1 MiB + flush, depth {}", depth), double(kRegion) / seconds_since(t0)});
  }
  for (size_t depth : {1, 16}) {
    const size_t ops = kRegion / kMiB;
    auto t0 = Clock::now();
    p.run(ops, depth, false, kMiB, [](size_t i) { return uint64_t(i) * kMiB; });
    out.push_back({fmt::format("read 1 MiB, depth {}", depth), double(kRegion) / seconds_since(t0)});
  }
  for (size_t depth : {1, 16}) {
    std::mt19937_64 rng(depth);
    std::vector<uint64_t> offsets(kRandomReads);
    for (auto& o : offsets) o = (rng() % (kRegion / 4096)) * 4096;
    auto t0 = Clock::now();
    p.run(kRandomReads, depth, false, 4096, [&](size_t i) { return offsets[i]; });
    out.push_back({fmt::format("read 4 KiB random, depth {}", depth), double(kRandomReads) * 4096 / seconds_since(t0)});
  }
  return out;
}

// Fills the region once, so that neither path reads holes.
void fill(Path& p) {
  p.run(kRegion / kMiB, 16, true, kMiB, [](size_t i) { return uint64_t(i) * kMiB; });
  p.flush();
}

}  // namespace

int main() {
  ScratchDir dir;
  const std::string store = (dir / "store").string();
  Daemon create({"--create-store", store, std::to_string(kDeviceSize)}, dir / "create.err");
  if (create.exit_code() != 0) die("cannot create the store: " + create.err());

  // The paths take turns, three rounds each, and the best figure of each
  // counts: on a shared machine, load that comes and goes would otherwise
  // favour whichever path ran in a quiet moment.
  std::vector<Figure> xpc, nfs;
  auto keep_best = [](std::vector<Figure>& best, std::vector<Figure> round) {
    if (best.empty()) {
      best = std::move(round);
      return;
    }
    for (size_t i = 0; i < best.size(); ++i) best[i].rate = std::max(best[i].rate, round[i].rate);
  };
  for (int round = 0; round < kRounds; ++round) {
    {
      const std::string name = fmt::format("orvod-xpc-bench-{}", ::getpid());
      Daemon d({"--store", store, "xpc:" + name}, dir / "xpc.err");
      if (!d.wait_for_output("orvod serving block device")) die("xpc daemon: " + d.err());
      auto c = XpcClient::connect_when_ready(name);
      if (!c) die(c.error());
      if (!c->hello() || c->instance == 0) die("hello");
      XpcPath p(std::move(*c));
      if (round == 0) fill(p);
      keep_best(xpc, measure(p));
    }  // the daemon is killed: every write was flushed
    {
      const uint16_t port = orvod::testing::free_port();
      Daemon d({"--store", store, fmt::format("127.0.0.1:{}", port)}, dir / "nfs.err");
      if (!d.wait_for_output("orvod serving")) die("nfs daemon: " + d.err());
      NfsPath p(port);
      keep_best(nfs, measure(p));
    }
  }

  std::printf("%-32s %12s %12s %8s\n", "one store, one connection", "XPC MiB/s", "NFS MiB/s", "XPC/NFS");
  for (size_t i = 0; i < xpc.size(); ++i)
    std::printf("%-32s %12.0f %12.0f %8.2f\n", xpc[i].name.c_str(), xpc[i].rate / kMiB, nfs[i].rate / kMiB,
                xpc[i].rate / nfs[i].rate);
  return 0;
}
