/*
 * Gives the app its update entry points on Linux: a check for updates shows a message box that
 * sends the user to the package manager, and one shared Updater holds that controller. At quit,
 * the updater decides from two injected inputs, the setup state and the top-level windows, whether
 * to install now.
 */
#include "app/views/updater.h"

#include "app/model.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace orvolan {

void PackageManagerUpdates::checkForUpdates() {
  QMessageBox box;
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(QStringLiteral("Orvolan"));
  box.setText(QStringLiteral("Orvolan updates come from your system's package manager."));
  box.setInformativeText(
      QStringLiteral("Update Orvolan the way you installed it, for example with your distribution's "
                     "software updates or its package tool."));
  box.exec();
}

Updater& Updater::shared() {
  // Built on the first call and returned by every later one.
  static Updater* updater =
      new Updater([](Updater&) { return std::make_unique<PackageManagerUpdates>(); });
  return *updater;
}

Updater::Inputs Updater::Inputs::system() {
  return {.setupComplete = [] { return AppModel::shared().setupComplete(); },
          .windows = [] { return QApplication::topLevelWidgets(); }};
}

Updater::Updater(std::function<std::unique_ptr<UpdateController>(Updater&)> makeController, Inputs inputs)
    : inputs_(std::move(inputs)) {
  // Runs after inputs_ is set, because the factory is handed this updater as the controller's
  // delegate.
  controller_ = makeController(*this);
}

bool isVisibleMainCapable(const QWidget* window) {
  if (!window || !window->isWindow() || !window->isVisible()) return false;
  // Only the exact Qt::Window type counts, so a visible dialog, tool window or tooltip does not
  // hold the update back for quit.
  return window->windowType() == Qt::Window;
}

bool Updater::willInstallUpdateOnQuit(const std::function<void()>& immediateInstallation) {
  if (!inputs_.setupComplete()) return false;
  // Example: setup is complete and the only visible top-level widget is a tooltip, so nothing
  // matches, the installation runs now and the answer is true.
  for (const QWidget* window : inputs_.windows()) {
    if (isVisibleMainCapable(window)) return false;
  }
  immediateInstallation();
  return true;
}

}  // namespace orvolan
