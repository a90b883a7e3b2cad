#pragma once

// The frame every page of the main window shares, and the one-line notice.

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace orvolan {

// A leading-aligned column: the heading (the title in bold, the subtitle
// under it in the secondary style when there is one), the content, and a row
// that pushes the buttons to the trailing edge. Takes ownership of `content`
// and of the buttons.
class Page : public QWidget {
 public:
  Page(const QString& title, const std::optional<QString>& subtitle, QWidget* content,
       const QList<QWidget*>& buttons, QWidget* parent = nullptr);
};

// A symbol drawn in the tint colour, then a text that wraps onto as many
// lines as it needs.
class Notice : public QWidget {
 public:
  Notice(const QString& symbol, const QString& text, QWidget* parent = nullptr);
};

// A widget that rebuilds its one child from the current state: views here
// follow the model by calling redraw() whenever a member they read changes.
// The old body is hidden and deleted later, so a button may start a redraw
// from its own click. A redraw asked for while build() runs (the build
// changed the model) makes the body under way stale: it is dropped and
// built again, so one body is on show whatever the signals do.
class Redrawn : public QWidget {
 public:
  explicit Redrawn(QWidget* parent = nullptr);
  QWidget* body() const { return body_; }
  void redraw();

 protected:
  virtual QWidget* build() = 0;

 private:
  QVBoxLayout* layout_;
  QWidget* body_ = nullptr;
  bool building_ = false;
  bool stale_ = false;
};

}  // namespace orvolan
