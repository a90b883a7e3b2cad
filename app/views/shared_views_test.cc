// The pieces the pages share: byte texts, the check list's rules, the page
// frame, the symbol table.
#include "app/views/byte_text.h"
#include "app/views/check_list.h"
#include "app/views/page.h"
#include "app/views/style.h"
#include "app/views/symbols.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <limits>

namespace orvolan {
namespace {

// Creates one QApplication per process on first use and never deletes it. argc and argv are static
// because QApplication keeps a reference to argc. Tests that build widgets call this first.
QApplication& gui() {
  static int argc = 1;
  static char name[] = "shared_views_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

TEST(ByteText, DecimalFileSizesWithZeroAsANumber) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Sizes use units of 1000, not 1024. Zero gets "bytes" and one gets "byte". Kilobytes have no
  // decimals, so 1'500 shows as "2 KB". Megabytes get one decimal and larger units two, with
  // trailing zeros dropped: 8'796'093'022'208 is 8.796 TB, rounded to "8.80" and shown as "8.8
  // TB".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1'500, "2 KB"},
      {1'234'567, "1.2 MB"},
      {1'200'000'000, "1.2 GB"},
      {1'800'000'000, "1.8 GB"},
      {3'000'000'000, "3 GB"},
      {1'234'567'890'123, "1.23 TB"},
      {8'796'093'022'208, "8.8 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byteText(bytes).toStdString(), text) << bytes;
  // Counts past the signed range are shown, not crashed on.
  EXPECT_EQ(byteText(std::numeric_limits<std::uint64_t>::max()), byteText(std::uint64_t(INT64_MAX)));
  EXPECT_FALSE(byteText(std::numeric_limits<std::uint64_t>::max()).contains(QLatin1Char('-')));
}

// The count is rounded at its unit's precision before the unit is chosen.
TEST(ByteText, RoundsBeforeChoosingTheUnit) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The precision is that of the unit the count would be shown in. 999'500 rounds to 1000 KB and
  // so becomes "1 MB". 999'950'000 is 999.95 MB, which rounds to 1000.0 and shows as "1 GB".
  // 1'005'000'000 is 1.005 GB, which rounds to "1.01 GB". Negative counts keep their sign and the
  // singular: -1 gives "-1 byte".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1'000, "1 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {999'999, "1 MB"},
      {1'000'000, "1 MB"},
      {1'049'999, "1 MB"},
      {1'050'000, "1.1 MB"},
      {999'949'999, "999.9 MB"},
      {999'950'000, "1 GB"},
      {999'999'999, "1 GB"},
      {1'000'000'000, "1 GB"},
      {1'004'999'999, "1 GB"},
      {1'005'000'000, "1.01 GB"},
      {999'999'999'999, "1 TB"},
      {INT64_MAX, "9.22 EB"},
      {-1, "-1 byte"},
      {-999'999, "-1 MB"},
      {INT64_MIN, "-9.22 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byteText(bytes).toStdString(), text) << bytes;
}

TEST(ByteText, FollowsTheLocale) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // The German locale uses a decimal comma.
  EXPECT_EQ(byteText(1'800'000'000).toStdString(), "1,8 GB");
  // setDefault affects the whole process, so the locale is reset to keep later tests in US
  // English.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Builds a row whose title is its id followed by " title".
CheckItem row(QString id, CheckItem::State state, std::optional<QString> detail = {},
              std::optional<QString> fix = {}, std::optional<FixAction> action = {}) {
  return CheckItem{id, id + QStringLiteral(" title"), state, detail, fix, action};
}

QWidget* rowOf(CheckList& list, const QString& id) {
  return list.findChild<QWidget*>(QStringLiteral("row:") + id);
}

QString textOf(QWidget* row, const char* name) {
  auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<none>");
}

TEST(CheckList, StateSymbolsAndFixButtonTitles) {
  using S = CheckItem::State;
  // Each entry gives a state, its symbol name and its tone name; every symbol must also exist in
  // the symbol table.
  const std::tuple<S, const char*, const char*> icons[] = {
      {S::pending, "circle.dotted", "tertiary"},       {S::awaitingUser, "hand.raised.circle.fill", "orange"},
      {S::pass, "checkmark.circle.fill", "green"},     {S::fail, "xmark.circle.fill", "red"},
      {S::skipped, "minus.circle", "secondary"},
  };
  for (const auto& [state, symbol, tone] : icons) {
    EXPECT_EQ(CheckList::icon(state).symbol.toStdString(), symbol);
    EXPECT_EQ(toneName(CheckList::icon(state).tone).toStdString(), tone);
    EXPECT_TRUE(hasSymbol(QString::fromLatin1(symbol))) << symbol;
  }
  EXPECT_EQ(CheckList::fixTitle(FixAction::restart), QStringLiteral("Restart Orvolan"));
  EXPECT_EQ(CheckList::fixTitle(FixAction::loginItems), QStringLiteral("Open Login Items"));
  EXPECT_EQ(CheckList::fixTitle(FixAction::privacySettings), QStringLiteral("Open Privacy Settings"));
  EXPECT_EQ(CheckList::fixTitle(FixAction::storageSettings), QStringLiteral("Open Storage Settings"));
}

TEST(CheckList, RowsShowTheirPartsByState) {
  gui();
  using S = CheckItem::State;
  std::vector<FixAction> pressed;
  // Each row exercises one display rule. The callback records every action pressed, so the test
  // can check the fix button reports its action.
  CheckList list({row("failed", S::fail, QStringLiteral("broke"), QStringLiteral("do this"), FixAction::restart),
                  row("passed", S::pass, QStringLiteral("fine"), QStringLiteral("never shown"), FixAction::restart),
                  row("runningEmpty", S::running, QString()),
                  row("passEmpty", S::pass, QString()),
                  row("pending", S::pending),
                  row("waiting", S::awaitingUser, QStringLiteral("click Allow")),
                  row("failNoFix", S::fail, QStringLiteral("x"), std::nullopt, FixAction::restart),
                  row("failNoAction", S::fail, std::nullopt, QStringLiteral("fix text"))},
                 [&](FixAction a) { pressed.push_back(a); });

  QWidget* failed = rowOf(list, QStringLiteral("failed"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(textOf(failed, "detail"), QStringLiteral("broke"));
  EXPECT_EQ(textOf(failed, "fix"), QStringLiteral("do this"));
  EXPECT_EQ(failed->findChild<QLabel*>(QStringLiteral("fix"))->property("tone").toString(), QStringLiteral("red"));
  auto* button = failed->findChild<QPushButton*>(QStringLiteral("fixButton"));
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), QStringLiteral("Restart Orvolan"));
  button->click();
  EXPECT_EQ(pressed, std::vector<FixAction>{FixAction::restart});

  QWidget* passed = rowOf(list, QStringLiteral("passed"));
  EXPECT_EQ(textOf(passed, "detail"), QStringLiteral("fine"));
  // A passing row never shows a fix, even when it has a fix text and an action.
  EXPECT_EQ(textOf(passed, "fix"), QStringLiteral("<none>"));
  EXPECT_FALSE(passed->findChild<QPushButton*>());

  // A running row with an empty detail shows only its title; other states
  // keep an empty detail line.
  EXPECT_EQ(textOf(rowOf(list, QStringLiteral("runningEmpty")), "detail"), QStringLiteral("<none>"));
  EXPECT_TRUE(rowOf(list, QStringLiteral("runningEmpty"))->findChild<QWidget*>(QStringLiteral("progress")));
  // An empty detail gives an existing but empty label here, unlike the running row above, which
  // has no detail label at all.
  EXPECT_EQ(textOf(rowOf(list, QStringLiteral("passEmpty")), "detail"), QString());

  EXPECT_EQ(rowOf(list, QStringLiteral("pending"))->findChild<QLabel*>(QStringLiteral("title"))->property("tone"),
            QStringLiteral("secondary"));
  EXPECT_EQ(rowOf(list, QStringLiteral("passed"))->findChild<QLabel*>(QStringLiteral("title"))->property("tone"),
            QStringLiteral("primary"));
  EXPECT_EQ(rowOf(list, QStringLiteral("waiting"))->findChild<QLabel*>(QStringLiteral("detail"))->property("tone"),
            QStringLiteral("primary"));
  EXPECT_EQ(rowOf(list, QStringLiteral("passed"))->findChild<QLabel*>(QStringLiteral("detail"))->property("tone"),
            QStringLiteral("secondary"));

  // A failed row without a fix text shows no button, even with an action.
  EXPECT_FALSE(rowOf(list, QStringLiteral("failNoFix"))->findChild<QPushButton*>());
  // A fix text without an action: the text, no button.
  EXPECT_EQ(textOf(rowOf(list, QStringLiteral("failNoAction")), "fix"), QStringLiteral("fix text"));
  EXPECT_FALSE(rowOf(list, QStringLiteral("failNoAction"))->findChild<QPushButton*>());
}

// Without an onFix callback no row gets a button, though the fix text is still shown.
TEST(CheckList, WithoutOnFixNoRowHasAButton) {
  gui();
  CheckList list({row("failed", CheckItem::State::fail, QStringLiteral("broke"), QStringLiteral("do this"),
                      FixAction::restart)});
  EXPECT_EQ(textOf(rowOf(list, QStringLiteral("failed")), "fix"), QStringLiteral("do this"));
  EXPECT_FALSE(list.findChild<QPushButton*>());
}

TEST(CheckList, SymbolColumnIsEighteenWide) {
  gui();
  CheckList list({row("a", CheckItem::State::pass), row("b", CheckItem::State::running)});
  for (const char* id : {"a", "b"}) {
    QWidget* r = rowOf(list, QString::fromLatin1(id));
    // The first direct child of a row is its symbol column. It is fixed at 18 pixels for both a
    // passing icon and a running spinner, so the titles line up.
    auto* column = r->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).front();
    EXPECT_EQ(column->minimumWidth(), 18);
    EXPECT_EQ(column->maximumWidth(), 18);
  }
}

TEST(Page, HeadingContentAndTrailingButtons) {
  gui();
  auto* one = new QPushButton(QStringLiteral("One"));
  auto* two = new QPushButton(QStringLiteral("Two"));
  Page withSubtitle(QStringLiteral("Title"), QStringLiteral("Sub"), new QLabel(QStringLiteral("body")), {one, two});
  EXPECT_EQ(withSubtitle.findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Title"));
  EXPECT_EQ(withSubtitle.findChild<QLabel*>(QStringLiteral("subtitle"))->text(), QStringLiteral("Sub"));
  const auto buttons = withSubtitle.findChild<QWidget*>(QStringLiteral("buttons"))->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("One"));
  EXPECT_EQ(buttons[1]->text(), QStringLiteral("Two"));

  // A nullopt subtitle means no subtitle label is created; null content and an empty button list
  // are also accepted.
  Page without(QStringLiteral("Title"), std::nullopt, nullptr, {});
  EXPECT_FALSE(without.findChild<QLabel*>(QStringLiteral("subtitle")));
}

TEST(Symbols, EveryNameThePagesUseIsDrawn) {
  gui();
  for (const char* name : {"externaldrive", "externaldrive.fill", "circle.dotted", "hand.raised.circle.fill",
                           "checkmark.circle.fill", "xmark.circle.fill", "minus.circle", "minus.circle.fill",
                           "exclamationmark.triangle.fill", "clock.fill", "folder", "bell.badge", "network", "key"}) {
    EXPECT_TRUE(hasSymbol(QString::fromLatin1(name))) << name;
    const QImage image = symbolPixmap(QString::fromLatin1(name), 24, Qt::black).toImage();
    // Counts the pixels with any alpha. More than 20 at 24 pixels shows the symbol actually drew
    // something.
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0;
    EXPECT_GT(inked, 20) << name;
  }
  EXPECT_FALSE(trayIcon(true).isNull());
  // The two tray icon states must render to different pixels.
  EXPECT_NE(trayIcon(true).pixmap(22).toImage(), trayIcon(false).pixmap(22).toImage());
}

}  // namespace
}  // namespace orvolan
