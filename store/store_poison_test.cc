// Which failures poison a store, and that a reopen recovers from each.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "store/testing/fault_store.h"
#include "store/testing/invariants.h"

namespace orvostore {
namespace {

using testing::Bytes;
using testing::TempDir;
using FOp = FaultFileSystem::Op;

constexpr uint64_t kSize = 64 * 4096;
const std::string kPoisoned = "an earlier flush failed; reopen the store to recover";

// A store over the fault doubles, with checkpoints run by the test. Block 0
// holds `base`, fully flushed and checkpointed; block 3 holds `old3`, written
// and drained.
// Block 0 holds `base`, fully flushed and checkpointed; block 3 holds `old3`,
// written and drained.
struct Fixture : testing::FaultStore {
  Bytes base = testing::random_bytes(1, 4096);
  Bytes old3 = testing::random_bytes(2, 4096);

  explicit Fixture(bool checkpoint_thread = false) : FaultStore(kSize, checkpoint_thread) {
    EXPECT_TRUE(store->write(0, base));
    EXPECT_TRUE(store->flush(true));
    EXPECT_TRUE(checkpoint_now(*store));
    EXPECT_TRUE(store->write(3 * 4096, old3));
  }
};

// A write covering block 2 whole, then block 3 in part: block 3's old content
// must be read first, so a failing read fails the write after block 2 is done.
Result<void> write_whole_then_partial(const Store& store) {
  return store.write(2 * 4096, testing::random_bytes(3, 4096 + 100));
}

struct PoisonCase {
  const char* name;
  std::function<void(Fixture&)> arm;
  std::function<Result<void>(Fixture&)> act;
  Error::Kind error;
};

TEST(StorePoison, EachFailedWriteOutSyncOrCheckpointPoisonsUntilReopened) {
  const PoisonCase cases[] = {
      {"segment write in write", [](Fixture& f) { f.fs->inject(FOp::Write); },
       [](Fixture& f) { return f.store->write(5 * 4096, testing::filled(4096, 9)); }, Error::Kind::Io},
      {"segment write in flush",
       [](Fixture& f) {
         // Leave a commit pending: a write that fails part-way.
         f.fs->inject(FOp::Read);
         EXPECT_FALSE(write_whole_then_partial(*f.store));
         f.fs->clear_faults();
         f.fs->inject(FOp::Write);
       },
       [](Fixture& f) { return f.store->flush(true); }, Error::Kind::Io},
      {"full sync in flush", [](Fixture& f) { f.fs->inject(FOp::Sync); },
       [](Fixture& f) { return f.store->flush(true); }, Error::Kind::Io},
      {"write barrier in flush", [](Fixture& f) { f.fs->inject(FOp::Barrier); },
       [](Fixture& f) { return f.store->flush(false); }, Error::Kind::Io},
      {"segment write in checkpoint", [](Fixture& f) { f.fs->inject(FOp::Write); },
       [](Fixture& f) { return checkpoint_now(*f.store); }, Error::Kind::Io},
      {"full sync in checkpoint", [](Fixture& f) { f.fs->inject(FOp::Sync); },
       [](Fixture& f) { return checkpoint_now(*f.store); }, Error::Kind::Io},
      {"database commit in checkpoint", [](Fixture& f) { f.kv->fail(KvOp::Commit); },
       [](Fixture& f) { return checkpoint_now(*f.store); }, Error::Kind::Db},
      {"database transaction in checkpoint", [](Fixture& f) { f.kv->fail(KvOp::BeginWrite); },
       [](Fixture& f) { return checkpoint_now(*f.store); }, Error::Kind::Db},
  };
  for (const PoisonCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arm(f);
    auto r = c.act(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.error)) << r.error().debug();
    f.fs->clear_faults();
    f.kv->heal();
    EXPECT_TRUE(is_poisoned(*f.store));

    Bytes buf(4096);
    auto read = f.store->read(0, buf);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(Error::Kind::Poisoned));
    EXPECT_EQ(read.error().message(), kPoisoned);
    auto write = f.store->write(0, buf);
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().is(Error::Kind::Poisoned));
    // Poisoned answers ahead of OutOfRange.
    auto outside = f.store->write(kSize, buf);
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().is(Error::Kind::Poisoned));
    for (bool durable : {true, false}) {
      auto flushed = f.store->flush(durable);
      ASSERT_FALSE(flushed);
      EXPECT_TRUE(flushed.error().is(Error::Kind::Poisoned));
    }
    auto again = checkpoint_now(*f.store);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(Error::Kind::Poisoned));
    EXPECT_EQ(f.store->len(), kSize);

    Store reopened = f.reopen();
    Bytes block(4096);
    ASSERT_TRUE(reopened.read(0, block));
    EXPECT_EQ(block, f.base);
    ASSERT_TRUE(reopened.read(3 * 4096, block));
    EXPECT_EQ(block, f.old3);
    ASSERT_TRUE(reopened.write(7 * 4096, testing::filled(4096, 7)));
    ASSERT_TRUE(reopened.flush(true));
    auto check = check_invariants(reopened);
    EXPECT_TRUE(check) << check.error();
  }
}

TEST(StorePoison, AFailedReadDoesNotPoison) {
  Fixture f;
  f.fs->inject(FOp::Read, EIO, 0, 1);
  Bytes buf(4096);
  auto r = f.store->read(0, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Io));
  EXPECT_FALSE(is_poisoned(*f.store));
  ASSERT_TRUE(f.store->read(0, buf));
  EXPECT_EQ(buf, f.base);
  ASSERT_TRUE(f.store->write(4096, buf));
  ASSERT_TRUE(f.store->flush(true));
  ASSERT_TRUE(checkpoint_now(*f.store));
}

TEST(StorePoison, OutOfRangeDoesNotPoison) {
  Fixture f;
  Bytes buf(8192);
  EXPECT_TRUE(f.store->write(kSize - 4096, buf).error().is(Error::Kind::OutOfRange));
  EXPECT_TRUE(f.store->read(kSize - 4096, buf).error().is(Error::Kind::OutOfRange));
  EXPECT_FALSE(is_poisoned(*f.store));
  ASSERT_TRUE(f.store->flush(true));
}

// Pieces done before the failure stay and go out with the next commit, here
// the light commit of a write of nothing.
TEST(StorePoison, AWriteThatFailsPartWayDoesNotPoisonAndKeepsItsFirstPieces) {
  Fixture f;
  f.fs->inject(FOp::Read, EIO, 0, 1);
  auto w = write_whole_then_partial(*f.store);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Error::Kind::Io));
  EXPECT_FALSE(is_poisoned(*f.store));
  Bytes expect2 = testing::random_bytes(3, 4096 + 100);
  expect2.resize(4096);

  ASSERT_TRUE(f.store->write(0, Bytes{}));
  Store reopened = f.reopen();  // no flush: the process kept the drained commit
  Bytes block(4096);
  ASSERT_TRUE(reopened.read(2 * 4096, block));
  EXPECT_EQ(block, expect2);
  ASSERT_TRUE(reopened.read(3 * 4096, block));
  EXPECT_EQ(block, f.old3);
  auto check = check_invariants(reopened);
  EXPECT_TRUE(check) << check.error();
}

// Sends standard error into a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

TEST(StorePoison, APoisonedStoreReportsEveryCheckpointAttempt) {
  Fixture f(/*checkpoint_thread=*/true);
  StderrToFile captured(f.dir / "stderr.txt");
  f.fs->inject(FOp::Sync);
  ASSERT_FALSE(f.store->flush(true));
  const std::string line = "orvostore: checkpoint failed: " + kPoisoned + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (captured.text().find(line + line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(captured.text().find(line + line), std::string::npos) << captured.text();
  f.store.reset();  // joins the thread while stderr still goes to the file
}

// Thrown where no store lock records it (the database write runs with none
// held), an allocation failure fails the checkpoint as any failure does: its
// line is printed, the store is poisoned, and the thread goes on reporting.
TEST(StorePoison, AnAllocationFailureOnTheCheckpointThreadPoisonsAndIsReported) {
  Fixture f(/*checkpoint_thread=*/true);
  StderrToFile captured(f.dir / "stderr.txt");
  f.kv->throw_bad_alloc(KvOp::BeginWrite);
  ASSERT_TRUE(f.store->write(5 * 4096, testing::filled(4096, 9)));
  const std::string failed = "orvostore: checkpoint failed: i/o: Cannot allocate memory\n";
  const std::string then = "orvostore: checkpoint failed: " + kPoisoned + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (captured.text().find(failed + then) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(is_poisoned(*f.store));
  auto w = f.store->write(6 * 4096, testing::filled(4096, 7));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Error::Kind::Poisoned));
  f.store.reset();  // joins the thread while stderr still goes to the file
  EXPECT_NE(captured.text().find(failed + then), std::string::npos) << captured.text();
}

}  // namespace
}  // namespace orvostore
