#include "app/model.h"

#include <QFileInfo>

#include "app/cli.h"
#include "app/service.h"
#include "app/xdg_service_manager.h"

namespace orvolan {

AppModel& AppModel::shared() {
  // Lives for the whole process; never destroyed, so no coroutine of it can
  // outlive it.
  static AppModel* model = new AppModel(Seams{});
  return *model;
}

AppModel::AppModel(Seams seams, QObject* parent)
    : QObject(parent),
      clock_(seams.clock),
      workspace_(seams.workspace),
      settings_(seams.settings),
      ownServices_(seams.services != nullptr ? nullptr : std::make_unique<XdgServiceManager>(currentBundlePath())),
      service_(seams.services != nullptr ? *seams.services : *ownServices_),
      commandLink_(seams.commandLink),
      cli_(std::move(seams.tool)) {
  if (commandLink_ == nullptr) {
    ownCommandLink_ = std::make_unique<CommandLineTool>();
    commandLink_ = ownCommandLink_.get();
  }
  if (workspace_ == nullptr) {
    ownWorkspace_ = std::make_unique<LinuxWorkspace>(currentBundlePath() + QStringLiteral("/Contents/Resources"));
    workspace_ = ownWorkspace_.get();
  }
  // The members' initial values, in their order. menuOpensAtLogin is set
  // directly: its change handler does not run at creation.
  status_.reset();
  screen_ = Screen::onboarding(Screen::Step::welcome);
  choices_ = SetupChoices{};
  setupTasks_.clear();
  checks_.clear();
  checksRunning_ = false;
  menuOpensAtLogin_ = service_.menuOpensAtLogin();
  uninstallState_ = UninstallState::idle();

  // The first page: the dashboard only for a drive that was set up and whose
  // agent is still on. The agent is asked only when the flag is set.
  if (settings_->setupComplete() && service_.agentStatus() == ServiceStatus::enabled) {
    screen_ = Screen::dashboard();
  }

  if (seams.startTasks) {
    // Started in this order, never awaited or cancelled: each runs on by
    // itself, and the model's alive flag ends it if the model goes first.
    restartIfUpdatePending();
    pollStatus();
  }
}

AppModel::~AppModel() { *alive_ = false; }

void AppModel::setStatus(DriveStatus status) {
  status_ = std::move(status);
  emit statusChanged();
}

void AppModel::setScreen(Screen screen) {
  if (screen == screen_) return;
  screen_ = screen;
  emit screenChanged();
}

void AppModel::setChoices(SetupChoices choices) {
  choices_ = choices;
  emit choicesChanged();
}

void AppModel::setSetupTasks(QList<CheckItem> rows) {
  if (rows == setupTasks_) return;
  setupTasks_ = std::move(rows);
  emit setupTasksChanged();
}

void AppModel::setChecks(QList<CheckItem> rows) {
  if (rows == checks_) return;
  checks_ = std::move(rows);
  emit checksChanged();
}

void AppModel::setChecksRunning(bool running) {
  if (running == checksRunning_) return;
  checksRunning_ = running;
  emit checksRunningChanged();
}

void AppModel::setMenuOpensAtLogin(bool on) {
  if (on != menuOpensAtLogin_) {
    menuOpensAtLogin_ = on;
    emit menuOpensAtLoginChanged();
  }
  // The change handler, on every write: act only when the live state differs.
  if (service_.menuOpensAtLogin() != on) service_.setMenuOpensAtLogin(on);
}

void AppModel::setUninstallState(UninstallState state) {
  if (state == uninstallState_) return;
  uninstallState_ = std::move(state);
  emit uninstallStateChanged();
}

bool AppModel::setupComplete() const {
  if (!settings_->setupComplete()) return false;
  return service_.agentStatus() == ServiceStatus::enabled;
}

QCoro::Task<> AppModel::refresh() {
  auto alive = alive_;
  QStringList arguments{QStringLiteral("status"), QStringLiteral("--json")};
  std::optional<DriveStatus> read = co_await cli_.json<DriveStatus>(std::move(arguments));
  if (!*alive) co_return;
  // A failed read keeps the status as it was; nothing is shown or logged.
  if (read) setStatus(std::move(*read));
  setMenuOpensAtLogin(service_.menuOpensAtLogin());
}

QCoro::Task<> AppModel::restartIfUpdatePending() {
  auto alive = alive_;
  co_await refresh();
  if (!*alive) co_return;
  if (status_ && status_->update_pending.value_or(false)) {
    QStringList arguments{QStringLiteral("restart"), QStringLiteral("--keep-mounted")};
    // The outcome is not looked at: the update is tried once per start.
    auto ignored = co_await cli_.run(std::move(arguments));
    (void)ignored;
  }
}

QCoro::Task<> AppModel::pollStatus() {
  auto alive = alive_;
  for (;;) {
    co_await refresh();
    if (!*alive) co_return;
    if (status_ && status_->mounted) ensureVolumeIcon(status_->mountpoint);
    co_await clock_->sleep(std::chrono::seconds(5));
    if (!*alive) co_return;
  }
}

void AppModel::ensureVolumeIcon(const QString& mountpoint) {
  // The marker is what keeps the poll from setting the icon every five
  // seconds: once it is there, nothing is loaded or set.
  if (QFileInfo::exists(mountpoint + QStringLiteral("/.VolumeIcon.icns"))) return;
  const std::optional<QString> resource = workspace_->resource(QStringLiteral("VolumeIcon"), QStringLiteral("icns"));
  if (!resource) return;
  const std::optional<QByteArray> image = loadIconImage(*resource);
  if (!image) return;
  // Not reported either way: the next poll looks again.
  workspace_->setIcon(*image, mountpoint);
}

}  // namespace orvolan
