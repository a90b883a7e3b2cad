/*
 * Gives the views a shared look: it maps each tone to a color and a name, scales the application
 * font to a set of text sizes, and builds labels, buttons, a spinner and a rounded card from
 * those. The tone name is stored on each styled widget as its "tone" property, alongside the
 * colors set in its palette, so code can read which tone a widget got without comparing colors.
 * The primary, secondary and tertiary colors are read from the application palette at the moment
 * of the call. A widget styled before a palette change therefore keeps the colors it was given.
 */
#include "app/views/style.h"

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace orvolan {

// Primary, secondary and tertiary are the palette's window-text color at alpha 1.0, 0.6 and 0.35,
// so they follow the palette. The other tones are fixed colors. The last return covers any value
// that no case handles.
QColor toneColor(Tone tone) {
  const QPalette palette = QApplication::palette();
  QColor text = palette.color(QPalette::WindowText);
  switch (tone) {
    case Tone::tint: return QColor(0x0a, 0x84, 0xff);
    case Tone::primary: return text;
    case Tone::secondary: text.setAlphaF(0.6); return text;
    case Tone::tertiary: text.setAlphaF(0.35); return text;
    case Tone::green: return QColor(0x28, 0xb4, 0x46);
    case Tone::red: return QColor(0xe0, 0x2e, 0x24);
    case Tone::orange: return QColor(0xf0, 0x8c, 0x00);
  }
  return text;
}

QString toneName(Tone tone) {
  switch (tone) {
    case Tone::tint: return QStringLiteral("tint");
    case Tone::primary: return QStringLiteral("primary");
    case Tone::secondary: return QStringLiteral("secondary");
    case Tone::tertiary: return QStringLiteral("tertiary");
    case Tone::green: return QStringLiteral("green");
    case Tone::red: return QStringLiteral("red");
    case Tone::orange: return QStringLiteral("orange");
  }
  return {};
}

QFont textFont(TextSize size, int weight) {
  QFont font = QApplication::font();
  // pointSizeF is not positive when the font's size was set in pixels, so 10 points is used then.
  // With a 13-point base, title becomes 26 points and small 11.05.
  const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
  qreal points = base;
  switch (size) {
    case TextSize::title: points = base * 2.0; break;
    case TextSize::title2: points = base * 1.6; break;
    // A headline is always at least DemiBold, even when a lighter weight is passed in.
    case TextSize::headline: points = base * 1.05; weight = std::max(weight, int(QFont::DemiBold)); break;
    case TextSize::body: break;
    case TextSize::callout: points = base * 0.93; break;
    case TextSize::small: points = base * 0.85; break;
    case TextSize::hero: points = base * 2.2; break;
    case TextSize::huge: points = base * 3.6; break;
  }
  font.setPointSizeF(points);
  font.setWeight(QFont::Weight(weight));
  return font;
}

void setTone(QWidget* widget, Tone tone) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, toneColor(tone));
  // Setting both roles makes the tone apply to widgets that draw with either Text or WindowText.
  palette.setColor(QPalette::Text, toneColor(tone));
  widget->setPalette(palette);
  widget->setProperty("tone", toneName(tone));
}

QLabel* textLabel(const QString& text, TextSize size, Tone tone, int weight, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps characters such as '<' in tool-supplied details from being read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(textFont(size, weight));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Wrapping text is as tall as its lines at the width it gets.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Height-for-width lets layouts ask how tall the wrapped text is at the width they offer.
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  setTone(label, tone);
  return label;
}

QPushButton* makeButton(const QString& title, ButtonKind kind, bool returnKey, Tone tint, bool escapeKey) {
  auto* button = new QPushButton(title);
  // Turning autoDefault off stops a button from becoming the default when it takes focus, so only
  // a returnKey button is the default.
  button->setAutoDefault(false);
  button->setProperty("prominent", kind == ButtonKind::prominent);
  button->setProperty("tone", toneName(tint));
  const QColor color = toneColor(tint);
  if (kind == ButtonKind::prominent) {
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: 5px 14px; }"
        "QPushButton:pressed { background: %2; }"
        "QPushButton:disabled { background: %3; }")
        .arg(color.name(), color.darker(120).name(), color.lighter(150).name()));
  } else if (kind == ButtonKind::link) {
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 0px; text-align: left; }")
                              .arg(color.name()));
  }
  if (returnKey) {
    button->setDefault(true);
    button->setProperty("returnKey", true);
    // Return and keypad Enter both get a shortcut. Each shortcut is parented to the button, so it
    // goes away with it. The visibility and enabled check keeps a hidden or disabled button in the
    // same window from firing.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
      auto* shortcut = new QShortcut(QKeySequence(key), button);
      shortcut->setContext(Qt::WindowShortcut);
      QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isVisible() && button->isEnabled()) button->click();
      });
    }
  }
  if (escapeKey) {
    button->setProperty("escapeKey", true);
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), button);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
      if (button->isVisible() && button->isEnabled()) button->click();
    });
  }
  return button;
}

// The timer is a child of the spinner. It advances one of 12 steps every 80 ms, so a full turn
// takes 960 ms.
Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size), timer_(new QTimer(this)) {
  setObjectName(QStringLiteral("progress"));
  setFixedSize(size, size);
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

QSize Spinner::sizeHint() const { return {size_, size_}; }

// The timer runs only while the spinner is shown, so hidden spinners do not repaint.
void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  const qreal outer = size_ / 2.0 - 1, inner = outer * 0.45;
  QColor color = toneColor(Tone::primary);
  for (int i = 0; i < 12; ++i) {
    // The alpha of spoke i is 0.15 + 0.75 × ((i − step + 12) mod 12) / 11. At step 0, spoke 0 is
    // 0.15 and spoke 11 is 0.9. The brightest spoke is always the one just before the step, so it
    // advances 30° on each tick.
    color.setAlphaF(0.15 + 0.75 * (((i - step_ + 12) % 12) / 11.0));
    // The pen is size/10 wide but never thinner than 1.5; a size of 20 gives 2.
    painter.setPen(QPen(color, std::max(1.5, size_ / 10.0), Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -inner), QPointF(0, -outer));
    painter.rotate(30);
  }
}

namespace {

// Fills its rectangle with a rounded shape in the primary color at the given alpha. Styled
// backgrounds are switched off, so a style sheet does not paint underneath the card.
class Card : public QWidget {
 public:
  Card(qreal alpha) : alpha_(alpha) { setAttribute(Qt::WA_StyledBackground, false); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = toneColor(Tone::primary);
    fill.setAlphaF(alpha_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
  }

 private:
  qreal alpha_;
};

}  // namespace

// The content is placed in the card's layout with the same margin on every side, which makes it a
// child of the card.
QWidget* card(QWidget* content, qreal fillAlpha, int margin) {
  auto* box = new Card(fillAlpha);
  box->setObjectName(QStringLiteral("card"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->addWidget(content);
  return box;
}

}  // namespace orvolan
