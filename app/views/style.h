#pragma once

// The look shared by every page: colours, fonts, buttons and the small
// progress indicator.

#include <QColor>
#include <QFont>
#include <QPushButton>
#include <QString>
#include <QWidget>

class QLabel;
class QTimer;

namespace orvolan {

enum class Tone { tint, primary, secondary, tertiary, green, red, orange };

QColor toneColor(Tone tone);
QString toneName(Tone tone);

enum class TextSize { title, title2, headline, body, callout, small, hero, huge };
QFont textFont(TextSize size, int weight = QFont::Normal);

// A label for text that wraps; `tone` sets its colour.
QLabel* textLabel(const QString& text, TextSize size = TextSize::body, Tone tone = Tone::primary,
                  int weight = QFont::Normal, QWidget* parent = nullptr);
void setTone(QWidget* widget, Tone tone);

enum class ButtonKind { plain, prominent, link };

// A push button. `returnKey` makes it the page's default action (Return
// and Enter press it); `escapeKey` does the same for Escape. `tint` colours
// a prominent button (red for destructive choices) or a link's text.
QPushButton* makeButton(const QString& title, ButtonKind kind = ButtonKind::plain,
                        bool returnKey = false, Tone tint = Tone::tint, bool escapeKey = false);

// A small indeterminate progress indicator that turns while it is shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(int size = 16, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int size_;
  int step_ = 0;
  QTimer* timer_;
};

// A box with a faint fill and rounded corners that holds one part of a page.
QWidget* card(QWidget* content, qreal fillAlpha = 0.06, int margin = 12);

}  // namespace orvolan
