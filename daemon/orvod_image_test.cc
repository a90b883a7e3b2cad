// End to end: the real daemon serving an image file, driven by libnfs.
#include <poll.h>
#include <sys/wait.h>

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/test_support.h"
#include "nfs/rpcwire.h"

namespace orvod {
namespace {

using testing::Daemon;
using testing::free_port;
using testing::NfsDisk;
using testing::read_file;
using testing::read_text;
using testing::ScratchDir;
using testing::write_file;

constexpr size_t kImageSize = 32 << 20;

class ImageMode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "disk.img", std::vector<uint8_t>(kImageSize));
    port_ = free_port();
    extra_env_["ORVOD_TRACE"] = (dir_ / "trace").string();
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{(dir_ / "disk.img").string(), "127.0.0.1:" + std::to_string(port_)},
        dir_ / "stderr", extra_env_);
    ASSERT_TRUE(daemon_->wait_for_output("orvod serving")) << daemon_->err();
  }

  std::vector<std::string> trace_ops() {
    std::vector<std::string> ops;
    std::istringstream in(read_text(dir_ / "trace"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string start, end, depth, op;
      f >> start >> end >> depth >> op;
      ops.push_back(op);
    }
    return ops;
  }

  ScratchDir dir_;
  uint16_t port_ = 0;
  std::map<std::string, std::optional<std::string>> extra_env_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ImageMode, CommittedWritesReadBackAndReachTheFile) {
  NfsDisk disk(port_);
  ASSERT_TRUE(disk.ok()) << disk.error();
  EXPECT_EQ(disk.size(), kImageSize);

  std::mt19937_64 rng(42);
  std::vector<uint8_t> expect(kImageSize);
  for (int i = 0; i < 24; ++i) {
    const uint64_t offset = rng() % (kImageSize - 300000);
    std::vector<uint8_t> data(1 + rng() % 300000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(disk.write(offset, data)) << i << " " << daemon_->err();
    std::copy(data.begin(), data.end(), expect.begin() + offset);
  }
  ASSERT_TRUE(disk.commit());
  auto back = disk.read(0, kImageSize);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == expect);
  EXPECT_TRUE(read_file(dir_ / "disk.img") == expect);

  // The commit reached the image file as a sync: one "C" line, and every
  // write and read has its own line.
  auto ops = trace_ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "C"), 1);
  EXPECT_GE(std::count(ops.begin(), ops.end(), "W"), 24);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "R"), kImageSize >> 20);
}

TEST_F(ImageMode, ReadsPastTheEndAreShort) {
  NfsDisk disk(port_);
  ASSERT_TRUE(disk.ok()) << disk.error();
  auto tail = disk.read(kImageSize - 100, 4096);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 100u);
}

TEST_F(ImageMode, OtherUsersAreRefused) {
  // The listener serves only peers of the daemon's own user or root: a
  // client process running as another user is turned away.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    NfsDisk disk(port_);
    ::_exit(disk.ok() ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1) << "a client of another user was served";

  NfsDisk mine(port_);
  EXPECT_TRUE(mine.ok()) << mine.error();
}

TEST_F(ImageMode, SignalsKeepTheirDefaultActions) {
  daemon_->signal(SIGHUP);
  EXPECT_EQ(daemon_->exit_code(), -SIGHUP);
  EXPECT_EQ(daemon_->err().find("handing off"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "warm.list"));
}

// ---------------------------------------------------------------------------
// Memory under clients that do not read their replies.

constexpr uint32_t kFloodRead = 64 * 1024;

// A record-marked READ of `count` bytes of "disk.img" at `offset`, AUTH_NULL.
void append_read_call(std::vector<uint8_t>& out, uint32_t xid, uint64_t offset, uint32_t count) {
  std::vector<uint8_t> call;
  auto be32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) call.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint32_t w : {xid, 0u, 2u, 100003u, 3u, 6u, 0u, 0u, 0u, 0u, 16u}) be32(w);
  for (char c : std::string_view("orvolan1")) call.push_back(static_cast<uint8_t>(c));
  for (int i = 0; i < 8; ++i) call.push_back(i == 0 ? 2 : 0);  // file id 2, little-endian
  be32(static_cast<uint32_t>(offset >> 32));
  be32(static_cast<uint32_t>(offset));
  be32(count);
  const uint32_t mark = 0x80000000u | static_cast<uint32_t>(call.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(mark >> (8 * i)));
  out.insert(out.end(), call.begin(), call.end());
}

std::vector<uint8_t> read_flood(uint32_t first_xid, uint32_t calls) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < calls; ++i)
    append_read_call(out, first_xid + i, (uint64_t{i} * kFloodRead) % kImageSize, kFloodRead);
  return out;
}

// Anonymous resident memory of a process, in bytes.
uint64_t rss_anon(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// Follows a process's RssAnon until it has not grown for half a second (at
// most 20 s, and no longer once it passed `limit`); the peak seen.
uint64_t settled_peak(pid_t pid, uint64_t limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(20);
  uint64_t peak = rss_anon(pid);
  auto grew = clock::now();
  while (clock::now() < deadline && clock::now() - grew < std::chrono::milliseconds(500) && peak <= limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (uint64_t now = rss_anon(pid); now > peak) {
      peak = now;
      grew = clock::now();
    }
  }
  return peak;
}

// A client connection that sends without reading: send() stops once the
// daemon has taken nothing for two seconds, since it stopped reading.
class FloodClient {
 public:
  explicit FloodClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    timeval rv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rv, sizeof rv);
  }
  ~FloodClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Bytes the kernel took.
  size_t send(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    return off;
  }
  // Reads replies until `count` records have arrived; the number read.
  size_t read_replies(size_t count) {
    std::vector<uint8_t> buf(1 << 20);
    size_t records = 0;
    uint64_t skip = 0;  // body bytes of the current record still to come
    uint8_t header[4];
    size_t have = 0;  // header bytes gathered
    while (records < count) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      size_t at = 0;
      while (at < static_cast<size_t>(n)) {
        if (skip > 0) {
          const size_t take = std::min<uint64_t>(skip, static_cast<size_t>(n) - at);
          skip -= take;
          at += take;
          if (skip == 0) ++records;
          continue;
        }
        header[have++] = buf[at++];
        if (have == 4) {
          have = 0;
          skip = ((uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                  header[3]) & 0x7FFFFFFF;
          if (skip == 0) ++records;
        }
      }
    }
    return records;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// What one connection may hold (nfs/rpcwire.h) with 64 KiB reads: the byte
// cap, one record being assembled, and for each call in flight its reply and
// the backend's read buffer. The limit allows twice that and 32 MiB for the
// allocator and the sanitizers.
constexpr uint64_t kPerConnection =
    quillport::kMaxBytesInFlight + quillport::kMaxRecordSize + quillport::kMaxCallsInFlight * 2 * kFloodRead;
constexpr uint64_t kGrowthLimit = 2 * kPerConnection + (32 << 20);

// The daemon of ImageMode, with the sanitizers' quarantine of freed memory
// kept small and without their per-thread fake stacks (clang's AddressSanitizer
// keeps frames there to catch uses after return: megabytes for each busy
// thread), so that resident memory shows what the daemon holds.
class ImageModeMemory : public ImageMode {
 protected:
  void SetUp() override {
    const char* asan = std::getenv("ASAN_OPTIONS");
    extra_env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                 "quarantine_size_mb=16:detect_stack_use_after_return=0";
    ImageMode::SetUp();
  }
};

TEST_F(ImageModeMemory, AClientThatDoesNotReadCannotGrowTheDaemon) {
  NfsDisk warmup(port_);  // threads and pools as in use
  ASSERT_TRUE(warmup.ok()) << warmup.error();
  ASSERT_TRUE(warmup.read(0, 1 << 20));
  const uint64_t base = rss_anon(daemon_->pid());
  ASSERT_GT(base, 0u);

  constexpr uint32_t kCalls = 20000;
  FloodClient flood(port_);
  ASSERT_TRUE(flood.connected());
  const size_t sent = flood.send(read_flood(1, kCalls));
  const uint64_t peak = settled_peak(daemon_->pid(), base + kGrowthLimit);
  std::printf("[ figures ] %u READs of 64 KiB sent (%zu bytes taken), not read: RssAnon %.1f -> peak %.1f MiB\n",
              kCalls, sent, base / 1048576.0, peak / 1048576.0);
  EXPECT_LE(peak - base, kGrowthLimit) << "grew by " << (peak - base) / 1048576.0 << " MiB";

  // Nothing was lost: once the client reads, every call it got through is
  // answered, and the daemon stays within the bound while it catches up.
  const size_t calls_sent = sent / (read_flood(1, 1).size());
  EXPECT_EQ(flood.read_replies(calls_sent), calls_sent);
  EXPECT_LE(rss_anon(daemon_->pid()) - base, kGrowthLimit);
}

TEST_F(ImageModeMemory, ClosedConnectionsGiveBackWhatTheirCallsHeld) {
  NfsDisk warmup(port_);
  ASSERT_TRUE(warmup.ok()) << warmup.error();
  ASSERT_TRUE(warmup.read(0, 1 << 20));
  const uint64_t base = rss_anon(daemon_->pid());
  ASSERT_GT(base, 0u);
  uint64_t peak = base;
  for (uint32_t flood = 0; flood < 4; ++flood) {
    {
      FloodClient client(port_);
      ASSERT_TRUE(client.connected());
      client.send(read_flood(100000 * (flood + 1), 3000));
    }  // closed without reading a reply
    peak = std::max(peak, settled_peak(daemon_->pid(), base + kGrowthLimit));
    std::printf("[ figures ] after flood %u of 3000 READs on a closed connection: RssAnon %.1f MiB (base %.1f)\n",
                flood + 1, rss_anon(daemon_->pid()) / 1048576.0, base / 1048576.0);
    ASSERT_LE(peak - base, kGrowthLimit) << "flood " << flood + 1 << ": grew by " << (peak - base) / 1048576.0
                                         << " MiB";
  }
  // The daemon still serves.
  ASSERT_TRUE(warmup.read(kImageSize - 4096, 4096));
}

}  // namespace
}  // namespace orvod
