#pragma once

// The menu of the menu-bar icon: the drive's state in one or two lines, then
// every action of the app.

#include <QMenu>
#include <QObject>
#include <QString>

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

  // Sets the items from the model, the command link and the setup flag as
  // they are now. Runs whenever a member the menu reads changes, and each
  // time the menu opens. The items are made once and changed in place
  // (text, shown or not, ticked): an open menu keeps the action under the
  // pointer, and a change that alters nothing alters nothing on screen.
  void refreshItems();

  // The state word of the first line (after "Orvolan · "): the text of the
  // drive's state, as the dashboard's header decides it.
  static QString stateWord(const DriveStatus& status);

 private:
  AppModel& model_;
  Updater& updater_;
  std::function<void(const Screen&)> openWindow_;
  QMenu* menu_;
  // Owned by menu_, in menu order.
  QAction* stateLine_;
  QAction* figuresLine_;
  QAction* statusDivider_;
  QAction* open_;
  QAction* setUp_;
  QAction* installCLI_;
  QAction* login_;
  QAction* showLog_;
  QString log_;  // the log of the status the items were last set from
};

}  // namespace orvolan
