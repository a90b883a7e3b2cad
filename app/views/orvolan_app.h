// The interactive menu-bar app.
#pragma once

#include <QObject>

#include <memory>

class QSystemTrayIcon;

namespace orvolan {

class AppModel;
class MainWindow;
class MenuContent;
class Updater;

// Runs the interactive app until it quits; returns the exit status.
int runOrvolanApp(int argc, char** argv);

// The app: the model first, the updater second, then the menu-bar icon with
// its menu and the main window "main", opened at launch exactly when setup is
// not complete.
class OrvolanApp : public QObject {
 public:
  OrvolanApp(AppModel& model, Updater& updater);
  ~OrvolanApp() override;

  // Shows the menu-bar icon, and the main window when setup is not complete.
  void launch();

  AppModel& model() const { return model_; }
  MainWindow* window() const { return window_.get(); }
  MenuContent* menu() const { return menu_.get(); }
  QSystemTrayIcon* tray() const { return tray_.get(); }

 private:
  void updateTrayIcon();

  AppModel& model_;
  Updater& updater_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<MenuContent> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace orvolan
