/*
 * Tests AppModel's check run, its checksPassed and mountFailed queries, and the fix actions.
 * ModelFixture supplies a fake tool, fake services, a fake workspace and a fake clock. The fake
 * tool is given output per subcommand through tool_.set and records each call's arguments, which
 * the tests compare with tool_.calls(). Runs are driven to their end with finish or pumpUntil, so
 * each assertion sees the state after the coroutines have moved on.
 */
#include <gtest/gtest.h>


#include "app/model.h"
#include "app/model_testing.h"

namespace orvolan {
namespace {

using namespace std::chrono_literals;
using State = CheckItem::State;
using testing::FakeTool;
using testing::pumpUntil;

// Defaults leave detail, fix and action absent, matching decoded rows that omit those keys.
CheckItem row(const QString& id, const QString& title, State state, std::optional<QString> detail = std::nullopt,
              std::optional<QString> fix = std::nullopt, std::optional<FixAction> action = std::nullopt) {
  return CheckItem{id, title, state, std::move(detail), std::move(fix), action};
}

class ChecksTest : public testing::ModelFixture {
 protected:
  // The ids in shown order, to check where merged rows landed.
  QStringList ids() {
    QStringList out;
    for (const CheckItem& r : model_->checks()) out.append(r.id);
    return out;
  }
};

// With empty check output no row is replaced, so all four stay pending and checksPassed is false.
TEST_F(ChecksTest, ARunThatReportsNothingLeavesTheFourPendingRows) {
  AppModel& model = makeModel();
  testing::SignalCount running(&model, &AppModel::checksRunningChanged);
  tool_.set(QStringLiteral("check"), "");
  finish(model.runChecks());
  EXPECT_EQ(model.checks(), AppModel::initialChecks());
  EXPECT_EQ(ids(), (QStringList{"running", "drive", "login", "space"}));
  EXPECT_FALSE(model.checksRunning());
  // One change for the run starting and one for it ending.
  EXPECT_EQ(running.count(), 2);
  EXPECT_FALSE(model.checksPassed());
  // The status is read once after every run.
  EXPECT_EQ(tool_.calls(), (QStringList{QStringLiteral("check --json"), QStringLiteral("status --json")}));
}

TEST_F(ChecksTest, RowsMergeByIdInPlaceAndBadLinesAreSkipped) {
  // Traced line by line. The first line updates drive, the second is skipped, and the third is
  // appended as "extra". "Pass" is rejected, so running stays pending. The unknown action
  // "open-storage" rejects the space row, so it stays pending. Login passes with a null action.
  // The last line replaces drive again, so its title becomes "The drive".
  tool_.set(QStringLiteral("check"),
            R"({"id":"drive","title":"Drive is mounted and writable","state":"fail","detail":"not mounted"}
not json at all
{"id":"extra","title":"Something else","state":"pass"}
{"id":"running","title":"Orvolan is running","state":"Pass"}
{"id":"space","title":"Room on this Mac","state":"pass","action":"open-storage"}
{"id":"login","title":"Starts at login","state":"pass","action":null}
{"id":"drive","title":"The drive","state":"fail","detail":"read-only","fix":"Restart it.","action":"restart"}
)");
  AppModel& model = makeModel();
  finish(model.runChecks());
  // Replacement keeps drive in its second slot, and rows with new ids go after the four initial
  // ones.
  const QList<CheckItem> expected{
      row("running", "Orvolan is running", State::pending),
      row("drive", "The drive", State::fail, QStringLiteral("read-only"), QStringLiteral("Restart it."),
          FixAction::restart),
      row("login", "Starts at login", State::pass),
      row("space", "Room on this Mac", State::pending),
      row("extra", "Something else", State::pass),
  };
  EXPECT_EQ(model.checks(), expected);
  EXPECT_FALSE(model.checksPassed());
}

TEST_F(ChecksTest, EveryRowPassingAfterTheRunIsAPass) {
  QByteArray lines;
  for (const CheckItem& r : AppModel::initialChecks()) {
    // Each initial row reported as passing, with CRLF endings, which the line splitter must treat
    // as one break.
    lines += QStringLiteral(R"({"id":"%1","title":"%2","state":"pass"})").arg(r.id, r.title).toUtf8() + "\r\n";
  }
  tool_.set(QStringLiteral("check"), lines);
  AppModel& model = makeModel();
  finish(model.runChecks());
  EXPECT_TRUE(model.checksPassed());
  // Even with every row passing, a run under way makes checksPassed false.
  model.setChecksRunning(true);
  EXPECT_FALSE(model.checksPassed());  // never while a run is under way
}

TEST_F(ChecksTest, ChecksPassedOnlyWhenEveryRowPasses) {
  AppModel& model = makeModel();
  EXPECT_FALSE(model.checksPassed());  // empty
  // Each non-pass state next to a passing row must make the whole list fail.
  for (State other : {State::pending, State::running, State::awaitingUser, State::fail, State::skipped}) {
    model.setChecks({row("a", "a", State::pass), row("b", "b", other)});
    EXPECT_FALSE(model.checksPassed()) << int(other);
  }
  model.setChecks({row("a", "a", State::pass)});
  EXPECT_TRUE(model.checksPassed());
}

TEST_F(ChecksTest, AToolThatCannotStartAddsTheErrorRow) {
  // The tool cannot be started, so the error row is appended after the four initial rows.
  tool_.setMissing(true);
  AppModel& model = makeModel();
  // Baseline taken after makeModel, so any reads made while the model is built are not counted.
  const int loginReads = services_->loginItem.statusReads;
  finish(model.runChecks());
  ASSERT_EQ(model.checks().size(), 5);
  EXPECT_EQ(model.checks().mid(0, 4), AppModel::initialChecks());
  const CheckItem& error = model.checks().at(4);
  EXPECT_EQ(error.id, QStringLiteral("error"));
  EXPECT_EQ(error.title, QStringLiteral("Running the checks"));
  EXPECT_EQ(error.state, State::fail);
  ASSERT_TRUE(error.detail);
  EXPECT_FALSE(error.detail->isEmpty());
  EXPECT_FALSE(error.fix);
  EXPECT_FALSE(error.action);
  EXPECT_FALSE(model.checksRunning());
  // The refresh ran: it reads the login item's state (and its change handler
  // reads it once more).
  EXPECT_EQ(services_->loginItem.statusReads - loginReads, 2);
}

TEST_F(ChecksTest, ASecondRunWhileOneIsUnderWayReturnsAtOnce) {
  // The first run's tool is held waiting; the second call sees checksRunning set and returns
  // without touching the rows.
  tool_.set(QStringLiteral("check.wait"), "");
  tool_.set(QStringLiteral("check"), R"({"id":"drive","title":"Drive","state":"pass"})");
  AppModel& model = makeModel();
  bool firstDone = false;
  auto first = [](AppModel* m, bool* flag) -> QCoro::Task<> {
    co_await m->runChecks();
    *flag = true;
  }(&model, &firstDone);
  ASSERT_TRUE(model.checksRunning());
  const QList<CheckItem> shown{row("mine", "set meanwhile", State::fail)};
  // The first run copies checks_ for each line it merges, so it merges into these rows, which is
  // why the ids end as mine, drive.
  model.setChecks(shown);
  finish(model.runChecks(), 5s);  // returns without waiting for the first
  EXPECT_EQ(model.checks(), shown);
  EXPECT_TRUE(model.checksRunning());
  ASSERT_TRUE(pumpUntil([&] { return tool_.count(QStringLiteral("check --json")) == 1; }));

  // Once "go" is set the first run finishes; firstDone shows it.
  tool_.set(QStringLiteral("go"), "");
  ASSERT_TRUE(pumpUntil([&] { return firstDone; }));
  EXPECT_EQ(ids(), (QStringList{"mine", "drive"}));
  EXPECT_FALSE(model.checksRunning());
}

// The page that started a run goes while the tool waits: the tool is
// stopped there and then, the rows so far stay, the status is read, and the
// model says no run is under way, so the next run starts.
TEST_F(ChecksTest, ARunTiedToAPageEndsWithThePageAndStopsTheTool) {
  tool_.set(QStringLiteral("check.wait"), "");
  // The first run's output differs from later runs', so the two runs can be told apart by which
  // row passes.
  tool_.set(QStringLiteral("check.first"), R"({"id":"running","title":"Orvolan is running","state":"pass"})" "\n");
  tool_.set(QStringLiteral("check"), R"({"id":"drive","title":"Drive","state":"pass"})" "\n");
  AppModel& model = makeModel();
  auto page = std::make_unique<QObject>();
  bool done = false;
  auto run = [](AppModel* m, QPointer<QObject> p, bool* flag) -> QCoro::Task<> {
    co_await m->runChecks(p);
    *flag = true;
  }(&model, page.get(), &done);
  // Waits until the first line has been merged, so the tool is now waiting.
  ASSERT_TRUE(pumpUntil([&] { return model.checks().at(0).state == State::pass; }));
  // Destroying the page fires destroyed, and runChecks then stops the line stream.
  page.reset();
  ASSERT_TRUE(pumpUntil([&] { return done; }, 60s));
  // No "waited" file means the tool was stopped before its wait ended.
  EXPECT_FALSE(QFile::exists(tool_.path(QStringLiteral("check.waited"))));  // stopped while it waited
  EXPECT_EQ(model.checks().at(0).state, State::pass);
  EXPECT_EQ(model.checks().at(1).state, State::pending);
  EXPECT_FALSE(model.checksRunning());
  // A run ended by its page still does the closing refresh, once.
  EXPECT_EQ(tool_.count(QStringLiteral("status --json")), 1);

  // The second run starts because the first one cleared checksRunning.
  tool_.remove(QStringLiteral("check.wait"));
  finish(model.runChecks());
  EXPECT_EQ(tool_.count(QStringLiteral("check --json")), 2);
  EXPECT_EQ(model.checks().at(1).state, State::pass);
}

// Only a setup row with id "mount" in fail counts; a failing login row next to it does not.
TEST_F(ChecksTest, MountFailedReadsTheSetupMountRow) {
  AppModel& model = makeModel();
  EXPECT_FALSE(model.mountFailed());
  for (State s : {State::pending, State::running, State::awaitingUser, State::pass, State::skipped}) {
    model.setSetupTasks({row("login", "l", State::fail), row("mount", "m", s)});
    EXPECT_FALSE(model.mountFailed()) << int(s);
  }
  model.setSetupTasks({row("login", "l", State::pass), row("mount", "m", State::fail)});
  EXPECT_TRUE(model.mountFailed());
}

TEST_F(ChecksTest, SettingsFixesOpenTheirPlaceAndRunNoChecks) {
  AppModel& model = makeModel();
  // loginItems goes through the service manager rather than the workspace, so only two URLs are
  // opened. No fix runs the tool or touches the rows.
  finish(model.fix(FixAction::privacySettings));
  finish(model.fix(FixAction::storageSettings));
  finish(model.fix(FixAction::loginItems));
  EXPECT_EQ(workspace_.opened,
            (std::vector<QString>{
                QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders"),
                QStringLiteral("x-apple.systempreferences:com.apple.settings.Storage")}));
  EXPECT_EQ(services_->loginItemsOpened, 1);
  EXPECT_TRUE(tool_.calls().isEmpty());
  EXPECT_TRUE(model.checks().isEmpty());
}

TEST_F(ChecksTest, RestartFixWithTheAgentEnabledRestartsWaitsForTheMountAndRunsTheChecks) {
  services_->agent.status = ServiceStatus::enabled;
  // Calls show three status reads before the check run, the third reporting the drive mounted.
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(false));
  tool_.set(QStringLiteral("status.3"), FakeTool::statusJSON(true));
  tool_.set(QStringLiteral("check"), R"({"id":"running","title":"Orvolan is running","state":"pass"})");
  AppModel& model = makeModel();
  model.setChecks({row("running", "Orvolan is running", State::fail, QStringLiteral("stopped"),
                       QStringLiteral("Restart it."), FixAction::restart),
                   row("drive", "Drive", State::fail)});
  // What the running row said while the restart ran.
  std::optional<CheckItem> duringRestart;
  tool_.set(QStringLiteral("restart.sh"), "touch \"$ORVOLAN_FAKE_DIR/restarted\"");
  // The first checksChanged is the running row being marked, before the restart command runs.
  QObject::connect(&model, &AppModel::checksChanged, [&] {
    if (!duringRestart) duringRestart = model.checks().at(0);
  });
  clock_->setAutoAdvance(true);
  finish(model.fix(FixAction::restart));

  ASSERT_TRUE(duringRestart);
  // detail and state change and fix is cleared, but the row's action is kept.
  EXPECT_EQ(*duringRestart, row("running", "Orvolan is running", State::running, QStringLiteral("Restarting Orvolan…"),
                                std::nullopt, FixAction::restart));
  // restart, three polls (mounted at the third), then the check run and its closing refresh.
  EXPECT_EQ(tool_.calls(), (QStringList{"restart", "status --json", "status --json", "status --json", "check --json",
                                        "status --json"}));
  EXPECT_EQ(clock_->sleepsAsked(), 3u);  // one second before each look
  EXPECT_EQ(model.checks().at(0).state, State::pass);
  EXPECT_EQ(services_->agent.registers, 0);
}

// Mounted at the first read: a single one-second sleep, then the check run.
TEST_F(ChecksTest, RestartFixEndsItsWaitAtTheFirstMountedRead) {
  services_->agent.status = ServiceStatus::enabled;
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true));
  AppModel& model = makeModel();
  clock_->setAutoAdvance(true);
  finish(model.fix(FixAction::restart));
  EXPECT_EQ(tool_.calls(), (QStringList{"restart", "status --json", "check --json", "status --json"}));
  EXPECT_EQ(clock_->elapsed(), 1s);
}

TEST_F(ChecksTest, RestartFixGivesUpThirtySecondsAfterTheRestartReturned) {
  services_->agent.status = ServiceStatus::enabled;
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(false));
  tool_.set(QStringLiteral("restart.exit"), "3");  // a failed restart changes nothing
  AppModel& model = makeModel();
  clock_->setAutoAdvance(true);
  finish(model.fix(FixAction::restart));
  // Reads at 1 s, 2 s, ... 30 s; the one at 30 s ends the wait.
  EXPECT_EQ(tool_.count(QStringLiteral("status --json")), 30 + 1);
  EXPECT_EQ(clock_->elapsed(), 30s);
  // Index 31 follows one restart and thirty polls.
  EXPECT_EQ(tool_.calls().at(31), QStringLiteral("check --json"));
}

TEST_F(ChecksTest, RestartFixWithTheAgentOffRegistersItInsteadAndWithoutARunningRowChangesNoRow) {
  // With the agent not registered, registerDrive is called instead of the restart command. Its
  // error is ignored and the wait goes on.
  services_->agent = {.status = ServiceStatus::notRegistered, .registerError = QStringLiteral("no")};
  tool_.set(QStringLiteral("status"), FakeTool::statusJSON(true));
  AppModel& model = makeModel();
  const QList<CheckItem> rows{row("drive", "Drive", State::fail)};
  model.setChecks(rows);
  testing::SignalCount changed(&model, &AppModel::checksChanged);
  clock_->setAutoAdvance(true);
  bool done = false;
  auto run = [](AppModel* m, bool* flag) -> QCoro::Task<> {
    co_await m->fix(FixAction::restart);
    *flag = true;
  }(&model, &done);
  // Checked before the event loop runs. Without a "running" row, restartSequence changes no row
  // before its first sleep.
  EXPECT_EQ(changed.count(), 0);  // no "running" row: nothing changed before the wait
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(services_->agent.registers, 1);
  EXPECT_EQ(tool_.count(QStringLiteral("restart")), 0);
  // Mounted at the first poll, then the check run and its refresh.
  EXPECT_EQ(tool_.calls(), (QStringList{"status --json", "check --json", "status --json"}));
}

}  // namespace
}  // namespace orvolan
