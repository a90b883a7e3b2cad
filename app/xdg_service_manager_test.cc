/*
 * Tests the XDG service manager with HOME and XDG_CONFIG_HOME pointed into a scratch folder, and
 * with fake scripts as the app folder's programs. Each case goes through Service, checking
 * statuses, the Exec lines of the autostart entries, and that the agent's supervisor starts. The
 * supervisor script writes its arguments under a temporary name and then renames the file, so a
 * test that waits for "started" never reads it half written.
 */
#include "app/xdg_service_manager.h"

#include <gtest/gtest.h>

#include "edge/autostart.h"
#include "edge/test_support.h"

namespace orvolan {
namespace {

namespace fs = std::filesystem;
using S = ServiceStatus;

class XdgServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_.root = scratch_.path() / "Orvolan.app";
    config_ = scratch_.path() / "config";
    services_ = std::make_unique<XdgServiceManager>(QString::fromStdString(bundle_.root.string()));
  }
  void TearDown() override { services_.reset(); }

  // The app folder's programs: the supervisor notes its arguments.
  void makeBundle() {
    // Every program first becomes an empty script so that the statuses see them as executable; the
    // supervisor is then replaced with the one that records its arguments.
    for (const fs::path& p : {bundle_.app(), bundle_.orvod(), bundle_.supervisor()}) {
      fs::create_directories(p.parent_path());
      testing::writeScript(p, "#!/bin/sh\n");
    }
    testing::writeScript(bundle_.supervisor(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/started.tmp\"; "
                                               "mv \"$HOME/started.tmp\" \"$HOME/started\"\n");
  }
  fs::path agentEntry() const { return config_ / "autostart" / autostart::kAgentEntry; }
  fs::path loginEntry() const { return config_ / "autostart" / autostart::kLoginItemEntry; }
  Service service() const { return Service(*services_); }

  // Declared before the two Env members because they are built from its path, and members are
  // built in declaration order.
  testing::Scratch scratch_;
  testing::Env home_{"HOME", scratch_.path().c_str()};
  testing::Env config{"XDG_CONFIG_HOME", (scratch_.path() / "config").c_str()};
  autostart::Bundle bundle_;
  fs::path config_;
  std::unique_ptr<XdgServiceManager> services_;
};

// With no programs in the app folder, both services report not-found, registering fails without
// writing an entry, and unregistering with nothing in place is expected to succeed.
TEST_F(XdgServiceManagerTest, AFolderWithoutItsProgramsIsNotFound) {
  EXPECT_EQ(service().statusJSON(), R"({"login_item":"not-found","agent":"not-found"})");
  auto registered = service().registerDrive();
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(registered.error().localizedDescription().contains("lacks the programs"));
  EXPECT_FALSE(fs::exists(agentEntry()));
  EXPECT_TRUE(service().unregister().has_value());  // nothing there to remove
}

TEST_F(XdgServiceManagerTest, RegisteringTheAgentWritesItsEntryAndStartsIt) {
  makeBundle();
  EXPECT_EQ(service().statusJSON(), R"({"login_item":"not-registered","agent":"not-registered"})");
  ASSERT_TRUE(service().registerDrive().has_value());
  EXPECT_EQ(service().agentStatus(), S::enabled);
  EXPECT_EQ(autostart::readExec(agentEntry()), autostart::agentCommand(bundle_));
  // Waits, because the agent is spawned detached and registering returns before the supervisor has
  // run.
  ASSERT_TRUE(testing::waitFor([&] { return fs::exists(scratch_.path() / "started"); }));
  EXPECT_EQ(testing::readFile(scratch_.path() / "started"),
            bundle_.standins().string() + "\n" + bundle_.orvod().string() + "\n");

  service().setMenuOpensAtLogin(true);
  EXPECT_TRUE(service().menuOpensAtLogin());
  EXPECT_EQ(autostart::readExec(loginEntry()), std::vector<std::string>{bundle_.app().string()});
  EXPECT_FALSE(service().needsApproval());

  // The desktop's own switch turns the entry off.
  std::ofstream(loginEntry(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(service().loginItemStatus(), S::notRegistered);

  // A minimal entry that is not the app's own command must still be removed by unregister.
  std::ofstream(loginEntry()) << "[Desktop Entry]\nExec=x\n";
  ASSERT_TRUE(service().unregister().has_value());
  EXPECT_FALSE(fs::exists(agentEntry()));
  EXPECT_FALSE(fs::exists(loginEntry()));
  EXPECT_EQ(service().statusJSON(), R"({"login_item":"not-registered","agent":"not-registered"})");
}

TEST_F(XdgServiceManagerTest, RegisteringAnEnabledAgentWhoseSupervisorStoppedStartsIt) {
  makeBundle();
  ASSERT_TRUE(service().registerDrive().has_value());
  ASSERT_TRUE(testing::waitFor([&] { return fs::exists(scratch_.path() / "started"); }));
  // The fake supervisor has ended, as one does after orvod's exit 0.
  fs::remove(scratch_.path() / "started");
  ASSERT_EQ(service().agentStatus(), S::enabled);
  ASSERT_FALSE(autostart::supervisorPid(scratch_.path()).has_value());
  // Registering again while the entry exists must start the stopped supervisor once more.
  ASSERT_TRUE(service().registerDrive().has_value());
  ASSERT_TRUE(testing::waitFor([&] { return fs::exists(scratch_.path() / "started"); }));
  EXPECT_EQ(testing::readFile(scratch_.path() / "started"),
            bundle_.standins().string() + "\n" + bundle_.orvod().string() + "\n");
}

}  // namespace
}  // namespace orvolan
