// The main window's routing, its close action and the checks page.
#include "app/views/root_view.h"

#include "app/views/check_list.h"
#include "app/views/checks_screen.h"
#include "app/views/dashboard.h"
#include "app/views/onboarding.h"
#include "app/views/style.h"
#include "app/views/uninstall_screen.h"
#include "app/views/view_testing.h"

#include <QLayout>
#include <QPushButton>

namespace orvolan {
namespace {

using testing::buttonTitles;
using testing::settle;
using testing::ViewFixture;

using RootViewTest = ViewFixture;

// Each screen the model switches to must put the matching page class into the root view, at that
// screen's width, inside 32-pixel margins. A check row is set first because, as
// ChecksPageWithRowsStartsNoRun shows, a checks page that has rows starts no run.
TEST_F(RootViewTest, ShowsThePageOfTheScreenAtItsWidth) {
  makeModel();
  model_->setStatus(status(true, true));
  model_->setChecks({CheckItem{"running", "Orvolan is running", CheckItem::State::pass, {}, {}, {}}});
  MainWindow window(*model_);
  window.show();
  struct Case {
    Screen screen;
    const char* type;
    int width;
  };
  const Case cases[] = {
      {Screen::onboarding(Screen::Step::consent), "Onboarding", 520},
      {Screen::dashboard(), "Dashboard", 620},
      {Screen::checks(), "ChecksScreen", 520},
      {Screen::uninstall(), "UninstallScreen", 520},
  };
  for (const Case& c : cases) {
    model_->setScreen(c.screen);
    QWidget* page = window.root()->page();
    ASSERT_TRUE(page) << c.type;
    // The case's type name decides which dynamic_cast has to succeed. Each clause pairs one name
    // with one class, so a page of any other class makes the whole expression false.
    const bool right = (std::string(c.type) == "Onboarding" && dynamic_cast<Onboarding*>(page)) ||
                       (std::string(c.type) == "Dashboard" && dynamic_cast<Dashboard*>(page)) ||
                       (std::string(c.type) == "ChecksScreen" && dynamic_cast<ChecksScreen*>(page)) ||
                       (std::string(c.type) == "UninstallScreen" && dynamic_cast<UninstallScreen*>(page));
    EXPECT_TRUE(right) << c.type;
    // The dashboard is laid out 620 wide; every other page listed is 520.
    EXPECT_EQ(page->width(), c.width) << c.type;
    EXPECT_EQ(window.root()->layout()->contentsMargins(), QMargins(32, 32, 32, 32));
  }
  // The comma expression switches the screen first and only then reads the page. This checks that
  // a newly chosen onboarding step reaches the page that gets built.
  auto* onboarding = (model_->setScreen(Screen::onboarding(Screen::Step::verify)), dynamic_cast<Onboarding*>(window.root()->page()));
  ASSERT_TRUE(onboarding);
  EXPECT_EQ(onboarding->step(), Screen::Step::verify);
}

// The checks page ran the checks when it was shown; closing the window ends
// that run at once, without waiting for the tool, and "Run Again" on the next
// opening starts a new one.
TEST_F(RootViewTest, ClosingTheChecksPageStopsTheToolAndFreesTheNextRun) {
  makeModel();
  // With check.wait set, the tool's check does not finish by itself; other tests release it by
  // setting go.
  tool_.set(QStringLiteral("check.wait"), "");
  MainWindow window(*model_);
  window.openWith(Screen::checks());
  ASSERT_TRUE(model_->checksRunning());
  // Waiting for the first check --json call makes the close land on a run that has really started,
  // not one still being launched.
  ASSERT_TRUE(testing::pumpUntil([&] { return tool_.count(QStringLiteral("check --json")) == 1; }));  // it waits
  window.close();
  // The long bound allows for the tool being stopped; the run has to end on its own after the
  // close.
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(QFile::exists(tool_.path(QStringLiteral("check.waited"))));

  // Without check.wait, the second run finishes without needing go.
  tool_.remove(QStringLiteral("check.wait"));
  window.openWith(Screen::checks());
  settle();
  // The buttons give way to a progress indicator during a run. Finding Run Again therefore shows
  // the closed run has released the model, and the second check --json call counts the new run.
  testing::buttonNamed(window.root()->page(), QStringLiteral("Run Again"))->click();
  ASSERT_TRUE(testing::pumpUntil([&] { return tool_.count(QStringLiteral("check --json")) == 2; }));
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }));
}

// Done hides the window but leaves the model on the checks screen. The root view drops its page
// while hidden, and showing the window again builds a new checks page.
TEST_F(RootViewTest, DoneClosesTheWindowAndKeepsTheScreen) {
  makeModel();
  model_->setChecks({CheckItem{"running", "Orvolan is running", CheckItem::State::pass, {}, {}, {}}});
  MainWindow window(*model_);
  window.openWith(Screen::checks());
  ASSERT_TRUE(window.isVisible());
  EXPECT_EQ(buttonTitles(window.root()->page()), (QStringList{"Run Again", "Done"}));
  auto* done = testing::buttonNamed(window.root()->page(), QStringLiteral("Done"));
  EXPECT_TRUE(done->property("prominent").toBool());
  EXPECT_TRUE(done->property("returnKey").toBool());
  done->click();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(model_->screen(), Screen::checks());
  EXPECT_EQ(window.root()->page(), nullptr);
  // Opened again, it shows the checks page.
  window.show();
  EXPECT_TRUE(dynamic_cast<ChecksScreen*>(window.root()->page()));
}

// No rows are set, so opening the checks page starts a run. The held tool keeps that run going, so
// the in-progress layout can be inspected.
TEST_F(RootViewTest, ChecksPageWithNoRowsRunsTheChecks) {
  makeModel();
  tool_.set(QStringLiteral("check.wait"), "");
  // The fake tool will answer check with this JSON line: a failing drive row that carries a fix
  // text and the restart action.
  tool_.set(QStringLiteral("check"), R"({"id":"drive","title":"Drive is mounted and writable","state":"fail","detail":"not mounted","fix":"Restart it.","action":"restart"})");
  MainWindow window(*model_);
  window.openWith(Screen::checks());
  auto* page = window.root()->page();
  ASSERT_TRUE(page);
  // The four pending rows and a progress indicator in place of the buttons.
  EXPECT_TRUE(model_->checksRunning());
  EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("checkList")).size(), 1);
  // The pending rows use the default ids. The drive row is later replaced by the tool's failing
  // result.
  for (const char* id : {"running", "drive", "login", "space"})
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("row:") + id)) << id;
  EXPECT_TRUE(buttonTitles(page).isEmpty());
  EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("buttons"))->findChild<QWidget*>(QStringLiteral("progress")));

  // Setting go releases the held check, so the run can read the tool's output and end.
  tool_.set(QStringLiteral("go"), "");
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }));
  settle();
  EXPECT_EQ(buttonTitles(page), (QStringList{"Run Again", "Done"}));
  // The failed row shows its fix in red and a "Restart Orvolan" button.
  QWidget* drive = page->findChild<QWidget*>(QStringLiteral("row:drive"));
  ASSERT_TRUE(drive);
  EXPECT_TRUE(testing::showsText(drive, QStringLiteral("Restart it.")));
  auto* fix = drive->findChild<QPushButton*>(QStringLiteral("fixButton"));
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->text(), QStringLiteral("Restart Orvolan"));
}

// The page is closed while the tool is still held. The tool's extra row is released only
// afterwards, and it must never reach the model.
TEST_F(RootViewTest, ClosingTheChecksPageEndsTheRunItStarted) {
  makeModel();
  tool_.set(QStringLiteral("check.wait"), "");
  tool_.set(QStringLiteral("check"), R"({"id":"extra","title":"A fifth row","state":"pass"})");
  MainWindow window(*model_);
  window.openWith(Screen::checks());
  ASSERT_TRUE(model_->checksRunning());
  window.close();
  settle();  // the page is gone
  tool_.set(QStringLiteral("go"), "");
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }));
  // The run stopped reading: the rows it had stay (no fifth one), and the
  // status was read.
  EXPECT_EQ(model_->checks(), AppModel::initialChecks());
  EXPECT_EQ(model_->screen(), Screen::checks());
  // Even a run that stopped reading check output still reads the status at least once.
  EXPECT_GE(tool_.count(QStringLiteral("status --json")), 1);
}

// A row that failed still counts as a row. What prevents a new run is having any rows at all, not
// having passing ones.
TEST_F(RootViewTest, ChecksPageWithRowsStartsNoRun) {
  makeModel();
  model_->setChecks({CheckItem{"running", "Orvolan is running", CheckItem::State::fail, {}, {}, {}}});
  MainWindow window(*model_);
  window.openWith(Screen::checks());
  EXPECT_FALSE(model_->checksRunning());
  EXPECT_EQ(tool_.count(QStringLiteral("check --json")), 0);
  EXPECT_EQ(buttonTitles(window.root()->page()), (QStringList{"Run Again", "Done"}));
}

// The export choice made on one uninstall page must not outlive it. Closing and reshowing the
// window builds a new page with the default choice.
TEST_F(RootViewTest, ClosedPageStartsAfreshWhenShownAgain) {
  makeModel();
  MainWindow window(*model_);
  window.openWith(Screen::uninstall());
  auto* first = dynamic_cast<UninstallScreen*>(window.root()->page());
  ASSERT_TRUE(first);
  first->findChild<QAbstractButton*>(QStringLiteral("export"))->click();
  // The click turns off the export choice, which starts out on.
  EXPECT_FALSE(dynamic_cast<UninstallScreen*>(window.root()->page())->exportFiles());
  window.close();
  window.show();
  auto* again = dynamic_cast<UninstallScreen*>(window.root()->page());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->exportFiles());
}

}  // namespace
}  // namespace orvolan
