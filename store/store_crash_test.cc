// A real crash: a child process writes and flushes at random and reports each
// step through a pipe; the parent kills it with SIGKILL at a random moment,
// reopens the store and checks what survived.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/store_internal.h"
#include "store/testing/workload.h"
#include "store/testing/invariants.h"

namespace orvostore {
namespace {

using testing::Bytes;
using testing::Op;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Events the child sends, one byte each.
constexpr char kStarted = 'S';   // a write is about to be called
constexpr char kWritten = 'W';   // that write returned Ok
constexpr char kDurable = 'F';   // a flush(true) returned Ok
constexpr char kOpened = 'O';
constexpr char kFailed = 'E';

void send(int fd, char event) {
  while (write(fd, &event, 1) != 1) {
  }
}

[[noreturn]] void run_child(const std::filesystem::path& path, uint64_t seed, uint64_t size, int fd) {
  auto store = Store::open(path);
  if (!store) {
    send(fd, kFailed);
    _exit(2);
  }
  send(fd, kOpened);
  testing::Workload workload(seed, size);
  for (int i = 0; i < 1'000'000; ++i) {
    Op op = workload.next();
    bool ok = true;
    switch (op.kind) {
      case Op::Kind::Write:
        send(fd, kStarted);
        ok = store->write(op.offset, testing::op_content(op)).has_value();
        if (ok) send(fd, kWritten);
        break;
      case Op::Kind::Flush:
        ok = store->flush(true).has_value();
        if (ok) send(fd, kDurable);
        break;
      case Op::Kind::Barrier:
        ok = store->flush(false).has_value();
        break;
    }
    if (!ok) {
      send(fd, kFailed);
      _exit(3);
    }
  }
  _exit(0);
}

struct Report {
  bool opened = false;
  bool failed = false;
  uint64_t started = 0;
  uint64_t written = 0;
  uint64_t durable = 0;  // writes that returned before the last completed flush(true)
};

void take(Report& r, const char* events, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (events[i]) {
      case kOpened: r.opened = true; break;
      case kStarted: ++r.started; break;
      case kWritten: ++r.written; break;
      case kDurable: r.durable = r.written; break;
      default: r.failed = true;
    }
  }
}

TEST(StoreCrash, AKilledWriterLosesNothingThatReturned) {
  TempDir dir;
  const uint64_t size = 1024 * 4096;  // a two-level tree
  const auto path = dir / "s";
  ASSERT_TRUE(Store::create(path, size));

  Bytes image(size);  // the device as the last verified round left it
  testing::Rng rng(20240611);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int rounds = 0;
  uint64_t total_writes = 0;
  while (rounds < 60 && Clock::now() < deadline) {
    ++rounds;
    const uint64_t seed = rng.next();
    // Mostly short lives; some cross one or two checkpoints.
    const auto life = std::chrono::milliseconds(rng.below(4) == 0 ? 900 + rng.below(1600) : 5 + rng.below(300));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      run_child(path, seed, size, fds[1]);
    }
    close(fds[1]);

    Report report;
    char buf[4096];
    const auto kill_at = Clock::now() + life;
    bool eof = false;
    while (!eof && Clock::now() < kill_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count();
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, int(std::max<int64_t>(left, 1))) > 0) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) eof = true;
        else take(report, buf, size_t(n));
      }
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) take(report, buf, size_t(n));
    close(fds[0]);
    ASSERT_FALSE(report.failed) << "round " << rounds << ": the child saw an error";
    total_writes += report.written;

    auto store = Store::open(path);
    ASSERT_TRUE(store) << "round " << rounds << ": " << store.error().message();
    Bytes device(size);
    ASSERT_TRUE(store->read(0, device));

    // The device must equal the image after some prefix of the child's writes
    // that holds every write that returned (the process ended; the operating
    // system kept what it was given), and at most the one in progress beyond.
    testing::Workload replay(seed, size);
    Bytes expect = image;
    uint64_t applied = 0;
    auto next_write = [&] {
      for (;;) {
        Op op = replay.next();
        if (op.kind == Op::Kind::Write) return op;
      }
    };
    for (; applied < report.written; ++applied) testing::apply(expect, next_write());
    bool matched = device == expect;
    if (!matched && report.started > report.written) {
      testing::apply(expect, next_write());
      matched = device == expect;
    }
    ASSERT_TRUE(matched) << "round " << rounds << ": device is no prefix of the writes (" << report.written
                         << " returned, " << report.durable << " covered by a full flush, " << report.started
                         << " started)";
    auto check = check_invariants(*store);
    ASSERT_TRUE(check) << "round " << rounds << ": " << check.error();
    image = std::move(device);
  }
  EXPECT_GT(total_writes, 0u);
  RecordProperty("rounds", rounds);
}

}  // namespace
}  // namespace orvostore
