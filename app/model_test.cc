/*
 * Unit tests of AppModel over the fakes of ModelFixture: the scripted tool, the fake service
 * manager, the recording workspace and the test clock, plus small tests of LinuxWorkspace and both
 * clocks. Each test first sets up the fakes, then builds the model with makeModel, so the model
 * sees that state from its first read. Coroutines such as refresh and runSetup are run to their
 * end with finish. With startTasks set, the model's poll runs by itself, and a test steps it by
 * advancing TestClock and pumping until the read and the next sleep show up.
 */
#include "app/model.h"

#include <gtest/gtest.h>

#include <QDir>

#include "app/model_testing.h"

namespace orvolan {
namespace {

using namespace std::chrono_literals;
using testing::FakeTool;
using testing::ModelFixture;
using testing::pumpUntil;

class ModelTest : public ModelFixture {};

// The dashboard opens only when the flag is true and the agent is enabled. The agent's status is
// read only when the flag is true, so an absent or false flag never asks the service manager.
TEST_F(ModelTest, FirstPageFollowsTheSetupFlagAndThenTheAgent) {
  struct Case {
    std::optional<bool> setupComplete;  // absent: never written
    ServiceStatus agent;
    bool dashboard;
    // Whether the fake service manager's statusReads rose while the model was being built.
    bool agentAsked;
  };
  const Case cases[] = {
      {std::nullopt, ServiceStatus::enabled, false, false},
      {false, ServiceStatus::enabled, false, false},
      {true, ServiceStatus::enabled, true, true},
      {true, ServiceStatus::requiresApproval, false, true},
      {true, ServiceStatus::notRegistered, false, true},
      {true, ServiceStatus::notFound, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "setupComplete " << (c.setupComplete ? int(*c.setupComplete) : -1)
                                    << " agent " << int(c.agent));
    // Each case gets a fresh settings file, so a flag written by an earlier case cannot carry over
    // into this one.
    settings_ = Settings::atFile(home() + QStringLiteral("/case.ini"));
    if (c.setupComplete) settings_->setSetupComplete(*c.setupComplete);
    services_->agent = {.status = c.agent};
    AppModel& model = makeModel();
    EXPECT_EQ(model.screen() == Screen::dashboard(), c.dashboard);
    if (!c.dashboard) {
      EXPECT_EQ(model.screen(), Screen::onboarding(Screen::Step::welcome));
    }
    EXPECT_EQ(services_->agent.statusReads > 0, c.agentAsked);
    // The model holds a raw pointer to the Settings, so it must go before the next case replaces
    // settings_ and destroys the old one.
    model_.reset();
    QFile::remove(home() + QStringLiteral("/case.ini"));
  }
}

// Before any read the status is empty and both choices are on. menuOpensAtLogin is read from the
// login item's live state, which is enabled here.
TEST_F(ModelTest, StartsWithTheInitialValuesAndTheLoginItemsLiveState) {
  services_->loginItem.status = ServiceStatus::enabled;
  AppModel& model = makeModel();
  EXPECT_FALSE(model.status());
  EXPECT_TRUE(model.choices().menuAtLogin);
  EXPECT_TRUE(model.choices().installCLI);
  EXPECT_TRUE(model.setupTasks().isEmpty());
  EXPECT_TRUE(model.checks().isEmpty());
  EXPECT_FALSE(model.checksRunning());
  EXPECT_TRUE(model.menuOpensAtLogin());
  EXPECT_EQ(model.uninstallState(), AppModel::UninstallState::idle());
  // The change handler did not run at creation.
  EXPECT_EQ(services_->loginItem.registers + services_->loginItem.unregisters, 0);
}

// Equal writes to screen, setupTasks, checks, checksRunning, uninstallState and menuOpensAtLogin
// emit nothing. setChoices and setStatus emit on every write, equal or not.
TEST_F(ModelTest, EqualWritesAreSilentExceptForStatusAndChoices) {
  AppModel& model = makeModel();
  testing::SignalCount screen(&model, &AppModel::screenChanged), choices(&model, &AppModel::choicesChanged),
      setup(&model, &AppModel::setupTasksChanged), checks(&model, &AppModel::checksChanged),
      running(&model, &AppModel::checksRunningChanged), uninstall(&model, &AppModel::uninstallStateChanged),
      status(&model, &AppModel::statusChanged), login(&model, &AppModel::menuOpensAtLoginChanged);

  model.setScreen(Screen::onboarding(Screen::Step::welcome));
  model.setSetupTasks({});
  model.setChecks({});
  model.setChecksRunning(false);
  model.setUninstallState(AppModel::UninstallState::idle());
  model.setMenuOpensAtLogin(false);
  for (testing::SignalCount* spy : {&screen, &setup, &checks, &running, &uninstall, &login}) EXPECT_EQ(spy->count(), 0);

  // An unchanged choices value still emits, which gives the count of one below.
  model.setChoices(model.choices());
  // Two equal statuses give two signals, so a caller cannot use statusChanged to detect a real
  // change.
  model.setStatus(DriveStatus{});
  model.setStatus(DriveStatus{});
  EXPECT_EQ(choices.count(), 1);
  EXPECT_EQ(status.count(), 2);

  model.setScreen(Screen::onboarding(Screen::Step::consent));
  model.setScreen(Screen::onboarding(Screen::Step::consent));
  EXPECT_EQ(screen.count(), 1);
  model.setChecks(AppModel::initialChecks());
  model.setChecks(AppModel::initialChecks());
  EXPECT_EQ(checks.count(), 1);
  // A list that differs only in one row's fix text is a change. So the comparison covers fix as
  // well as id and state.
  QList<CheckItem> changed = AppModel::initialChecks();
  changed[1].fix = QStringLiteral("only the fix text differs");
  model.setChecks(changed);
  EXPECT_EQ(checks.count(), 2);
  // Equal failed states with the same text are silent, but a new message emits: "a", "a", "b"
  // gives two signals.
  model.setUninstallState(AppModel::UninstallState::failed(QStringLiteral("a")));
  model.setUninstallState(AppModel::UninstallState::failed(QStringLiteral("a")));
  model.setUninstallState(AppModel::UninstallState::failed(QStringLiteral("b")));
  EXPECT_EQ(uninstall.count(), 2);
}

// A checks screen built with step done equals Screen::checks().
TEST_F(ModelTest, ScreenEqualityIsByCaseAndOnboardingStep) {
  EXPECT_EQ(Screen::dashboard(), Screen::dashboard());
  EXPECT_NE(Screen::dashboard(), Screen::checks());
  EXPECT_NE(Screen::onboarding(Screen::Step::welcome), Screen::onboarding(Screen::Step::done));
  EXPECT_EQ((Screen{Screen::Kind::checks, Screen::Step::done}), Screen::checks());
  // allSteps holds every Step in enum order, so index i holds the step whose value is i.
  for (std::size_t i = 0; i < Screen::allSteps.size(); ++i) EXPECT_EQ(static_cast<int>(Screen::allSteps[i]), int(i));
}

// One good read sets the status; the four bad reads after it are each dropped. setStatus emits
// even on equal writes, so a count of one proves refresh never calls it on a failed read.
TEST_F(ModelTest, RefreshKeepsTheLastGoodStatusThroughFailingReads) {
  AppModel& model = makeModel();
  testing::SignalCount status(&model, &AppModel::statusChanged);
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true, QStringLiteral("/mnt/good")));
  finish(model.refresh());
  ASSERT_TRUE(model.status());
  EXPECT_EQ(model.status()->mountpoint, QStringLiteral("/mnt/good"));

  // A failing exit, JSON of the wrong shape, a status without "log", and no
  // tool at all: the good status stays, and nobody is told of a change.
  tool_.set(QStringLiteral("status.exit"), "1");
  finish(model.refresh());
  tool_.remove(QStringLiteral("status.exit"));
  // No "mounted", no "mountpoint" and no "log": a shape the parser rejects.
  tool_.set(QStringLiteral("status"), R"({"installed":true})");
  finish(model.refresh());
  tool_.set(QStringLiteral("status"), R"({"installed":true,"mounted":false,"mountpoint":"/x"})");
  finish(model.refresh());
  // The link is removed, so starting the tool fails.
  tool_.setMissing(true);
  finish(model.refresh());
  ASSERT_TRUE(model.status());
  EXPECT_EQ(model.status()->mountpoint, QStringLiteral("/mnt/good"));
  EXPECT_TRUE(model.status()->mounted);
  EXPECT_EQ(status.count(), 1);
}

// With the tool missing, every poll read fails and the status stays empty. Even so, each poll
// round rereads the login item.
TEST_F(ModelTest, MissingToolLeavesNoStatusWhileThePollGoesOnAndFollowsTheLoginItem) {
  tool_.setMissing(true);
  AppModel& model = makeModel(/*startTasks=*/true);
  // The poll's first read, then its five-second sleep.
  ASSERT_TRUE(pumpUntil([&] { return clock_->sleepers() == 1; }));
  EXPECT_EQ(clock_->lastSleep(), 5s);
  EXPECT_FALSE(model.status());
  EXPECT_FALSE(model.menuOpensAtLogin());

  services_->loginItem.status = ServiceStatus::enabled;
  // 4999 ms is one short of the five-second sleep, so the poll must not have woken yet.
  clock_->advance(4999ms);
  EXPECT_FALSE(model.menuOpensAtLogin());  // not yet: the sleep is five seconds
  clock_->advance(1ms);
  // sleepsAsked reaching 2 with one sleeper means the second read ran and the poll went back to
  // sleep.
  ASSERT_TRUE(pumpUntil([&] { return clock_->sleepsAsked() == 2 && clock_->sleepers() == 1; }));
  EXPECT_FALSE(model.status());
  EXPECT_TRUE(model.menuOpensAtLogin());
  // The live state already agreed: the change handler registered nothing.
  EXPECT_EQ(services_->loginItem.registers, 0);
}

// A status with update_pending true brings exactly one restart --keep-mounted over the start and
// three later polls. false or an absent key brings none.
TEST_F(ModelTest, UpdatePendingAtStartRestartsOnceKeepingTheVolumeMounted) {
  struct Case {
    QString extra;
    int restarts;
  };
  const Case cases[] = {
      {QStringLiteral(R"("update_pending":true)"), 1},
      {QStringLiteral(R"("update_pending":false)"), 0},
      {QString(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.toStdString());
    // Building a FakeTool points ORVOLAN_FAKE_DIR at its own folder and relinks the shared
    // program, so the model's runs now answer from, and log to, this tool rather than tool_.
    FakeTool tool;  // a fresh call log
    tool.set(QStringLiteral("status"), FakeTool::statusJSON(false, QStringLiteral("/x"), c.extra));
    // A fresh clock per case, so no sleeper or elapsed time is left over from the last case.
    clock_ = std::make_unique<TestClock>();
    makeModel(/*startTasks=*/true);
    // Both start tasks read once; then the poll sleeps; let it read three
    // more times, all still reporting the same status.
    ASSERT_TRUE(pumpUntil([&] { return clock_->sleepers() == 1 && tool.count(QStringLiteral("status --json")) == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return tool.count(QStringLiteral("restart --keep-mounted")) == c.restarts; }));
    for (int i = 0; i < 3; ++i) {
      clock_->advance(5s);
      // Each five-second step adds one read: the totals go 3, 4, 5.
      ASSERT_TRUE(pumpUntil([&] { return clock_->sleepers() == 1 && tool.count(QStringLiteral("status --json")) == 3 + i; }));
    }
    EXPECT_EQ(tool.count(QStringLiteral("restart --keep-mounted")), c.restarts);
    // count matches whole lines, so this checks that no plain restart ever ran.
    EXPECT_EQ(tool.count(QStringLiteral("restart")), 0);
    // The model goes before its clock, in the same order as the fixture's TearDown.
    model_.reset();
    clock_.reset();
  }
}

TEST_F(ModelTest, LoginItemChangeHandlerActsOnlyWhenTheLiveStateDiffers) {
  AppModel& model = makeModel();

  // The user turns it on and registering fails: the toggle shows on until the
  // next refresh puts the live state back.
  services_->loginItem.registerError = QStringLiteral("refused");
  services_->loginItem.afterRegister = ServiceStatus::notRegistered;
  model.setMenuOpensAtLogin(true);
  EXPECT_EQ(services_->loginItem.registers, 1);
  EXPECT_TRUE(model.menuOpensAtLogin());
  tool_.setMissing(true);
  // Even with the tool missing, refresh still rereads the login item and puts the toggle back to
  // its live state.
  finish(model.refresh());
  EXPECT_FALSE(model.menuOpensAtLogin());

  // An equal write still runs the handler, which registers what is not live.
  services_->loginItem.registerError.reset();
  services_->loginItem.afterRegister = ServiceStatus::enabled;
  model.setMenuOpensAtLogin(false);
  EXPECT_EQ(services_->loginItem.registers, 1);
  services_->loginItem.status = ServiceStatus::notRegistered;
  model.setMenuOpensAtLogin(true);
  model.setMenuOpensAtLogin(true);
  EXPECT_EQ(services_->loginItem.registers, 2);  // the second write found it enabled

  // Switched off in the system's settings: the refresh follows, and the
  // handler leaves it alone.
  services_->loginItem.status = ServiceStatus::notRegistered;
  finish(model.refresh());
  EXPECT_FALSE(model.menuOpensAtLogin());
  // The state was switched off outside the model and already matches the false toggle, so nothing
  // is unregistered.
  EXPECT_EQ(services_->loginItem.unregisters, 0);
  EXPECT_EQ(services_->loginItem.registers, 2);
}

// setupComplete reads the flag first and asks the agent only when the flag is true.
TEST_F(ModelTest, SetupCompleteNeedsTheFlagAndAnEnabledAgent) {
  struct Case {
    std::optional<bool> flag;
    ServiceStatus agent;
    bool complete;
  };
  const Case cases[] = {
      {std::nullopt, ServiceStatus::enabled, false},
      {false, ServiceStatus::enabled, false},
      {true, ServiceStatus::requiresApproval, false},
      {true, ServiceStatus::notRegistered, false},
      {true, ServiceStatus::enabled, true},
  };
  AppModel& model = makeModel();
  for (const Case& c : cases) {
    // An absent flag is written here as false, unlike the first-page test, which leaves it
    // unwritten.
    settings_->setSetupComplete(c.flag.value_or(false));
    services_->agent.status = c.agent;
    // The read count before this check, so the assertion below sees only reads made by
    // setupComplete.
    const int reads = services_->agent.statusReads;
    EXPECT_EQ(model.setupComplete(), c.complete);
    // Without the flag the agent is not asked.
    EXPECT_EQ(services_->agent.statusReads > reads, c.flag.value_or(false));
  }
}

// On its first read the poll finds the volume mounted, looks up the VolumeIcon resource and passes
// its bytes to setIcon, which writes .VolumeIcon.icns into the volume. After that the marker file
// makes later polls skip both the lookup and setIcon.
TEST_F(ModelTest, ThePollGivesAMountedVolumeItsIconOnce) {
  const QString volume = home() + QStringLiteral("/Orvolan");
  ASSERT_TRUE(QDir().mkpath(volume));
  const QString icon = home() + QStringLiteral("/VolumeIcon.icns");
  // The bytes include NULs, so the length 8 is given; from a plain C string QByteArray would stop
  // at the first NUL.
  testing::writeFile(icon, QByteArray("icns\0\0\0\x08", 8));
  workspace_.iconResource = icon;
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true, volume));

  makeModel(/*startTasks=*/true);
  ASSERT_TRUE(pumpUntil([&] { return clock_->sleepers() == 1; }));
  ASSERT_EQ(workspace_.iconsSet.size(), 1u);
  EXPECT_EQ(workspace_.iconsSet[0], volume);
  EXPECT_EQ(testing::readFile(volume + QStringLiteral("/.VolumeIcon.icns")), QByteArray("icns\0\0\0\x08", 8));

  // The marker is there now: later polls load nothing and set nothing.
  const int lookups = workspace_.resourceLookups;
  for (int i = 0; i < 2; ++i) {
    clock_->advance(5s);
    // Two more poll rounds, with sleepsAsked reaching 2 and then 3.
    ASSERT_TRUE(pumpUntil([&] { return clock_->sleepsAsked() == std::size_t(2 + i) && clock_->sleepers() == 1; }));
  }
  EXPECT_EQ(workspace_.iconsSet.size(), 1u);
  EXPECT_EQ(workspace_.resourceLookups, lookups);
}

// Two paths, a refresh with no resource and a full runSetup with a file that loadIconImage does
// not load. Neither one sets an icon or writes the marker.
TEST_F(ModelTest, NoIconIsSetWithoutAResourceThatLoads) {
  const QString volume = home() + QStringLiteral("/Orvolan");
  ASSERT_TRUE(QDir().mkpath(volume));
  const QString notAnIcon = home() + QStringLiteral("/VolumeIcon.icns");
  testing::writeFile(notAnIcon, "PNG but not icns");
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true, volume));
  AppModel& model = makeModel();

  workspace_.iconResource.reset();  // no resource
  finish(model.refresh());
  workspace_.iconResource = notAnIcon;  // a resource that is no icon image
  finish(model.runSetup());
  EXPECT_TRUE(workspace_.iconsSet.empty());
  EXPECT_FALSE(QFile::exists(volume + QStringLiteral("/.VolumeIcon.icns")));
}

// resource finds name.extension in the given folder only once the file exists. setIcon writes
// .VolumeIcon.icns into the target folder and fails when that folder is missing.
TEST(LinuxWorkspaceTest, WritesTheVolumeIconAndFindsResources) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  LinuxWorkspace workspace(dir.path());
  EXPECT_FALSE(workspace.resource(QStringLiteral("VolumeIcon"), QStringLiteral("icns")));
  testing::writeFile(dir.path() + QStringLiteral("/VolumeIcon.icns"), "icns....");
  EXPECT_EQ(workspace.resource(QStringLiteral("VolumeIcon"), QStringLiteral("icns")),
            dir.path() + QStringLiteral("/VolumeIcon.icns"));
  // For these bytes loadIconImage returns the file's contents as they are; for a missing file it
  // returns nothing.
  EXPECT_EQ(loadIconImage(dir.path() + QStringLiteral("/VolumeIcon.icns")), QByteArray("icns...."));
  EXPECT_FALSE(loadIconImage(dir.path() + QStringLiteral("/missing.icns")));

  EXPECT_TRUE(workspace.setIcon("icns-bytes", dir.path()));
  EXPECT_EQ(testing::readFile(dir.path() + QStringLiteral("/.VolumeIcon.icns")), QByteArray("icns-bytes"));
  EXPECT_FALSE(workspace.setIcon("icns-bytes", dir.path() + QStringLiteral("/no-such-volume")));
  // The settings places without a Linux counterpart open nothing.
  EXPECT_FALSE(workspace.open(QUrl(QString::fromLatin1(kPrivacySettingsURL))));
}

// Sleepers wake in deadline order, not in the order they were made. At 1500 ms only the 1 s
// sleeper is due; at 3000 ms the 2 s and 3 s sleepers wake in that order. setWall moves only
// wallNow, so elapsed stays at 3 s.
TEST(TestClockTest, AdvanceWakesSleepersInDeadlineOrderAndSetWallMovesOnlyTheWallClock) {
  testing::app();
  TestClock clock;
  std::vector<int> woke;
  auto sleeper = [](TestClock* c, std::chrono::milliseconds d, int id, std::vector<int>* out) -> QCoro::Task<> {
    co_await c->sleep(d);
    out->push_back(id);
  };
  // The tasks are kept in locals so each stays alive until its sleep ends.
  auto a = sleeper(&clock, 3s, 3, &woke);
  auto b = sleeper(&clock, 1s, 1, &woke);
  auto c = sleeper(&clock, 2s, 2, &woke);
  const auto wall0 = clock.wallNow();
  clock.advance(1500ms);
  EXPECT_EQ(woke, (std::vector<int>{1}));
  clock.advance(1500ms);
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.wallNow() - wall0, 3s);
  clock.setWall(wall0 - 1h);
  EXPECT_EQ(clock.elapsed(), 3s);
  EXPECT_EQ(clock.wallNow(), wall0 - 1h);
}

// The system clock waits at least the time asked for, measured here on the steady clock.
TEST(SystemClockTest, SleepReturnsAfterItsDuration) {
  testing::app();
  const auto before = std::chrono::steady_clock::now();
  testing::await(Clock::system().sleep(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  testing::await(Clock::system().sleep(0ms));  // zero: at once, not never
}

}  // namespace
}  // namespace orvolan
