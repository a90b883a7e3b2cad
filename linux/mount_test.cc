// The mount and umount stand-ins: the macOS listing shape from fixture mount
// tables and from real mounts, and unmounting by folder.
#include <sys/mount.h>

#include <fstream>

#include <gtest/gtest.h>

#include "linux/mount_listing.h"
#include "linux/standin.h"
#include "linux/testing/standin_testing.h"

namespace orvolan::testing {
namespace {

namespace fs = std::filesystem;

class MountStandin : public ::testing::Test {
 protected:
  // Stops every test before it mounts anything if the private namespaces cannot be set up.
  void SetUp() override { ASSERT_EQ(private_namespaces_error(), ""); }
  SweptDir dir_;
};

// Covers bridge and other FUSE mounts, loop and non-loop btrfs, a read-only mount, an escaped
// space, non-listed types and a malformed line.
constexpr const char* kTable =
    "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:5 - proc proc rw\n"
    "40 30 0:52 / /Users/a/Library/Application\\040Support/Orvolan/nfs rw,nosuid,nodev,relatime shared:9 - "
    "fuse.mount_nfs 127.0.0.1:/ rw,user_id=0,group_id=0\n"
    "41 30 7:3 / /Users/a/Orvolan rw,relatime - btrfs /dev/loop3 rw,space_cache=v2\n"
    "42 30 7:4 / /mnt/ro ro,nosuid - btrfs /dev/loop4 ro\n"
    "43 30 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "44 30 254:16 / /data rw - btrfs /dev/vdb rw\n"
    "45 30 0:60 / /other rw - fuse.sshfs host:/srv rw\n"
    "46 30 0:61 / /plainfuse rw - fuse something rw\n"
    "broken line\n";

TEST_F(MountStandin, ListsTheBridgeAsNfsAndLoopVolumesAsApfsInTheMacShape) {
  const fs::path table = dir_ / "mountinfo";
  std::ofstream(table) << kTable;
  auto both = standin::mac_mounts("nfs,apfs", table);
  auto apfs = standin::mac_mounts("apfs", table);
  auto nfs = standin::mac_mounts("nfs", table);
  auto other = standin::mac_mounts("hfs", table);
  EXPECT_TRUE(both.ok);
  // Both FUSE types with a host source become nfs, and btrfs on /dev/loopN becomes apfs with
  // local. ro turns into read-only, only nosuid and nodev remain of the options, and /proc, ext4,
  // btrfs on /dev/vdb, plain fuse and the broken line are left out.
  EXPECT_EQ(both.out,
            "127.0.0.1:/ on /Users/a/Library/Application Support/Orvolan/nfs (nfs, nosuid, nodev)\n"
            "/dev/loop3 on /Users/a/Orvolan (apfs, local)\n"
            "/dev/loop4 on /mnt/ro (apfs, local, read-only, nosuid)\n"
            "host:/srv on /other (nfs)\n");
  EXPECT_EQ(apfs.out,
            "/dev/loop3 on /Users/a/Orvolan (apfs, local)\n"
            "/dev/loop4 on /mnt/ro (apfs, local, read-only, nosuid)\n");
  EXPECT_EQ(nfs.out,
            "127.0.0.1:/ on /Users/a/Library/Application Support/Orvolan/nfs (nfs, nosuid, nodev)\n"
            "host:/srv on /other (nfs)\n");
  EXPECT_TRUE(other.ok);
  // A type that matches nothing is still a success, with empty output.
  EXPECT_EQ(other.out, "");
}

TEST_F(MountStandin, RealVolumeIsListedAndUmountTakesItAway) {
  const fs::path img = dir_ / "disk.img";
  const fs::path mp = dir_ / "my volume";
  fs::create_directories(mp);
  { std::ofstream(img).close(); }
  // A sparse 1 GiB image; -K keeps mkfs from discarding the whole file.
  fs::resize_file(img, 1ull << 30);
  ASSERT_TRUE(run_program(standin::kMkfsBtrfs, {"-q", "-K", img.string()}).success());
  ASSERT_TRUE(run_program(standin::kMount, {"-o", "loop", img.string(), mp.string()}).success());

  auto listed = run_standin("mount", {"-t", "nfs,apfs"});
  EXPECT_NE(listed.out.find(" on " + mp.string() + " (apfs, local)\n"), std::string::npos) << listed.out;

  // A trailing slash still names the mounted folder.
  auto u = run_standin("umount", {mp.string() + "/"});
  EXPECT_TRUE(u.success()) << u.err;
  EXPECT_EQ(run_standin("mount", {"-t", "apfs"}).out.find(mp.string()), std::string::npos);

  auto again = run_standin("umount", {mp.string()});
  // A folder with nothing mounted fails with exit code 1 and the message below rather than with
  // the system tool's output.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "umount: " + mp.string() + ": not currently mounted\n");
}

TEST_F(MountStandin, UmountOfAnEmptyPathIsNotMountedNotACrash) {
  auto u = run_standin("umount", {""});
  // Expects a normal exit, not a signal.
  EXPECT_EQ(u.end, orvod::CommandOutcome::End::Exited);
  EXPECT_EQ(u.code, 1);
  EXPECT_EQ(u.err, "umount: : not currently mounted\n");
}

TEST_F(MountStandin, OtherFormsRunTheSystemTools) {
  const fs::path mp = dir_ / "t";
  fs::create_directories(mp);
  // Forms other than listing or unmounting a folder go to the system mount and umount.
  auto m = run_standin("mount", {"-t", "tmpfs", "tmpfs", mp.string()});
  ASSERT_TRUE(m.success()) << m.err;
  std::ofstream(mp / "x") << "y";
  auto u = run_standin("umount", {"-l", mp.string()});
  EXPECT_TRUE(u.success()) << u.err;
  // The file was on the tmpfs, so it can no longer be seen once the lazy unmount has taken the
  // tmpfs away.
  EXPECT_FALSE(fs::exists(mp / "x"));
}

}  // namespace
}  // namespace orvolan::testing
