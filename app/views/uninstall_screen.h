#pragma once

// The page that takes the drive off this computer.

#include "app/views/page.h"

#include <QString>

#include <functional>
#include <optional>

namespace orvolan {

class AppModel;

class UninstallScreen : public Redrawn {
 public:
  // What the page does outside the app.
  struct Actions {
    // The folder chooser over `window`: the chosen folder, or nothing when
    // the user cancelled.
    std::function<std::optional<QString>(QWidget* window)> chooseDirectory;
    // Whether the app folder went to the trash (the app quits either way).
    std::function<bool()> moveAppToTrash;
    std::function<void()> quit;
    // The file dialog, the desktop's trash and the application's quit.
    static Actions system();
  };

  UninstallScreen(AppModel& model, std::function<void()> close, Actions actions = Actions::system(),
                  QWidget* parent = nullptr);

  bool exportFiles() const { return export_; }
  const QString& folder() const { return folder_; }
  bool deleteData() const { return deleteData_; }

  // "Choose…": asks for a folder; the copy goes into "Orvolan Files" inside it.
  void choose();

 protected:
  QWidget* build() override;

 private:
  QWidget* form();

  Actions actions_;
  AppModel& model_;
  std::function<void()> close_;
  bool export_ = true;
  QString folder_;
  bool deleteData_ = false;
};

// The app folder (the stand-in of the app bundle) that holds the running
// executable as <folder>.app/Contents/MacOS/<name>; nothing when the program
// does not run from one.
std::optional<QString> appBundlePath();

}  // namespace orvolan
