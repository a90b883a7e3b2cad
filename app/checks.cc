// The health checks and their fixes.
#include <algorithm>
#include <chrono>

#include <QScopeGuard>
#include <QUrl>

#include "app/cli.h"
#include "app/model.h"
#include "app/service.h"

namespace orvolan {

namespace {

using State = CheckItem::State;
using namespace std::chrono_literals;

CheckItem pendingRow(const QString& id, const QString& title) {
  return CheckItem{id, title, State::pending, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

const QList<CheckItem>& AppModel::initialChecks() {
  static const QList<CheckItem> rows{
      pendingRow(QStringLiteral("running"), QStringLiteral("Orvolan is running")),
      pendingRow(QStringLiteral("drive"), QStringLiteral("Drive is mounted and writable")),
      pendingRow(QStringLiteral("login"), QStringLiteral("Starts at login")),
      pendingRow(QStringLiteral("space"), QStringLiteral("Room on this Mac")),
  };
  return rows;
}

bool AppModel::checksPassed() const {
  if (checks_.isEmpty() || checksRunning_) return false;
  return std::all_of(checks_.begin(), checks_.end(), [](const CheckItem& row) { return row.state == State::pass; });
}

bool AppModel::mountFailed() const {
  return std::any_of(setupTasks_.begin(), setupTasks_.end(),
                     [](const CheckItem& row) { return row.id == QLatin1String("mount") && row.state == State::fail; });
}

QCoro::Task<> AppModel::runChecks(QPointer<QObject> tiedTo) {
  if (checksRunning_) co_return;
  auto alive = alive_;
  const bool tied = !tiedTo.isNull();
  setChecksRunning(true);
  setChecks(initialChecks());

  QStringList arguments{QStringLiteral("check"), QStringLiteral("--json")};
  CLI::Lines lines = cli_.lines(std::move(arguments));
  // The page that ran it goes: the tool is stopped at once and its output
  // counts as ended. Disconnected before `lines` goes, however the run ends.
  QMetaObject::Connection stopWithPage;
  if (tied) stopWithPage = QObject::connect(tiedTo.data(), &QObject::destroyed, [&lines] { lines.stop(); });
  const auto disconnect = qScopeGuard([&stopWithPage] { QObject::disconnect(stopWithPage); });
  for (;;) {
    std::expected<std::optional<QString>, CLI::Error> next = co_await lines.next();
    if (!*alive) co_return;
    if (!next) {
      // The tool could not be started or its output not read: say so below
      // whatever rows came in before.
      QList<CheckItem> rows = checks_;
      rows.append(CheckItem{QStringLiteral("error"), QStringLiteral("Running the checks"), State::fail,
                            CLI::localizedDescription(next.error()), std::nullopt, std::nullopt});
      setChecks(std::move(rows));
      break;
    }
    if (!next->has_value()) break;  // the output ended; the exit status is not looked at
    if (tied && tiedTo.isNull()) break;  // the page that ran it is gone: like the end of the output
    std::optional<CheckItem> row = CheckItem::decode(next->value().toUtf8());
    if (!row) continue;  // not a check row: skipped without a message
    QList<CheckItem> rows = checks_;
    auto same = std::find_if(rows.begin(), rows.end(), [&](const CheckItem& r) { return r.id == row->id; });
    if (same != rows.end()) {
      *same = std::move(*row);
    } else {
      rows.append(std::move(*row));
    }
    setChecks(std::move(rows));
  }

  co_await refresh();
  if (!*alive) co_return;
  setChecksRunning(false);
}

QCoro::Task<> AppModel::fix(FixAction action) {
  switch (action) {
    case FixAction::privacySettings:
      workspace_->open(QUrl(QString::fromLatin1(kPrivacySettingsURL)));  // the result is not looked at
      break;
    case FixAction::storageSettings:
      workspace_->open(QUrl(QString::fromLatin1(kStorageSettingsURL)));
      break;
    case FixAction::loginItems:
      service_.manager().openSystemSettingsLoginItems();
      break;
    case FixAction::restart:
      co_await restartSequence();
      break;
  }
}

QCoro::Task<> AppModel::restartSequence() {
  auto alive = alive_;
  {
    QList<CheckItem> rows = checks_;
    auto running = std::find_if(rows.begin(), rows.end(),
                                [](const CheckItem& r) { return r.id == QLatin1String("running"); });
    if (running != rows.end()) {
      running->state = State::running;
      running->detail = QStringLiteral("Restarting Orvolan…");
      running->fix.reset();
      setChecks(std::move(rows));
    }
  }

  if (service_.agentStatus() == ServiceStatus::enabled) {
    QStringList arguments{QStringLiteral("restart")};
    // Ignored, as a failed registration below: the fresh check run shows
    // the state the drive is in.
    auto ignored = co_await cli_.run(std::move(arguments));
    (void)ignored;
    if (!*alive) co_return;
  } else {
    auto ignored = service_.registerDrive();
    (void)ignored;
  }

  const Clock::WallTime start = clock_->wallNow();
  for (;;) {
    co_await clock_->sleep(1s);
    if (!*alive) co_return;
    co_await refresh();
    if (!*alive) co_return;
    if (status_ && status_->mounted) break;
    if (clock_->wallNow() - start >= 30s) break;
  }
  co_await runChecks();
}

}  // namespace orvolan
