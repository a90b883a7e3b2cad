#pragma once

// The list of check rows shared by the checks page, the setup page and the
// verify page.

#include "app/check_item.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>


namespace orvolan {

enum class Tone;

class CheckList : public QWidget {
 public:
  using OnFix = std::function<void(FixAction)>;

  // Without `onFix` no row shows a fix button.
  CheckList(const QList<CheckItem>& items, OnFix onFix = {}, QWidget* parent = nullptr);

  // The state symbol's name and its tone; running shows a progress
  // indicator instead (an empty name).
  struct Icon {
    QString symbol;
    Tone tone;
  };
  static Icon icon(CheckItem::State state);

  static QString fixTitle(FixAction action);
};

}  // namespace orvolan
