// The model against the real drive: the built tool, the XDG-autostart service
// manager with the agent's supervisor, the real orvod agent and the
// stand-ins, with HOME in a temporary folder and in private mount and network
// namespaces (entered by the drive sandbox library before main). A fresh
// machine goes through the setup run to a mounted drive, the checks pass, and
// the status poll sees the drive mounted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QDir>
#include <QFile>

#include "app/cli.h"
#include "app/command_link.h"
#include "app/drive_testing.h"
#include "app/model.h"
#include "app/model_testing.h"
#include "app/service.h"
#include "app/xdg_service_manager.h"
#include "linux/standin.h"
#include "linux/testing/drive_sandbox.h"

namespace orvolan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = CheckItem::State;

std::string describe(const QList<CheckItem>& rows) {
  std::string out;
  for (const CheckItem& r : rows) {
    out += r.id.toStdString() + ": " + rawValue(r.state).toStdString() + " " + r.detail.value_or(QString()).toStdString() +
           " | " + r.fix.value_or(QString()).toStdString() + "\n";
  }
  return out;
}

bool mountedBelow(const fs::path& home) {
  for (const auto& m : standin::mounts()) {
    if (m.target.starts_with(home.string())) return true;
  }
  return false;
}

class ModelDriveTest : public testing::DriveHomeFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(orvolan::testing::private_namespaces_error(), "");
    testing::app();
    ASSERT_NO_FATAL_FAILURE(prepareDriveHome("orvolan-app-drive-"));
    workspace_ = std::make_unique<LinuxWorkspace>(QString::fromStdString((bundle_ / "Contents/Resources").string()));
  }

  void TearDown() override {
    model_.reset();
    // The poll may be asleep on the system clock: let it wake and end.
    testing::pumpUntil([] { return false; }, 5500ms);
    // Unregistering stops the agent, which detaches the volume and the export.
    auto unregistered = Service(*services_).unregister();
    EXPECT_TRUE(unregistered) << (unregistered ? "" : unregistered.error().description.toStdString());
    EXPECT_FALSE(mountedBelow(home_)) << "the stopped agent left a mount";
    orvolan::testing::sweep(home_);
    orvolan::testing::remove_if_unmounted(home_, root_);
  }

  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<AppModel> model_;
};

TEST_F(ModelDriveTest, SetupTakesAFreshMachineToAMountedDriveAndTheChecksPass) {
  model_ = std::make_unique<AppModel>(driveSeams(workspace_.get()));
  AppModel& model = *model_;
  EXPECT_EQ(model.screen(), Screen::onboarding(Screen::Step::welcome));
  EXPECT_FALSE(model.setupComplete());

  const auto started = std::chrono::steady_clock::now();
  bool setupDone = false;
  auto setup = [](AppModel* m, bool* flag) -> QCoro::Task<> {
    co_await m->runSetup();
    *flag = true;
  }(&model, &setupDone);
  ASSERT_TRUE(testing::pumpUntil([&] { return setupDone; }, 330s)) << describe(model.setupTasks());
  const auto setupTook = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(model.setupDone()) << describe(model.setupTasks());
  for (const CheckItem& row : model.setupTasks()) EXPECT_EQ(row.state, State::pass) << describe(model.setupTasks());
  EXPECT_EQ(model.setupTasks().size(), 4);
  ASSERT_TRUE(model.status());
  EXPECT_TRUE(model.status()->mounted);
  EXPECT_EQ(model.status()->mountpoint.toStdString(), (home_ / "Orvolan").string());
  EXPECT_TRUE(model.commandLink().isInstalled());
  if (fs::exists(bundle_ / "Contents/Resources/VolumeIcon.icns")) {
    EXPECT_TRUE(fs::exists(home_ / "Orvolan/.VolumeIcon.icns"));
  }
  // The drive's agent runs now: the next start would open the dashboard once
  // the verify page has set the flag.
  settings_->setSetupComplete(true);
  EXPECT_TRUE(model.setupComplete());

  bool checksDone = false;
  auto checks = [](AppModel* m, bool* flag) -> QCoro::Task<> {
    co_await m->runChecks();
    *flag = true;
  }(&model, &checksDone);
  ASSERT_TRUE(testing::pumpUntil([&] { return checksDone; }, 120s));
  EXPECT_TRUE(model.checksPassed()) << describe(model.checks());
  for (const CheckItem& row : model.checks()) EXPECT_EQ(row.state, State::pass) << describe(model.checks());

  // The poll reads on by itself and finds the drive mounted.
  int reads = 0;
  QObject::connect(&model, &AppModel::statusChanged, [&] { ++reads; });
  ASSERT_TRUE(testing::pumpUntil([&] { return reads >= 1; }, 15s));
  ASSERT_TRUE(model.status());
  EXPECT_TRUE(model.status()->mounted);
  EXPECT_TRUE(model.status()->installed);

  std::cout << "setup run to a mounted drive: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(setupTook).count() << " ms\n";
}

}  // namespace
}  // namespace orvolan
