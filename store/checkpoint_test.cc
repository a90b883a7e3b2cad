#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "store/testing/fault_store.h"
#include "store/testing/invariants.h"

namespace orvostore {
namespace {

using testing::Bytes;
using FOp = FaultFileSystem::Op;

struct Fixture : testing::FaultStore {
  Fixture() : FaultStore(1024 * 4096) {}
};

TEST(Checkpoint, AnIdleStoreMakesNoCommitAndNoTransaction) {
  Fixture f;
  ASSERT_TRUE(f.store->write(5000, testing::random_bytes(1, 20000)));
  ASSERT_TRUE(checkpoint_now(*f.store));
  const uint64_t segments = testing::segment_bytes(f.path);
  const uint64_t transactions = f.kv->calls(KvOp::BeginWrite);
  const uint64_t syncs = f.fs->calls(FOp::Sync);
  EXPECT_EQ(transactions, 1u);
  ASSERT_TRUE(checkpoint_now(*f.store));
  ASSERT_TRUE(checkpoint_now(*f.store));
  EXPECT_EQ(testing::segment_bytes(f.path), segments);
  EXPECT_EQ(f.kv->calls(KvOp::BeginWrite), transactions);
  EXPECT_EQ(f.fs->calls(FOp::Sync), syncs);
}

// The rows a checkpoint moves into the database stay known in memory: data
// just written is read back with no lookup in the database.
TEST(Checkpoint, DataJustCheckpointedIsReadWithoutTheDatabase) {
  Fixture f;
  const Bytes a = testing::random_bytes(4, 64 * 4096);
  ASSERT_TRUE(f.store->write(0, a));
  Bytes first(4096);
  ASSERT_TRUE(f.store->read(0, first));  // the tree's nodes are loaded
  ASSERT_TRUE(checkpoint_now(*f.store));
  const uint64_t gets = f.kv->calls(KvOp::Get);
  Bytes back(a.size());
  ASSERT_TRUE(f.store->read(0, back));
  EXPECT_EQ(back, a);
  EXPECT_EQ(f.kv->calls(KvOp::Get), gets);

  // An overwritten block reads its new content, the old one's row gone.
  const Bytes b = testing::random_bytes(5, 4096);
  ASSERT_TRUE(f.store->write(3 * 4096, b));
  ASSERT_TRUE(checkpoint_now(*f.store));
  ASSERT_TRUE(checkpoint_now(*f.store));
  Bytes one(4096);
  ASSERT_TRUE(f.store->read(3 * 4096, one));
  EXPECT_EQ(one, b);
  auto check = check_invariants(*f.store);
  EXPECT_TRUE(check) << check.error();
}

TEST(Checkpoint, AFailedDatabaseWritePoisonsAndTheReopenReplaysFromThePreviousCheckpoint) {
  Fixture f;
  Bytes a = testing::random_bytes(2, 8192);
  Bytes b = testing::random_bytes(3, 4096);
  ASSERT_TRUE(f.store->write(0, a));
  ASSERT_TRUE(checkpoint_now(*f.store));
  ASSERT_TRUE(f.store->write(700 * 4096, b));
  ASSERT_TRUE(f.store->write(4096, b));  // overwrites half of a
  f.kv->fail(KvOp::Commit);
  auto failed = checkpoint_now(*f.store);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Error::Kind::Db)) << failed.error().debug();
  EXPECT_TRUE(is_poisoned(*f.store));
  f.store.reset();

  auto store = Store::open(f.path);
  ASSERT_TRUE(store) << store.error().message();
  Bytes back(4096);
  ASSERT_TRUE(store->read(0, back));
  EXPECT_EQ(back, Bytes(a.begin(), a.begin() + 4096));
  ASSERT_TRUE(store->read(4096, back));
  EXPECT_EQ(back, b);
  ASSERT_TRUE(store->read(700 * 4096, back));
  EXPECT_EQ(back, b);
  auto check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
  // The next checkpoint writes what the failed one could not.
  ASSERT_TRUE(checkpoint_now(*store));
}

TEST(Checkpoint, ReopeningAfterCheckpointsAndLaterCommitsKeepsEverything) {
  Fixture f;
  const uint64_t size = f.store->len();
  Bytes image(size);
  testing::Workload workload(9, size);
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 49) {
      ASSERT_TRUE(checkpoint_now(*f.store));
    }
    testing::Op op = workload.next();
    if (op.kind != testing::Op::Kind::Write) continue;
    ASSERT_TRUE(f.store->write(op.offset, testing::op_content(op)));
    testing::apply(image, op);
  }
  auto check = check_invariants(*f.store);
  EXPECT_TRUE(check) << check.error();
  f.store.reset();
  auto store = Store::open(f.path);
  ASSERT_TRUE(store) << store.error().message();
  Bytes device(size);
  ASSERT_TRUE(store->read(0, device));
  EXPECT_EQ(device, image);
  check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
  ASSERT_TRUE(checkpoint_now(*store));
  check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
}

}  // namespace
}  // namespace orvostore

namespace orvostore {
namespace {

// Passes every call to the real file system; the first full sync of a file
// after `hook` is set runs the hook first.
class HookedFileSystem final : public FileSystem {
 public:
  std::function<void()> hook;  // set before the sync it should run in

  Result<FileRef> create(const std::filesystem::path& p) override { return wrap(base_->create(p)); }
  Result<FileRef> open(const std::filesystem::path& p) override { return wrap(base_->open(p)); }
  Result<void> remove(const std::filesystem::path& p) override { return base_->remove(p); }
  Result<std::vector<std::string>> list(const std::filesystem::path& d) override { return base_->list(d); }
  Result<void> create_dirs(const std::filesystem::path& d) override { return base_->create_dirs(d); }
  Result<void> remove_all(const std::filesystem::path& p) override { return base_->remove_all(p); }
  Result<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return base_->rename(a, b);
  }
  Result<void> sync_dir(const std::filesystem::path& d) override { return base_->sync_dir(d); }

 private:
  class HookedFile final : public File {
   public:
    HookedFile(FileRef file, HookedFileSystem* fs) : file_(std::move(file)), fs_(fs) {}
    Result<void> write_at(uint64_t o, std::span<const uint8_t> d) override { return file_->write_at(o, d); }
    Result<void> read_at(uint64_t o, std::span<uint8_t> out) override { return file_->read_at(o, out); }
    Result<uint64_t> length() override { return file_->length(); }
    Result<void> set_length(uint64_t len) override { return file_->set_length(len); }
    Result<void> sync() override {
      if (auto hook = std::exchange(fs_->hook, nullptr)) hook();
      return file_->sync();
    }
    Result<void> barrier() override { return file_->barrier(); }

   private:
    FileRef file_;
    HookedFileSystem* fs_;
  };

  Result<FileRef> wrap(Result<FileRef> file) {
    if (!file) return file;
    return FileRef(std::make_shared<HookedFile>(std::move(*file), this));
  }

  std::shared_ptr<FileSystem> base_ = posix_file_system();
};

// The checkpoint syncs without the main lock, so writers go on meanwhile.
// Their light commits stay out of the checkpoint (the database learns of
// blocks only through the head of a full commit) and are replayed from the
// log at the next open.
TEST(Checkpoint, AWriteDuringTheCheckpointSyncIsKeptByTheLog) {
  testing::TempDir dir;
  const auto path = dir / "s";
  ASSERT_TRUE(Store::create(path, 1024 * 4096));
  auto fs = std::make_shared<HookedFileSystem>();
  StoreOptions options;
  options.fs = fs;
  options.checkpoint_thread = false;
  Bytes early = testing::random_bytes(1, 4096);
  Bytes during = testing::random_bytes(2, 4096);
  {
    auto store = open_store(path, options);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->write(0, early));
    bool ran = false;
    fs->hook = [&] { ran = store->write(600 * 4096, during).has_value(); };
    ASSERT_TRUE(checkpoint_now(*store));
    ASSERT_TRUE(ran);
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().message();
  Bytes back(4096);
  ASSERT_TRUE(store->read(0, back));
  EXPECT_EQ(back, early);
  ASSERT_TRUE(store->read(600 * 4096, back));
  EXPECT_EQ(back, during);
  auto check = check_invariants(*store);
  EXPECT_TRUE(check) << check.error();
}

}  // namespace
}  // namespace orvostore
