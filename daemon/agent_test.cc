// The agent's steps against a fake system that answers its commands, and the
// files it keeps. The real tools are exercised by the stand-ins' own tests
// and the end-to-end tests of the drive.
#include "daemon/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "edge/platform.h"
#include "daemon/agent_fake.h"
#include "daemon/test_support.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScratchDir;
using testing::AgentTest;
using testing::FakeSystem;
using testing::StderrCapture;

// The first attach with a pending format mounts the export, attaches the image without mounting
// it, erases the printed disk as APFS, ejects it and attaches again at the mount point; a second
// attach after a simulated restart mounts and attaches again, but formats nothing.
TEST_F(AgentTest, FirstAttachMountsTheExportFormatsOnceAndMountsTheVolume) {
  mark_pending();
  StderrCapture err(dir_ / "stderr");
  // Streaming err.text() into the assertion shows the agent's own report when attach fails.
  ASSERT_TRUE(agent_.attach()) << err.text();
  err.restore();
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           fmt::format(R"("mount_nfs" "-o" "{}" "127.0.0.1:/" "{}")", options(), nfs()),
                           fmt::format(R"("diskutil" "image" "attach" "--noMount" "{}")", img()),
                           R"("diskutil" "eraseDisk" "APFS" "Orvolan" "GPT" "/dev/loop903")",
                           R"("diskutil" "eject" "/dev/loop903")",
                           fmt::format(R"("diskutil" "image" "attach" "--mountPoint" "{}" "{}")", mp(), img()),
                       }));
  // The command lists are built from options() itself, so only this check fixes what the mount
  // options actually are.
  EXPECT_EQ(options(), "vers=3,tcp,port=11120,mountport=11120,nolocks,noresvport,nobrowse");
  // The marker is gone once the format succeeded, which is why the second attach issues no
  // eraseDisk.
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_TRUE(fs::is_directory(agent_.layout.nfs_dir));
  EXPECT_TRUE(fs::is_directory(agent_.layout.mount_point));
  // The replay reads the attached device, which here does not exist.
  EXPECT_EQ(err.text(), fmt::format("orvod: formatted the device as APFS\n"
                                    "orvod: volume attached at {}\n"
                                    "orvod: warm replay failed: No such file or directory\n",
                                    mp()));

  // The next start: stale attachment ejected, no format.
  sys_->nfs_mounts.clear();
  // The fake keeps its devices but forgets where they were mounted, as after a restart; the second
  // attach of the first run left /dev/loop904 (after /dev/loop903 was ejected), so that device is
  // the stale one ejected below.
  for (auto& [dev, d] : sys_->disks) d.mounted_at.clear();
  // Cleared so that changes() lists only the second attach's commands.
  sys_->calls.clear();
  StderrCapture again(dir_ / "stderr2");
  ASSERT_TRUE(agent_.attach());
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           fmt::format(R"("mount_nfs" "-o" "{}" "127.0.0.1:/" "{}")", options(), nfs()),
                           R"("diskutil" "eject" "/dev/loop904")",
                           fmt::format(R"("diskutil" "image" "attach" "--mountPoint" "{}" "{}")", mp(), img()),
                       }));
}

// With both the export and a volume of this image already mounted, attach only lists mounts, even
// though the format marker is set.
TEST_F(AgentTest, AttachWithExportAndVolumeMountedRunsNoDiskCommandAndNoReplay) {
  mark_pending();  // even a pending format is left alone
  sys_->nfs_mounts.insert(nfs());
  // The fake device is an attachment of this image, mounted at the mount point.
  sys_->disks["/dev/loop1"] = {img(), mp()};
  StderrCapture err(dir_ / "stderr");
  ASSERT_TRUE(agent_.attach());
  EXPECT_EQ(err.text(), fmt::format("orvod: volume already at {}\n", mp()));
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(calls().size(), 2u);  // the two mount listings
}

// A failed job writes its message to the attach error file with owner-only permissions and prints
// it; a later successful job removes the file.
TEST_F(AgentTest, AttachJobWritesTheFailureToAttachErrorAndClearsItOnSuccess) {
  fs::create_directories(agent_.layout.support_dir);
  // The format is skipped, and the fake's attach succeeds but mounts nothing, which the agent
  // treats as a failure naming the image and mount point.
  sys_->formatted = true;
  sys_->attach_mounts = false;
  // attach_job takes the agent as a shared pointer to const, so the fixture's agent is copied into
  // one.
  auto shared = std::make_shared<const Agent>(agent_);
  StderrCapture err(dir_ / "stderr");
  agent::attach_job(shared);
  const std::string expected = fmt::format("attached {} but nothing is mounted at {}", img(), mp());
  EXPECT_EQ(read_text(agent_.layout.attach_error), expected);
  EXPECT_EQ(fs::status(agent_.layout.attach_error).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(err.text().find("orvod: attaching the volume failed: " + expected + "\n"), std::string::npos);

  sys_->attach_mounts = true;
  agent::attach_job(shared);
  EXPECT_FALSE(fs::exists(agent_.layout.attach_error));
}

// A failing command's error is the quoted command, then "failed:" and the tool's message; a failed
// format keeps the marker and ejects the device.
TEST_F(AgentTest, FailuresCarryTheQuotedCommandAndTheToolsMessage) {
  fs::create_directories(agent_.layout.support_dir);
  mark_pending();
  const std::string erase = R"("diskutil" "eraseDisk" "APFS" "Orvolan" "GPT" "/dev/loop903")";
  // The erase exits 1 with only whitespace on stderr; the recorded error ends right after "failed:
  // ", so that whitespace adds nothing to the message.
  sys_->faults[erase] = {CommandOutcome{CommandOutcome::End::Exited, 1, {}, " \n"}};
  StderrCapture err(dir_ / "stderr");
  agent::attach_job(std::make_shared<const Agent>(agent_));
  EXPECT_EQ(read_text(agent_.layout.attach_error), erase + " failed: ");
  EXPECT_TRUE(fs::exists(pending())) << "a failed format is retried by the next attach";
  EXPECT_TRUE(sys_->disks.empty()) << "the device it could not format is ejected again";

  // Nothing mounted after the attach: its device goes again too.
  sys_->faults.clear();
  // Format skipped twice over (the fake is formatted and the marker is gone) so that the job
  // reaches the attach, which mounts nothing.
  sys_->formatted = true;
  sys_->attach_mounts = false;
  fs::remove(pending());
  agent::attach_job(std::make_shared<const Agent>(agent_));
  EXPECT_TRUE(read_text(agent_.layout.attach_error).starts_with("attached ")) << read_text(agent_.layout.attach_error);
  EXPECT_TRUE(sys_->disks.empty());
}

// Each printed name fails for its own reason: /dev/loop9 is a whole loop disk but not one attached
// from this image, /dev/loop3p1 is a partition, and /dev/vda and /dev/disk4 fail the whole-disk
// rule that is_whole_disk applies here.
TEST_F(AgentTest, NothingIsErasedUnlessTheAttachPrintedAWholeDiskOfThisImage) {
  mark_pending();
  for (std::string printed : {"/dev/loop9", "/dev/loop3p1", "/dev/vda", "/dev/disk4"}) {
    SCOPED_TRACE(printed);
    sys_->disks.clear();
    sys_->calls.clear();
    // The export is mounted, so each attempt goes on to attaching the image.
    sys_->nfs_mounts.insert(nfs());
    sys_->attach_prints = printed;
    StderrCapture err(dir_ / "stderr");
    auto r = agent_.attach();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("diskutil attach printed {}, which is not a whole disk attached from {}; nothing was erased",
                          printed, img()));
    for (const auto& c : calls()) EXPECT_EQ(c.find("eraseDisk"), std::string::npos) << c;
    EXPECT_TRUE(fs::exists(pending()));
    EXPECT_TRUE(sys_->disks.empty()) << "the device it refused is ejected again";
  }
  // A print that is only whitespace counts as no disk at all.
  sys_->attach_prints = " \n";
  auto none = agent_.attach();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "diskutil attach printed no disk");
}

// Detach ejects only the attachments of this image; a failed eject is logged, the disk
// force-unmounted and ejected again, and then the export is unmounted.
TEST_F(AgentTest, DetachForcesAFailedEjectAndUnmountsTheExport) {
  sys_->nfs_mounts.insert(nfs());
  sys_->disks["/dev/loop2"] = {img(), mp()};
  sys_->disks["/dev/loop5"] = {"/elsewhere/disk.img", "/mnt"};
  // The expected commands show the same eject issued again after the forced unmount, this time
  // succeeding.
  sys_->faults[R"("diskutil" "eject" "/dev/loop2")"] = {CommandOutcome{CommandOutcome::End::Exited, 1, {}, "busy\n"}};
  StderrCapture err(dir_ / "stderr");
  agent_.detach();
  EXPECT_EQ(err.text(), "orvod: eject /dev/loop2 failed (\"diskutil\" \"eject\" \"/dev/loop2\" failed: busy); forcing\n"
                        "orvod: detached\n");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           R"("diskutil" "eject" "/dev/loop2")",
                           R"("diskutil" "unmountDisk" "force" "/dev/loop2")",
                           R"("diskutil" "eject" "/dev/loop2")",
                           fmt::format(R"("umount" "{}")", nfs()),
                       }));
  EXPECT_TRUE(sys_->disks.contains("/dev/loop5")) << "another image's disk is not touched";
  EXPECT_TRUE(sys_->nfs_mounts.empty());
}

TEST_F(AgentTest, EveryDetachCommandIsBoundByProgressNotByTime) {
  // A volume's write-back may take minutes: a command is killed only once
  // the daemon's writes stand still (the runner's stall bound), never at a
  // fixed time.
  sys_->nfs_mounts.insert(nfs());
  sys_->disks["/dev/loop2"] = {img(), mp()};
  // Wraps the fake: counts commands given a deadline and those lacking a progress probe or with a
  // stall bound other than kDetachStallLimit, then forwards each command unchanged.
  struct LimitCheck final : CommandRunner {
    std::shared_ptr<FakeSystem> inner;
    // mutable because run is const.
    mutable std::atomic<int> timed{0}, unbounded{0};
    std::expected<CommandOutcome, std::error_code> run(const ExternalCommand& c, const RunLimits& l) const override {
      if (l.deadline) ++timed;
      if (!l.progress || l.stall != kDetachStallLimit) ++unbounded;
      return inner->run(c, l);
    }
  };
  auto check = std::make_shared<LimitCheck>();
  check->inner = sys_;
  // Every detach command now passes through the check.
  agent_.runner = check;
  StderrCapture err(dir_ / "stderr");
  agent_.detach();
  EXPECT_EQ(check->timed.load(), 0);
  EXPECT_EQ(check->unbounded.load(), 0);
  EXPECT_TRUE(err.text().ends_with("orvod: detached\n"));
}

// The export's unmount is retried while the daemon's byte counter still rises, and is given up
// once it stands still for the stall limit.
TEST_F(AgentTest, TheExportIsUnmountedOnceTheVolumeHasLetGoWhileBytesStillMove) {
  struct Case {
    const char* name;
    bool moving;  // the daemon still writes
    int busy;     // times the unmount finds the export busy; 0: always
    bool unmounted;
  };
  for (const Case c : {Case{"writes arrive: tried until it lets go", true, 3, true},
                       Case{"nothing moves: given up", false, 0, false}}) {
    SCOPED_TRACE(c.name);
    sys_->calls.clear();
    sys_->nfs_mounts = {nfs()};
    // Each umount answers busy: three times when bytes move, then it succeeds; on every try when
    // nothing moves.
    sys_->faults[fmt::format(R"("umount" "{}")", nfs())] = {{CommandOutcome::End::Exited, 1, {}, "busy"}, false, c.busy};
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    // A moving counter returns 1, 2, 3... on successive calls, so it never stands still; the other
    // returns 0 every time, so it stalls after 200 ms.
    agent_.progress = [written, c] { return c.moving ? ++*written : 0; };
    // A short stall bound keeps the case that gives up quick.
    agent_.stall_limit = std::chrono::milliseconds(200);
    agent_.gate = std::make_shared<AttachGate>();
    StderrCapture err(dir_ / "stderr");
    agent_.detach();
    EXPECT_EQ(sys_->nfs_mounts.empty(), c.unmounted);
    EXPECT_EQ(err.text().find("orvod: unmounting the export failed") == std::string::npos, c.unmounted) << err.text();
    EXPECT_TRUE(err.text().ends_with("orvod: detached\n"));
  }
}

// attachments_in returns the whole disks listed under sections whose image path names the image.
TEST(Attachments, ListingRules) {
  const std::string img = "/Users/a/Library/Application Support/Orvolan/nfs/disk.img";
  const std::string listing =
      "framework       : 1\n"
      "================================================\n"
      "image-path      : /other/disk.img\n"
      "/dev/loop1\t\t\t\n"
      "================================================\n"
      "image-path      : /Users/a/Library//Application Support/Orvolan/./nfs/disk.img/\r\n"
      "/dev/loop2p1\tApple_APFS\t/Users/a/Orvolan\r\n"
      "shadow-path     : /dev/loop9\r\n"
      "/dev/loop2\tGUID_partition_scheme\r\n"
      "/dev/loop7\t\n"
      "================================================\n"
      "image-path      : " + img + "\n"
      "   /dev/loop4   \n"
      "image-path      :/no/space/before/this/disk.img\n"
      "/dev/loop8\n";
  // The second section's path, with "//", "./", a trailing slash and CRLF endings, still matches;
  // the result keeps /dev/loop2 but not /dev/loop7 from that section, and /dev/loop4, padded with
  // spaces, but not /dev/loop8.
  EXPECT_EQ(agent::attachments_in(listing, img), (std::vector<std::string>{"/dev/loop2", "/dev/loop4"}))
      << "a header without the space after the colon begins no section";
  EXPECT_TRUE(agent::attachments_in(listing, "/Users/b/disk.img").empty());
  // Repeated slashes, "." components and a trailing slash are ignored, but a relative path never
  // equals an absolute one and a prefix is not equal.
  EXPECT_TRUE(agent::same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(agent::same_path("a/b", "/a/b"));
  EXPECT_FALSE(agent::same_path("/a/b/c", "/a/b"));
}

// The macOS form takes /dev/disk plus digits only and the Linux form /dev/loop plus digits only;
// is_whole_disk is expected to answer as the Linux form in every case.
TEST(Platform, WholeDiskRuleInBothForms) {
  struct Case {
    const char* device;
    bool macos, linux;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/dev/disk4", true, false},
           {"/dev/disk4s1", false, false},
           {"/dev/disk12", true, false},
           {"/dev/disks", false, false},
           {"/dev/loop0", false, true},
           {"/dev/loop12", false, true},
           {"/dev/loop3p1", false, false},
           {"/dev/loop", false, false},
           {"/dev/loop-control", false, false},
           {"/dev/vda", false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(platform::is_whole_disk_macos(c.device), c.macos) << c.device;
    EXPECT_EQ(platform::is_whole_disk_linux(c.device), c.linux) << c.device;
    EXPECT_EQ(platform::is_whole_disk(c.device), c.linux) << c.device;
  }
  // The macOS form applied to a macOS listing.
  const std::string mac =
      "image-path      : /x/disk.img\n/dev/disk4s1\tApple_APFS\n/dev/disk4\tGUID_partition_scheme\n";
  std::vector<std::string> whole;
  // Of the two devices in the macOS listing, only the one without a slice suffix passes the macOS
  // rule.
  for (auto word : {"/dev/disk4s1", "/dev/disk4"})
    if (platform::is_whole_disk_macos(word)) whole.push_back(word);
  EXPECT_EQ(whole, std::vector<std::string>{"/dev/disk4"});
}

// ensure_store creates an 8 TiB store with an empty format-pending marker, drops a leftover
// store.new staging directory with its contents, and makes both directories owner-only; an
// existing store or plain file is left as it is.
TEST(EnsureStore, CreatesOnceLeavesWhatExistsAndReplacesALeftoverStaging) {
  ScratchDir dir;
  const Layout l = Layout::for_home(dir.path());
  fs::create_directories(l.support_dir / "store.new" / "junk");
  testing::write_file(l.support_dir / "store.new" / "junk" / "f", {1, 2, 3});
  // Opened up for everyone first, so that the check on owner_all shows ensure_store narrowing it.
  fs::permissions(l.support_dir, fs::perms::all);

  StderrCapture err(dir / "stderr");
  ASSERT_TRUE(agent::ensure_store(l.store_dir));
  err.restore();
  EXPECT_EQ(err.text(), fmt::format("orvod: created a 8 TiB store at {}\n", l.store_dir.string()));
  EXPECT_TRUE(fs::exists(l.store_dir / "format-pending"));
  EXPECT_EQ(fs::file_size(l.store_dir / "format-pending"), 0u);
  EXPECT_FALSE(fs::exists(l.support_dir / "store.new"));
  EXPECT_FALSE(fs::exists(l.store_dir / "junk"));
  EXPECT_EQ(fs::status(l.support_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(l.store_dir).permissions(), fs::perms::owner_all);
  {
    // The opened store goes out of scope before ensure_store runs again.
    auto opened = orvostore::Store::open(l.store_dir);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->len(), kAgentStoreSize);
  }

  // A second call, or a plain file there, changes nothing.
  fs::remove(l.store_dir / "format-pending");
  ASSERT_TRUE(agent::ensure_store(l.store_dir));
  EXPECT_FALSE(fs::exists(l.store_dir / "format-pending"));
  const fs::path plain = dir / "plain-store";
  testing::write_file(plain, {7});
  ASSERT_TRUE(agent::ensure_store(plain));
  EXPECT_EQ(testing::read_file(plain), std::vector<uint8_t>{7});
  EXPECT_FALSE(orvostore::Store::open(plain));

  // An empty path has no parent directory to create the store in.
  auto no_parent = agent::ensure_store("");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "store path has no parent");
}

// log_to points both standard output and standard error at the log, appending to what it holds,
// and narrows its permissions to owner-only.
TEST(LogTo, AppendsToAFileOfTheUsersAloneAndTakesBothStreams) {
  ScratchDir dir;
  const fs::path log = dir / "Library/Logs/Orvolan/orvod.log";
  fs::create_directories(log.parent_path());
  testing::write_file(log, {'o', 'l', 'd', '\n'});
  // Readable by others first, so that the later permission check shows log_to removing it.
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Copies of the original streams, restored before any assertion so that test output does not end
  // up in the log.
  const int out = ::dup(1), err = ::dup(2);
  auto r = agent::log_to(log);
  ::write(1, "to stdout\n", 10);
  ::write(2, "to stderr\n", 10);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  // Checked only after the streams are restored, so a failure message reaches the real standard
  // error.
  ASSERT_TRUE(r);
  EXPECT_EQ(read_text(log), "old\nto stdout\nto stderr\n");
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A bare file name has no parent directory.
  auto bad = agent::log_to("orvod.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "log path has no parent");
}

// The recorded identity must match binary_identity of this process's own executable; a missing
// directory is not created, so the call fails.
TEST(RecordRunningBinary, WritesTheIdentityOfThisExecutable) {
  ScratchDir dir;
  ASSERT_TRUE(agent::record_running_binary(dir / "orvod.running"));
  EXPECT_EQ(read_text(dir / "orvod.running"), binary_identity("/proc/self/exe").value());
  EXPECT_FALSE(agent::record_running_binary(dir / "missing" / "orvod.running"));
}

}  // namespace
}  // namespace orvod
