// The menu-bar menu, read from its actions, and the update delegate's answer.
#include "app/views/menu_content.h"

#include "app/views/byte_text.h"
#include "app/views/orvolan_app.h"
#include "app/views/root_view.h"
#include "app/views/updater.h"
#include "app/views/view_testing.h"

#include <QAction>
#include <QMenu>
#include <QTest>
#include <QMainWindow>
#include <QSystemTrayIcon>

namespace orvolan {
namespace {

using testing::ViewFixture;

// Counts calls, so a test can see that the menu reached the updater's controller.
class FakeController : public UpdateController {
 public:
  int checks = 0;
  void checkForUpdates() override { ++checks; }
};

class MenuTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    // The factory keeps a raw pointer to the controller it hands back; it stays null until the
    // Updater asks for one.
    updater_ = std::make_unique<Updater>([this](Updater&) {
      auto controller = std::make_unique<FakeController>();
      controller_ = controller.get();
      return controller;
    });
  }

  MenuContent& menu() {
    // Built lazily so the model from makeModel exists first; the callback records each screen it
    // is asked for and also sets it on the model, as the app's window would.
    if (!menu_) {
      menu_ = std::make_unique<MenuContent>(*model_, *updater_, [this](const Screen& s) {
        opened_.push_back(s);
        model_->setScreen(s);
      });
    }
    return *menu_;
  }

  // The items on show as text: "---" for a divider, "[x] " or "[ ] " before
  // a toggle, "(off) " before a line that cannot be chosen.
  QStringList items() {
    // Refreshes first, because the setup flag and the command link send no signal the menu hears.
    menu().refreshItems();
    QStringList out;
    for (QAction* a : menu().menu()->actions()) {
      if (!a->isVisible()) continue;
      if (a->isSeparator()) {
        out << QStringLiteral("---");
      } else if (a->isCheckable()) {
        out << (a->isChecked() ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + a->text();
      } else {
        out << (a->isEnabled() ? QString() : QStringLiteral("(off) ")) + a->text();
      }
    }
    return out;
  }

  // Returns null for a hidden item, so triggering an item that should be hidden fails the test.
  QAction* item(const QString& text) {
    menu().refreshItems();
    for (QAction* a : menu().menu()->actions())
      if (a->isVisible() && a->text() == text) return a;
    return nullptr;
  }

  std::unique_ptr<Updater> updater_;
  FakeController* controller_ = nullptr;
  std::unique_ptr<MenuContent> menu_;
  std::vector<Screen> opened_;
};

TEST_F(MenuTest, NoStatusYetStartsWithTheWindowItem) {
  makeModel();
  // With no status, both status lines, their divider and Show Log are hidden; setup is not
  // complete and the link is not installed, so Set Up and Install show.
  EXPECT_EQ(items(), (QStringList{"Set Up Orvolan…", "Install Command-Line Tool…", "Check for Updates…",
                                  "Run Checks…", "---", "[ ] Open Menu at Login", "Uninstall Orvolan…",
                                  "Quit Orvolan Menu"}));
  // Completing setup swaps Set Up for Open Orvolan, and installing the link hides its item.
  setSetupComplete(true);
  setLinkInstalled(true);
  EXPECT_EQ(items(), (QStringList{"Open Orvolan", "Check for Updates…", "Run Checks…", "---",
                                  "[ ] Open Menu at Login", "Uninstall Orvolan…", "Quit Orvolan Menu"}));
}

// Setup stays incomplete here, so "Set Up Orvolan…" marks where the status lines end in every
// case.
TEST_F(MenuTest, StatusLinesByCase) {
  makeModel();
  setLinkInstalled(true);
  struct Case {
    const char* name;
    DriveStatus status;
    QStringList head;  // the items before "Set Up Orvolan…"
  };
  // The used text is shared by the two cases with 3'000'000'000 bytes used.
  const QString used = byteText(3'000'000'000) + QStringLiteral(" used · ");
  const Case cases[] = {
      {"mounted with an attach error reads Mounted",
       status(true, true, QStringLiteral("boom"), 3'000'000'000, 1'200'000'000, 1'800'000'000),
       {"(off) Orvolan · Mounted", "(off) " + used + byteText(1'800'000'000) + " saved", "---"}},
      {"not mounted, not installed, attach error", status(false, false, QStringLiteral("boom")),
       {"(off) Orvolan · Needs attention", "---"}},
      {"an empty attach error still needs attention", status(true, false, QString()),
       {"(off) Orvolan · Needs attention", "---"}},
      {"installed, not mounted", status(true, false), {"(off) Orvolan · Starting…", "---"}},
      {"nothing", status(false, false), {"(off) Orvolan · Not set up", "---"}},
      {"mounted without volume_used: one line", status(true, true, {}, {}, 5, 5), {"(off) Orvolan · Mounted", "---"}},
      {"saved absent counts as 0 bytes", status(true, true, {}, 3'000'000'000),
       {"(off) Orvolan · Mounted", "(off) " + used + "0 bytes saved", "---"}},
      {"unmounted: no figures whatever they hold", status(true, false, {}, 1, 2, 3),
       {"(off) Orvolan · Starting…", "---"}},
  };
  // Every case writes a new status into the same menu, so each case also checks that the lines
  // left by the case before it are replaced.
  for (const Case& c : cases) {
    model_->setStatus(c.status);
    const QStringList all = items();
    const auto setUp = all.indexOf(QStringLiteral("Set Up Orvolan…"));
    ASSERT_GE(setUp, 0) << c.name;
    EXPECT_EQ(all.mid(0, setUp), c.head) << c.name;
    // Show Log appears for every case, because each one has a status.
    EXPECT_TRUE(all.contains(QStringLiteral("Show Log"))) << c.name;
  }
}

TEST_F(MenuTest, ActionsOpenTheWindowAndReachTheModel) {
  makeModel();
  model_->setStatus(status(true, true, {}, 1000));
  // Set Up and Uninstall are triggered while setup is incomplete; Open Orvolan only shows after
  // setSetupComplete, because item() refreshes the menu.
  item(QStringLiteral("Set Up Orvolan…"))->trigger();
  item(QStringLiteral("Uninstall Orvolan…"))->trigger();
  setSetupComplete(true);
  item(QStringLiteral("Open Orvolan"))->trigger();
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[0], Screen::onboarding(Screen::Step::welcome));
  EXPECT_EQ(opened_[1], Screen::uninstall());
  EXPECT_EQ(opened_[2], Screen::dashboard());

  // The controller is built when the updater first needs it, so controller_ is read only after the
  // trigger.
  item(QStringLiteral("Check for Updates…"))->trigger();
  EXPECT_EQ(controller_->checks, 1);

  item(QStringLiteral("Show Log"))->trigger();
  ASSERT_EQ(workspace_.opened.size(), 1u);
  // Expects the same log path as status(true, true, {}, 1000) set above, so the log path is taken
  // to be the same for both calls.
  EXPECT_EQ(workspace_.opened[0], QUrl::fromLocalFile(status(true, true).log).toString());

  // The toggle writes the model, whose handler registers the login item.
  item(QStringLiteral("Open Menu at Login"))->trigger();
  EXPECT_TRUE(model_->menuOpensAtLogin());
  EXPECT_EQ(services_->loginItem.registers, 1);
  EXPECT_TRUE(items().contains(QStringLiteral("[x] Open Menu at Login")));

  // Run Checks opens the checks page and starts a run.
  tool_.set(QStringLiteral("check"), R"({"id":"running","title":"Orvolan is running","state":"pass"})");
  item(QStringLiteral("Run Checks…"))->trigger();
  EXPECT_EQ(opened_.back(), Screen::checks());
  EXPECT_TRUE(model_->checksRunning());
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }));
  EXPECT_EQ(model_->checks().front().state, CheckItem::State::pass);
}

// The poll writes the status while the menu is open: the item under the
// pointer stays, and the click on it runs its action.
TEST_F(MenuTest, AClickAfterAStatusWriteWhileTheMenuIsOpenRunsTheItem) {
  makeModel();
  setSetupComplete(true);
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));
  QMenu* open = menu().menu();
  // Pops the menu up for real, so hover and clicks go through Qt's own menu handling.
  open->popup(QPoint(100, 100));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(open));
  QAction* item = nullptr;
  for (QAction* a : open->actions())
    if (a->text() == QStringLiteral("Open Orvolan")) item = a;
  ASSERT_TRUE(item);
  const QPoint at = open->actionGeometry(item).center();
  // A menu takes the pointer as moved only after a few motions (or a
  // distance from where it opened): hover the item as a hand does, the
  // events taken in between, until the menu has it (a loaded machine may
  // deliver the first motions before the menu is ready for them).
  int step = 0;
  ASSERT_TRUE(testing::pumpUntil([&] {
    // The x offset cycles 8, 7, …, 0 and back to 8 (step 9 gives 8 again), so each move lands on a
    // new point inside the item, which the menu counts as motion.
    QTest::mouseMove(open, at + QPoint(8 - step++ % 9, 0));
    return open->activeAction() == item;
  }, std::chrono::seconds(10)));
  ASSERT_EQ(open->activeAction(), item);

  const QList<QAction*> before = open->actions();
  // Writes the same status and login flag again, so each signal handler runs but nothing changes
  // on screen.
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));
  model_->setMenuOpensAtLogin(false);
  QCoreApplication::processEvents();
  // The action list and the hovered action must survive the writes; a rebuilt menu would lose the
  // item under the pointer.
  EXPECT_EQ(open->actions(), before);
  EXPECT_EQ(open->activeAction(), item);

  // A press before the next write and the release after it are one click.
  QTest::mousePress(open, Qt::LeftButton, {}, at);
  // A status write between press and release must not break the click.
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));
  QTest::mouseRelease(open, Qt::LeftButton, {}, at);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], Screen::dashboard());
}

// The items follow the model in place: texts change and items come and go
// without the others being replaced.
TEST_F(MenuTest, ItemsAreUpdatedInPlace) {
  makeModel();
  menu();
  // menu() is called first so the actions exist before the status writes that follow.
  const QList<QAction*> before = menu().menu()->actions();
  QAction* runChecks = item(QStringLiteral("Run Checks…"));
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));
  EXPECT_EQ(items().mid(0, 3), (QStringList{"(off) Orvolan · Mounted",
                                            "(off) " + byteText(3'000'000'000) + " used · " + byteText(1'800'000'000) +
                                                " saved",
                                            "---"}));
  model_->setStatus(status(true, false));
  EXPECT_EQ(items().mid(0, 2), (QStringList{"(off) Orvolan · Starting…", "---"}));
  // Items only change in visibility and text, so the list of action pointers stays the same after
  // both status writes.
  EXPECT_EQ(menu().menu()->actions(), before);
  EXPECT_EQ(item(QStringLiteral("Run Checks…")), runChecks);
}

TEST_F(MenuTest, TrayIconFollowsTheMount) {
  makeModel();
  OrvolanApp app(*model_, *updater_);
  EXPECT_EQ(app.tray()->toolTip(), QStringLiteral("Orvolan"));
  // Unmounted shows the outline symbol; a mounted status switches it to the filled one and back
  // again.
  EXPECT_EQ(app.tray()->property("symbol").toString(), QStringLiteral("externaldrive"));
  model_->setStatus(status(true, true));
  EXPECT_EQ(app.tray()->property("symbol").toString(), QStringLiteral("externaldrive.fill"));
  model_->setStatus(status(true, false));
  EXPECT_EQ(app.tray()->property("symbol").toString(), QStringLiteral("externaldrive"));
}

TEST_F(MenuTest, MainWindowOpensAtLaunchOnlyWhenSetupIsNotComplete) {
  {
    // The first app is destroyed at the end of this scope, before the second model and app are
    // made.
    makeModel();
    OrvolanApp app(*model_, *updater_);
    app.launch();
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_EQ(app.window()->windowTitle(), QStringLiteral("Orvolan"));
    EXPECT_EQ(app.window()->objectName(), QStringLiteral("main"));
  }
  setSetupComplete(true);
  makeModel();
  OrvolanApp app(*model_, *updater_);
  app.launch();
  // With setup complete, launch leaves the window hidden, so only the menu remains.
  EXPECT_FALSE(app.window()->isVisible());
}

TEST_F(MenuTest, UpdateInstallsAtOnceOnlyWithSetupCompleteAndNoWindowOnShow) {
  makeModel();
  QMainWindow window;
  // A visible Qt::Tool window is on the list the whole time, and the result turns true once the
  // main window is hidden, so this window does not stop the install.
  QWidget tool(nullptr, Qt::Tool);
  tool.show();
  bool setupComplete = false;
  Updater updater([](Updater&) { return std::make_unique<FakeController>(); },
                  {.setupComplete = [&] { return setupComplete; },
                   .windows = [&] { return QList<QWidget*>{&tool, &window}; }});
  int installs = 0;
  auto install = [&] { ++installs; };

  // Each answer depends on the state at the moment of the call: the setup flag first, then whether
  // a main window is showing.
  EXPECT_FALSE(updater.willInstallUpdateOnQuit(install));  // setup not complete
  setupComplete = true;
  window.show();
  EXPECT_FALSE(updater.willInstallUpdateOnQuit(install));  // the main window is open
  window.hide();
  EXPECT_TRUE(updater.willInstallUpdateOnQuit(install));  // only the menu: install now
  // Only the call that answered true ran the install callback, and it ran once.
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace orvolan
