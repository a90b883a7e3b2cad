// The diskutil stand-in: the agent's format and attach cycle on a real loop
// device, and the refusals that keep it off every other disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/agent.h"
#include "edge/platform.h"
#include "linux/standin.h"
#include "linux/testing/standin_testing.h"

namespace orvolan::testing {
namespace {

namespace fs = std::filesystem;
namespace standin = orvolan::standin;

class DiskutilStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(private_namespaces_error(), "");
    { std::ofstream(img_).close(); }
    fs::resize_file(img_, 1ull << 43);  // sparse, as the drive's disk
    fs::create_directories(mp_);
  }
  std::vector<std::string> attached() const {
    return orvod::agent::attachments_in(run_standin("hdiutil", {"info"}).out, img_);
  }

  SweptDir dir_;
  fs::path img_ = dir_ / "disk.img";
  fs::path mp_ = dir_ / "Orvolan";
};

TEST_F(DiskutilStandin, FormatThenAttachAtTheMountPointThenEject) {
  auto a = run_standin("diskutil", {"image", "attach", "--noMount", img_.string()});
  ASSERT_TRUE(a.success()) << a.err;
  const std::string dev = a.out.substr(0, a.out.find('\n'));
  EXPECT_TRUE(orvod::platform::is_whole_disk(dev)) << a.out;
  EXPECT_EQ(attached(), std::vector<std::string>{dev});

  auto e = run_standin("diskutil", {"eraseDisk", "APFS", "Orvolan", "GPT", dev});
  ASSERT_TRUE(e.success()) << e.err;
  auto label = run_program("/usr/sbin/blkid", {"-o", "value", "-s", "LABEL", dev});
  EXPECT_EQ(label.out, "Orvolan\n");
  auto j = run_standin("diskutil", {"eject", dev});
  ASSERT_TRUE(j.success()) << j.err;
  EXPECT_EQ(j.out, "Disk " + dev + " ejected\n");
  EXPECT_TRUE(attached().empty());

  auto m = run_standin("diskutil", {"image", "attach", "--mountPoint", mp_.string(), img_.string()});
  ASSERT_TRUE(m.success()) << m.err;
  const auto devs = attached();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(m.out, devs[0] + "\t\t\t" + mp_.string() + "\n");
  EXPECT_NE(run_standin("mount", {"-t", "apfs"}).out.find(devs[0] + " on " + mp_.string() + " (apfs"),
            std::string::npos);
  std::ofstream(mp_ / "file") << "kept";
  // The volume's device reads its image directly, in requests of at most
  // 1 MiB (what the drive's mount moves in one).
  const std::string queue = "/sys/block/" + devs[0].substr(devs[0].rfind('/') + 1);
  EXPECT_EQ(standin::read_file(queue + "/loop/dio"), "1\n");
  EXPECT_EQ(standin::read_file(queue + "/queue/max_sectors_kb"), "1024\n");

  // A mounted disk is never erased.
  auto busy = run_standin("diskutil", {"eraseDisk", "APFS", "Orvolan", "GPT", devs[0]});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.err, "diskutil: " + devs[0] + " is in use (mounted at " + mp_.string() + "); nothing was erased\n");

  ASSERT_TRUE(run_standin("diskutil", {"eject", devs[0]}).success());
  EXPECT_TRUE(attached().empty());
  EXPECT_EQ(run_standin("mount", {"-t", "apfs"}).out.find(mp_.string()), std::string::npos);

  // Attached again, the file is there.
  ASSERT_TRUE(run_standin("diskutil", {"image", "attach", "--mountPoint", mp_.string(), img_.string()}).success());
  std::ifstream in(mp_ / "file");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "kept");
  in.close();
  const std::string dev2 = attached().at(0);
  auto f = run_standin("diskutil", {"unmountDisk", "force", dev2});
  EXPECT_TRUE(f.success()) << f.err;
  EXPECT_EQ(run_standin("mount", {"-t", "apfs"}).out.find(mp_.string()), std::string::npos);
  // The device that the attach made goes by itself once its volume has let go.
  for (int i = 0; i < 500 && !attached().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(attached().empty());
}

// Two tests that eject at once: a device cleared by the first is taken by
// the second's attach; the first's detach must not reach the new binding.
TEST_F(DiskutilStandin, DetachLeavesADeviceThatNowServesAnotherImage) {
  auto a = standin::run({standin::kLosetup, "--find", "--show", img_.string()});
  ASSERT_TRUE(a.ok) << a.err;
  const std::string dev = a.out.substr(0, a.out.find('\n'));
  auto now = standin::loop(dev);
  ASSERT_TRUE(now);
  standin::Loop earlier = *now;
  earlier.backing = (dir_ / "an image detached long ago").string();

  EXPECT_EQ(standin::detach(earlier), "");
  ASSERT_TRUE(standin::loop(dev));
  EXPECT_EQ(standin::loop(dev)->backing, img_.string());

  EXPECT_EQ(standin::detach(*now), "");
  EXPECT_FALSE(standin::loop(dev));
  EXPECT_EQ(standin::detach(*now), "");  // gone already
}

TEST_F(DiskutilStandin, RefusesWhatIsNotAnAttachedImageOrAForm) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"eraseDisk", "APFS", "Orvolan", "GPT", "/dev/vda"}, "diskutil: /dev/vda is not an attached disk image; nothing was erased\n"},
      {{"eraseDisk", "APFS", "Orvolan", "GPT", "/dev/loop999"}, "diskutil: /dev/loop999 is not an attached disk image; nothing was erased\n"},
      {{"eraseDisk", "HFS+", "Orvolan", "GPT", "/dev/loop0"}, "diskutil: unsupported file system HFS+ (only APFS)\n"},
      {{"eject", "/dev/loop999"}, "diskutil: unable to find disk /dev/loop999\n"},
      {{"unmountDisk", "force", "/dev/vda"}, "diskutil: unable to find disk /dev/vda\n"},
      {{"image", "attach", "--noMount", (dir_ / "missing.img").string()},
       "diskutil: image " + (dir_ / "missing.img").string() + ": no such image file\n"},
      {{"image", "attach", "--mountPoint", mp_.string(), img_.string()}, ""},  // not formatted: mount fails
      {{"list"}, "diskutil: this form is not available here\n"},
  };
  for (const auto& c : cases) {
    auto r = run_standin("diskutil", c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_TRUE(r.err.starts_with("diskutil: attaching ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(attached().empty()) << "a failed attach leaves no device behind";
}

// A device that someone still holds (a volume that writes back after a lazy
// unmount, a format) is neither ejected nor, through a second device over
// the same image, erased.
TEST_F(DiskutilStandin, ADiskStillInUseIsNotEjectedAndAnImageAttachedTwiceIsNotErased) {
  auto a = run_standin("diskutil", {"image", "attach", "--noMount", img_.string()});
  ASSERT_TRUE(a.success()) << a.err;
  const std::string dev = a.out.substr(0, a.out.find('\n'));
  const int holder = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  auto held = run_standin("diskutil", {"eject", dev});
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err, "diskutil: unable to eject " + dev + ": it is still in use\n");
  EXPECT_EQ(attached(), std::vector<std::string>{dev});
  ::close(holder);
  // Let go, it goes by itself.
  for (int i = 0; i < 500 && !attached().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(attached().empty());

  auto first = standin::run({standin::kLosetup, "--find", "--show", img_.string()});
  auto second = standin::run({standin::kLosetup, "--find", "--show", img_.string()});
  ASSERT_TRUE(first.ok && second.ok) << first.err << second.err;
  const std::string one = first.out.substr(0, first.out.find('\n'));
  const std::string two = second.out.substr(0, second.out.find('\n'));
  auto e = run_standin("diskutil", {"eraseDisk", "APFS", "Orvolan", "GPT", two});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "diskutil: " + two + " holds an image that " + one + " holds too; nothing was erased\n");
  EXPECT_EQ(run_program("/usr/sbin/blkid", {"-o", "value", "-s", "LABEL", two}).out, "");
}

TEST(StandinRun, ProgramsRunInTheToolsOwnProcessGroup) {
  // So that a kill of the stand-in's group reaches them (field 5: the group).
  auto r = standin::run({"/bin/sh", "-c", "cut -d' ' -f5 /proc/self/stat"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(std::atoi(r.out.c_str()), ::getpgrp());
}

}  // namespace
}  // namespace orvolan::testing
