#pragma once

// The page of a set-up drive: its state, the space saved, its figures, its
// health and its settings.

#include "app/check_item.h"
#include "app/drive_status.h"
#include "app/views/page.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvolan {

class AppModel;
enum class Tone;

// The state the header shows, decided in this order: mounted, needs
// attention (an attach error is present, also an empty one), starting
// (installed), not set up.
struct DriveState {
  enum class Kind { mounted, needsAttention, starting, notSetUp };
  Kind kind;
  QString attachError;  // for needsAttention

  static DriveState of(const DriveStatus& status);
  QString text() const;
  QString symbol() const;
  Tone tone() const;
};

// The three byte counts of the hero; an absent key counts 0.
struct Footprint {
  std::uint64_t filesOnDrive = 0;
  std::uint64_t onDisk = 0;
  std::uint64_t saved = 0;

  static Footprint of(const DriveStatus& status);
  // Nothing saved yet: saved or onDisk is 0.
  bool nothingSaved() const { return saved == 0 || onDisk == 0; }
  // filesOnDrive / onDisk with one digit after the locale's separator.
  QString ratioText() const;
  // The sentence under the figure.
  QString sentence() const;
};

// A bar 10 high across the available width: the whole bar (faint green)
// stands for the files on the drive, the solid part for what they take on
// disk.
class SavingsBar : public QWidget {
 public:
  explicit SavingsBar(Footprint footprint, QWidget* parent = nullptr);

  // onDisk / max(filesOnDrive, 1), at most 1.
  double fraction() const;
  // The solid part's width in a bar `width` wide: never under 8.
  static int solidWidth(double fraction, int width);

  QSize sizeHint() const override { return {200, 10}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Footprint footprint_;
};

class Dashboard : public Redrawn {
 public:
  // What the capacity tiles read: bytes free for the home folder, and the
  // total size of the volume at a path; nothing when not reported.
  struct Capacity {
    std::function<std::optional<std::int64_t>()> freeOnThisMac;
    std::function<std::optional<std::int64_t>(const QString&)> driveSize;
    // The file systems' own figures.
    static Capacity system();
  };

  explicit Dashboard(AppModel& model, Capacity capacity = Capacity::system(), QWidget* parent = nullptr);

  bool cliInstalled() const { return cliInstalled_; }

 protected:
  QWidget* build() override;

 private:
  QWidget* header(const DriveStatus& status);
  QWidget* hero(const Footprint& footprint);
  QWidget* tiles(const DriveStatus& status);
  QWidget* health();
  QWidget* settings(const DriveStatus& status);
  void installCLI();

  // Everything the page shows, so that a notification that changes none of
  // it (the poll writes the status every five seconds) leaves the page, its
  // focus and its selection alone.
  struct Shown {
    bool hasStatus = false;
    // The status's fields on show (update_pending is not).
    bool installed = false, mounted = false;
    QString mountpoint, log;
    std::optional<std::uint64_t> volumeUsed, storeBytes, saved;
    std::optional<QString> attachError;
    QList<CheckItem> checks;
    bool checksRunning = false, menuOpensAtLogin = false, cliInstalled = false;
    QString freeText, sizeText;  // the capacity tiles, read afresh
    bool operator==(const Shown&) const = default;
  };
  Shown shownNow() const;
  // Redraws when what the page would show differs from what it shows.
  void follow();

  Capacity capacity_;
  AppModel& model_;
  bool cliInstalled_;
  bool stackOnScreen_ = false;
  Shown shown_;
};

}  // namespace orvolan
