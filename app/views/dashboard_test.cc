// The dashboard: the state badge, the hero's figures, the tiles, the health
// line and the settings, read from the widgets for each status case.
#include "app/views/dashboard.h"

#include "app/views/byte_text.h"
#include "app/views/root_view.h"
#include "app/views/view_testing.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLocale>
#include <QPushButton>

namespace orvolan {
namespace {

using State = CheckItem::State;
using testing::buttonNamed;
using testing::settle;
using testing::showsText;
using testing::ViewFixture;

// Every test builds its pages on the model_ made by makeModel, with the default locale fixed, so
// byte and ratio texts compare as plain strings.
class DashboardTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    // The default locale is process-wide, so fixing it here gives the ratio a dot as its
    // separator; RatioUsesTheLocalesSeparator sets it back after changing it, or later tests would
    // read "2,5".
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  // Builds a fresh page on the current model. The fixed width of 620 gives the layout a known
  // size. The default capacity reads the real file systems.
  std::unique_ptr<Dashboard> dashboard(Dashboard::Capacity capacity = Dashboard::Capacity::system()) {
    auto page = std::make_unique<Dashboard>(*model_, std::move(capacity));
    page->setFixedWidth(620);
    return page;
  }
  static QString label(QWidget* root, const char* name) {
    auto* l = root->findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text() : QStringLiteral("<none>");
  }
  // A tile is found by the object name "tile:" followed by its caption. Its shown value is read
  // from the "value" property, not from its child labels.
  static QString tile(QWidget* root, const char* name) {
    auto* t = root->findChild<QWidget*>(QStringLiteral("tile:") + QString::fromLatin1(name));
    return t ? t->property("value").toString() : QStringLiteral("<none>");
  }
};

// With no status yet, the page builds only the progress widget and no stack. Building it starts no
// check run, so the tool is never asked for "check --json".
TEST_F(DashboardTest, NoStatusShowsOnlyProgressAndRunsNothing) {
  makeModel();
  auto page = dashboard();
  EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("progress")));
  EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("stack")));
  EXPECT_FALSE(model_->checksRunning());
  EXPECT_EQ(tool_.count(QStringLiteral("check --json")), 0);
}

TEST_F(DashboardTest, HeaderByState) {
  makeModel();
  // A check row already in place keeps a page that comes on screen from starting a run (see
  // ComingOnScreenRunsTheChecksOnlyWhenThereAreNone).
  model_->setChecks({CheckItem{"running", "r", State::pass, {}, {}, {}}});
  struct Case {
    const char* name;
    DriveStatus status;
    const char* badge;
    const char* symbol;
    const char* tone;
    const char* redLine;  // nullptr: none
    bool finder;
  };
  const Case cases[] = {
      {"not set up", status(false, false), "Not set up", "minus.circle.fill", "secondary", nullptr, false},
      {"mounted with an attach error", status(true, true, QStringLiteral("x")), "Mounted", "checkmark.circle.fill",
       "green", nullptr, true},
      {"attach error, not installed", status(false, false, QStringLiteral("x")), "Needs attention",
       "exclamationmark.triangle.fill", "red", "x", false},
      {"attach error, installed", status(true, false, QStringLiteral("x")), "Needs attention",
       "exclamationmark.triangle.fill", "red", "x", false},
      {"empty attach error", status(true, false, QString()), "Needs attention", "exclamationmark.triangle.fill", "red",
       "", false},
      {"starting", status(true, false), "Starting…", "clock.fill", "orange", nullptr, false},
  };
  for (const Case& c : cases) {
    model_->setStatus(c.status);
    // Each case builds a new page, so the header is read from the status as it stood when the page
    // was built.
    auto page = dashboard();
    auto* badge = page->findChild<QWidget*>(QStringLiteral("badge"));
    ASSERT_TRUE(badge) << c.name;
    EXPECT_EQ(badge->property("text").toString().toStdString(), c.badge) << c.name;
    EXPECT_EQ(badge->property("symbol").toString().toStdString(), c.symbol) << c.name;
    EXPECT_EQ(badge->property("tone").toString().toStdString(), c.tone) << c.name;
    EXPECT_EQ(label(page.get(), "attachError"), c.redLine ? QString::fromUtf8(c.redLine) : QStringLiteral("<none>"))
        << c.name;
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("showInFinder"))->isEnabled(), c.finder) << c.name;
    EXPECT_EQ(label(page.get(), "mountpoint"), QStringLiteral("~/Orvolan")) << c.name;
  }
}

TEST_F(DashboardTest, HeroFiguresBarAndRatio) {
  makeModel();
  model_->setChecks({CheckItem{"running", "r", State::pass, {}, {}, {}}});
  struct Case {
    const char* name;
    std::optional<std::uint64_t> used, stored, saved;
    bool nothingSaved;
    const char* ratio;
    double fraction;
  };
  // With a stored figure of 0, nothingSaved holds (saved or onDisk is 0), so no division is made.
  // The example gives 3,000,000,000 / 1,200,000,000 = 2.5 and a fraction of 0.4. With no files,
  // the ratio is 0 / 1,000 = 0.0 and the fraction is 1,000 / max(0, 1), capped at 1. With a larger
  // store, 4,000 / 5,000 = 0.8 and 5,000 / 4,000 is capped to 1.
  const Case cases[] = {
      {"all absent", {}, {}, {}, true, "", 0},
      {"saved 0", 3'000'000'000, 1'200'000'000, 0, true, "", 0},
      {"stored 0 (no division by zero)", 3'000'000'000, 0, 1'800'000'000, true, "", 0},
      {"the example", 3'000'000'000, 1'200'000'000, 1'800'000'000, false, "2.5", 0.4},
      {"no files: ratio 0.0, full bar", 0, 1'000, 1'000, false, "0.0", 1.0},
      {"store larger than files", 4'000, 5'000, 1, false, "0.8", 1.0},
  };
  for (const Case& c : cases) {
    model_->setStatus(status(true, true, {}, c.used, c.stored, c.saved));
    auto page = dashboard();
    // An absent key counts 0 in the tiles too, so the all-absent case expects byteText(0) in both.
    EXPECT_EQ(tile(page.get(), "Files on drive"), byteText(c.used.value_or(0))) << c.name;
    EXPECT_EQ(tile(page.get(), "Stored on disk"), byteText(c.stored.value_or(0))) << c.name;
    // When nothing is saved, the hero shows the "Nothing saved yet" label and the sentence about
    // clones in place of the figure, and no savings bar is built.
    if (c.nothingSaved) {
      EXPECT_EQ(label(page.get(), "nothingSaved"), QStringLiteral("Nothing saved yet")) << c.name;
      EXPECT_TRUE(showsText(page.get(), QStringLiteral("Clones and copies of the same files are stored once.")));
      EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("savingsBar"))) << c.name;
      continue;
    }
    const Footprint fp{c.used.value_or(0), c.stored.value_or(0), c.saved.value_or(0)};
    EXPECT_EQ(label(page.get(), "savedFigure"), byteText(fp.saved)) << c.name;
    EXPECT_EQ(label(page.get(), "sentence"), byteText(fp.filesOnDrive) + " of files take " + byteText(fp.onDisk) +
                                                 " on disk, " + c.ratio + "× smaller.")
        << c.name;
    // The fraction is checked on a bar built straight from the footprint, apart from the page's
    // layout.
    EXPECT_DOUBLE_EQ(SavingsBar(fp).fraction(), c.fraction) << c.name;
  }
  // After the loop the model still holds the last case (4,000 and 5,000 bytes), so a new page pins
  // the sentence's exact wording and units.
  EXPECT_EQ(label(dashboard().get(), "sentence").toStdString(), "4 KB of files take 5 KB on disk, 0.8× smaller.");
  // 0.4 × 500 = 200. 0.001 × 500 = 0.5 is raised to the floor of 8. 1.0 fills all 500.
  EXPECT_EQ(SavingsBar::solidWidth(0.4, 500), 200);
  EXPECT_EQ(SavingsBar::solidWidth(0.001, 500), 8);
  EXPECT_EQ(SavingsBar::solidWidth(1.0, 500), 500);
}

TEST_F(DashboardTest, RatioUsesTheLocalesSeparator) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // This is the hero's example footprint. A German locale yields a comma, so ratioText formats
  // through the default locale.
  EXPECT_EQ(Footprint({3'000'000'000, 1'200'000'000, 1'800'000'000}).ratioText(), QStringLiteral("2,5"));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST_F(DashboardTest, CapacityTiles) {
  makeModel();
  model_->setChecks({CheckItem{"running", "r", State::pass, {}, {}, {}}});
  model_->setStatus(status(true, true));
  std::vector<QString> asked;
  std::optional<std::int64_t> free;
  // The capacity is injected. freeOnThisMac returns whatever `free` holds when it is called, and
  // driveSize records each path it is asked for and always reports a size.
  auto page = dashboard({.freeOnThisMac = [&] { return free; },
                         .driveSize = [&](const QString& path) -> std::optional<std::int64_t> {
                           asked.push_back(path);
                           return 8'796'093'022'208;
                         }});
  // Redrawing and settling lets deferred drawing finish, so the tiles have been read through the
  // injected functions.
  page->redraw();
  settle();
  // While `free` is empty, the reader reports nothing, and the tile shows an em dash instead of a
  // byte count.
  EXPECT_EQ(tile(page.get(), "Free on this Mac"), QStringLiteral("—"));
  EXPECT_EQ(tile(page.get(), "Drive size"), byteText(8'796'093'022'208));
  // The drive size is asked for at the status's mountpoint.
  EXPECT_EQ(asked.back(), status(true, true).mountpoint);

  free = 5'000'000'000;
  // A status write makes the page compare what it shows. Both capacity texts are read afresh, so
  // the new free figure appears. The drive tile shows a dash for a drive that is not mounted, even
  // though driveSize would still report a size.
  model_->setStatus(status(true, false));
  settle();
  EXPECT_EQ(tile(page.get(), "Free on this Mac"), byteText(5'000'000'000));
  EXPECT_EQ(tile(page.get(), "Drive size"), QStringLiteral("—"));

  // The real readers: the home folder's volume reports its free space.
  auto real = dashboard();
  // Capacity::system is expected to report a free figure for the home folder on the machine
  // running the test.
  EXPECT_NE(tile(real.get(), "Free on this Mac"), QStringLiteral("—"));
}

TEST_F(DashboardTest, HealthLine) {
  makeModel();
  model_->setStatus(status(true, true));
  struct Case {
    const char* name;
    QList<CheckItem> rows;
    const char* title;
    const char* symbol;  // nullptr: progress indicator
    const char* second;  // nullptr: none
  };
  auto r = [](const char* id, State s, std::optional<QString> detail = {}) {
    return CheckItem{id, QString::fromLatin1(id) + " title", s, detail, {}, {}};
  };
  // The title counts passes out of all rows. A check mark appears only when every row passes; a
  // pending row already gives the triangle. The second line is the first failed row's detail, or
  // its title when it has none, and is absent when nothing failed.
  const Case cases[] = {
      {"all pass", {r("a", State::pass), r("b", State::pass)}, "2 of 2 checks passed", "checkmark.circle.fill", nullptr},
      {"three pass, one pending",
       {r("a", State::pass), r("b", State::pass), r("c", State::pass), r("d", State::pending)},
       "3 of 4 checks passed",
       "exclamationmark.triangle.fill",
       nullptr},
      {"two failed: the first one's detail",
       {r("a", State::pass), r("b", State::fail, QStringLiteral("first")), r("c", State::fail, QStringLiteral("second"))},
       "1 of 3 checks passed",
       "exclamationmark.triangle.fill",
       "first"},
      {"failed without detail: its title", {r("a", State::fail)}, "0 of 1 checks passed",
       "exclamationmark.triangle.fill", "a title"},
  };
  for (const Case& c : cases) {
    model_->setChecks(c.rows);
    auto page = dashboard();
    EXPECT_EQ(label(page.get(), "healthTitle").toStdString(), c.title) << c.name;
    auto* health = page->findChild<QWidget*>(QStringLiteral("health"));
    QStringList symbols;
    // Exactly one symbol is expected among the health line's labels, so a result never shows
    // alongside a second symbol.
    for (auto* l : health->findChildren<QLabel*>())
      if (l->property("symbol").isValid()) symbols << l->property("symbol").toString();
    EXPECT_EQ(symbols, QStringList{QString::fromLatin1(c.symbol)}) << c.name;
    EXPECT_EQ(label(page.get(), "healthDetail"), c.second ? QString::fromLatin1(c.second) : QStringLiteral("<none>"))
        << c.name;
  }
}

TEST_F(DashboardTest, ComingOnScreenRunsTheChecksOnlyWhenThereAreNone) {
  makeModel();
  // "check.wait" holds the tool's check run open until "go" is set, so the run can be observed
  // while it lasts.
  tool_.set(QStringLiteral("check.wait"), "");
  model_->setStatus(status(true, true));
  // With a status and no check rows, building the page starts a run. The health line shows the
  // running title and a progress widget in place of a symbol.
  auto page = dashboard();
  EXPECT_TRUE(model_->checksRunning());
  EXPECT_EQ(label(page.get(), "healthTitle"), QStringLiteral("Running checks…"));
  EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("health"))->findChild<QWidget*>(QStringLiteral("progress")));

  // "Run Checks" during a run: the checks page, and no second run.
  page->findChild<QPushButton*>(QStringLiteral("runChecks"))->click();
  // Run Checks during a run only switches to the checks screen. The count of 1 after the run ends
  // shows that no second run started.
  EXPECT_EQ(model_->screen(), Screen::checks());
  tool_.set(QStringLiteral("go"), "");
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }));
  EXPECT_EQ(tool_.count(QStringLiteral("check --json")), 1);

  // With rows in place a new dashboard starts no run.
  auto again = dashboard();
  EXPECT_FALSE(model_->checksRunning());
  EXPECT_EQ(tool_.count(QStringLiteral("check --json")), 1);
}

// The widgets the page shows: its bodies that are on show once what redraws
// left for later is gone.
int bodiesShown(QWidget* page) {
  // Settling first lets widgets that deferred redraws hide or remove go away before the direct
  // children still shown are counted.
  settle();
  int shown = 0;
  for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) shown += !child->isHidden();
  return shown;
}

// The run that starts while the page is being built changes the model in the
// middle of the build; the page still shows one body, and the window fits it.
TEST_F(DashboardTest, OneBodyWhenTheChecksStartDuringTheBuild) {
  setSetupComplete(true);
  tool_.set(QStringLiteral("check.wait"), "");
  struct Case {
    const char* name;
    bool statusFirst;  // the status is there before the page, or arrives while its spinner shows
  };
  // Either way, the run starts while the page is being built: at once in the first case, or when
  // the status reaches the spinner in the second.
  for (const Case c : {Case{"opened with a status", true}, Case{"status arrives at the spinner", false}}) {
    makeModel();
    if (c.statusFirst) model_->setStatus(status(true, true));
    MainWindow window(*model_);
    window.openWith(Screen::dashboard());
    if (!c.statusFirst) model_->setStatus(status(true, true));
    ASSERT_TRUE(model_->checksRunning()) << c.name;
    auto* page = static_cast<Dashboard*>(window.root()->page());
    // A build interrupted by the run's model change must still leave one body and one health line,
    // showing the running title.
    EXPECT_EQ(bodiesShown(page), 1) << c.name;
    EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("health")).size(), 1) << c.name;
    EXPECT_EQ(label(page, "healthTitle"), QStringLiteral("Running checks…")) << c.name;
    // A window opened now builds the same page once, with no run starting.
    MainWindow once(*model_);
    once.openWith(Screen::dashboard());
    settle();
    EXPECT_EQ(bodiesShown(once.root()->page()), 1) << c.name;
    EXPECT_EQ(window.height(), once.height()) << c.name;
    EXPECT_EQ(window.root()->height(), page->height() + 2 * RootView::margin) << c.name;
    once.close();
    // Releasing the run lets it end. The page that redraws on the end must still show a single
    // body.
    tool_.set(QStringLiteral("go"), "");
    ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); })) << c.name;
    EXPECT_EQ(bodiesShown(page), 1) << c.name;
    window.close();
    // Removing "go" and dropping the model lets the next case start its own run held open, on a
    // fresh model.
    tool_.remove(QStringLiteral("go"));
    model_.reset();
  }
}

// The poll writes the status every five seconds: a write that changes
// nothing on show leaves the page as it is (focus and selection stay).
TEST_F(DashboardTest, AStatusThatChangesNothingShownKeepsThePage) {
  makeModel();
  model_->setChecks({CheckItem{"running", "r", State::pass, {}, {}, {}}});
  model_->setStatus(status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000));
  std::optional<std::int64_t> free = 5'000'000'000;
  Dashboard::Capacity capacity = Dashboard::Capacity::system();
  capacity.freeOnThisMac = [&] { return free; };
  auto page = dashboard(std::move(capacity));
  page->redraw();
  settle();
  // The body is taken after settling, so later pointer comparisons tell a rebuild from an
  // untouched page.
  QWidget* body = page->body();
  DriveStatus same = status(true, true, {}, 3'000'000'000, 1'200'000'000, 1'800'000'000);
  // update_pending is not in Shown, so this write compares equal to what the page shows.
  same.update_pending = true;  // not on show
  model_->setStatus(same);
  // Writing back the same login setting sends a notification that changes nothing on show.
  model_->setMenuOpensAtLogin(model_->menuOpensAtLogin());
  settle();
  EXPECT_EQ(page->body(), body);

  // One more byte gives the same byteText, and Shown compares the text rather than the bytes, so
  // nothing redraws.
  free = 5'000'000'001;  // the same text
  model_->setStatus(same);
  settle();
  EXPECT_EQ(page->body(), body);

  struct Change {
    const char* name;
    std::function<void()> make;
    const char* tile;
    QString value;
  };
  // Each change alters one field of Shown. The second one writes the status unchanged from the
  // first, so only the free text differs.
  const Change changes[] = {
      {"files on drive", [&] { model_->setStatus(status(true, true, {}, 4'000'000'000, 1'200'000'000, 1'800'000'000)); },
       "Files on drive", byteText(4'000'000'000)},
      {"free space", [&] {
         free = 6'000'000'000;
         model_->setStatus(status(true, true, {}, 4'000'000'000, 1'200'000'000, 1'800'000'000));
       }, "Free on this Mac", byteText(6'000'000'000)},
  };
  for (const Change& c : changes) {
    c.make();
    settle();
    // A changed body pointer shows that the page was rebuilt, and the tile shows the new value.
    EXPECT_NE(page->body(), body) << c.name;
    EXPECT_EQ(tile(page.get(), c.tile), c.value) << c.name;
    // Keeping the new body lets the next change be compared against it.
    body = page->body();
  }
}

TEST_F(DashboardTest, SettingsRows) {
  makeModel();
  model_->setChecks({CheckItem{"running", "r", State::pass, {}, {}, {}}});
  model_->setStatus(status(true, true));
  // With the link installed, the row shows the link's path and offers no install button.
  setLinkInstalled(true);
  auto page = dashboard();
  EXPECT_EQ(label(page.get(), "linkPath"), link_);
  EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("installCLI")));

  auto* login = page->findChild<QCheckBox*>(QStringLiteral("menuOpensAtLogin"));
  // Clicking the box sets the model's value and registers the login item exactly once.
  login->click();
  EXPECT_TRUE(model_->menuOpensAtLogin());
  EXPECT_EQ(services_->loginItem.registers, 1);

  page->findChild<QPushButton*>(QStringLiteral("showLog"))->click();
  // Show Log opens the log file as a file URL, Show in Finder opens the mountpoint, and Uninstall
  // switches to the uninstall screen.
  EXPECT_EQ(workspace_.opened.back(), QUrl::fromLocalFile(status(true, true).log).toString());
  page->findChild<QPushButton*>(QStringLiteral("showInFinder"))->click();
  EXPECT_EQ(workspace_.opened.back(), QUrl::fromLocalFile(status(true, true).mountpoint).toString());
  page->findChild<QPushButton*>(QStringLiteral("uninstall"))->click();
  EXPECT_EQ(model_->screen(), Screen::uninstall());
}

TEST_F(DashboardTest, InstallCancelledAtThePromptShowsNothing) {
  makeModel();
  model_->setChecks({CheckItem{"running", "r", State::pass, {}, {}, {}}});
  model_->setStatus(status(true, true));
  // A link folder that does not exist sends the install to the
  // administrator prompt, whose stand-in here reports a dismissed prompt.
  const QString pkexec = home() + QStringLiteral("/pkexec");
  // The script at this path only exits with a non-zero status, and it is made owner-executable so
  // that it can run.
  testing::writeFile(pkexec, "#!/bin/sh\nexit 126\n");
  QFile::setPermissions(pkexec, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
  link_ = home() + QStringLiteral("/missing/orvolan");
  // The command link is rebuilt from the missing link path, the tool's program and that script, so
  // the install goes through it.
  commandLink_ = CommandLineTool({link_, testing::FakeTool::program(), pkexec});
  auto page = dashboard();
  auto* install = page->findChild<QPushButton*>(QStringLiteral("installCLI"));
  ASSERT_TRUE(install);
  install->click();  // would block in a modal alert if one were shown
  settle();
  // After the prompt fails, the page still reports the tool as not installed and keeps its install
  // button.
  EXPECT_FALSE(page->cliInstalled());
  EXPECT_TRUE(page->findChild<QPushButton*>(QStringLiteral("installCLI")));
}

}  // namespace
}  // namespace orvolan
