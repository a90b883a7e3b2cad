#include "store/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <optional>

#include <gtest/gtest.h>

#include "store/codec.h"
#include "store/delta.h"
#include "store/file.h"
#include "store/kv.h"
#include "store/segment.h"
#include "store/shared.h"
#include "store/store_internal.h"
#include "store/testing/fault_store.h"
#include "store/testing/invariants.h"

namespace orvostore {
namespace {

using testing::Bytes;
using testing::TempDir;

constexpr uint64_t kMiB = 1 << 20;

Store make_store(const std::filesystem::path& path, uint64_t size) {
  auto store = Store::create(path, size);
  if (!store) ADD_FAILURE() << "create: " << store.error().message();
  return std::move(*store);
}

Bytes read_all(const Store& store, uint64_t offset, uint64_t len) {
  Bytes out(len, std::byte{0xEE});
  auto r = store.read(offset, out);
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

TEST(StoreCreate, RejectsSizesThatAreNotWholeBlocks) {
  TempDir dir;
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{4097}}) {
    auto store = Store::create(dir / "s", size);
    ASSERT_FALSE(store) << size;
    EXPECT_TRUE(store.error().is(Error::Kind::Geometry)) << size;
    EXPECT_FALSE(std::filesystem::exists(dir / "s")) << size;
  }
}

TEST(StoreCreate, AcceptsMissingOrEmptyDirectoryAndRefusesAnOccupiedOne) {
  TempDir dir;
  std::filesystem::create_directory(dir / "empty");
  ASSERT_TRUE(Store::create(dir / "empty", 4096));
  ASSERT_TRUE(Store::create(dir / "nested/deeper/new", 4096));
  // A trailing separator names the same directory.
  ASSERT_TRUE(Store::create(dir.path().string() + "/slash/", 4096));
  EXPECT_TRUE(std::filesystem::exists(dir / "slash/meta.db"));

  std::filesystem::create_directory(dir / "full");
  std::ofstream(dir / "full/somefile") << "x";
  auto occupied = Store::create(dir / "full", 4096);
  ASSERT_FALSE(occupied);
  EXPECT_TRUE(occupied.error().is(Error::Kind::AlreadyExists));
  EXPECT_EQ(occupied.error().message(), "a store already exists here");

  // An existing store is occupied too.
  auto again = Store::create(dir / "empty", 4096);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Error::Kind::AlreadyExists));

  std::ofstream(dir / "plainfile") << "x";
  auto file = Store::create(dir / "plainfile", 4096);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(Error::Kind::Io)) << file.error().debug();
}

TEST(StoreCreate, RemovesTheStagingDirectoryOfAnInterruptedCreate) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".s.creating/segments");
  std::ofstream(dir / ".s.creating/meta.db") << "half written";
  std::ofstream(dir / ".s.creating/segments/00000001.seg") << "junk";
  auto store = Store::create(dir / "s", 8192);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / ".s.creating"));
  EXPECT_EQ(store->len(), 8192u);
  EXPECT_EQ(read_all(*store, 0, 8192), testing::filled(8192, 0));
}

TEST(StoreCreate, RefusesAPathWithoutAFinalComponent) {
  auto store = Store::create("/", 4096);
  EXPECT_FALSE(store);
}

TEST(StoreOpen, FailsWhereNoStoreExists) {
  TempDir dir;
  auto store = Store::open(dir / "nothing");
  ASSERT_FALSE(store);
  // The database's own error, though the directory lock is tried first.
  EXPECT_TRUE(store.error().is(Error::Kind::Db)) << store.error().debug();
  EXPECT_EQ(store.error().message(), "metadata: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing"));

  // A directory without a database fails at the database too.
  std::filesystem::create_directory(dir / "empty");
  auto empty = Store::open(dir / "empty");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(Error::Kind::Db)) << empty.error().debug();
  EXPECT_FALSE(std::filesystem::exists(dir / "empty/meta.db"));
}

TEST(StoreOpen, StartsANamedCheckpointThread) {
  TempDir dir;
  Store store = make_store(dir / "s", 4096);
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orvostore-ckpt") found = true;
  }
  EXPECT_TRUE(found);
}

// One directory is served by one Store at a time; a second open would run
// recovery and cut back segments that the first one is still appending to.
TEST(StoreOpen, RefusesADirectoryThatIsAlreadyOpen) {
  TempDir dir;
  Store first = make_store(dir / "s", 16 * 4096);
  ASSERT_TRUE(first.write(0, testing::filled(4096, 7)));

  auto second = Store::open(dir / "s");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(Error::Kind::Io));
  EXPECT_NE(second.error().message().find("already open"), std::string::npos) << second.error().message();

  // Another process is refused the same way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = Store::open(dir / "s");
    _exit(other ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process opened the store";

  // The first store is untouched by the refused opens.
  EXPECT_EQ(read_all(first, 0, 4096), testing::filled(4096, 7));
  ASSERT_TRUE(first.write(4096, testing::filled(4096, 8)));
  { Store gone = std::move(first); }
  auto reopened = Store::open(dir / "s");
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(read_all(*reopened, 0, 8192), [] {
    Bytes b = testing::filled(4096, 7);
    Bytes c = testing::filled(4096, 8);
    b.insert(b.end(), c.begin(), c.end());
    return b;
  }());
}

TEST(StoreRange, AccessesEndingAtTheDeviceEndWorkAndOneByteMoreDoesNot) {
  TempDir dir;
  const uint64_t size = 16 * 4096;
  Store store = make_store(dir / "s", size);
  EXPECT_EQ(store.len(), size);

  Bytes block = testing::random_bytes(1, 4096);
  ASSERT_TRUE(store.write(size - 4096, block));
  EXPECT_EQ(read_all(store, size - 4096, 4096), block);
  Bytes tail(10);
  ASSERT_TRUE(store.read(size - 10, tail));

  Bytes empty;
  EXPECT_TRUE(store.read(size, empty));
  EXPECT_TRUE(store.write(size, empty));

  struct Case {
    uint64_t offset;
    uint64_t len;
  };
  for (Case c : {Case{size - 4095, 4096}, Case{size, 1}, Case{size + 1, 0}, Case{~uint64_t{0} - 1, 4},
                 Case{~uint64_t{0}, 1}}) {
    Bytes buf(c.len);
    auto w = store.write(c.offset, buf);
    ASSERT_FALSE(w) << c.offset;
    EXPECT_TRUE(w.error().is(Error::Kind::OutOfRange)) << c.offset;
    EXPECT_EQ(w.error().message(), "access outside the device");
    auto r = store.read(c.offset, buf);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_TRUE(r.error().is(Error::Kind::OutOfRange)) << c.offset;
  }
  // OutOfRange does not poison.
  EXPECT_EQ(read_all(store, size - 4096, 4096), block);
  EXPECT_TRUE(store.flush(true));
}

// The range check comes before any splitting or encoding: a huge length must
// not mean unbounded work (or touching the caller's memory) first.
TEST(StoreRange, AHugeWriteIsRefusedBeforeItsBytesAreTouched) {
  TempDir dir;
  Store store = make_store(dir / "s", 16 * 4096);
  const size_t huge = size_t{1} << 36;
  void* p = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::span<const std::byte> bytes(static_cast<const std::byte*>(p), huge);
  auto w = store.write(0, bytes);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Error::Kind::OutOfRange));
  auto r = store.read(4096, std::span<std::byte>(static_cast<std::byte*>(p), huge));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::OutOfRange));
  munmap(p, huge);
}

TEST(StoreWrite, AZeroBlockStoresNoObject) {
  TempDir dir;
  Store store = make_store(dir / "s", 16 * 4096);
  uint64_t before = testing::segment_bytes(dir / "s");
  ASSERT_TRUE(store.write(4096, testing::filled(4096, 0)));
  uint64_t grown = testing::segment_bytes(dir / "s") - before;
  EXPECT_LT(grown, 4096u + 52) << "only a commit record should have been appended";
  EXPECT_EQ(read_all(store, 4096, 4096), testing::filled(4096, 0));
}

TEST(StoreWrite, APartialWriteIntoAFreshBlockKeepsTheRestZero) {
  TempDir dir;
  Store store = make_store(dir / "s", 16 * 4096);
  Bytes data = testing::random_bytes(2, 100);
  ASSERT_TRUE(store.write(3 * 4096 + 2000, data));
  Bytes expect = testing::filled(4096, 0);
  std::memcpy(expect.data() + 2000, data.data(), data.size());
  EXPECT_EQ(read_all(store, 3 * 4096, 4096), expect);
  // A read crossing the block edges and into never-written blocks.
  Bytes wide = read_all(store, 2 * 4096 + 5, 3 * 4096);
  EXPECT_EQ(Bytes(wide.begin() + (4096 - 5), wide.begin() + (8192 - 5)), expect);
  EXPECT_EQ(Bytes(wide.begin(), wide.begin() + (4096 - 5)), testing::filled(4096 - 5, 0));
}

TEST(StoreWrite, OverwritesAndPartialPatchesReadBack) {
  TempDir dir;
  const uint64_t size = 64 * 4096;
  Store store = make_store(dir / "s", size);
  Bytes image(size);
  testing::Workload workload(7, size);
  for (int i = 0; i < 400; ++i) {
    testing::Op op = workload.next();
    if (op.kind == testing::Op::Kind::Flush) {
      ASSERT_TRUE(store.flush(true));
    } else if (op.kind == testing::Op::Kind::Barrier) {
      ASSERT_TRUE(store.flush(false));
    } else {
      ASSERT_TRUE(store.write(op.offset, testing::op_content(op)));
      testing::apply(image, op);
    }
  }
  EXPECT_EQ(read_all(store, 0, size), image);
}

// Light commits only (the store is dropped before any checkpoint): reopening
// replays their block entries into the tree.
TEST(StoreOpen, ReplaysLightCommitsWrittenSinceTheCheckpoint) {
  TempDir dir;
  const uint64_t size = 2048 * 4096;  // a two-level tree
  Bytes image(size);
  {
    Store store = make_store(dir / "s", size);
    testing::Workload workload(11, size);
    for (int i = 0; i < 150; ++i) {
      testing::Op op = workload.next();
      if (op.kind != testing::Op::Kind::Write) continue;
      ASSERT_TRUE(store.write(op.offset, testing::op_content(op)));
      testing::apply(image, op);
    }
  }
  {
    auto store = Store::open(dir / "s");
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(read_all(*store, 0, size), image);
    // More light commits on top of replayed ones, then again.
    ASSERT_TRUE(store->write(5, testing::filled(9000, 3)));
    std::memset(image.data() + 5, 3, 9000);
  }
  auto store = Store::open(dir / "s");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(read_all(*store, 0, size), image);
}

TEST(StoreWrite, IdenticalBlocksAreStoredOnce) {
  TempDir dir;
  Store store = make_store(dir / "s", 128 * kMiB);
  Bytes mib = testing::random_bytes(3, kMiB);
  ASSERT_TRUE(store.write(0, mib));
  ASSERT_TRUE(store.flush(true));
  uint64_t after_first = testing::segment_bytes(dir / "s");
  for (uint64_t i = 1; i < 100; ++i) ASSERT_TRUE(store.write(i * kMiB + (i % 7) * 4096, mib));
  ASSERT_TRUE(store.flush(true));
  uint64_t total = testing::segment_bytes(dir / "s");
  // The first copy costs its blocks; the other 99 only their commit entries.
  EXPECT_GE(after_first, kMiB);
  EXPECT_LT(total, 2 * kMiB) << "the 99 copies added " << (total - after_first) << " bytes";
  RecordProperty("segment_bytes_after_100_copies", std::to_string(total));
  for (uint64_t i = 0; i < 100; i += 33) EXPECT_EQ(read_all(store, i * kMiB + (i % 7) * 4096, kMiB), mib);
}

// Writers look contents up in the database before taking the lock: content
// a checkpoint moved there is found again without a new record; content that
// was freed (and the removal checkpointed) is stored anew.
TEST(StoreWrite, ContentInTheDatabaseIsFoundAndFreedContentIsStoredAgain) {
  TempDir dir;
  std::optional<Store> store = make_store(dir / "s", 128 * kMiB);
  const Bytes a = testing::random_bytes(11, kMiB);
  const Bytes b = testing::random_bytes(12, kMiB);
  ASSERT_TRUE(store->write(0, a));
  ASSERT_TRUE(checkpoint_now(*store));
  uint64_t before = testing::segment_bytes(dir / "s");
  ASSERT_TRUE(store->write(8 * kMiB, a));  // every block held by the database
  ASSERT_TRUE(store->flush(true));
  EXPECT_LT(testing::segment_bytes(dir / "s") - before, 64 * 1024u) << "the copy stored its blocks again";
  EXPECT_EQ(read_all(*store, 8 * kMiB, kMiB), a);

  ASSERT_TRUE(store->write(0, b));
  ASSERT_TRUE(store->write(8 * kMiB, b));  // nothing points at `a` any more
  ASSERT_TRUE(checkpoint_now(*store));     // frees it, and the database forgets its keys
  ASSERT_TRUE(checkpoint_now(*store));
  before = testing::segment_bytes(dir / "s");
  ASSERT_TRUE(store->write(16 * kMiB, a));
  ASSERT_TRUE(store->flush(true));
  EXPECT_GE(testing::segment_bytes(dir / "s") - before, kMiB) << "freed content was not stored again";

  for (uint64_t at : {uint64_t{0}, 8 * kMiB}) EXPECT_EQ(read_all(*store, at, kMiB), b);
  EXPECT_EQ(read_all(*store, 16 * kMiB, kMiB), a);
  auto check = check_invariants(*store);
  ASSERT_TRUE(check) << check.error();
  store.reset();
  store.emplace(std::move(*Store::open(dir / "s")));
  EXPECT_EQ(read_all(*store, 16 * kMiB, kMiB), a);
  check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
}

// A long write is committed in runs of whole blocks, each with a commit
// record of its own, so no record outgrows its 32-bit length.
TEST(StoreWrite, AWriteSpanningSeveralRunsReadsBackAndSurvivesReopen) {
  TempDir dir;
  const uint64_t size = 32 * kMiB;
  Bytes data = testing::random_bytes(12, 20 * kMiB + 123);
  {
    Store store = make_store(dir / "s", size);
    ASSERT_TRUE(store.write(3000, data));
    EXPECT_EQ(read_all(store, 3000, data.size()), data);
  }
  auto store = Store::open(dir / "s");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(read_all(*store, 3000, data.size()), data);
  EXPECT_EQ(read_all(*store, 0, 3000), testing::filled(3000, 0));
}

TEST(StoreFlush, DataSurvivesReopenAfterBothKindsOfFlush) {
  TempDir dir;
  Bytes a = testing::random_bytes(4, 3 * 4096 + 17);
  Bytes b = testing::filled(4096, 0x41);
  {
    Store store = make_store(dir / "s", 32 * 4096);
    ASSERT_TRUE(store.write(100, a));
    ASSERT_TRUE(store.flush(false));
    ASSERT_TRUE(store.write(20 * 4096, b));
    ASSERT_TRUE(store.flush(true));
    ASSERT_TRUE(store.flush(true));
    ASSERT_TRUE(store.flush(false));
  }
  auto store = Store::open(dir / "s");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(read_all(*store, 100, a.size()), a);
  EXPECT_EQ(read_all(*store, 20 * 4096, 4096), b);
}

TEST(StoreMove, AMovedStoreKeepsWorking) {
  TempDir dir;
  Store first = make_store(dir / "s", 8 * 4096);
  Store second = std::move(first);
  ASSERT_TRUE(second.write(0, testing::filled(10, 1)));
  Store third = make_store(dir / "t", 4096);
  third = std::move(second);  // drops the store at "t"
  EXPECT_EQ(third.len(), 8u * 4096);
  EXPECT_EQ(read_all(third, 0, 10), testing::filled(10, 1));
  // The dropped store's directory is free again.
  EXPECT_TRUE(Store::open(dir / "t"));
}

}  // namespace
}  // namespace orvostore

namespace orvostore {
namespace {

// Flushes over the fault double, which counts the syncs they make.
// Descriptors the process holds open.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lowers the soft limit of open files for one test.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A log of thousands of segments (an 8 TiB drive holds that many) under a
// limit of open files far below that: the store keeps only a few segment
// files open, opening the others when a read needs them, through writes,
// reads, checkpoints and the recovery of a reopen.
TEST(StoreSegments, AStoreOfThousandsOfSegmentsWorksUnderASmallLimitOfOpenFiles) {
  constexpr uint64_t kBlocks = 3000;
  constexpr size_t kOpen = 8;
  TempDir dir;
  const auto path = dir / "s";
  ASSERT_TRUE(Store::create(path, 4096 * 4096));
  // Syncs are only recorded: thousands of roll-overs stay fast.
  auto fs = std::make_shared<FaultFileSystem>();
  StoreOptions options;
  options.fs = fs;
  options.segment_limit = 4096;  // every one-block write fills a segment
  options.open_segments = kOpen;
  options.checkpoint_thread = false;

  FileLimit limit(256);
  const size_t before = open_descriptors();
  auto bound = [&] { return before + kOpen + 8; };  // + database, current segment, a pending sync
  auto block = [](uint64_t b) { return testing::random_bytes(b + 1, 4096); };
  {
    auto store = open_store(path, options);
    ASSERT_TRUE(store) << store.error().message();
    for (uint64_t b = 0; b < kBlocks; ++b) {
      auto w = store->write(b * 4096, block(b));
      ASSERT_TRUE(w) << b << ": " << w.error().message();
      if (b == kBlocks / 2) {
        ASSERT_TRUE(checkpoint_now(*store));
      }
    }
    ASSERT_TRUE(store->flush(true));
    EXPECT_LE(open_descriptors(), bound());
    ASSERT_TRUE(checkpoint_now(*store));
  }
  EXPECT_GE(testing::directory_bytes(path / "segments", ".seg") / 4096, kBlocks - 1);
  size_t segments = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path / "segments")) ++segments;
  EXPECT_GE(segments, kBlocks);

  auto store = open_store(path, options);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_LE(open_descriptors(), bound());
  // Every segment is read, in an order that keeps reopening closed ones.
  std::vector<uint64_t> order(kBlocks);
  for (uint64_t b = 0; b < kBlocks; ++b) order[b] = b;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (uint64_t b : order) {
    Bytes out(4096);
    auto r = store->read(b * 4096, out);
    ASSERT_TRUE(r) << b << ": " << r.error().message();
    ASSERT_TRUE(out == block(b)) << b;
  }
  EXPECT_LE(open_descriptors(), bound());
  // Overwrites free old blocks in closed segments; the store stays sound.
  for (uint64_t b = 0; b < 64; ++b) ASSERT_TRUE(store->write(b * 4096, block(b + kBlocks)));
  ASSERT_TRUE(checkpoint_now(*store));
  EXPECT_TRUE(check_invariants(*store)) << check_invariants(*store).error();
  EXPECT_LE(open_descriptors(), bound());
}

struct CountedStore : testing::FaultStore {
  CountedStore() : FaultStore(64 * 4096) { fs->reset_calls(); }
  uint64_t syncs() const { return fs->calls(FaultFileSystem::Op::Sync); }
  uint64_t barriers() const { return fs->calls(FaultFileSystem::Op::Barrier); }
};

TEST(StoreFlush, NothingWrittenSinceOpenSyncsNothing) {
  CountedStore s;
  ASSERT_TRUE(s.store->flush(true));
  ASSERT_TRUE(s.store->flush(false));
  EXPECT_EQ(s.syncs(), 0u);
  EXPECT_EQ(s.barriers(), 0u);
}

TEST(StoreFlush, ASecondFullFlushWithoutWritesDoesNothing) {
  CountedStore s;
  ASSERT_TRUE(s.store->write(0, testing::filled(4096, 1)));
  ASSERT_TRUE(s.store->flush(true));
  EXPECT_EQ(s.syncs(), 1u);
  ASSERT_TRUE(s.store->flush(true));
  ASSERT_TRUE(s.store->flush(false));  // covered by the full sync too
  EXPECT_EQ(s.syncs(), 1u);
  EXPECT_EQ(s.barriers(), 0u);
}

TEST(StoreFlush, AFullFlushAfterABarrierSyncsWhatTheBarrierCovered) {
  CountedStore s;
  ASSERT_TRUE(s.store->write(0, testing::filled(4096, 1)));
  ASSERT_TRUE(s.store->flush(false));
  EXPECT_EQ(s.barriers(), 1u);
  EXPECT_EQ(s.syncs(), 0u);
  ASSERT_TRUE(s.store->flush(false));
  EXPECT_EQ(s.barriers(), 1u);
  ASSERT_TRUE(s.store->flush(true));
  EXPECT_EQ(s.syncs(), 1u);
  EXPECT_EQ(s.barriers(), 1u);
}

TEST(StoreOpenTest, ACommitNamingABlockOutsideTheDeviceIsCorrupt) {
  TempDir dir;
  const auto path = dir.path() / "s";
  ASSERT_TRUE(Store::create(path, 8 * kBlockSize).has_value());
  {
    // Forge an intact commit record after the checkpoint whose block entry
    // lies past the 8-block device.
    auto log = Segments::recover(posix_file_system(), path / "segments", 0, SegmentId(1));
    ASSERT_TRUE(log.has_value());
    Delta forged;
    forged.blocks[8] = 1;
    const std::vector<uint8_t> payload = forged.encode();
    ASSERT_TRUE(log->segments.append(RecordKind::Commit, Codec::Raw, blake3(payload), payload).has_value());
    ASSERT_TRUE(log->segments.drain().has_value());
  }
  auto opened = Store::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "corrupt store: commit record names a block outside the device");
}

TEST(StoreDamage, AnObjectRowReachingPastItsSegmentIsCorruptBeforeAnythingIsRead) {
  TempDir dir;
  const auto path = dir / "s";
  const Bytes first = testing::random_bytes(1, kBlockSize);
  const Bytes second = testing::random_bytes(2, kBlockSize);
  {
    Store store = make_store(path, 16 * kBlockSize);
    ASSERT_TRUE(store.write(0, first));  // object 1
    ASSERT_TRUE(store.write(kBlockSize, second));
    ASSERT_TRUE(store.flush(true));
    ASSERT_TRUE(checkpoint_now(store));
  }
  {
    // Damage the row of object 1: a record of 4 GiB, far past the segment.
    auto db = open_kv_store(path / "meta.db");
    ASSERT_TRUE(db);
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    auto table = (*txn)->open_table("objects");
    ASSERT_TRUE(table);
    const std::array<uint8_t, 8> key{0, 0, 0, 0, 0, 0, 0, 1};
    auto row = (*txn)->get(*table, key);
    ASSERT_TRUE(row && *row);
    auto object = decode_object_row(**row, "bad object");
    ASSERT_TRUE(object);
    ASSERT_EQ(object->kind, RecordKind::Block);
    object->location.len = 0xFFFFFFFF;
    const ObjectRow damaged = encode_object_row(*object);
    ASSERT_TRUE((*txn)->put(*table, key, damaged));
    ASSERT_TRUE((*txn)->commit());
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().message();
  const std::string past = "corrupt store: location past segment end";
  Bytes out(kBlockSize);
  auto read = store->read(0, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), past);
  // A partial write reads the old content under the main lock: the same
  // check, before anything is allocated.
  auto patch = store->write(10, testing::filled(100, 7));
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().message(), past);
  // Neither poisons the store; the undamaged block reads back.
  EXPECT_EQ(read_all(*store, kBlockSize, kBlockSize), second);
  ASSERT_TRUE(store->write(2 * kBlockSize, first));
  ASSERT_TRUE(store->flush(true));
}

// Damaged records are caught on every way a read takes: a whole raw block
// read straight into the caller's buffer, a compressed one, part of either,
// and runs of adjacent records read at once. The read fails with the check
// that caught it and leaves the store working.
TEST(StoreDamage, ReadsCatchDamagedRecordsOnEveryPath) {
  // Blocks: 0 random (raw), 1 compressible, 2 and 3 random and adjacent.
  const Bytes raw = testing::random_bytes(11, kBlockSize);
  Bytes packed = testing::filled(kBlockSize, 0x41);
  packed[9] = std::byte{7};
  const Bytes third = testing::random_bytes(12, kBlockSize);
  const Bytes fourth = testing::random_bytes(13, kBlockSize);
  const std::string header = "corrupt store: record header checksum mismatch";
  const std::string payload = "corrupt store: record payload checksum mismatch";
  struct Case {
    ObjectId damaged;  // object ids follow the blocks: block b is object b + 1
    uint64_t at;       // byte of its record to flip
    uint64_t offset;   // the read
    uint64_t len;
    std::string error;
  };
  const Case cases[] = {
      {1, 60, 0, kBlockSize, payload},
      {1, 3, 0, kBlockSize, header},
      {1, 4000, 100, 50, payload},
      {2, 60, kBlockSize, kBlockSize, payload},
      {2, 20, kBlockSize + 7, 9, header},
      {4, 4100, 2 * kBlockSize, 2 * kBlockSize, payload},
      {3, 1000, kBlockSize + 10, 2 * kBlockSize, payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " at " + std::to_string(c.offset));
    TempDir dir;
    const auto path = dir / "s";
    Location where;
    {
      Store store = make_store(path, 16 * kBlockSize);
      Bytes all = raw;
      for (const Bytes* b : std::initializer_list<const Bytes*>{&packed, &third, &fourth}) all.insert(all.end(), b->begin(), b->end());
      ASSERT_TRUE(store.write(0, all));
      ASSERT_TRUE(store.flush(true));
      ASSERT_TRUE(checkpoint_now(store));
      auto db = open_kv_store(path / "meta.db");
      ASSERT_TRUE(db);
      auto txn = (*db)->begin_read();
      ASSERT_TRUE(txn);
      auto table = (*txn)->open_table("objects");
      ASSERT_TRUE(table);
      std::array<uint8_t, 8> key{};
      key[7] = uint8_t(c.damaged);
      auto row = (*txn)->get(*table, key);
      ASSERT_TRUE(row && *row);
      auto object = decode_object_row(**row, "bad object");
      ASSERT_TRUE(object);
      where = object->location;
    }
    EXPECT_EQ(where.codec, c.damaged == 2 ? Codec::Lz4 : Codec::Raw);
    {
      std::fstream seg(segment_path(path / "segments", where.segment), std::ios::in | std::ios::out | std::ios::binary);
      seg.seekg(std::streamoff(where.offset + c.at));
      char byte = 0;
      seg.read(&byte, 1);
      seg.seekp(std::streamoff(where.offset + c.at));
      byte = char(byte ^ 0x20);
      seg.write(&byte, 1);
    }
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().message();
    Bytes out(c.len);
    auto read = store->read(c.offset, out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    // Not poisoned; every block the damage does not touch reads back.
    const Bytes* blocks[] = {&raw, &packed, &third, &fourth};
    for (uint64_t b = 0; b < 4; ++b) {
      if (b + 1 != c.damaged) {
        EXPECT_EQ(read_all(*store, b * kBlockSize, kBlockSize), *blocks[b]) << b;
      }
    }
  }
}

// The delay a writer owes for the objects it added: nothing up to half the
// backlog budget, then growing with the cube of the way from there to the
// budget, to kPaceAtLimit per MiB of new objects at the budget, and no more
// past it (the hard wait takes over there).
TEST(StoreBacklog, PacingGrowsFromHalfTheBudgetToTheLimit) {
  using std::chrono::nanoseconds;
  const nanoseconds at_limit = Shared::kPaceAtLimit;
  struct Case {
    size_t backlog, limit, added;
    nanoseconds delay;
  } cases[] = {
      {0, 1024, 256, {}},
      {512, 1024, 256, {}},                       // half the budget: free
      {768, 1024, 256, at_limit / 8},             // half way to the limit
      {896, 1024, 256, at_limit * 27 / 64},       // three quarters of the way
      {1024, 1024, 256, at_limit},                // at the limit, 1 MiB
      {5000, 1024, 256, at_limit},                // past it: capped
      {1024, 1024, 1, at_limit / 256},            // one 4 KiB block
      {1024, 1024, 0, {}},                        // a write that added nothing
      {Shared::kBacklogObjects * 3 / 4, Shared::kBacklogObjects, 512, at_limit / 4},  // 2 MiB
  };
  for (const Case& c : cases) {
    const nanoseconds got = Shared::pace_delay(c.backlog, c.limit, c.added);
    EXPECT_NEAR(double(got.count()), double(c.delay.count()), 2.0)
        << "backlog " << c.backlog << " of " << c.limit << ", " << c.added << " added";
  }
}

// A writer above half the budget is slowed down without any store lock and
// its writes all land; once a checkpoint empties the overlay, writes are no
// longer paced. The checkpoint runs on demand here, so the overlay grows
// exactly by what is written.
TEST(StoreBacklog, WritersArePacedAboveHalfTheBudgetAndNotBelow) {
  TempDir dir;
  StoreOptions options;
  options.checkpoint_thread = false;
  options.backlog_objects = 1024;
  constexpr uint64_t kWritten = 900;  // blocks, each a new object: past half, below the limit
  auto store = create_store(dir.path() / "s", 2 * kWritten * kBlockSize, options);
  ASSERT_TRUE(store) << store.error().message();
  StoreAccess::shared(*store).throttle = true;  // as the checkpoint thread would set it
  const HoldStats& stats = hold_stats(*store);
  testing::Rng rng(5);
  Bytes model(kWritten * kBlockSize);
  for (uint64_t b = 0; b < kWritten; ++b) {
    Bytes block = testing::random_bytes(rng.next(), kBlockSize);
    ASSERT_TRUE(store->write(b * kBlockSize, block));
    std::copy(block.begin(), block.end(), model.begin() + ptrdiff_t(b * kBlockSize));
  }
  const auto paced = stats.totals();
  EXPECT_GT(paced.count[HoldStats::kPaceWait], 0u);
  EXPECT_GT(paced.total_ms[HoldStats::kPaceWait], 0.5);
  EXPECT_EQ(paced.count[HoldStats::kBacklogWait], 0u);  // never at the budget
  EXPECT_EQ(read_all(*store, 0, model.size()), model);

  ASSERT_TRUE(checkpoint_now(*store));
  for (uint64_t b = kWritten; b < kWritten + 200; ++b) {
    ASSERT_TRUE(store->write(b * kBlockSize, testing::random_bytes(rng.next(), kBlockSize)));
  }
  EXPECT_EQ(stats.totals().count[HoldStats::kPaceWait], paced.count[HoldStats::kPaceWait]);
  StoreAccess::shared(*store).throttle = false;
  auto check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
}

}  // namespace
}  // namespace orvostore
