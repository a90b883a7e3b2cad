/*
 * Builds the five first-run pages (welcome, consent, setup, verify, done) as one Redrawn widget
 * fixed to a single step. The constructor subscribes to the model signals that this step reads,
 * and each signal calls redraw(), which calls build(), which dispatches to the step's builder for
 * a fresh body. Moving between steps goes through the model's screen rather than through this
 * widget, so whatever shows the screen replaces this page with a new Onboarding for the next step.
 * Buttons that start model work navigate first and only then start the work.
 */
#include "app/views/onboarding.h"

#include "app/service.h"
#include "app/views/check_list.h"
#include "app/views/style.h"
#include "app/views/symbols.h"
#include "app/views/tasks.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace orvolan {

Onboarding::Onboarding(AppModel& model, Screen::Step step, std::function<void()> close, QWidget* parent)
    : Redrawn(parent), model_(model), step_(step), close_(std::move(close)) {
  setObjectName(QStringLiteral("onboarding"));
  // Only steps whose page reads changing model state subscribe. Consent shows the key notice only
  // while installCLI is chosen, setup shows the task rows, and verify shows the check rows plus a
  // spinner while checks run. Welcome and done read nothing that changes, so they are built once.
  switch (step_) {
    case Screen::Step::consent:
      connect(&model_, &AppModel::choicesChanged, this, &Onboarding::redraw);
      break;
    case Screen::Step::setup:
      connect(&model_, &AppModel::setupTasksChanged, this, &Onboarding::redraw);
      break;
    case Screen::Step::verify:
      connect(&model_, &AppModel::checksChanged, this, &Onboarding::redraw);
      connect(&model_, &AppModel::checksRunningChanged, this, &Onboarding::redraw);
      break;
    default: break;
  }
  // Builds the first body. Without this call the widget stays empty until a subscribed signal
  // fires, and for welcome and done no signal ever does.
  redraw();
}

// Does not rebuild this widget, because its step is fixed at construction; the new step appears
// only when whatever watches the screen builds a new page for it.
void Onboarding::go(Screen::Step step) { model_.setScreen(Screen::onboarding(step)); }

QWidget* Onboarding::build() {
  switch (step_) {
    case Screen::Step::welcome: return welcome();
    case Screen::Step::consent: return consent();
    case Screen::Step::setup: return setup();
    case Screen::Step::verify: return verify();
    case Screen::Step::done: return done();
  }
  // Reached only for a step value that matches none of the cases; it falls back to the welcome
  // page so the Redrawn still gets a body.
  return welcome();
}

namespace {

// Returns the same label, so calls can nest inside the list literals that centredColumn takes.
QLabel* centred(QLabel* label) {
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

// Stacks the parts with 12 pixels between them, then adds a row named "buttons" holding the
// buttons, centred under the parts. Every widget passed in ends up owned by the returned column
// through its layouts.
QWidget* centredColumn(const QList<QWidget*>& parts, const QList<QWidget*>& buttons) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(12);
  for (QWidget* part : parts) {
    // Text takes the whole width and centres its lines; pictures sit in the
    // middle at their own size.
    auto* label = qobject_cast<QLabel*>(part);
    // The branch tests wordWrap, not merely being a label. The icon is a QLabel too, but a new
    // QLabel has wrapping off, so the icon is centred at its fixed size.
    if (label && label->wordWrap()) {
      layout->addWidget(part);
    } else {
      layout->addWidget(part, 0, Qt::AlignHCenter);
    }
  }
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("buttons"));
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 8, 0, 0);
  rowLayout->setSpacing(8);
  for (QWidget* button : buttons) rowLayout->addWidget(button);
  layout->addWidget(row, 0, Qt::AlignHCenter);
  return column;
}

// Lets a wrapped label grow to the column's width and report a height that depends on that width.
// RootView::fitToPage reads that height through heightForWidth to size the window to the text.
QWidget* wide(QLabel* label) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  return label;
}

}  // namespace

QWidget* Onboarding::welcome() {
  auto* icon = new QLabel;
  icon->setObjectName(QStringLiteral("appIcon"));
  // Renders the pixmap at the screen's device pixel ratio so the icon stays sharp on dense
  // displays, while the fixed size keeps its layout footprint at 96 by 96.
  icon->setPixmap(appIconPixmap(96, qGuiApp->devicePixelRatio()));
  icon->setFixedSize(96, 96);
  auto* go = makeButton(QStringLiteral("Continue"), ButtonKind::prominent, true);
  go->setMinimumHeight(32);
  go->setMinimumWidth(120);
  // The lambda must write this->go because the local button named go hides the member function.
  connect(go, &QPushButton::clicked, this, [this] { this->go(Screen::Step::consent); });
  return centredColumn(
      {icon, centred(textLabel(QStringLiteral("Welcome to Orvolan"), TextSize::title, Tone::primary, QFont::Bold)),
       wide(centred(textLabel(QStringLiteral("Orvolan is a drive at ~/Orvolan that stores repeated data once, so "
                                             "clones, worktrees and build output take a fraction of the space. "
                                             "Finder, Terminal and your tools all use the same path."),
                              TextSize::body, Tone::secondary))),
       centred(textLabel(QStringLiteral("Setup takes about a minute."), TextSize::body, Tone::secondary))},
      {go});
}

QWidget* Onboarding::consent() {
  // The local reference lets the lambdas below capture the model itself, so they never go through
  // this page's members.
  AppModel& model = model_;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(textLabel(QStringLiteral("The drive's background service starts when you log in, so ~/Orvolan "
                                             "is there when you need it. The drive needs this.")));

  auto* toggles = new QVBoxLayout;
  toggles->setSpacing(6);
  auto* menuAtLogin = new QCheckBox(QStringLiteral("Open the Orvolan menu at login"));
  menuAtLogin->setObjectName(QStringLiteral("menuAtLogin"));
  menuAtLogin->setChecked(model.choices().menuAtLogin);
  // Each toggle copies the whole choices, changes one field and writes them back, so the other
  // choice keeps its value. The resulting choicesChanged rebuilds this page, and the clicked
  // checkbox is only deleted later, not inside its own signal.
  connect(menuAtLogin, &QCheckBox::toggled, this, [&model](bool on) {
    SetupChoices choices = model.choices();
    choices.menuAtLogin = on;
    model.setChoices(choices);
  });
  auto* installCLI = new QCheckBox(QStringLiteral("Install the orvolan command"));
  installCLI->setObjectName(QStringLiteral("installCLI"));
  installCLI->setChecked(model.choices().installCLI);
  connect(installCLI, &QCheckBox::toggled, this, [&model](bool on) {
    SetupChoices choices = model.choices();
    choices.installCLI = on;
    model.setChoices(choices);
  });
  toggles->addWidget(menuAtLogin);
  toggles->addWidget(installCLI);
  auto* hint = textLabel(QStringLiteral("Adds orvolan to /usr/local/bin so Terminal can run it. macOS may ask for "
                                        "your password once."),
                         TextSize::callout, Tone::secondary);
  hint->setContentsMargins(24, 0, 0, 0);
  toggles->addWidget(hint);
  column->addLayout(toggles);

  auto* notices = new QWidget;
  auto* noticeColumn = new QVBoxLayout(notices);
  noticeColumn->setContentsMargins(0, 0, 0, 0);
  noticeColumn->setSpacing(10);
  noticeColumn->addWidget(textLabel(QStringLiteral("macOS will show a few things along the way:"), TextSize::body,
                                    Tone::primary, QFont::Bold));
  noticeColumn->addWidget(new Notice(QStringLiteral("bell.badge"),
                                     QStringLiteral("A “Login Item Added” notification. That is Orvolan registering "
                                                    "so your drive mounts when you log in. Nothing to do.")));
  noticeColumn->addWidget(new Notice(
      QStringLiteral("network"),
      QStringLiteral("A prompt asking whether Orvolan may access files on a network volume. Your drive is served "
                     "from this Mac over a private connection that never leaves it. Click Allow.")));
  // Read on every build, so flipping installCLI adds or removes this notice at the next redraw.
  if (model.choices().installCLI) {
    noticeColumn->addWidget(new Notice(QStringLiteral("key"),
                                       QStringLiteral("A password prompt, if this Mac needs it to add the command. "
                                                      "Cancel it to skip; you can install the command later from "
                                                      "the Orvolan menu.")));
  }
  // The quaternary fill at half opacity.
  column->addWidget(card(notices, 0.04, 14));

  auto* allow = makeButton(QStringLiteral("Allow and Set Up"), ButtonKind::prominent, true);
  // Navigating before starting the run means the new setup page is already built and subscribed to
  // setupTasksChanged when runSetup begins changing the rows. This page is only deleted later, so
  // this is still valid after go returns.
  connect(allow, &QPushButton::clicked, this, [this, &model] {
    go(Screen::Step::setup);
    detach(model.runSetup());
  });
  return new Page(QStringLiteral("Before setup"),
                  QStringLiteral("Setup changes a few things on this Mac. You choose which."), content, {allow});
}

QWidget* Onboarding::setup() {
  AppModel& model = model_;
  QList<QWidget*> buttons;
  // An empty task list counts as having no failure.
  const bool anyFailed = std::any_of(model.setupTasks().begin(), model.setupTasks().end(),
                                     [](const CheckItem& row) { return row.state == CheckItem::State::fail; });
  // setupDone() is checked before any failure, so a finished setup offers only Continue even with
  // a failed row. While rows are pending, or there are none yet, no button is offered.
  if (model.setupDone()) {
    auto* next = makeButton(QStringLiteral("Continue"), ButtonKind::prominent, true);
    connect(next, &QPushButton::clicked, this, [this, &model] {
      go(Screen::Step::verify);
      detach(model.runChecks());
    });
    buttons << next;
  } else if (anyFailed) {
    // Each recovery button appears only for its own cause, and both come ahead of Try Again.
    if (model.service().needsApproval()) {
      auto* loginItems = makeButton(QStringLiteral("Open Login Items"));
      connect(loginItems, &QPushButton::clicked, this,
              [&model] { model.service().manager().openSystemSettingsLoginItems(); });
      buttons << loginItems;
    }
    if (model.mountFailed()) {
      auto* privacy = makeButton(QStringLiteral("Open Privacy Settings"));
      connect(privacy, &QPushButton::clicked, this,
              [&model] { model.workspace().open(QUrl(QString::fromLatin1(kPrivacySettingsURL))); });
      buttons << privacy;
    }
    auto* again = makeButton(QStringLiteral("Try Again"), ButtonKind::plain, true);
    connect(again, &QPushButton::clicked, this, [&model] { detach(model.runSetup()); });
    buttons << again;
  }
  // The CheckList gets no fix callback here, so setup rows show no fix buttons; only verify wires
  // fixes to the model.
  return new Page(QStringLiteral("Set up your drive"), std::nullopt, new CheckList(model.setupTasks()), buttons);
}

QWidget* Onboarding::verify() {
  AppModel& model = model_;
  auto* list = new CheckList(model.checks(), [&model](FixAction action) { detach(model.fix(action)); });
  QList<QWidget*> buttons;
  // The three states exclude one another: a spinner while checks run, Run Again after a run that
  // did not pass, and Continue only once checksPassed() holds.
  if (model.checksRunning()) {
    buttons << new Spinner(16);
  } else if (!model.checksPassed()) {
    auto* again = makeButton(QStringLiteral("Run Again"), ButtonKind::plain, true);
    connect(again, &QPushButton::clicked, this, [&model] { detach(model.runChecks()); });
    buttons << again;
  } else {
    auto* next = makeButton(QStringLiteral("Continue"), ButtonKind::prominent, true);
    connect(next, &QPushButton::clicked, this, [this, &model] {
      // The setting is marked complete only here, after a passing run, and before leaving for the
      // done page.
      model.settings().setSetupComplete(true);
      go(Screen::Step::done);
    });
    buttons << next;
  }
  return new Page(QStringLiteral("Checking your drive"),
                  QStringLiteral("Orvolan checks the parts of your setup that keep the drive working."), list,
                  buttons);
}

QWidget* Onboarding::done() {
  auto* closeButton = makeButton(QStringLiteral("Done"));
  // Done only dismisses the window and leaves the screen on done, while Open Orvolan switches the
  // screen to the dashboard.
  connect(closeButton, &QPushButton::clicked, this, [this] { close_(); });
  auto* open = makeButton(QStringLiteral("Open Orvolan"), ButtonKind::prominent, true);
  connect(open, &QPushButton::clicked, this, [this] { model_.setScreen(Screen::dashboard()); });
  return centredColumn(
      {symbolLabel(QStringLiteral("checkmark.circle.fill"), 56, Tone::green),
       centred(textLabel(QStringLiteral("Orvolan is ready"), TextSize::title, Tone::primary, QFont::Bold)),
       wide(centred(textLabel(QStringLiteral("Your drive is at ~/Orvolan and in Finder's sidebar under Locations. "
                                             "The Orvolan menu in the menu bar shows its status and space saved, "
                                             "and can run these checks again."),
                              TextSize::body, Tone::secondary)))},
      {closeButton, open});
}

}  // namespace orvolan
