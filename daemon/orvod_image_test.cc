// End to end: the real daemon serving an image file, driven by libnfs.
#include <sys/wait.h>

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/test_support.h"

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
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{(dir_ / "disk.img").string(), "127.0.0.1:" + std::to_string(port_)},
        dir_ / "stderr", std::map<std::string, std::optional<std::string>>{{"ORVOD_TRACE", (dir_ / "trace").string()}});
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

}  // namespace
}  // namespace orvod
