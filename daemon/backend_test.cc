#include "daemon/backend.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/test_support.h"
#include "store/testing/fault_store.h"

namespace orvod {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The two variants over the same 8192 bytes.
class BackendBoth : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const auto bytes = pattern(8192, 1);
    if (GetParam()) {
      auto s = orvostore::Store::create(dir_ / "store", 8192);
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_TRUE(s->write(0, std::as_bytes(std::span(bytes))));
      backend_ = Backend::from_store(std::move(*s));
    } else {
      write_file(dir_ / "image", bytes);
      auto f = Backend::open_file(dir_ / "image");
      ASSERT_TRUE(f) << f.error().message();
      backend_ = std::move(*f);
    }
  }
  ScratchDir dir_;
  std::shared_ptr<Backend> backend_;
};

TEST_P(BackendBoth, ReadsClipAtTheEnd) {
  struct Case {
    uint64_t offset;
    uint32_t count;
    size_t bytes;
    bool eof;
  };
  const Case cases[] = {
      {0, 4096, 4096, false},    {8192, 10, 0, true},      {9000, 10, 0, true},
      {8000, 1000, 192, true},   {4096, 4096, 4096, true}, {100, 0, 0, false},
      {8192, 0, 0, true},        {UINT64_MAX - 1, 100, 0, true},
  };
  const auto all = pattern(8192, 1);
  for (const auto& c : cases) {
    auto r = backend_->read(c.offset, c.count);
    ASSERT_TRUE(r) << c.offset;
    EXPECT_EQ(r->first.size(), c.bytes) << c.offset << "+" << c.count;
    EXPECT_EQ(r->second, c.eof) << c.offset << "+" << c.count;
    if (c.bytes) {
      EXPECT_TRUE(std::equal(r->first.begin(), r->first.end(), all.begin() + c.offset));
    }
  }
}

TEST_P(BackendBoth, WriteThenFlushReadsBack) {
  const auto data = pattern(5000, 9);
  ASSERT_TRUE(backend_->write(1000, data));
  ASSERT_TRUE(backend_->flush(false));
  ASSERT_TRUE(backend_->flush(true));
  auto r = backend_->read(1000, 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, data);
}

INSTANTIATE_TEST_SUITE_P(Variants, BackendBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Store" : "File"; });

TEST(BackendStore, WritePastTheDeviceIsNoSpace) {
  ScratchDir d;
  auto s = orvostore::Store::create(d / "store", 8192);
  ASSERT_TRUE(s) << s.error().message();
  auto b = Backend::from_store(std::move(*s));
  auto r = b->write(8190, std::vector<uint8_t>(4, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackendStatus::NoSpace);
  EXPECT_EQ(b->len(), 8192u);
}

// A large store read is cut into parts that helper threads read: whatever the
// cut, the bytes are those written, holes read as zeros, and the end of the
// device clips the read as it does an uncut one.
TEST(BackendStore, LargeReadsCutIntoPartsReadWhatWasWritten) {
  constexpr uint64_t kSize = 8 << 20;
  ScratchDir d;
  auto s = orvostore::Store::create(d / "store", kSize);
  ASSERT_TRUE(s) << s.error().message();
  // Written: [0, 3 MiB + 100) and [5 MiB, 8 MiB); a hole between.
  std::vector<uint8_t> device(kSize, 0);
  const auto first = pattern((3 << 20) + 100, 3), second = pattern(3 << 20, 11);
  std::copy(first.begin(), first.end(), device.begin());
  std::copy(second.begin(), second.end(), device.begin() + (5 << 20));
  ASSERT_TRUE(s->write(0, std::as_bytes(std::span(first))));
  ASSERT_TRUE(s->write(5 << 20, std::as_bytes(std::span(second))));
  auto b = Backend::from_store(std::move(*s));
  struct Case {
    uint64_t offset;
    uint32_t count;
  };
  const Case cases[] = {
      {0, 1 << 20},                   // whole blocks
      {1000, 1 << 20},                // cuts inside blocks
      {(3 << 20) - 5000, 1 << 20},    // data, then the hole
      {(4 << 20) + 123, 1 << 20},     // the hole, then data
      {kSize - 300000, 1 << 20},      // clipped at the end
      {kSize - (1 << 20), 1 << 20},   // ends exactly at the end
      {4096, (256 << 10) + 1},        // two parts, the last one byte
      {77, 200000},                   // too small to cut
  };
  // Cut, cut with the helpers woken beforehand, whole.
  for (int mode : {0, 1, 2}) {
    const bool split = mode < 2;
    for (const auto& c : cases) {
      if (mode == 1) b->expect_read(c.count);
      auto r = b->read(c.offset, c.count, split);
      ASSERT_TRUE(r) << c.offset;
      const uint64_t n = std::min<uint64_t>(c.count, kSize - c.offset);
      ASSERT_EQ(r->first.size(), n) << c.offset;
      EXPECT_EQ(r->second, c.offset + c.count >= kSize) << c.offset;
      EXPECT_TRUE(std::equal(r->first.begin(), r->first.end(), device.begin() + c.offset))
          << c.offset << "+" << c.count << (split ? " cut" : "");
    }
  }
}

// The bytes of [offset, offset + count) clipped at the end of `device`.
std::vector<uint8_t> expected(const std::vector<uint8_t>& device, uint64_t offset, uint32_t count) {
  const uint64_t end = std::min<uint64_t>(device.size(), offset + count);
  return {device.begin() + offset, device.begin() + end};
}

// Sequential large store reads are read ahead. Whether a read takes the
// read-ahead (finished, or waiting for it) or reads for itself, it answers
// the device's bytes as of its start: never those from before a write that
// returned ahead of it, and never bytes of another range.
TEST(BackendStore, ReadAheadAnswersTheBytesOfTheRangeAsWritten) {
  constexpr uint64_t kSize = 8 << 20;
  constexpr uint32_t kMiB = 1 << 20;
  ScratchDir d;
  auto s = orvostore::Store::create(d / "store", kSize);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<uint8_t> device = pattern(kSize, 5);
  ASSERT_TRUE(s->write(0, std::as_bytes(std::span(device))));
  auto b = Backend::from_store(std::move(*s));

  enum class Op { kRead, kWrite };
  struct Step {
    Op op;
    uint64_t offset;
    uint32_t count;
    const char* what;
  };
  const Step steps[] = {
      {Op::kRead, 0, kMiB, "first read"},
      {Op::kRead, kMiB, kMiB, "follows on: [2M, 3M) read ahead"},
      {Op::kRead, 2 * kMiB, kMiB, "takes the read-ahead; [3M, 4M) read ahead"},
      {Op::kWrite, 3 * kMiB + 5000, 10000, "a write into the range read ahead"},
      {Op::kRead, 3 * kMiB, kMiB, "waits for the read-ahead, finds it stale, reads"},
      {Op::kWrite, 4 * kMiB, 4096, "a write into the next range read ahead"},
      {Op::kRead, 4 * kMiB, kMiB, "finds the read-ahead stale, reads the written bytes"},
      {Op::kRead, 6 * kMiB + 100, kMiB, "elsewhere: the read-ahead of [5M, 6M) is dropped"},
      {Op::kRead, 5 * kMiB, kMiB, "the dropped range reads as written"},
      {Op::kRead, 6 * kMiB, kMiB / 2, "a half read, then one after it"},
      {Op::kRead, 6 * kMiB + kMiB / 2, kMiB, "read ahead: [7.5M, 8M), clipped"},
      {Op::kRead, 7 * kMiB + kMiB / 2, kMiB, "takes the read-ahead, at the end of the device"},
      {Op::kRead, 0, kMiB, "nothing is read ahead past the end"},
      {Op::kWrite, kMiB, 3 * kMiB, "a large write"},
      {Op::kRead, 0, kMiB, "reads after the write"},
      {Op::kRead, kMiB, kMiB, ""},
      {Op::kRead, 2 * kMiB, kMiB, "takes the read-ahead begun after the write"},
  };
  uint8_t seed = 40;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.op == Op::kWrite) {
      const auto bytes = pattern(step.count, seed++);
      ASSERT_TRUE(b->write(step.offset, bytes));
      std::copy(bytes.begin(), bytes.end(), device.begin() + step.offset);
      continue;
    }
    auto got = b->read(step.offset, step.count, true);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->first == expected(device, step.offset, step.count));
    EXPECT_EQ(got->second, step.offset + step.count >= kSize);
  }
}

// A read-ahead finished before the store was poisoned is not served: the
// read meets the refusal as any other does.
TEST(BackendStore, PoisonedStoreRefusesReadsDespiteTheReadAhead) {
  constexpr uint64_t kSize = 4 << 20;
  constexpr uint32_t kMiB = 1 << 20;
  orvostore::testing::FaultStore f(kSize);
  const auto bytes = pattern(kSize, 9);
  auto b = Backend::from_store(std::move(*f.store));
  ASSERT_TRUE(b->write(0, bytes));
  ASSERT_TRUE(b->read(0, kMiB, true));
  ASSERT_TRUE(b->read(kMiB, kMiB, true));  // [2M, 3M) read ahead
  // Room for the read-ahead to finish before the poisoning, which is the case
  // here; should it not, its parts meet the poisoned store instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.fs->inject(orvostore::FaultFileSystem::Op::Sync);
  ASSERT_FALSE(orvostore::checkpoint_now(*b->store()));
  f.fs->clear_faults();
  ASSERT_TRUE(orvostore::is_poisoned(*b->store()));
  auto r = b->read(2 * kMiB, kMiB, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackendStatus::Io);
}

TEST(BackendFile, WritePastTheEndGrowsTheFile) {
  ScratchDir d;
  write_file(d / "image", pattern(100, 0));
  auto b = *Backend::open_file(d / "image");
  ASSERT_TRUE(b->write(200, std::vector<uint8_t>(10, 0xAB)));
  EXPECT_EQ(b->len(), 210u);
  auto bytes = read_file(d / "image");
  EXPECT_EQ(bytes[150], 0);
  EXPECT_EQ(bytes[209], 0xAB);
  ASSERT_TRUE(b->set_file_len(50));
  EXPECT_EQ(b->len(), 50u);
}

TEST(BackendFile, MissingImageIsNeverCreated) {
  ScratchDir d;
  auto b = Backend::open_file(d / "missing.img");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(d / "missing.img"));
}

TEST(BackendFile, FailedSyncIsNeverRetried) {
  // fsync of a FIFO fails (EINVAL); once a sync failed, every later flush
  // fails without asking the kernel again.
  ScratchDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  auto b = Backend::open_file(d / "fifo");
  ASSERT_TRUE(b) << b.error().message();
  for (bool durable : {true, false, true}) {
    auto r = (*b)->flush(durable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackendStatus::Io);
  }
}

}  // namespace
}  // namespace orvod
