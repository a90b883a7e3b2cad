/*
 * Builds the check rows as widgets. Each item becomes a row with a state symbol in a fixed column,
 * its title and an optional detail. A failed item also gets its fix text and, given an action and
 * a handler, a button that calls the handler with that action. The static icon and fixTitle map
 * states and actions to symbol names, tones and button titles; rows take their symbols from icon.
 * Object names such as row:<id>, title, detail, fix and fixButton let rows and their parts be
 * found by name.
 */
#include "app/views/check_list.h"

#include "app/views/style.h"
#include "app/views/symbols.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvolan {

namespace {

// The symbol column's fixed width, so the titles of every row line up whatever symbol or spinner
// sits beside them.
constexpr int symbolColumn = 18;

QWidget* rowWidget(const CheckItem& item, const CheckList::OnFix& onFix) {
  using State = CheckItem::State;
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("row:") + item.id);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  // The symbol sits in a fixed column, level with the title's first line.
  auto* symbolBox = new QWidget;
  symbolBox->setFixedWidth(symbolColumn);
  auto* symbolLayout = new QVBoxLayout(symbolBox);
  // The 1-pixel top margin, the top alignment and the stretch below keep the symbol level with the
  // title's first line when the title wraps.
  symbolLayout->setContentsMargins(0, 1, 0, 0);
  if (item.state == State::running) {
    symbolLayout->addWidget(new Spinner(14), 0, Qt::AlignHCenter | Qt::AlignTop);
  } else {
    const auto icon = CheckList::icon(item.state);
    symbolLayout->addWidget(symbolLabel(icon.symbol, 16, icon.tone), 0, Qt::AlignHCenter | Qt::AlignTop);
  }
  symbolLayout->addStretch(1);
  layout->addWidget(symbolBox, 0);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = textLabel(item.title, TextSize::body, item.state == State::pending ? Tone::secondary : Tone::primary);
  title->setObjectName(QStringLiteral("title"));
  texts->addWidget(title);

  // A running item with an empty detail shows no detail line; any other present detail is shown,
  // in primary tone only while the item awaits the user.
  if (item.detail && !(item.state == State::running && item.detail->isEmpty())) {
    auto* detail = textLabel(*item.detail, TextSize::callout,
                             item.state == State::awaitingUser ? Tone::primary : Tone::secondary);
    detail->setObjectName(QStringLiteral("detail"));
    texts->addWidget(detail);
  }
  if (item.state == State::fail && item.fix) {
    auto* fix = textLabel(*item.fix, TextSize::callout, Tone::red);
    fix->setObjectName(QStringLiteral("fix"));
    texts->addWidget(fix);
    if (item.action && onFix) {
      auto* button = new QPushButton(CheckList::fixTitle(*item.action));
      button->setObjectName(QStringLiteral("fixButton"));
      button->setAutoDefault(false);
      button->setFont(textFont(TextSize::small));
      // The action is copied into the lambda, so the button does not depend on the item once the
      // row is built.
      const FixAction action = *item.action;
      QObject::connect(button, &QPushButton::clicked, button, [onFix, action] { onFix(action); });
      texts->addWidget(button, 0, Qt::AlignLeft);
    }
  }
  layout->addLayout(texts, 1);
  return row;
}

}  // namespace

CheckList::CheckList(const QList<CheckItem>& items, OnFix onFix, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("checkList"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  for (const CheckItem& item : items) column->addWidget(rowWidget(item, onFix));
}

CheckList::Icon CheckList::icon(CheckItem::State state) {
  using State = CheckItem::State;
  switch (state) {
    case State::pending: return {QStringLiteral("circle.dotted"), Tone::tertiary};
    case State::running: return {QString(), Tone::primary};
    case State::awaitingUser: return {QStringLiteral("hand.raised.circle.fill"), Tone::orange};
    case State::pass: return {QStringLiteral("checkmark.circle.fill"), Tone::green};
    case State::fail: return {QStringLiteral("xmark.circle.fill"), Tone::red};
    case State::skipped: return {QStringLiteral("minus.circle"), Tone::secondary};
  }
  // Reached only for a value outside the listed enumerators; it falls back to the pending look.
  return {QStringLiteral("circle.dotted"), Tone::tertiary};
}

QString CheckList::fixTitle(FixAction action) {
  switch (action) {
    case FixAction::restart: return QStringLiteral("Restart Orvolan");
    case FixAction::loginItems: return QStringLiteral("Open Login Items");
    case FixAction::privacySettings: return QStringLiteral("Open Privacy Settings");
    case FixAction::storageSettings: return QStringLiteral("Open Storage Settings");
  }
  return {};
}

}  // namespace orvolan
