// The setup run: the work behind the onboarding's setup page.
#include <algorithm>
#include <chrono>

#include <QDir>
#include <QFileInfo>

#include "app/cli.h"
#include "app/model.h"
#include "app/service.h"

namespace orvolan {

namespace {

using State = CheckItem::State;
using namespace std::chrono_literals;

const QString kLogin = QStringLiteral("login");
const QString kMount = QStringLiteral("mount");
const QString kFinder = QStringLiteral("finder");
const QString kCli = QStringLiteral("cli");

CheckItem pendingRow(const QString& id, const QString& title) {
  return CheckItem{id, title, State::pending, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

QList<CheckItem> AppModel::freshSetupTasks() const {
  QList<CheckItem> rows{
      pendingRow(kLogin, QStringLiteral("Start your drive at login")),
      pendingRow(kMount, QStringLiteral("Create and mount your drive at ~/Orvolan")),
      pendingRow(kFinder, QStringLiteral("Add the drive to Finder")),
  };
  if (choices_.installCLI) rows.append(pendingRow(kCli, QStringLiteral("Install the orvolan command")));
  return rows;
}

bool AppModel::firstRun() const {
  // Anything at that path, folder or plain file, means the daemon has been here.
  return !QFileInfo::exists(QDir::homePath() + QStringLiteral("/Library/Application Support/Orvolan/store"));
}

bool AppModel::setupDone() const {
  if (setupTasks_.isEmpty()) return false;
  return std::all_of(setupTasks_.begin(), setupTasks_.end(), [](const CheckItem& row) {
    return row.state == State::pass || row.state == State::skipped || (row.id == kCli && row.state == State::fail);
  });
}

void AppModel::setSetupRow(const QString& id, CheckItem::State state, std::optional<QString> detail,
                           std::optional<QString> fix) {
  auto row = std::find_if(setupTasks_.begin(), setupTasks_.end(), [&](const CheckItem& r) { return r.id == id; });
  if (row == setupTasks_.end()) return;
  row->state = state;
  row->detail = std::move(detail);
  row->fix = std::move(fix);
  emit setupTasksChanged();
}

QCoro::Task<> AppModel::runSetup() {
  auto alive = alive_;

  setSetupTasks(freshSetupTasks());
  // Sampled once, before the login row: a store made while the run goes on
  // does not change the mount row's text.
  const bool first = firstRun();

  // The "login" row.
  setSetupRow(kLogin, State::running);
  if (auto registered = service_.registerDrive(); !registered) {
    setSetupRow(kLogin, State::fail, registered.error().localizedDescription(),
                QStringLiteral("Open System Settings › General › Login Items and turn on Orvolan."));
    co_return;
  }
  if (service_.needsApproval()) service_.manager().openSystemSettingsLoginItems();
  // The approval wait has no limit; the row waits in fail so that the setup
  // page offers its buttons meanwhile.
  while (service_.needsApproval()) {
    setSetupRow(kLogin, State::fail, QStringLiteral("Orvolan is switched off in Login Items."),
                QStringLiteral("Turn on Orvolan in the Login Items window that just opened; setup continues on its own."));
    co_await clock_->sleep(1s);
    if (!*alive) co_return;
  }
  setMenuOpensAtLogin(choices_.menuAtLogin);
  setSetupRow(kLogin, State::pass, QStringLiteral("Registered with macOS; it shows in System Settings › Login Items."));

  // The "mount" row.
  if (status_ && status_->attach_error) {
    QStringList arguments{QStringLiteral("restart")};
    // Ignored: the mount wait below shows what the restart achieved.
    auto ignored = co_await cli_.run(std::move(arguments));
    (void)ignored;
    if (!*alive) co_return;
  }
  setSetupRow(kMount, State::running,
              first ? QStringLiteral("Formatting an 8 TB volume. This takes a moment the first time.")
                    : QStringLiteral("Starting the drive."));
  const Clock::WallTime start = clock_->wallNow();
  for (;;) {
    if (status_ && status_->mounted) {
      setSetupRow(kMount, State::pass, QStringLiteral("Mounted at ~/Orvolan."));
      break;
    }
    if (status_ && status_->attach_error) {
      setSetupRow(kMount, State::fail, QStringLiteral("The drive could not be attached: ") + *status_->attach_error,
                  QStringLiteral("If you clicked Don't Allow, open Privacy & Security › Files & Folders, turn on "
                                 "Network Volumes for Orvolan, then click Try Again."));
      co_return;
    }
    if (clock_->wallNow() - start > 300s) {
      setSetupRow(kMount, State::fail, QStringLiteral("The drive did not mount within 5 minutes."),
                  QStringLiteral("Choose Show Log from the Orvolan menu; the last lines name what blocked the mount."));
      co_return;
    }
    if (clock_->wallNow() - start > 4s) {
      setSetupRow(kMount, State::awaitingUser,
                  QStringLiteral("macOS is asking for your permission. In the dialog “Orvolan would like to access "
                                 "files on a network volume”, click Allow. The drive is served from this Mac over a "
                                 "private connection that never leaves it."));
    }
    co_await clock_->sleep(1s);
    if (!*alive) co_return;
    co_await refresh();
    if (!*alive) co_return;
  }

  // The "finder" row. No suspension since the mount test above, so the
  // status it saw mounted is the one here.
  setSetupRow(kFinder, State::running);
  ensureVolumeIcon(status_->mountpoint);
  setSetupRow(kFinder, State::pass, QStringLiteral("In Finder's sidebar under Locations, with its own icon."));

  // The "cli" row, when chosen (read again now).
  if (choices_.installCLI) co_await installCommandLineTool();
}

}  // namespace orvolan
