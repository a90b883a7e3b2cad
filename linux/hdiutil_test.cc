// The hdiutil stand-in: "hdiutil info" over real loop devices, read back by
// the agent's own parser.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/agent.h"
#include "linux/standin.h"
#include "linux/testing/standin_testing.h"

namespace orvolan::testing {
namespace {

namespace fs = std::filesystem;

fs::path sparse_file(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p).close(); }
  fs::resize_file(p, size);
  return p;
}

std::string attach(const fs::path& img) {
  auto r = run_program(standin::kLosetup, {"--find", "--show", img.string()});
  EXPECT_TRUE(r.success()) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

TEST(HdiutilStandin, InfoListsEachLoopDeviceUnderItsBackingFile) {
  ASSERT_EQ(private_namespaces_error(), "");
  SweptDir dir;
  const fs::path a = sparse_file(dir / "Application Support/nfs/disk.img", 1 << 26);
  const fs::path b = sparse_file(dir / "other.img", 1 << 28);
  const std::string dev_a = attach(a), dev_b = attach(b);
  fs::create_directories(dir / "mp");
  ASSERT_TRUE(run_program(standin::kMkfsBtrfs, {"-q", "-K", dev_b}).success());
  ASSERT_TRUE(run_program(standin::kMount, {dev_b, (dir / "mp").string()}).success());

  auto info = run_standin("hdiutil", {"info"});
  ASSERT_TRUE(info.success()) << info.err;
  EXPECT_NE(info.out.find("image-path      : " + a.string() + "\n" + dev_a + "\t"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(dev_b + "\tloop\t" + (dir / "mp").string() + "\n"), std::string::npos) << info.out;
  EXPECT_EQ(orvod::agent::attachments_in(info.out, a), std::vector<std::string>{dev_a});
  EXPECT_EQ(orvod::agent::attachments_in(info.out, dir.path() / "./Application Support//nfs/disk.img"),
            std::vector<std::string>{dev_a});
  EXPECT_EQ(orvod::agent::attachments_in(info.out, b), std::vector<std::string>{dev_b});
  EXPECT_TRUE(orvod::agent::attachments_in(info.out, dir / "none.img").empty());

  // Detached devices are gone from the listing. The kernel lets a device go
  // only at its last close, and a parallel test's tools (mkfs, mount) may be
  // probing every block device for a moment: give that a few seconds.
  ASSERT_TRUE(run_program(standin::kLosetup, {"--detach", dev_a}).success());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = orvod::agent::attachments_in(run_standin("hdiutil", {"info"}).out, a).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST(HdiutilStandin, OtherVerbsFailOnStandardError) {
  auto r = run_standin("hdiutil", {"attach", "x.dmg"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hdiutil: only \"hdiutil info\" is available here\n");
}

}  // namespace
}  // namespace orvolan::testing
