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
  connect(&model_, &AppModel::statusChanged, this, &MenuContent::rebuild);
  connect(&model_, &AppModel::menuOpensAtLoginChanged, this, &MenuContent::rebuild);
  connect(menu_, &QMenu::aboutToShow, this, &MenuContent::rebuild);
  rebuild();
}

MenuContent::~MenuContent() { delete menu_; }

QString MenuContent::stateWord(const DriveStatus& status) { return DriveState::of(status).text(); }

void MenuContent::rebuild() {
  // Items are replaced, never edited: an action that is running stays alive
  // until the event loop deletes it.
  for (QAction* action : menu_->actions()) {
    menu_->removeAction(action);
    action->deleteLater();
  }
  auto add = [this](const QString& text) {
    auto* action = new QAction(text, menu_);
    menu_->addAction(action);
    return action;
  };
  auto divider = [this] { menu_->addSeparator(); };

  const std::optional<DriveStatus>& status = model_.status();
  if (status) {
    add(QStringLiteral("Orvolan · ") + stateWord(*status))->setEnabled(false);
    if (status->mounted && status->volume_used) {
      add(byteText(*status->volume_used) + QStringLiteral(" used · ") + byteText(status->saved.value_or(0)) +
          QStringLiteral(" saved"))
          ->setEnabled(false);
    }
    divider();
  }

  if (model_.setupComplete()) {
    connect(add(QStringLiteral("Open Orvolan")), &QAction::triggered, this,
            [this] { openWindow_(Screen::dashboard()); });
  } else {
    connect(add(QStringLiteral("Set Up Orvolan…")), &QAction::triggered, this,
            [this] { openWindow_(Screen::onboarding(Screen::Step::welcome)); });
  }
  if (!CommandLineTool::isInstalled()) {
    connect(add(QStringLiteral("Install Command-Line Tool…")), &QAction::triggered, this, [] {
      const auto installed = CommandLineTool::install();
      if (!installed && !CommandLineTool::isCancelled(installed.error())) {
        QMessageBox::warning(nullptr, QStringLiteral("Orvolan"),
                             CommandLineTool::localizedDescription(installed.error()));
      }
    });
  }
  connect(add(QStringLiteral("Check for Updates…")), &QAction::triggered, this, [this] {
    if (UpdateController* controller = updater_.controller()) controller->checkForUpdates();
  });
  connect(add(QStringLiteral("Run Checks…")), &QAction::triggered, this, [this] {
    openWindow_(Screen::checks());
    detach(model_.runChecks());
  });
  divider();

  QAction* login = add(QStringLiteral("Open Menu at Login"));
  login->setCheckable(true);
  login->setChecked(model_.menuOpensAtLogin());
  connect(login, &QAction::triggered, this, [this](bool on) { model_.setMenuOpensAtLogin(on); });

  if (status) {
    const QString log = status->log;
    connect(add(QStringLiteral("Show Log")), &QAction::triggered, this,
            [this, log] { model_.workspace().open(QUrl::fromLocalFile(log)); });
  }
  connect(add(QStringLiteral("Uninstall Orvolan…")), &QAction::triggered, this,
          [this] { openWindow_(Screen::uninstall()); });
  connect(add(QStringLiteral("Quit Orvolan Menu")), &QAction::triggered, this, [] { QApplication::quit(); });
}

}  // namespace orvolan
