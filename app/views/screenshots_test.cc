// Pictures of the app for a person to look at: the open menu, every page of
// the main window. Runs on a desktop of its own (Xvfb with a tray host) and
// writes PNG files into <build>/screenshots/. Skips when Xvfb is missing.
#include "app/views/dashboard.h"
#include "app/views/desktop_testing.h"
#include "app/views/menu_content.h"
#include "app/views/orvolan_app.h"
#include "app/views/root_view.h"
#include "app/views/updater.h"
#include "app/views/view_testing.h"

#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

namespace orvolan {
namespace {

using State = CheckItem::State;
using testing::DesktopEnvironment;

::testing::Environment* const desktopEnvironment = testing::addDesktopEnvironment();

// The path comes from the build directory macro. mkpath creates any missing parents and also
// succeeds when the folder exists, so every save can call this without any set order.
QString shotDir() {
  const QString dir = QStringLiteral(ORVOLAN_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  return dir;
}

// Lets layouts, paints and the X server catch up.
void settleOnScreen(int rounds = 10) {
  // Each round delivers deferred deletions, processes events for up to 20 ms and then sleeps 10 ms
  // so the X server can draw. The default of 10 rounds sleeps at least 100 ms in total.
  for (int i = 0; i < rounds; ++i) {
    // Widgets removed with deleteLater are destroyed here, because processEvents on its own does
    // not deliver deferred deletions.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

// Each test gets a new view fixture, model and updater. Tests are skipped when no separate desktop
// could be started.
class Screenshots : public testing::ViewFixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp skips the test body as well.
    if (!DesktopEnvironment::desktop()) GTEST_SKIP() << "no Xvfb on this machine";
    // Grabbing the root window below reads the X display, so the xcb platform is required.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ViewFixture::SetUp();
    // Fixes the locale so the byte texts in the pictures stay the same on every machine, for
    // example "1.2 GB" rather than "1,2 GB".
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The app object built in saveMenu and in the launch test takes an updater, so one is created
    // for each test.
    updater_ = std::make_unique<Updater>([](Updater&) { return std::make_unique<PackageManagerUpdates>(); });
    makeModel();
  }

  // Settling, sizing the window to its hint and settling again makes the grab show the final
  // layout. grab() renders the widget itself, not what is on the screen.
  void saveWindow(MainWindow& window, const char* name) {
    settleOnScreen();
    window.adjustSize();
    settleOnScreen();

    const QString path = shotDir() + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
    ASSERT_TRUE(window.grab().save(path)) << path.toStdString();
  }

  // Each page gets its own window, which is closed after saving, so every picture starts from a
  // newly built page.
  void savePage(const Screen& screen, const char* name) {
    MainWindow window(*model_);
    window.openWith(screen);
    saveWindow(window, name);
    window.close();
  }

  // Opens the tray icon's menu under the icon and saves the top right of the
  // screen: the tray and the open menu.
  void saveMenu(const char* name) {
    OrvolanApp app(*model_, *updater_);
    app.tray()->show();
    // The tray icon has a geometry with nonzero width only once a tray host has embedded it; up to
    // 15 s is allowed for that.
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return QSystemTrayIcon::isSystemTrayAvailable() && app.tray()->geometry().width() > 0; },
        std::chrono::seconds(15)))
        << "no tray host";
    settleOnScreen(20);
    QMenu* menu = app.menu()->menu();
    menu->adjustSize();
    const QRect icon = app.tray()->geometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The menu opens below the icon and is pulled left so its right edge stays on screen. With
    // screen right 1279, a menu 220 wide and icon left 1200, x becomes min(1200, 1059) = 1059.
    const QPoint at(std::min(icon.left(), screen.right() - menu->sizeHint().width()), icon.bottom() + 2);
    menu->popup(at);
    settleOnScreen(20);
    // The menu and the icon are joined, the area is widened by 40 on the left, 6 at the top and 8
    // on the right and bottom, and the result is clipped to the screen.
    const QRect area = QRect(at, menu->size()).united(icon).adjusted(-40, -6, 8, 8).intersected(screen);
    // grabWindow(0) reads the root window, so the picture shows the tray and the menu as the X
    // server composed them.
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = shotDir() + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
    // A second picture shows the menu alone, as rendered by the widget.
    EXPECT_TRUE(menu->grab().save(shotDir() + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral("-only.png")));
    menu->hide();
    settleOnScreen();
  }

  // Four passing rows using the ids of the default check list, each with a detail.
  static QList<CheckItem> healthyChecks() {
    return {
        CheckItem{"running", "Orvolan is running", State::pass, QStringLiteral("orvod answers on 127.0.0.1:11120."), {}, {}},
        CheckItem{"drive", "Drive is mounted and writable", State::pass, QStringLiteral("~/Orvolan took a test write."), {}, {}},
        CheckItem{"login", "Starts at login", State::pass, QStringLiteral("The background service is registered."), {}, {}},
        CheckItem{"space", "Room on this Mac", State::pass, QStringLiteral("412 GB free."), {}, {}},
    };
  }

  std::unique_ptr<Updater> updater_;
};

TEST_F(Screenshots, MenuMounted) {
  setSetupComplete(true);
  setLinkInstalled(true);
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));
  saveMenu("menu-mounted");
}

TEST_F(Screenshots, MenuNotSetUp) {
  model_->setStatus(status(false, false));
  saveMenu("menu-not-set-up");
}

TEST_F(Screenshots, ChecksPageWithAFailedRow) {
  QList<CheckItem> rows = healthyChecks();
  // Only the drive row is replaced. Its fix text and restart action make the picture show the red
  // fix line and its button.
  rows[1] = CheckItem{"drive",
                      "Drive is mounted and writable",
                      State::fail,
                      QStringLiteral("~/Orvolan is not mounted."),
                      QStringLiteral("Restart Orvolan; if it still fails, choose Show Log from the Orvolan menu."),
                      FixAction::restart};
  model_->setChecks(rows);
  savePage(Screen::checks(), "checks-failed-row");
}

TEST_F(Screenshots, OnboardingPages) {
  savePage(Screen::onboarding(Screen::Step::welcome), "onboarding-1-welcome");
  savePage(Screen::onboarding(Screen::Step::consent), "onboarding-2-consent");
  // One task passed, one is awaiting the user and two are pending, so every state the setup page
  // draws appears.
  model_->setSetupTasks({
      CheckItem{"login", "Start your drive at login", State::pass,
                QStringLiteral("Registered with macOS; it shows in System Settings › Login Items."), {}, {}},
      CheckItem{"mount", "Create and mount your drive at ~/Orvolan", State::awaitingUser,
                QStringLiteral("macOS is asking for your permission. In the dialog “Orvolan would like to access "
                               "files on a network volume”, click Allow. The drive is served from this Mac over a "
                               "private connection that never leaves it."),
                {}, {}},
      CheckItem{"finder", "Add the drive to Finder", State::pending, {}, {}, {}},
      CheckItem{"cli", "Install the orvolan command", State::pending, {}, {}, {}},
  });
  savePage(Screen::onboarding(Screen::Step::setup), "onboarding-3-setup");
  // The failed task has a fix text but no action, so the check-list rules show the text without a
  // button.
  model_->setSetupTasks({
      CheckItem{"login", "Start your drive at login", State::pass,
                QStringLiteral("Registered with macOS; it shows in System Settings › Login Items."), {}, {}},
      CheckItem{"mount", "Create and mount your drive at ~/Orvolan", State::fail,
                QStringLiteral("The drive did not mount within 5 minutes."),
                QStringLiteral("Choose Show Log from the Orvolan menu; the last lines name what blocked the mount."), {}},
      CheckItem{"finder", "Add the drive to Finder", State::pending, {}, {}, {}},
  });
  savePage(Screen::onboarding(Screen::Step::setup), "onboarding-3-setup-failed");
  model_->setChecks(healthyChecks());
  // The verify page shows the check rows, so they are set before it is built.
  savePage(Screen::onboarding(Screen::Step::verify), "onboarding-4-verify");
  savePage(Screen::onboarding(Screen::Step::done), "onboarding-5-done");
}

TEST_F(Screenshots, Dashboard) {
  model_->setChecks(healthyChecks());
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));
  savePage(Screen::dashboard(), "dashboard-mounted");

  QList<CheckItem> rows = healthyChecks();
  rows[0] = CheckItem{"running", "Orvolan is running", State::fail, QStringLiteral("orvod is not running."),
                      QStringLiteral("Restart Orvolan."), FixAction::restart};
  rows[1].state = State::fail;
  rows[1].detail = QStringLiteral("~/Orvolan is not mounted.");
  model_->setChecks(rows);
  // The status carries a message, which the dashboard in need of attention can display.
  model_->setStatus(status(true, false, QStringLiteral("diskutil image attach failed: no loop device is free")));
  savePage(Screen::dashboard(), "dashboard-needs-attention");
}

// The road of a set-up user: the app launches with setup complete (no
// window), the menu's "Open Orvolan" is clicked, and the dashboard, finding
// no check rows, runs the checks as it comes on screen. One dashboard shows,
// and the window is as tall as it.
TEST_F(Screenshots, DashboardOpenedFromTheMenuAfterALaunch) {
  setSetupComplete(true);
  setLinkInstalled(true);
  // Builds one JSON line for each healthy row, which the held tool will output.
  QByteArray rows;
  for (const CheckItem& row : healthyChecks()) {
    // The detail is dereferenced directly; every row from healthyChecks has one.
    rows += QStringLiteral(R"({"id":"%1","title":"%2","state":"pass","detail":"%3"})")
                .arg(row.id, row.title, *row.detail)
                .toUtf8() +
            "\n";
  }
  tool_.set(QStringLiteral("check.wait"), "");
  tool_.set(QStringLiteral("check"), rows);
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));

  OrvolanApp app(*model_, *updater_);
  app.launch();
  // With setup complete, launching shows only the tray, never the window.
  ASSERT_FALSE(app.window()->isVisible());
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return QSystemTrayIcon::isSystemTrayAvailable() && app.tray()->geometry().width() > 0; },
      std::chrono::seconds(15)))
      << "no tray host";
  QMenu* menu = app.menu()->menu();
  menu->popup(app.tray()->geometry().bottomLeft() + QPoint(0, 2));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QAction* open = nullptr;
  for (QAction* a : menu->actions())
    if (a->isVisible() && a->text() == QStringLiteral("Open Orvolan")) open = a;
  ASSERT_TRUE(open);
  // The click is sent at the center of the action's rectangle, so the menu's own mouse handling
  // triggers the action.
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(open).center());
  ASSERT_TRUE(testing::pumpUntil([&] { return app.window()->isVisible(); }));
  ASSERT_TRUE(model_->checksRunning());

  // Counts the dashboard's direct children that are not hidden. Exactly one showing means only one
  // body is on screen.
  auto shownBodies = [&] {
    settleOnScreen();
    auto* page = static_cast<Dashboard*>(app.window()->root()->page());
    int shown = 0;
    for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) shown += !child->isHidden();
    return shown;
  };
  auto fitsOneBody = [&] {
    QWidget* page = app.window()->root()->page();
    // The root view must be exactly as tall as the page plus a margin above and below, and the
    // page exactly as tall as its body. This shows the window sized itself to the single body.
    return app.window()->root()->height() == page->height() + 2 * RootView::margin &&
           page->height() == static_cast<Dashboard*>(page)->body()->height();
  };
  EXPECT_EQ(shownBodies(), 1);
  EXPECT_TRUE(fitsOneBody());
  saveWindow(*app.window(), "dashboard-from-menu-running");

  // Releases the held check, so the run ends and the dashboard shows the results.
  tool_.set(QStringLiteral("go"), "");
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }));
  EXPECT_EQ(shownBodies(), 1);
  saveWindow(*app.window(), "dashboard-from-menu");
  EXPECT_TRUE(fitsOneBody());
  EXPECT_TRUE(model_->checksPassed());
  app.window()->close();
}

TEST_F(Screenshots, Uninstall) {
  savePage(Screen::uninstall(), "uninstall-form");
  model_->setUninstallState(AppModel::UninstallState::done(
      QStringLiteral("Your files are in ~/Orvolan Files. The drive's data is kept, so reinstalling Orvolan brings "
                     "your drive back.")));
  savePage(Screen::uninstall(), "uninstall-done");
}

}  // namespace
}  // namespace orvolan
