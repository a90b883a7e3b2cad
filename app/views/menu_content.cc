/*
 * Builds the tray icon's menu once and keeps it in step with the app model. The constructor
 * creates every action in menu order, wires each one to the model, the updater or the openWindow
 * callback, and calls refreshItems once so the first showing is already right. After that,
 * refreshItems only changes text, visibility and ticks. It runs on the model's status and
 * login-flag signals and on the menu's aboutToShow, so the action objects stay the same for the
 * menu's whole life.
 */
#include "app/views/menu_content.h"

#include "app/command_link.h"
#include "app/model.h"
#include "app/views/byte_text.h"
#include "app/views/dashboard.h"
#include "app/views/tasks.h"
#include "app/views/updater.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QUrl>

namespace orvolan {

MenuContent::MenuContent(AppModel& model, Updater& updater, std::function<void(const Screen&)> openWindow,
                         QObject* parent)
    : QObject(parent), model_(model), updater_(updater), openWindow_(std::move(openWindow)), menu_(new QMenu) {
  menu_->setObjectName(QStringLiteral("menu"));
  menu_->setTitle(QStringLiteral("Orvolan"));
  auto add = [this](const QString& text) {
    auto* action = new QAction(text, menu_);
    menu_->addAction(action);
    return action;
  };

  // The two status lines are disabled so they read as text that cannot be chosen; refreshItems
  // fills in their text and visibility.
  stateLine_ = add({});
  stateLine_->setEnabled(false);
  figuresLine_ = add({});
  figuresLine_->setEnabled(false);
  statusDivider_ = menu_->addSeparator();

  open_ = add(QStringLiteral("Open Orvolan"));
  connect(open_, &QAction::triggered, this, [this] { openWindow_(Screen::dashboard()); });
  setUp_ = add(QStringLiteral("Set Up Orvolan…"));
  connect(setUp_, &QAction::triggered, this, [this] { openWindow_(Screen::onboarding(Screen::Step::welcome)); });
  installCLI_ = add(QStringLiteral("Install Command-Line Tool…"));
  // A failed install shows a warning unless the error reports a cancel; a success shows nothing.
  connect(installCLI_, &QAction::triggered, this, [this] {
    const auto installed = model_.commandLink().install();
    if (!installed && !CommandLineTool::isCancelled(installed.error())) {
      QMessageBox::warning(nullptr, QStringLiteral("Orvolan"), CommandLineTool::localizedDescription(installed.error()));
    }
  });
  connect(add(QStringLiteral("Check for Updates…")), &QAction::triggered, this, [this] {
    // Does nothing while the updater has no controller.
    if (UpdateController* controller = updater_.controller()) controller->checkForUpdates();
  });
  connect(add(QStringLiteral("Run Checks…")), &QAction::triggered, this, [this] {
    // The checks screen opens first, so the page is on show while the run is under way.
    openWindow_(Screen::checks());
    detach(model_.runChecks());
  });
  menu_->addSeparator();

  login_ = add(QStringLiteral("Open Menu at Login"));
  login_->setCheckable(true);
  // triggered carries the new checked state; refreshItems sets the tick again from the model.
  connect(login_, &QAction::triggered, this, [this](bool on) { model_.setMenuOpensAtLogin(on); });
  showLog_ = add(QStringLiteral("Show Log"));
  connect(showLog_, &QAction::triggered, this, [this] { model_.workspace().open(QUrl::fromLocalFile(log_)); });
  connect(add(QStringLiteral("Uninstall Orvolan…")), &QAction::triggered, this,
          [this] { openWindow_(Screen::uninstall()); });
  connect(add(QStringLiteral("Quit Orvolan Menu")), &QAction::triggered, this, [] { QApplication::quit(); });

  // Only the status and the login flag are signalled; the setup flag and the command link are read
  // again when the menu opens, through aboutToShow.
  connect(&model_, &AppModel::statusChanged, this, &MenuContent::refreshItems);
  connect(&model_, &AppModel::menuOpensAtLoginChanged, this, &MenuContent::refreshItems);
  connect(menu_, &QMenu::aboutToShow, this, &MenuContent::refreshItems);
  refreshItems();
}

// menu_ has no Qt parent, so it is deleted here, and its actions go with it.
MenuContent::~MenuContent() { delete menu_; }

QString MenuContent::stateWord(const DriveStatus& status) { return DriveState::of(status).text(); }

void MenuContent::refreshItems() {
  // QAction's setters signal only a change, so items that stay as they were
  // are not touched on screen.
  const std::optional<DriveStatus>& status = model_.status();
  stateLine_->setVisible(status.has_value());
  statusDivider_->setVisible(status.has_value());
  if (status) stateLine_->setText(QStringLiteral("Orvolan · ") + stateWord(*status));
  // Figures need a mounted status with volume_used; saved falls back to 0, so a status with used
  // bytes but no saved value reads "… used · 0 bytes saved".
  const bool figures = status && status->mounted && status->volume_used;
  figuresLine_->setVisible(figures);
  if (figures) {
    figuresLine_->setText(byteText(*status->volume_used) + QStringLiteral(" used · ") +
                          byteText(status->saved.value_or(0)) + QStringLiteral(" saved"));
  }

  const bool setupComplete = model_.setupComplete();
  open_->setVisible(setupComplete);
  setUp_->setVisible(!setupComplete);
  installCLI_->setVisible(!model_.commandLink().isInstalled());

  login_->setChecked(model_.menuOpensAtLogin());
  // Show Log is hidden whenever there is no status, so log_ always holds the path of a status that
  // was shown.
  showLog_->setVisible(status.has_value());
  if (status) log_ = status->log;
}

}  // namespace orvolan
