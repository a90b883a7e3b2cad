#pragma once

// The app's link to software updates. The controller is a seam: on a Mac it
// would be the update framework's standard controller; on Linux updates come
// from the system's package manager, so its controller only says so.

#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class QWidget;

namespace orvolan {

// What the menu asks of the update machinery.
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  virtual void checkForUpdates() = 0;
};

// Tells the user that updates come with the system's packages.
class PackageManagerUpdates final : public UpdateController {
 public:
  void checkForUpdates() override;
};

class Updater : public QObject {
 public:
  // The one updater, made on first use with the package-manager controller.
  static Updater& shared();

  // What the answer at quit looks at: whether setup is complete, and the
  // top-level windows.
  struct Inputs {
    std::function<bool()> setupComplete;
    std::function<QList<QWidget*>()> windows;
    // The shared model's and the application's.
    static Inputs system();
  };

  // Made with the controller that `makeController` returns; this updater is
  // the controller's delegate.
  explicit Updater(std::function<std::unique_ptr<UpdateController>(Updater&)> makeController,
                   Inputs inputs = Inputs::system());

  UpdateController* controller() const { return controller_.get(); }

  // The delegate's answer when an update is ready to be installed at quit:
  // false (install at quit) while setup is not complete or while a window
  // that can become the main window is visible; otherwise runs
  // `immediateInstallation` at once and answers true.
  bool willInstallUpdateOnQuit(const std::function<void()>& immediateInstallation);

 private:
  Inputs inputs_;
  std::unique_ptr<UpdateController> controller_;
};

// Whether `window` is a visible window that can become the main window (a
// plain top-level window, not a menu, tooltip, tool window or dialog).
bool isVisibleMainCapable(const QWidget* window);

}  // namespace orvolan
