// The export's READs against a store whose lock a write holds, over real
// NFS connections (libnfs) that share one lane. Also run under
// ThreadSanitizer.
#include "daemon/image_export.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/test_support.h"
#include "nfs/testing/server.h"
#include "store/store_internal.h"

namespace orvod {
namespace {

using testing::NfsDisk;
using testing::ScratchDir;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSize = 8 * kMiB;

// A file seam whose reads made by one chosen thread stop until released:
// a store write that reads the old contents of a partly written block does
// so under the store's main lock, which it then holds for as long as the
// test wants.
class GateFileSystem final : public orvostore::FileSystem {
 public:
  // The next read on this thread stops at the gate.
  void arm_this_thread() {
    std::lock_guard lock(mu_);
    armed_ = std::this_thread::get_id();
  }
  // Until a read stops at the gate; false when none did within `limit` (the
  // store read nothing under its lock, and the test cannot show anything).
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  orvostore::Result<orvostore::FileRef> create(const std::filesystem::path& path) override {
    return wrap(base_->create(path));
  }
  orvostore::Result<orvostore::FileRef> open(const std::filesystem::path& path) override {
    return wrap(base_->open(path));
  }
  orvostore::Result<void> remove(const std::filesystem::path& path) override { return base_->remove(path); }
  orvostore::Result<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    return base_->list(dir);
  }
  orvostore::Result<void> create_dirs(const std::filesystem::path& dir) override { return base_->create_dirs(dir); }
  orvostore::Result<void> remove_all(const std::filesystem::path& path) override { return base_->remove_all(path); }
  orvostore::Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return base_->rename(from, to);
  }
  orvostore::Result<void> sync_dir(const std::filesystem::path& dir) override { return base_->sync_dir(dir); }

 private:
  class GateFile final : public orvostore::File {
   public:
    GateFile(GateFileSystem& gate, orvostore::FileRef base) : gate_(gate), base_(std::move(base)) {}
    orvostore::Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) override {
      return base_->write_at(offset, data);
    }
    orvostore::Result<void> read_at(uint64_t offset, std::span<uint8_t> out) override {
      gate_.pass();
      return base_->read_at(offset, out);
    }
    orvostore::Result<void> read_parts_at(uint64_t offset, std::span<const std::span<uint8_t>> parts) override {
      gate_.pass();
      return base_->read_parts_at(offset, parts);
    }
    orvostore::Result<uint64_t> length() override { return base_->length(); }
    orvostore::Result<void> set_length(uint64_t len) override { return base_->set_length(len); }
    orvostore::Result<void> sync() override { return base_->sync(); }
    orvostore::Result<void> barrier() override { return base_->barrier(); }

   private:
    GateFileSystem& gate_;  // outlives the store and its files
    orvostore::FileRef base_;
  };

  orvostore::Result<orvostore::FileRef> wrap(orvostore::Result<orvostore::FileRef> f) {
    if (!f) return f;
    return orvostore::FileRef(std::make_shared<GateFile>(*this, std::move(*f)));
  }

  void pass() {
    std::unique_lock lock(mu_);
    if (armed_ != std::this_thread::get_id()) return;
    armed_ = std::thread::id();
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  const std::shared_ptr<orvostore::FileSystem> base_ = orvostore::posix_file_system();
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id armed_;  // guarded by mu_
  bool held_ = false;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  return v;
}

// A READ whose store read waits behind a write holding the store's lock
// (here: a read-ahead finished before the write, which is asked under that
// lock whether the store still answers reads) waits on the blocking pool:
// a READ on another connection of the same lane is answered meanwhile.
TEST(ExportLaneConcurrency, ReadBehindTheStoreLockLeavesItsLaneServing) {
  ScratchDir dir;
  auto gate = std::make_shared<GateFileSystem>();
  ASSERT_TRUE(orvostore::Store::create(dir / "store", kSize));
  orvostore::StoreOptions options;
  options.fs = gate;
  auto store = orvostore::open_store(dir / "store", options);
  ASSERT_TRUE(store) << store.error().message();
  auto backend = Backend::from_store(std::move(*store));
  const auto device = pattern(kSize);
  ASSERT_TRUE(backend->write(0, device));
  ASSERT_TRUE(backend->flush(true));

  BlockingPool pool(4);
  auto fs = std::make_shared<ImageExport>(nullptr, backend, nullptr, quillport::nfstime3{1700000000, 0}, 0, 0,
                                          pool.get_executor());
  quillport::testing::TestServer server(fs, "127.0.0.1:0", /*threads=*/1);  // one lane for every connection
  ASSERT_TRUE(server.ok()) << server.error();
  NfsDisk a(server.port());
  NfsDisk b(server.port());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();

  // Two sequential reads: the backend reads [2M, 3M) ahead. Room for it to
  // finish, which is the case that asks the store on the spot; should it
  // not, the READ below simply waits for it.
  ASSERT_TRUE(a.read(0, kMiB));
  ASSERT_TRUE(a.read(kMiB, kMiB));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // A partial write of a block outside that range: it reads the block's old
  // contents under the store's lock, and stops there.
  auto writing = std::async(std::launch::async, [&] {
    gate->arm_this_thread();
    return backend->write(5 * kMiB + 100, std::vector<uint8_t>(10, 0xEE));
  });
  ASSERT_TRUE(gate->wait_held(std::chrono::seconds(60)));

  auto reading = std::async(std::launch::async, [&] { return a.read(2 * kMiB, kMiB); });
  while (fs->trace().inflight() == 0) std::this_thread::yield();  // a's READ has begun
  // Past the end of the device: answered without the store.
  auto other = std::async(std::launch::async, [&] { return b.read(kSize, 4096); });
  const bool answered_while_held = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate->release();
  EXPECT_TRUE(answered_while_held) << "a READ on the lane waited for the store's lock";
  auto past_end = other.get();
  ASSERT_TRUE(past_end);
  EXPECT_TRUE(past_end->empty());
  EXPECT_TRUE(writing.get());
  auto got = reading.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == std::vector<uint8_t>(device.begin() + 2 * kMiB, device.begin() + 3 * kMiB));
}

}  // namespace
}  // namespace orvod
