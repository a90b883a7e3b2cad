// The attach and the detach at once: a detach that arrives while the attach
// runs a command stops that command, waits for the attach to end, and leaves
// nothing attached or mounted; an attach that starts after it does nothing.
#include <gtest/gtest.h>

#include "daemon/agent_fake.h"

namespace orvod {
namespace {

namespace fs = std::filesystem;
using testing::AgentTest;
using testing::read_text;
using testing::StderrCapture;

TEST_F(AgentTest, DetachStopsARunningAttachAtAnyStepAndNothingIsLeft) {
  fs::create_directories(agent_.layout.support_dir);
  // The command that hangs, for each case.
  const std::vector<std::string> hanging{
      fmt::format(R"("mount_nfs" "-o" "{}" "127.0.0.1:/" "{}")", options(), nfs()),
      fmt::format(R"("diskutil" "image" "attach" "--noMount" "{}")", img()),
      R"("diskutil" "eraseDisk" "APFS" "Orvolan" "GPT" "/dev/loop903")",
      fmt::format(R"("diskutil" "image" "attach" "--mountPoint" "{}" "{}")", mp(), img()),
  };
  for (const auto& hang : hanging) {
    SCOPED_TRACE(hang);
    auto sys = std::make_shared<testing::FakeSystem>();
    sys->faults[hang] = {{}, true};
    sys->formatted = hang.find("--mountPoint") != std::string::npos;
    if (sys->formatted) fs::remove(pending());
    else mark_pending();
    Agent agent = agent_;
    agent.runner = sys;
    agent.gate = std::make_shared<AttachGate>();
    auto shared = std::make_shared<const Agent>(agent);

    StderrCapture err(dir_ / "stderr");
    std::thread attaching([shared] { agent::attach_job(shared); });
    wait_until_running(*sys, hang);
    shared->detach();
    attaching.join();
    err.restore();

    std::unique_lock lock(sys->mutex_);
    const auto at = std::find(sys->calls.begin(), sys->calls.end(), hang);
    ASSERT_NE(at, sys->calls.end());
    // After the stopped command only the detach's own commands ran.
    for (auto c = at + 1; c != sys->calls.end(); ++c)
      EXPECT_TRUE(c->find("\"mount\" \"-t\"") == 0 || c->find("\"hdiutil\"") == 0 ||
                  c->find("\"diskutil\" \"eject\"") == 0 || c->find("\"umount\"") == 0)
          << *c;
    EXPECT_TRUE(sys->disks.empty());
    EXPECT_TRUE(sys->nfs_mounts.empty());
    EXPECT_EQ(read_text(agent_.layout.attach_error), hang + " failed: stopped, the volume is being detached");
    EXPECT_TRUE(err.text().ends_with("orvod: detached\n")) << err.text();

    // A job that starts after the stop does nothing at all.
    sys->calls.clear();
    lock.unlock();
    agent::attach_job(shared);
    lock.lock();
    EXPECT_TRUE(sys->calls.empty());
  }
}

TEST_F(AgentTest, AHandOffEndsARunningAttachAndLeavesWhatIsMounted) {
  fs::create_directories(agent_.layout.support_dir);
  mark_pending();
  const std::string erase = R"("diskutil" "eraseDisk" "APFS" "Orvolan" "GPT" "/dev/loop903")";
  sys_->faults[erase] = {{}, true};
  auto shared = std::make_shared<const Agent>(agent_);
  std::thread attaching([shared] { agent::attach_job(shared); });
  wait_until_running(*sys_, erase);
  StderrCapture err(dir_ / "stderr");
  // Returns only once the attach has ended: its format was stopped, and the
  // next agent formats again from the marker.
  shared->hand_off();
  EXPECT_EQ(read_text(agent_.layout.attach_error), erase + " failed: stopped, the volume is being detached");
  attaching.join();
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_TRUE(sys_->nfs_mounts.contains(nfs())) << "the export stays for the next agent";
  for (const auto& c : changes()) EXPECT_EQ(c.find("umount"), std::string::npos) << c;
}

}  // namespace
}  // namespace orvod
