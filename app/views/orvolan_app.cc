/*
 * Wires the menu-bar app so that the main window, the tray menu and the tray icon share one model.
 * The menu opens the window through a callback that sets a screen on it, and the tray icon follows
 * the model's mount status. runOrvolanApp creates the QApplication before any widget, builds the
 * app and runs the event loop.
 */
#include "app/views/orvolan_app.h"

#include "app/model.h"
#include "app/views/menu_content.h"
#include "app/views/root_view.h"
#include "app/views/symbols.h"
#include "app/views/updater.h"

#include <QApplication>
#include <QCursor>
#include <QSystemTrayIcon>

namespace orvolan {

// window_ is declared, and so built, before menu_, whose callback reaches the window; that
// callback only runs later, from the menu.
OrvolanApp::OrvolanApp(AppModel& model, Updater& updater)
    : model_(model),
      updater_(updater),
      window_(std::make_unique<MainWindow>(model)),
      menu_(std::make_unique<MenuContent>(model, updater,
                                          [this](const Screen& screen) { window_->openWith(screen); })),
      tray_(std::make_unique<QSystemTrayIcon>()) {
  tray_->setToolTip(QStringLiteral("Orvolan"));
  tray_->setContextMenu(menu_->menu());
  // The menu opens on a plain click too, as a menu-bar menu does.
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->menu()->popup(QCursor::pos());
  });
  connect(&model_, &AppModel::statusChanged, this, &OrvolanApp::updateTrayIcon);
  updateTrayIcon();
}

OrvolanApp::~OrvolanApp() = default;

void OrvolanApp::updateTrayIcon() {
  // No status yet counts as not mounted.
  const bool mounted = model_.status() && model_.status()->mounted;
  tray_->setIcon(trayIcon(mounted));
  tray_->setProperty("symbol", mounted ? QStringLiteral("externaldrive.fill") : QStringLiteral("externaldrive"));
}

void OrvolanApp::launch() {
  tray_->show();
  // The window, and with it the first page, only appears while setup is unfinished; otherwise the
  // app starts in the menu bar alone.
  if (!model_.setupComplete()) window_->show();
}

int runOrvolanApp(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvolan"));
  QApplication::setApplicationDisplayName(QStringLiteral("Orvolan"));
  QApplication::setWindowIcon(appIcon());
  // The app lives in the menu bar: closing the window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  AppModel& model = AppModel::shared();
  Updater& updater = Updater::shared();
  OrvolanApp orvolan(model, updater);
  orvolan.launch();
  return app.exec();
}

}  // namespace orvolan
