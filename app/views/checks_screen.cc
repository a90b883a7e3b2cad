#include "app/views/checks_screen.h"

#include "app/model.h"
#include "app/views/check_list.h"
#include "app/views/style.h"
#include "app/views/tasks.h"

namespace orvolan {

ChecksScreen::ChecksScreen(AppModel& model, std::function<void()> close, QWidget* parent)
    : Redrawn(parent), model_(model), close_(std::move(close)) {
  connect(&model_, &AppModel::checksChanged, this, &ChecksScreen::redraw);
  connect(&model_, &AppModel::checksRunningChanged, this, &ChecksScreen::redraw);
  redraw();
  // Shown with no rows yet: run the checks once, for as long as the page is
  // on show. Rows of an earlier run stay on show until a new run starts.
  if (model_.checks().empty()) detach(model_.runChecks(this));
}

QWidget* ChecksScreen::build() {
  AppModel& model = model_;
  auto* list = new CheckList(model.checks(), [&model](FixAction action) { detach(model.fix(action)); });
  QList<QWidget*> buttons;
  if (model.checksRunning()) {
    buttons << new Spinner(16);
  } else {
    auto* again = makeButton(QStringLiteral("Run Again"));
    connect(again, &QPushButton::clicked, this, [&model] { detach(model.runChecks()); });
    auto* done = makeButton(QStringLiteral("Done"), ButtonKind::prominent, true);
    connect(done, &QPushButton::clicked, this, [this] { close_(); });
    buttons << again << done;
  }
  return new Page(QStringLiteral("Orvolan checks"),
                  QStringLiteral("The parts of your setup that keep the drive working."), list, buttons);
}

}  // namespace orvolan
