// End to end: the real daemon serving a store ("--store"), driven by libnfs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "daemon/test_support.h"
#include "daemon/warm.h"

namespace orvod {
namespace {

using testing::Daemon;
using testing::disk_usage;
using testing::free_port;
using testing::NfsDisk;
using testing::ScratchDir;

constexpr uint64_t kStoreSize = 256 << 20;

class StoreMode : public ::testing::Test {
 protected:
  void SetUp() override {
    Daemon create({"--create-store", store().string(), std::to_string(kStoreSize)}, dir_ / "create.err");
    ASSERT_EQ(create.exit_code(), 0) << create.err();
  }

  std::filesystem::path store() const { return dir_ / "store"; }

  // Starts the daemon on a fresh port and waits until it serves.
  std::unique_ptr<Daemon> start() {
    port_ = free_port();
    auto d = std::make_unique<Daemon>(
        std::vector<std::string>{"--store", store().string(), "127.0.0.1:" + std::to_string(port_)},
        dir_ / ("stderr" + std::to_string(runs_++)));
    EXPECT_TRUE(d->wait_for_output("orvod serving")) << d->err();
    return d;
  }

  static std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t x = rng();
      std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
    }
    return v;
  }

  ScratchDir dir_;
  uint16_t port_ = 0;
  int runs_ = 0;
};

struct Piece {
  uint64_t offset;
  std::vector<uint8_t> data;
};

TEST_F(StoreMode, ScatteredWritesSurviveKill9AfterCommit) {
  std::mt19937_64 rng(7);
  std::vector<Piece> pieces;
  // Scattered, unaligned, some overlapping the ones before.
  for (int i = 0; i < 40; ++i) {
    const uint64_t offset = rng() % (kStoreSize - 200000);
    pieces.push_back({offset, random_bytes(rng, 1 + rng() % 200000)});
  }
  // Later pieces may overwrite earlier ones: checked against a model of the
  // whole device (calloc'd, so untouched pages cost nothing).
  std::unique_ptr<uint8_t, decltype(&std::free)> model(static_cast<uint8_t*>(std::calloc(kStoreSize, 1)),
                                                       &std::free);
  for (const auto& p : pieces) std::memcpy(model.get() + p.offset, p.data.data(), p.data.size());
  auto check_all = [&](NfsDisk& c) {
    for (const auto& p : pieces) {
      auto got = c.read(p.offset, p.data.size());
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), p.data.size());
      EXPECT_EQ(std::memcmp(got->data(), model.get() + p.offset, p.data.size()), 0) << "at " << p.offset;
    }
  };

  auto d = start();
  {
    NfsDisk disk(port_);
    ASSERT_TRUE(disk.ok()) << disk.error();
    EXPECT_EQ(disk.size(), kStoreSize);
    for (const auto& p : pieces) ASSERT_TRUE(disk.write(p.offset, p.data));
    ASSERT_TRUE(disk.commit());
    check_all(disk);
  }
  // The client goes first, so that it does not wait for a dead server.
  d->signal(SIGKILL);
  EXPECT_EQ(d->exit_code(), -SIGKILL);

  auto again = start();
  NfsDisk disk(port_);
  ASSERT_TRUE(disk.ok()) << disk.error();
  check_all(disk);
}

TEST_F(StoreMode, RepeatedContentIsStoredOnce) {
  auto d = start();
  NfsDisk disk(port_);
  ASSERT_TRUE(disk.ok()) << disk.error();
  std::mt19937_64 rng(11);
  const auto data = random_bytes(rng, 8 << 20);
  ASSERT_TRUE(disk.write(0, data));
  ASSERT_TRUE(disk.commit());
  const uint64_t before = disk_usage(store());
  for (uint64_t i = 1; i < 10; ++i) ASSERT_TRUE(disk.write(i * (16 << 20), data));
  ASSERT_TRUE(disk.commit());
  auto back = disk.read(9 * (16 << 20), data.size());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
  // Ten copies of 8 MiB; only the first one takes space (tree nodes and
  // metadata add a little).
  const uint64_t after = disk_usage(store());
  EXPECT_GE(after, 8u << 20);
  EXPECT_LT(after - std::min(after, before), 4u << 20) << "before " << before << " after " << after;
  EXPECT_LT(after, 20u << 20);
}

TEST_F(StoreMode, SigtermSavesTheWarmListAndExits0) {
  auto d = start();
  {
    NfsDisk disk(port_);
    ASSERT_TRUE(disk.ok()) << disk.error();
    ASSERT_TRUE(disk.read(5 * kWarmChunkSize + 10, 100));
    ASSERT_TRUE(disk.read(3 * kWarmChunkSize, 100));
  }
  d->signal(SIGTERM);
  EXPECT_EQ(d->exit_code(), 0) << d->err();
  auto list = warm::load(store() / "warm.list");
  EXPECT_NE(std::find(list.begin(), list.end(), 5u), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), 3u), list.end());
  EXPECT_EQ(d->err().find("orvod: handing off"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(store() / "warm.list.tmp"));
}

TEST_F(StoreMode, SignalRightAfterStartIsHandled) {
  // The listeners exist before the daemon reports that it serves.
  auto d = start();
  d->signal(SIGINT);
  EXPECT_EQ(d->exit_code(), 0) << d->err();
  EXPECT_TRUE(std::filesystem::exists(store() / "warm.list"));
}

TEST_F(StoreMode, SighupHandsOffWithStatus75) {
  auto d = start();
  d->signal(SIGHUP);
  EXPECT_EQ(d->exit_code(), 75);
  EXPECT_TRUE(d->err().ends_with("orvod: handing off to the installed orvod\n")) << d->err();
  EXPECT_TRUE(std::filesystem::exists(store() / "warm.list"));
}

}  // namespace
}  // namespace orvod
