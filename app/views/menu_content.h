#pragma once

// The menu of the menu-bar icon: the drive's state in one or two lines, then
// every action of the app.

#include <QMenu>
#include <QObject>

#include <functional>

namespace orvolan {

class AppModel;
class Updater;
struct DriveStatus;
struct Screen;

class MenuContent : public QObject {
 public:
  // `openWindow` opens the main window with a screen (sets the screen,
  // shows the window, activates the app).
  MenuContent(AppModel& model, Updater& updater, std::function<void(const Screen&)> openWindow,
              QObject* parent = nullptr);
  ~MenuContent() override;

  QMenu* menu() const { return menu_; }

  // Builds the items from the model, the command link and the setup flag as
  // they are now. Runs whenever a member the menu reads changes, and each
  // time the menu opens.
  void rebuild();

  // The state word of the first line (after "Orvolan · "): the text of the
  // drive's state, as the dashboard's header decides it.
  static QString stateWord(const DriveStatus& status);

 private:
  AppModel& model_;
  Updater& updater_;
  std::function<void(const Screen&)> openWindow_;
  QMenu* menu_;
};

}  // namespace orvolan
