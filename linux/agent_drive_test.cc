// End to end: the real `orvod agent` with the stand-ins, its volume at
// ~/Orvolan over its own export through the mount bridge, in the sandbox of
// linux/testing/drive_sandbox.h.
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "linux/standin.h"
#include "linux/testing/drive_sandbox.h"
#include "util/read_file.h"

namespace orvolan::testing {
namespace {

namespace fs = std::filesystem;
namespace standin = orvolan::standin;

std::string read_text(const fs::path& p) { return orvolan::read_file(p.string()); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The files of a tree of unique content: `files` files of `size` bytes in a
// few folders; the same seed gives the same tree. `each` gets every file's
// path (relative) and content.
template <typename Each>
void tree_files(int files, size_t size, uint64_t seed, Each each) {
  std::mt19937_64 rng(seed);
  std::string buf(size, '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t o = 0; o < size; o += 8) {
      const uint64_t x = rng();
      std::memcpy(buf.data() + o, &x, std::min<size_t>(8, size - o));
    }
    each(fs::path("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), buf);
  }
}

void make_tree(const fs::path& dir, int files, size_t size, uint64_t seed) {
  tree_files(files, size, seed, [&](const fs::path& rel, const std::string& content) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  });
}

// Whether `dir` holds exactly the files make_tree wrote with these values.
bool tree_is(const fs::path& dir, int files, size_t size, uint64_t seed) {
  bool same = true;
  tree_files(files, size, seed, [&](const fs::path& rel, const std::string& content) {
    if (same && read_text(dir / rel) != content) {
      ADD_FAILURE() << (dir / rel) << " differs";
      same = false;
    }
  });
  return same;
}

// What the system's tables list: mounts at `target`, loop devices over
// `image`.
size_t mounts_at(const fs::path& target) {
  size_t n = 0;
  for (const auto& m : standin::mounts()) n += m.target == target.string();
  return n;
}
size_t loops_over(const fs::path& image) {
  size_t n = 0;
  for (const auto& l : standin::loops()) n += l.backing == image.string();
  return n;
}

bool same_tree(const fs::path& a, const fs::path& b) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++n;
    if (read_text(e.path()) != read_text(b / fs::relative(e.path(), a))) return false;
  }
  return n > 0;
}

class AgentDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(private_namespaces_error(), "");
    auto d = DriveSandbox::start();
    ASSERT_TRUE(d) << d.error();
    drive_ = std::move(*d);
  }
  void TearDown() override {
    if (!drive_) return;
    drive_->teardown();
    EXPECT_TRUE(drive_->leftovers().empty());
  }

  std::unique_ptr<DriveSandbox> drive_;
};

TEST_F(AgentDrive, FormatsOnceDetachesCleanlyAndComesBackWithTheFiles) {
  DriveSandbox& d = *drive_;
  const std::string first = d.log();
  EXPECT_NE(first.find("orvod: created a 8 TiB store at " + d.store_dir().string() + "\n"), std::string::npos);
  EXPECT_NE(first.find("orvod serving " + d.store_dir().string() + " on 127.0.0.1:11120\n"), std::string::npos);
  EXPECT_NE(first.find("orvod: formatted the device as APFS\n"), std::string::npos);
  EXPECT_NE(first.find("orvod: volume attached at " + d.mount_point().string() + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(d.store_dir() / "format-pending"));
  EXPECT_FALSE(fs::exists(d.support_dir() / "attach.error"));
  EXPECT_TRUE(d.export_mounted());
  EXPECT_EQ(fs::status(d.support_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(d.log_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const fs::path src = d.home() / "source";
  make_tree(src, 12, 300000, 1);
  fs::copy(src, d.mount_point() / "tree", fs::copy_options::recursive);
  ASSERT_TRUE(d.sync()) << d.log();

  // SIGTERM: everything detached, nothing left.
  EXPECT_EQ(d.stop(SIGTERM), 0);
  EXPECT_TRUE(d.log().ends_with("orvod: detached\n")) << d.log();
  EXPECT_EQ(d.leftovers(), std::vector<std::string>{});

  // Started again: attached without a format, the files intact.
  ASSERT_TRUE(d.restart("orvod: volume attached at ")) << d.log();
  EXPECT_EQ(count(d.log(), "orvod: formatted the device"), 1u);
  EXPECT_EQ(count(d.log(), "orvod: created a"), 1u);
  EXPECT_TRUE(same_tree(src, d.mount_point() / "tree"));

  // SIGHUP: hands off with the volume left mounted; the next agent finds it.
  EXPECT_EQ(d.stop(SIGHUP), 75);
  EXPECT_TRUE(d.log().ends_with("orvod: handing off to the installed orvod\n")) << d.log();
  EXPECT_TRUE(d.volume_mounted());
  EXPECT_TRUE(d.export_mounted());
  const size_t before = d.log().size();
  ASSERT_TRUE(d.restart("orvod: volume already at " + d.mount_point().string() + "\n")) << d.log();
  const std::string second = d.log().substr(before);
  EXPECT_EQ(second.find("formatted"), std::string::npos) << second;
  EXPECT_EQ(second.find("warmed"), std::string::npos) << second;
  EXPECT_TRUE(same_tree(src, d.mount_point() / "tree"));
  std::ofstream(d.mount_point() / "after-hand-off") << "written";
  ASSERT_TRUE(d.sync()) << d.log();
  EXPECT_EQ(read_text(d.mount_point() / "after-hand-off"), "written");
}

TEST_F(AgentDrive, Kill9KeepsEverythingSyncedAndTheBridgeReconnects) {
  DriveSandbox& d = *drive_;
  const fs::path src = d.home() / "source";
  make_tree(src, 8, 500000, 2);
  fs::copy(src, d.mount_point() / "synced", fs::copy_options::recursive);
  ASSERT_TRUE(d.sync()) << d.log();

  EXPECT_EQ(d.stop(SIGKILL), -SIGKILL);
  // The export and the volume stay mounted, as with a kernel NFS client.
  EXPECT_TRUE(d.volume_mounted());
  ASSERT_TRUE(d.restart("orvod: volume already at ")) << d.log();
  EXPECT_TRUE(same_tree(src, d.mount_point() / "synced"));

  // And it goes on working.
  fs::copy(src, d.mount_point() / "again", fs::copy_options::recursive);
  ASSERT_TRUE(d.sync()) << d.log();
  EXPECT_TRUE(same_tree(src, d.mount_point() / "again"));
  EXPECT_EQ(d.stop(SIGTERM), 0);
  EXPECT_EQ(d.leftovers(), std::vector<std::string>{});
}

TEST_F(AgentDrive, ASecondCopyOfATreeCostsTheStoreLittle) {
  DriveSandbox& d = *drive_;
  const fs::path src = d.home() / "source";
  make_tree(src, 64, 4 << 20, 3);  // 256 MiB
  const uint64_t base = disk_usage(d.store_dir());
  fs::copy(src, d.mount_point() / "one", fs::copy_options::recursive);
  ASSERT_TRUE(d.sync()) << d.log();
  const uint64_t one = disk_usage(d.store_dir()) - base;
  fs::copy(src, d.mount_point() / "two", fs::copy_options::recursive);
  ASSERT_TRUE(d.sync()) << d.log();
  const uint64_t two = disk_usage(d.store_dir()) - base;
  EXPECT_GT(one, uint64_t{200} << 20);
  EXPECT_LT(two, one + one / 4) << "first copy " << one << " bytes, both " << two;
  EXPECT_TRUE(same_tree(src, d.mount_point() / "two"));
}

// Written without a sync, the data is still on its way to the store when
// the stop comes: the stop waits for the volume to write it all back, and
// ends with nothing left behind.
TEST_F(AgentDrive, AStopWithUnsyncedDataEndsOnceItIsAllWrittenBack) {
  DriveSandbox& d = *drive_;
  constexpr int kFiles = 48;
  constexpr size_t kSize = 16 << 20;  // 768 MiB in all
  make_tree(d.mount_point() / "unsynced", kFiles, kSize, 4);

  EXPECT_EQ(d.stop(SIGTERM, std::chrono::seconds(900)), 0);
  const std::string log = d.log();
  EXPECT_TRUE(log.ends_with("orvod: detached\n")) << log;
  EXPECT_EQ(log.find("forcing"), std::string::npos) << log;
  EXPECT_EQ(log.find("unmounting the export failed"), std::string::npos) << log;
  EXPECT_EQ(d.leftovers(), std::vector<std::string>{});

  ASSERT_TRUE(d.restart("orvod: volume attached at ")) << d.log();
  EXPECT_TRUE(tree_is(d.mount_point() / "unsynced", kFiles, kSize, 4));
}

// A HOME reached through a symbolic link: the system's tables name the
// resolved paths, and every start still finds what it mounted.
TEST(AgentDriveHome, AHomeThroughASymbolicLinkMountsOncePerStartAndLeavesNoDeviceBehind) {
  ASSERT_EQ(private_namespaces_error(), "");
  DriveOptions options;
  options.home_through_symlink = true;
  auto started = DriveSandbox::start(options);
  ASSERT_TRUE(started) << started.error();
  DriveSandbox& d = **started;
  ASSERT_NE(d.home_env(), d.home());
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    if (start > 0) {
      ASSERT_TRUE(d.restart("orvod: volume attached at ")) << d.log();
    }
    EXPECT_EQ(mounts_at(d.nfs_dir()), 1u);
    EXPECT_EQ(mounts_at(d.mount_point()), 1u);
    EXPECT_EQ(loops_over(d.nfs_dir() / "disk.img"), 1u);
    std::ofstream(d.mount_point() / ("start-" + std::to_string(start))) << start;
    // A hand-off in between: the next start finds both mounted.
    if (start == 1) {
      EXPECT_EQ(d.stop(SIGHUP), 75);
      ASSERT_TRUE(d.restart("orvod: volume already at ")) << d.log();
      EXPECT_EQ(mounts_at(d.nfs_dir()), 1u);
      EXPECT_EQ(mounts_at(d.mount_point()), 1u);
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_EQ(d.leftovers(), std::vector<std::string>{});
  }
  ASSERT_TRUE(d.restart("orvod: volume attached at ")) << d.log();
  for (int start = 0; start < 3; ++start)
    EXPECT_EQ(read_text(d.mount_point() / ("start-" + std::to_string(start))), std::to_string(start));
  EXPECT_EQ(count(d.log(), "orvod: formatted the device"), 1u);
  d.teardown();
  EXPECT_EQ(d.leftovers(), std::vector<std::string>{});
}

TEST(DriveSandboxReaper, SweepsUpAfterAProgramThatDiedWithItsDriveUp) {
  ASSERT_EQ(private_namespaces_error(), "");
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto d = DriveSandbox::start();
    const std::string home = d ? (*d)->home().string() : std::string();
    (void)!::write(p[1], home.data(), home.size());
    ::close(p[1]);
    std::abort();  // no teardown: the reaper has to do it
  }
  ::close(p[1]);
  std::string home;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) home.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(home.empty()) << "the drive did not start in the child";
  std::vector<std::string> left = leftovers_of(home);
  for (int i = 0; i < 3000 && !(left.empty() && !fs::exists(home)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = leftovers_of(home);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace orvolan::testing
