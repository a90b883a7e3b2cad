/*
 * Drives AppModel::runSetup over ModelFixture's fakes (service manager, status tool, clock and
 * settings) and checks the setup rows it leaves behind. Some tests finish a run outright. Others
 * start it as a coroutine that goes on by itself, then pump the event loop until it sleeps and
 * move the test clock a second at a time, stepping through the approval wait and the mount wait.
 * The cases cover a full good run, each failure that ends a run, the wall-clock marks of the mount
 * wait, setupDone's rule and two overlapping runs.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/model.h"
#include "app/model_testing.h"

namespace orvolan {
namespace {

using namespace std::chrono_literals;
using State = CheckItem::State;
using testing::FakeTool;
using testing::pumpUntil;

// The run's own row texts, repeated here so the tests compare exact strings.
const QString kFormatting = QStringLiteral("Formatting an 8 TB volume. This takes a moment the first time.");
const QString kStarting = QStringLiteral("Starting the drive.");
const QString kAwaiting = QStringLiteral(
    "macOS is asking for your permission. In the dialog “Orvolan would like to access files on a network volume”, "
    "click Allow. The drive is served from this Mac over a private connection that never leaves it.");
const QString kSwitchedOff = QStringLiteral("Orvolan is switched off in Login Items.");

// Uses the id as the title too; setupDone and mountFailed look only at ids and states.
CheckItem row(const QString& id, State state) {
  return CheckItem{id, id, state, std::nullopt, std::nullopt, std::nullopt};
}

class SetupRunTest : public testing::ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    // Both services start enabled, so registerDrive takes the enabled path and needsApproval is
    // false unless a test sets otherwise.
    services_->agent.status = ServiceStatus::enabled;
    services_->loginItem.status = ServiceStatus::enabled;
  }

  // Finds a row by id in the current list. A missing id records a failure and returns a default
  // static item so the test can go on.
  const CheckItem& rowOf(const QString& id) {
    for (const CheckItem& r : model_->setupTasks()) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no row " << id.toStdString();
    static CheckItem none;
    return none;
  }

  QList<State> states() {
    QList<State> out;
    for (const CheckItem& r : model_->setupTasks()) out.append(r.state);
    return out;
  }

  // Starts a run that goes on by itself; the test moves the clock.
  void start() {
    // running_ is cleared only after runSetup has returned, which lets the pump conditions tell a
    // finished run from a sleeping one.
    running_ = true;
    auto run = [](AppModel* m, bool* flag) -> QCoro::Task<> {
      co_await m->runSetup();
      *flag = false;
    }(model_.get(), &running_);
  }
  // Lets the run go on until it sleeps again (or ends).
  void untilAsleep() {
    // Either the run has ended or some coroutine is parked in a clock sleep.
    ASSERT_TRUE(pumpUntil([&] { return !running_ || clock_->sleepers() > 0; }));
  }

  bool running_ = false;
};

// Both services enabled and the first refresh already mounted: the approval loop and the mount
// loop both pass on their first check without sleeping. The default choices include the command,
// hence four rows.
TEST_F(SetupRunTest, AGoodRunPassesEveryRowWithItsTexts) {
  const QString volume = home() + QStringLiteral("/Orvolan");
  ASSERT_TRUE(QDir().mkpath(volume));
  testing::writeFile(home() + QStringLiteral("/VolumeIcon.icns"), "icns-image");
  workspace_.iconResource = home() + QStringLiteral("/VolumeIcon.icns");
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true, volume));
  AppModel& model = makeModel();
  finish(model.refresh());

  finish(model.runSetup());
  const QList<CheckItem> expected{
      {QStringLiteral("login"), QStringLiteral("Start your drive at login"), State::pass,
       QStringLiteral("Registered with macOS; it shows in System Settings › Login Items."), std::nullopt, std::nullopt},
      {QStringLiteral("mount"), QStringLiteral("Create and mount your drive at ~/Orvolan"), State::pass,
       QStringLiteral("Mounted at ~/Orvolan."), std::nullopt, std::nullopt},
      {QStringLiteral("finder"), QStringLiteral("Add the drive to Finder"), State::pass,
       QStringLiteral("In Finder's sidebar under Locations, with its own icon."), std::nullopt, std::nullopt},
      {QStringLiteral("cli"), QStringLiteral("Install the orvolan command"), State::pass,
       QStringLiteral("Run orvolan in Terminal; it lives at /usr/local/bin/orvolan."), std::nullopt, std::nullopt},
  };
  EXPECT_EQ(model.setupTasks(), expected);
  EXPECT_TRUE(model.setupDone());
  // ensureVolumeIcon copied the workspace's icon resource into the volume under the hidden icon
  // name.
  EXPECT_EQ(testing::readFile(volume + QStringLiteral("/.VolumeIcon.icns")), QByteArray("icns-image"));
  EXPECT_TRUE(commandLink_.isInstalled());
  // Already enabled: nothing opened, no sleep, no refresh, and the run leaves
  // the page and the setup flag alone.
  EXPECT_EQ(services_->loginItemsOpened, 0);
  EXPECT_EQ(clock_->sleepsAsked(), 0u);
  // Only the test's own refresh: the run never refreshed, because the drive was mounted on its
  // first look.
  EXPECT_EQ(tool_.count(QStringLiteral("status --json")), 1);
  EXPECT_EQ(model.screen(), Screen::onboarding(Screen::Step::welcome));
  // runSetup fills rows only; the page and the setupComplete flag are left for others to change.
  EXPECT_FALSE(settings_->setupComplete());
}

// With installCLI off, freshSetupTasks makes no cli row and the run never installs the link.
TEST_F(SetupRunTest, WithoutTheCommandChoiceThereAreThreeRowsAndNoLink) {
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true));
  AppModel& model = makeModel();
  model.setChoices({.menuAtLogin = true, .installCLI = false});
  finish(model.refresh());
  finish(model.runSetup());
  EXPECT_EQ(model.setupTasks().size(), 3);
  EXPECT_EQ(states(), (QList<State>{State::pass, State::pass, State::pass}));
  EXPECT_TRUE(model.setupDone());
  EXPECT_FALSE(QFileInfo(commandLink_.link()).isSymLink());
}

// registerDrive returns the agent's error, the login row fails with its text, and the run returns
// at once, leaving the later rows pending.
TEST_F(SetupRunTest, AFailedRegistrationEndsTheRunAtTheLoginRow) {
  services_->agent = {.status = ServiceStatus::notRegistered, .registerError = QStringLiteral("The agent is broken.")};
  services_->loginItem.status = ServiceStatus::notRegistered;
  AppModel& model = makeModel();
  finish(model.runSetup());
  EXPECT_EQ(states(), (QList<State>{State::fail, State::pending, State::pending, State::pending}));
  EXPECT_EQ(rowOf(QStringLiteral("login")).detail, QStringLiteral("The agent is broken."));
  EXPECT_EQ(rowOf(QStringLiteral("login")).fix,
            QStringLiteral("Open System Settings › General › Login Items and turn on Orvolan."));
  EXPECT_FALSE(model.menuOpensAtLogin());
  // The run returned before setMenuOpensAtLogin, so the login item was never registered.
  EXPECT_EQ(services_->loginItem.registers, 0);  // menuOpensAtLogin untouched
  EXPECT_FALSE(model.setupDone());
}

// The agent's register leaves requiresApproval. Login Items opens once before the loop; each pass
// sets the fail row again and sleeps a second.
TEST_F(SetupRunTest, TheApprovalWaitOpensLoginItemsOnceAndGoesOnWhenApproved) {
  services_->agent = {.status = ServiceStatus::notRegistered, .afterRegister = ServiceStatus::requiresApproval};
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true));
  AppModel& model = makeModel();
  finish(model.refresh());
  start();
  for (int pass = 0; pass < 3; ++pass) {
    untilAsleep();
    ASSERT_TRUE(running_);
    EXPECT_EQ(rowOf(QStringLiteral("login")).state, State::fail);
    EXPECT_EQ(rowOf(QStringLiteral("login")).detail, kSwitchedOff);
    EXPECT_EQ(rowOf(QStringLiteral("login")).fix,
              QStringLiteral("Turn on Orvolan in the Login Items window that just opened; setup continues on its own."));
    EXPECT_EQ(rowOf(QStringLiteral("mount")).state, State::pending);
    EXPECT_FALSE(model.setupDone());
    clock_->advance(1s);
  }
  untilAsleep();
  // Changed while the run sleeps; the needsApproval check after that sleep ends the loop.
  services_->agent.status = ServiceStatus::enabled;  // the user switches it on
  clock_->advance(1s);
  ASSERT_TRUE(pumpUntil([&] { return !running_; }));
  EXPECT_EQ(services_->loginItemsOpened, 1);
  EXPECT_EQ(rowOf(QStringLiteral("login")).state, State::pass);
  // The mount row passes on the status from the test's earlier refresh, so no mount sleep is
  // needed.
  EXPECT_EQ(rowOf(QStringLiteral("mount")).state, State::pass);
}

// The login item starts enabled; a choice of false unregisters it once, after the login row.
TEST_F(SetupRunTest, TheMenuChoiceIsAppliedAfterTheLoginRow) {
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true));
  AppModel& model = makeModel();
  ASSERT_TRUE(model.menuOpensAtLogin());
  model.setChoices({.menuAtLogin = false, .installCLI = false});
  finish(model.refresh());
  finish(model.runSetup());
  EXPECT_EQ(services_->loginItem.unregisters, 1);
  EXPECT_FALSE(model.menuOpensAtLogin());
}

// firstRun treats anything at the store path, folder or plain file, as present. Only an empty path
// gives the formatting text.
TEST_F(SetupRunTest, TheMountRowSaysFormattingOnlyWhenNoStoreWasThereAtTheStart) {
  const QString store = home() + QStringLiteral("/Library/Application Support/Orvolan/store");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    QString text;
  };
  const Case cases[] = {
      {"nothing there", [] {}, kFormatting},
      {"a store folder", [&] { QDir().mkpath(store); }, kStarting},
      {"a plain file", [&] { QDir().mkpath(QFileInfo(store).path()); testing::writeFile(store, "x"); }, kStarting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each case so one case's store does not carry into the next.
    QDir(home() + QStringLiteral("/Library")).removeRecursively();
    c.prepare();
    // With no status the mount loop never passes, and for its first 4 s the row stays running with
    // the first-run text.
    tool_.setMissing(true);  // never mounted: the row stays running for 4 s
    clock_ = std::make_unique<TestClock>();
    AppModel& model = makeModel();
    model.setChoices({.menuAtLogin = true, .installCLI = false});
    start();
    untilAsleep();
    EXPECT_EQ(rowOf(QStringLiteral("mount")).state, State::running);
    EXPECT_EQ(rowOf(QStringLiteral("mount")).detail, c.text);
    // The model and clock are dropped and running_ is reset by hand, so each case begins with a
    // fresh run.
    model_.reset();
    clock_.reset();
    running_ = false;
  }
}

// firstRun is sampled before the login row, so a store made during the approval wait leaves the
// formatting text in place.
TEST_F(SetupRunTest, AStoreMadeDuringTheLoginRowDoesNotChangeTheText) {
  services_->agent = {.status = ServiceStatus::requiresApproval, .afterRegister = ServiceStatus::requiresApproval};
  tool_.setMissing(true);
  AppModel& model = makeModel();
  model.setChoices({.menuAtLogin = true, .installCLI = false});
  start();
  untilAsleep();
  // Made while the run is asleep in the approval loop, after the sample was taken.
  QDir().mkpath(home() + QStringLiteral("/Library/Application Support/Orvolan/store"));
  services_->agent.status = ServiceStatus::enabled;
  clock_->advance(1s);
  untilAsleep();
  EXPECT_EQ(rowOf(QStringLiteral("mount")).detail, kFormatting);
}

// Both marks compare with a strict greater-than. At 4 s the row stays running and at 5 s it turns
// awaitingUser; at 300 s it waits on and at 301 s it fails.
TEST_F(SetupRunTest, WithoutAnyStatusTheMountWaitTurnsToAwaitingAfterFourSecondsAndFailsAfterFiveMinutes) {
  tool_.setMissing(true);
  AppModel& model = makeModel();
  model.setChoices({.menuAtLogin = true, .installCLI = false});
  // What the mount row is at each second of the wait.
  std::map<long, std::pair<State, QString>> seen;
  QObject::connect(&model, &AppModel::setupTasksChanged, [&] {
    // Index 1 is the mount row in the three-row list made without the command.
    const CheckItem& mount = model.setupTasks().at(1);
    seen[long(std::chrono::duration_cast<std::chrono::seconds>(clock_->elapsed()).count())] = {
        mount.state, mount.detail.value_or(QString())};
  });
  // Lets finish() carry the run through every sleep without the test moving the clock.
  clock_->setAutoAdvance(true);
  finish(model.runSetup());

  // Rows are set when they change, and the awaitingUser row on every pass
  // after it: nothing between the start (running) and the pass at 5 s; the
  // pass at exactly 4 s left the row running.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.begin()->first, 0);
  EXPECT_EQ(seen.begin()->second.first, State::running);
  EXPECT_EQ(std::next(seen.begin())->first, 5);
  EXPECT_EQ(seen.at(5), std::make_pair(State::awaitingUser, kAwaiting));
  EXPECT_EQ(seen.at(300).first, State::awaitingUser);  // exactly 300 s: waits on
  EXPECT_EQ(seen.at(301), std::make_pair(State::fail, QStringLiteral("The drive did not mount within 5 minutes.")));
  // 301 one-second sleeps, with the failure found on the check after the last one.
  EXPECT_EQ(clock_->elapsed(), 301s);
  EXPECT_EQ(model.setupTasks().at(1).fix,
            QStringLiteral("Choose Show Log from the Orvolan menu; the last lines name what blocked the mount."));
  // Three rows because the command is not chosen; the run ended at mount, so finder stays pending.
  EXPECT_EQ(states(), (QList<State>{State::pass, State::fail, State::pending}));
  // mountFailed is true when the list has a second row in fail.
  EXPECT_TRUE(model.mountFailed());
}

// The model is not refreshed first, so status_ starts empty. Each sleep is followed by one read,
// and the fourth read, keyed "status.4", returns mounted.
TEST_F(SetupRunTest, TheMountWaitEndsWhenARefreshFindsTheDriveMounted) {
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(false));
  tool_.set(QStringLiteral("status.4"), FakeTool::statusJSON(true));
  AppModel& model = makeModel();
  model.setChoices({.menuAtLogin = true, .installCLI = false});
  clock_->setAutoAdvance(true);
  finish(model.runSetup());
  EXPECT_EQ(states(), (QList<State>{State::pass, State::pass, State::pass}));
  EXPECT_EQ(clock_->elapsed(), 4s);  // a read after each of four sleeps; the fourth saw it mounted
  // The mounted test comes before the time marks, so at exactly 4 s the row passes instead of
  // turning awaitingUser.
  EXPECT_EQ(tool_.count(QStringLiteral("status --json")), 4);
}

// The sleeps run on the moved test clock while both marks measure wall time. Setting the wall back
// 10 s makes wall elapsed trail by 10: 12 s of sleeps is 2 s of wall time (running), and 15 s is 5
// s (awaitingUser). Setting it forward 300 s gives 305 s of wall time, so the next pass fails at
// 16 s of sleeps.
TEST_F(SetupRunTest, WallClockChangesMoveBothMarksButNotTheSleeps) {
  tool_.setMissing(true);
  AppModel& model = makeModel();
  model.setChoices({.menuAtLogin = true, .installCLI = false});
  start();
  untilAsleep();
  clock_->setWall(clock_->wallNow() - 10s);  // set back: ten more seconds until awaitingUser
  for (int i = 0; i < 12; ++i) {
    clock_->advance(1s);
    untilAsleep();
  }
  EXPECT_EQ(rowOf(QStringLiteral("mount")).state, State::running);  // 12 s on the monotonic clock, 2 s on the wall's
  clock_->advance(1s);
  untilAsleep();
  clock_->advance(1s);
  untilAsleep();
  clock_->advance(1s);
  untilAsleep();
  EXPECT_EQ(rowOf(QStringLiteral("mount")).state, State::awaitingUser);  // 15 s and 5 s
  clock_->setWall(clock_->wallNow() + 300s);  // set forward: past the limit
  clock_->advance(1s);
  ASSERT_TRUE(pumpUntil([&] { return !running_; }));
  EXPECT_EQ(rowOf(QStringLiteral("mount")).detail, QStringLiteral("The drive did not mount within 5 minutes."));
  EXPECT_EQ(clock_->elapsed(), 16s);
}

TEST_F(SetupRunTest, AnAttachErrorRestartsOnceAndFailsWhenItStays) {
  // The check is on presence of attach_error, so even an empty error text counts. The detail then
  // ends in the colon and space.
  for (const QString& error : {QStringLiteral("hdiutil: attach failed"), QString()}) {
    SCOPED_TRACE(error.toStdString());
    FakeTool tool;
    tool.set(QStringLiteral("status"),
             FakeTool::statusJSON(false, QStringLiteral("/x"), QStringLiteral(R"("attach_error":"%1")").arg(error)));
    AppModel& model = makeModel();
    model.setChoices({.menuAtLogin = true, .installCLI = false});
    finish(model.refresh());
    finish(model.runSetup());
    // One restart, and no further status read: after the restart the loop sees the same attach
    // error and fails without sleeping.
    EXPECT_EQ(tool.calls(), (QStringList{QStringLiteral("status --json"), QStringLiteral("restart")}));
    const CheckItem& mount = rowOf(QStringLiteral("mount"));
    EXPECT_EQ(mount.state, State::fail);
    EXPECT_EQ(mount.detail, QStringLiteral("The drive could not be attached: ") + error);
    EXPECT_EQ(mount.fix, QStringLiteral("If you clicked Don't Allow, open Privacy & Security › Files & Folders, turn on "
                                        "Network Volumes for Orvolan, then click Try Again."));
    EXPECT_EQ(clock_->sleepsAsked(), 0u);
    EXPECT_TRUE(model.mountFailed());
    model_.reset();
  }
}

// The restart runs whenever an attach error is present. Its exit status 1 is ignored, and the
// mounted check comes first in the loop, so the row passes.
TEST_F(SetupRunTest, AMountedDriveWithAnAttachErrorPassesAndAFailedRestartIsIgnored) {
  tool_.set(QStringLiteral("status"),
            FakeTool::statusJSON(true, QStringLiteral("/x"), QStringLiteral(R"("attach_error":"old")")));
  tool_.set(QStringLiteral("restart.exit"), "1");
  AppModel& model = makeModel();
  model.setChoices({.menuAtLogin = true, .installCLI = false});
  finish(model.refresh());
  finish(model.runSetup());
  EXPECT_EQ(tool_.count(QStringLiteral("restart")), 1);
  EXPECT_EQ(rowOf(QStringLiteral("mount")).state, State::pass);
}

// An empty list is never done. Pass and skipped count for any row, and fail counts only for the
// cli row; running, pending and awaitingUser never count.
TEST_F(SetupRunTest, SetupDoneAcceptsPassSkippedAndAFailedCliRowOnly) {
  struct Case {
    QList<CheckItem> rows;
    bool done;
  };
  const QString L = QStringLiteral("login"), M = QStringLiteral("mount"), F = QStringLiteral("finder"),
                C = QStringLiteral("cli");
  const Case cases[] = {
      {{}, false},
      {{row(L, State::pass), row(M, State::pass), row(F, State::pass), row(C, State::fail)}, true},
      {{row(L, State::pass), row(M, State::pass), row(F, State::pass), row(C, State::skipped)}, true},
      {{row(L, State::pass), row(M, State::pass), row(F, State::pass), row(C, State::running)}, false},
      {{row(L, State::pass), row(M, State::pass), row(F, State::pass), row(C, State::pending)}, false},
      {{row(L, State::pass), row(M, State::pass), row(F, State::pass), row(C, State::awaitingUser)}, false},
      {{row(L, State::pass), row(M, State::fail), row(F, State::pass)}, false},
      {{row(L, State::skipped), row(M, State::pass), row(F, State::pass)}, true},
      {{row(L, State::pass), row(M, State::awaitingUser), row(F, State::pending)}, false},
  };
  AppModel& model = makeModel();
  for (const Case& c : cases) {
    model.setSetupTasks(c.rows);
    EXPECT_EQ(model.setupDone(), c.done) << c.rows.size();
    // mountFailed is checked alongside: true only when a second row exists and is in fail.
    EXPECT_EQ(model.mountFailed(), c.rows.size() > 1 && c.rows[1].state == State::fail);
  }
}

// setSetupRow emits on every call. So one more approval pass adds exactly one signal even though
// the row is set to the same fail text.
TEST_F(SetupRunTest, RowUpdatesNotifyEvenWhenNothingChanged) {
  services_->agent = {.status = ServiceStatus::requiresApproval, .afterRegister = ServiceStatus::requiresApproval};
  AppModel& model = makeModel();
  testing::SignalCount spy(&model, &AppModel::setupTasksChanged);
  start();
  untilAsleep();
  const qsizetype first = spy.count();  // fresh rows, running, the first fail
  clock_->advance(1s);
  untilAsleep();
  EXPECT_EQ(spy.count(), first + 1);  // the same fail row, set again
}

// The second run replaces the list with three rows. The first run's later setSetupRow calls find
// those rows by id, so both runs write into the newer list.
TEST_F(SetupRunTest, TwoRunsAtOnceBothSetRowsOfTheNewerList) {
  services_->agent = {.status = ServiceStatus::requiresApproval, .afterRegister = ServiceStatus::requiresApproval};
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true));
  AppModel& model = makeModel();
  finish(model.refresh());
  start();  // the first run waits for approval
  untilAsleep();
  // The second run: without the command this time, so its list is shorter
  // than the one the first run began with.
  model.setChoices({.menuAtLogin = true, .installCLI = false});
  bool secondRunning = true;
  auto second = [](AppModel* m, bool* flag) -> QCoro::Task<> {
    co_await m->runSetup();
    *flag = false;
  }(&model, &secondRunning);
  // Two sleepers means both runs are parked in the approval loop.
  ASSERT_TRUE(pumpUntil([&] { return clock_->sleepers() == 2; }));
  EXPECT_EQ(model.setupTasks().size(), 3);
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return clock_->sleepers() == 2; }));
    EXPECT_EQ(model.setupTasks().size(), 3);
    EXPECT_EQ(rowOf(QStringLiteral("login")).detail, kSwitchedOff);
  }
  services_->agent.status = ServiceStatus::enabled;
  clock_->advance(1s);
  ASSERT_TRUE(pumpUntil([&] { return !running_ && !secondRunning; }));
  EXPECT_EQ(states(), (QList<State>{State::pass, State::pass, State::pass}));
  // Each run opens Login Items once before its own wait. Both read installCLI again at the end,
  // false by then, so neither installs the command.
  EXPECT_EQ(services_->loginItemsOpened, 2);  // once per run
}

}  // namespace
}  // namespace orvolan
