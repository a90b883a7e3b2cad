#pragma once

// The main window "main" and the root view inside it, which shows the page
// that AppModel::screen names.

#include <QMainWindow>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace orvolan {

class AppModel;
struct Screen;

class RootView : public QWidget {
 public:
  // `dismissWindow` closes the main window; it never changes the screen.
  RootView(AppModel& model, std::function<void()> dismissWindow, QWidget* parent = nullptr);

  // The page on show (nullptr while the window is closed).
  QWidget* page() const { return page_; }

  // Pages width: 620 for the dashboard, 520 for every other page; 32 on
  // every side around it.
  static constexpr int dashboardWidth = 620;
  static constexpr int pageWidth = 520;
  static constexpr int margin = 32;

  // Makes the page of the current screen anew (also when it is the same
  // page: a page that comes back starts from its initial state).
  void showPage();
  // Drops the page and whatever state it held.
  void dropPage();

  // Sizes the page to its width and the height its text needs there, and
  // the window around it.
  void fitToPage();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppModel& model_;
  std::function<void()> dismissWindow_;
  QVBoxLayout* layout_;
  QPointer<QWidget> page_;
  bool fitPending_ = false;
};

// The window titled "Orvolan" with the id "main". Closing it only hides it;
// the app goes on in the menu bar.
class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(AppModel& model, QWidget* parent = nullptr);
  RootView* root() const { return root_; }

  // Sets the screen, shows the window (or brings it forward) and activates it.
  void openWith(const Screen& screen);

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  AppModel& model_;
  RootView* root_;
};

}  // namespace orvolan
