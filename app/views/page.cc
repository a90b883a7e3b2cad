/*
 * Provides the shared page frame, the notice row, and Redrawn, the base that rebuilds a view's
 * single body from the current state. Subclasses supply build(), and redraw() swaps the new body
 * in and schedules the old one for deletion.
 */
#include "app/views/page.h"

#include "app/views/style.h"
#include "app/views/symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <utility>

namespace orvolan {

Page::Page(const QString& title, const std::optional<QString>& subtitle, QWidget* content,
           const QList<QWidget*>& buttons, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);

  auto* heading = new QVBoxLayout;
  heading->setSpacing(4);
  auto* titleLabel = textLabel(title, TextSize::title2, Tone::primary, QFont::Bold);
  titleLabel->setObjectName(QStringLiteral("title"));
  heading->addWidget(titleLabel);
  if (subtitle) {
    auto* subtitleLabel = textLabel(*subtitle, TextSize::body, Tone::secondary);
    subtitleLabel->setObjectName(QStringLiteral("subtitle"));
    heading->addWidget(subtitleLabel);
  }
  column->addLayout(heading);

  if (content) column->addWidget(content);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  // The stretch before the buttons pushes them to the trailing edge. With no buttons the row is
  // empty but still present.
  row->addStretch(1);
  for (QWidget* button : buttons) row->addWidget(button);
  auto* buttonRow = new QWidget;
  buttonRow->setObjectName(QStringLiteral("buttons"));
  buttonRow->setLayout(row);
  row->setContentsMargins(0, 0, 0, 0);
  column->addWidget(buttonRow);
  // The trailing stretch keeps the page packed at the top when it is given extra height.
  column->addStretch(1);
}

Notice::Notice(const QString& symbol, const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("notice"));
  // The symbol name is kept as a property so a notice can be identified by it, as the onboarding
  // test does.
  setProperty("symbol", symbol);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(symbolLabel(symbol, 18, Tone::tint), 0, Qt::AlignTop);
  auto* label = textLabel(text);
  label->setObjectName(QStringLiteral("text"));
  row->addWidget(label, 1);
}

Redrawn::Redrawn(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
}

void Redrawn::redraw() {
  // A nested call comes from build() changing the model. It marks the body under way as stale and
  // lets the outer call rebuild.
  if (building_) {
    stale_ = true;
    return;
  }
  building_ = true;
  QWidget* fresh = build();
  // For example, if build() changes the model once, the first body is discarded and a second one
  // built. The loop ends with the first build that asks for no redraw.
  while (stale_) {
    stale_ = false;
    fresh->deleteLater();
    fresh = build();
  }
  building_ = false;
  QWidget* old = std::exchange(body_, fresh);
  layout_->addWidget(body_);
  // The old body is unparented and deleted later, not at once, so a button inside it whose click
  // started this redraw returns into a live object.
  if (old) {
    layout_->removeWidget(old);
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
  }
}

}  // namespace orvolan
