// The onboarding pages: texts, the consent toggles and the buttons each page
// offers for the rows it shows.
#include "app/views/onboarding.h"

#include "app/views/view_testing.h"

#include <QCheckBox>
#include <QPushButton>

namespace orvolan {
namespace {

using State = CheckItem::State;
using testing::buttonNamed;
using testing::buttonTitles;
using testing::settle;
using testing::showsText;
using testing::ViewFixture;

// Uses the id for both of the first two fields and leaves the last three empty, so the row carries
// no detail and no fix action.
CheckItem row(const char* id, State state) { return CheckItem{id, id, state, {}, {}, {}}; }

class OnboardingTest : public ViewFixture {
 protected:
  // Sets the model's screen to the step before building, so the tests can tell a navigation apart
  // from no change. With no root view here, setScreen never rebuilds anything, so the returned
  // page stays the one under test. closes_ counts the calls to the close callback.
  std::unique_ptr<Onboarding> page(Screen::Step step) {
    model_->setScreen(Screen::onboarding(step));
    return std::make_unique<Onboarding>(*model_, step, [this] { ++closes_; });
  }
  // Collects the symbol property that Notice sets, from every widget named notice under root.
  QStringList noticeSymbols(QWidget* root) {
    QStringList symbols;
    for (QWidget* n : root->findChildren<QWidget*>(QStringLiteral("notice"))) symbols << n->property("symbol").toString();
    return symbols;
  }
  int closes_ = 0;
};

TEST_F(OnboardingTest, WelcomeLeadsToConsent) {
  makeModel();
  auto welcome = page(Screen::Step::welcome);
  EXPECT_TRUE(showsText(welcome.get(), QStringLiteral("Welcome to Orvolan")));
  EXPECT_TRUE(showsText(welcome.get(), QStringLiteral("Setup takes about a minute.")));
  auto* go = buttonNamed(welcome.get(), QStringLiteral("Continue"));
  ASSERT_TRUE(go);
  EXPECT_TRUE(go->property("returnKey").toBool());
  // Clicking changes only the model's screen; the page itself stays as built.
  go->click();
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::consent));
}

TEST_F(OnboardingTest, ConsentTogglesBindTheChoicesAndTheKeyNoticeFollows) {
  makeModel();
  auto consent = page(Screen::Step::consent);
  EXPECT_TRUE(showsText(consent.get(), QStringLiteral("Before setup")));
  EXPECT_EQ(noticeSymbols(consent.get()), (QStringList{"bell.badge", "network", "key"}));

  // The checkbox is looked up again after every click, because the rebuild replaces the body and
  // the checkbox with it. settle() lets the rebuild finish before the notices are read.
  consent->findChild<QCheckBox*>(QStringLiteral("installCLI"))->click();
  settle();
  EXPECT_FALSE(model_->choices().installCLI);
  EXPECT_EQ(noticeSymbols(consent.get()), (QStringList{"bell.badge", "network"}));
  consent->findChild<QCheckBox*>(QStringLiteral("installCLI"))->click();
  settle();
  EXPECT_TRUE(model_->choices().installCLI);
  EXPECT_EQ(noticeSymbols(consent.get()), (QStringList{"bell.badge", "network", "key"}));

  // The toggle handler changes the model synchronously, so no settle is needed before reading the
  // choice, and the page still offers a single button.
  consent->findChild<QCheckBox*>(QStringLiteral("menuAtLogin"))->click();
  EXPECT_FALSE(model_->choices().menuAtLogin);
  EXPECT_EQ(buttonTitles(consent.get()), QStringList{"Allow and Set Up"});
}

TEST_F(OnboardingTest, AllowAndSetUpGoesToSetupAndStartsTheRun) {
  makeModel();
  // With registration ending enabled, the run's first row is login, which shows that the click
  // started the run.
  services_->agent.afterRegister = ServiceStatus::enabled;
  auto consent = page(Screen::Step::consent);
  buttonNamed(consent.get(), QStringLiteral("Allow and Set Up"))->click();
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::setup));
  ASSERT_FALSE(model_->setupTasks().empty());
  EXPECT_EQ(model_->setupTasks().front().id, QStringLiteral("login"));
}

TEST_F(OnboardingTest, SetupButtonsFollowTheRows) {
  makeModel();
  struct Case {
    const char* name;
    QList<CheckItem> rows;
    bool needsApproval;
    QStringList buttons;
  };
  // Each case gives the rows, whether the service waits for approval, and the buttons expected in
  // order. The first case shows a finished setup offering Continue alone despite a failed row; the
  // last two show that pending or missing rows offer nothing.
  const Case cases[] = {
      {"every row pass but cli failed: Continue only",
       {row("login", State::pass), row("mount", State::pass), row("finder", State::pass), row("cli", State::fail)},
       true,
       {"Continue"}},
      {"mount failed while the login item waits for approval",
       {row("login", State::pass), row("mount", State::fail), row("finder", State::pending)},
       true,
       {"Open Login Items", "Open Privacy Settings", "Try Again"}},
      {"login failed, nothing waits", {row("login", State::fail), row("mount", State::pending)}, false, {"Try Again"}},
      {"approval wait", {row("login", State::fail), row("mount", State::pending)}, true, {"Open Login Items", "Try Again"}},
      {"under way", {row("login", State::pass), row("mount", State::awaitingUser)}, true, {}},
      {"no rows yet", {}, false, {}},
  };
  for (const Case& c : cases) {
    // The agent status is set before the page is built, because setup() reads needsApproval() only
    // while building.
    services_->agent.status = c.needsApproval ? ServiceStatus::requiresApproval : ServiceStatus::enabled;
    model_->setSetupTasks(c.rows);
    auto setup = page(Screen::Step::setup);
    EXPECT_EQ(buttonTitles(setup.get()), c.buttons) << c.name;
    EXPECT_TRUE(showsText(setup.get(), QStringLiteral("Set up your drive"))) << c.name;
    EXPECT_FALSE(setup->findChild<QWidget*>(QStringLiteral("fixButton"))) << c.name;
  }
}

TEST_F(OnboardingTest, SetupFailureButtonsAct) {
  makeModel();
  // requiresApproval together with a failed mount row puts all three failure buttons on the page,
  // so each one can be clicked here.
  services_->agent.status = ServiceStatus::requiresApproval;
  model_->setSetupTasks({row("login", State::pass), row("mount", State::fail)});
  auto setup = page(Screen::Step::setup);
  buttonNamed(setup.get(), QStringLiteral("Open Login Items"))->click();
  EXPECT_EQ(services_->loginItemsOpened, 1);
  buttonNamed(setup.get(), QStringLiteral("Open Privacy Settings"))->click();
  EXPECT_EQ(workspace_.opened, std::vector<QString>{QString::fromLatin1(kPrivacySettingsURL)});
  auto* again = buttonNamed(setup.get(), QStringLiteral("Try Again"));
  // Try Again answers the Return key but is drawn plain, not prominent.
  EXPECT_TRUE(again->property("returnKey").toBool());
  EXPECT_FALSE(again->property("prominent").toBool());
}

TEST_F(OnboardingTest, SetupContinueGoesToVerifyAndRunsTheChecks) {
  makeModel();
  // check.wait holds the checks, so checksRunning() can be seen true right after the click.
  // Setting go releases them, and pumpUntil waits for the run to end before the test finishes.
  tool_.set(QStringLiteral("check.wait"), "");
  model_->setSetupTasks({row("login", State::pass), row("mount", State::pass), row("finder", State::pass)});
  auto setup = page(Screen::Step::setup);
  buttonNamed(setup.get(), QStringLiteral("Continue"))->click();
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::verify));
  EXPECT_TRUE(model_->checksRunning());
  tool_.set(QStringLiteral("go"), "");
  ASSERT_TRUE(testing::pumpUntil([&] { return !model_->checksRunning(); }));
}

TEST_F(OnboardingTest, VerifyButtonsByRunState) {
  makeModel();
  auto verify = page(Screen::Step::verify);
  EXPECT_TRUE(showsText(verify.get(), QStringLiteral("Checking your drive")));

  // The verify page subscribes to checksChanged and checksRunningChanged, so each model change
  // below rebuilds it; settle() lets each rebuild finish before buttons are read.
  model_->setChecks({row("running", State::pass)});
  model_->setChecksRunning(true);
  settle();
  EXPECT_TRUE(buttonTitles(verify.get()).isEmpty());
  // While checks run, the buttons row holds only the spinner, found by its name progress, and no
  // titled button.
  EXPECT_TRUE(verify->findChild<QWidget*>(QStringLiteral("buttons"))->findChild<QWidget*>(QStringLiteral("progress")));

  model_->setChecks({row("running", State::pass),
                     CheckItem{"drive", "Drive", State::fail, QStringLiteral("gone"), QStringLiteral("Restart."),
                               FixAction::restart}});
  model_->setChecksRunning(false);
  settle();
  EXPECT_EQ(buttonTitles(verify.get()), QStringList{"Run Again"});
  // A failed row whose action is restart gets a fix button labelled Restart Orvolan, shown
  // alongside Run Again.
  auto* fix = verify->findChild<QPushButton*>(QStringLiteral("fixButton"));
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->text(), QStringLiteral("Restart Orvolan"));

  model_->setChecks({row("running", State::pass), row("drive", State::pass)});
  settle();
  EXPECT_EQ(buttonTitles(verify.get()), QStringList{"Continue"});
  // The setting stays false until Continue is clicked.
  EXPECT_FALSE(settings_->setupComplete());
  buttonNamed(verify.get(), QStringLiteral("Continue"))->click();
  EXPECT_TRUE(settings_->setupComplete());
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::done));
}

TEST_F(OnboardingTest, DonePageClosesOrOpensTheDashboard) {
  makeModel();
  auto done = page(Screen::Step::done);
  EXPECT_TRUE(showsText(done.get(), QStringLiteral("Orvolan is ready")));
  EXPECT_EQ(buttonTitles(done.get()), (QStringList{"Done", "Open Orvolan"}));
  // Done calls the close callback exactly once and leaves the screen on done; only Open Orvolan
  // changes the screen.
  buttonNamed(done.get(), QStringLiteral("Done"))->click();
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(model_->screen(), Screen::onboarding(Screen::Step::done));
  buttonNamed(done.get(), QStringLiteral("Open Orvolan"))->click();
  EXPECT_EQ(model_->screen(), Screen::dashboard());
}

}  // namespace
}  // namespace orvolan
