/*
 * Draws the dashboard page from the model's drive status: a header with the drive's state badge
 * and mountpoint, a space-saved card, four figure tiles, a health summary of the checks and a
 * settings card. DriveState and Footprint derive the badge and the savings figures from a
 * DriveStatus, and SavingsBar paints the stored-to-files proportion. The page rebuilds through
 * Redrawn's redraw and build. follow compares a Shown snapshot of every displayed value with the
 * one taken at the last build and redraws only when they differ. Free space and drive size come
 * from two functions held in Capacity.
 */
#include "app/views/dashboard.h"

#include "app/command_link.h"
#include "app/model.h"
#include "app/uninstall.h"
#include "app/views/byte_text.h"
#include "app/views/style.h"
#include "app/views/symbols.h"
#include "app/views/tasks.h"

#include <QCheckBox>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QStorageInfo>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace orvolan {

// The first matching case wins: a mounted drive reads as mounted even with an attach error, and an
// error outranks installed.
DriveState DriveState::of(const DriveStatus& status) {
  if (status.mounted) return {Kind::mounted, {}};
  if (status.attach_error) return {Kind::needsAttention, *status.attach_error};
  if (status.installed) return {Kind::starting, {}};
  return {Kind::notSetUp, {}};
}

QString DriveState::text() const {
  switch (kind) {
    case Kind::mounted: return QStringLiteral("Mounted");
    case Kind::needsAttention: return QStringLiteral("Needs attention");
    case Kind::starting: return QStringLiteral("Starting…");
    case Kind::notSetUp: return QStringLiteral("Not set up");
  }
  return {};
}

QString DriveState::symbol() const {
  switch (kind) {
    case Kind::mounted: return QStringLiteral("checkmark.circle.fill");
    case Kind::needsAttention: return QStringLiteral("exclamationmark.triangle.fill");
    case Kind::starting: return QStringLiteral("clock.fill");
    case Kind::notSetUp: return QStringLiteral("minus.circle.fill");
  }
  return {};
}

Tone DriveState::tone() const {
  switch (kind) {
    case Kind::mounted: return Tone::green;
    case Kind::needsAttention: return Tone::red;
    case Kind::starting: return Tone::orange;
    case Kind::notSetUp: return Tone::secondary;
  }
  return Tone::secondary;
}

// Absent figures count as zero.
Footprint Footprint::of(const DriveStatus& status) {
  return {status.volume_used.value_or(0), status.store_bytes.value_or(0), status.saved.value_or(0)};
}

QString Footprint::ratioText() const {
  // Files on the drive divided by bytes on disk, with one decimal in the locale: 10 GB of files
  // stored in 4 GB reads 2.5. Nothing on disk gives 0.0 instead of a division by zero.
  const double ratio = onDisk == 0 ? 0.0 : double(filesOnDrive) / double(onDisk);
  return QLocale().toString(ratio, 'f', 1);
}

QString Footprint::sentence() const {
  return byteText(filesOnDrive) + QStringLiteral(" of files take ") + byteText(onDisk) +
         QStringLiteral(" on disk, ") + ratioText() + QStringLiteral("× smaller.");
}

SavingsBar::SavingsBar(Footprint footprint, QWidget* parent) : QWidget(parent), footprint_(footprint) {
  setObjectName(QStringLiteral("savingsBar"));
  setFixedHeight(10);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

double SavingsBar::fraction() const {
  // The solid share is bytes on disk over files on the drive, capped at 1: 4 GB stored for 10 GB
  // of files fills 0.4 of the bar. An empty drive divides by 1, and a store larger than its files
  // fills the whole bar.
  const double f = double(footprint_.onDisk) / std::max(double(footprint_.filesOnDrive), 1.0);
  return std::min(f, 1.0);
}

int SavingsBar::solidWidth(double fraction, int width) {
  // At least 8 pixels, so a tiny fraction still shows as a rounded dot: 0.4 of 300 is 120, while
  // 0.01 of 300 rounds to 3 and becomes 8.
  return std::max(8, int(std::lround(fraction * width)));
}

void SavingsBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor green = toneColor(Tone::green);
  QColor faint = green;
  faint.setAlphaF(0.2);
  const qreal radius = height() / 2.0;
  painter.setBrush(faint);
  // The faint full-width track is painted first, and the solid green part goes over it from the
  // left edge.
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
  painter.setBrush(green);
  painter.drawRoundedRect(QRectF(0, 0, solidWidth(fraction(), width()), height()), radius, radius);
}

namespace {

QFont monospaced(TextSize size) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The fixed-pitch system font, at the point size the style gives this text size.
  font.setPointSizeF(textFont(size).pointSizeF());
  return font;
}

std::optional<std::int64_t> storageValue(const QStorageInfo& info, qint64 value) {
  // A reading counts only from a valid, ready volume and only when it is non-negative; otherwise
  // the tile shows a dash.
  if (!info.isValid() || !info.isReady() || value < 0) return std::nullopt;
  return value;
}

// A value label that shrinks its text to 80 percent of its size before it
// cuts it.
class FitLabel : public QLabel {
 public:
  FitLabel(const QString& text, QFont font) : QLabel(text), font_(font) {
    setFont(font_);
    // The ignored horizontal policy and a minimum width of 1 let the layout give the label less
    // than its text needs, and resizeEvent then shrinks the text to fit.
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QFont font = font_;
    // Steps the size down from the base by 5 percent of it at a time, to about 80 percent, and
    // keeps the first size whose text fits the width. When none fits, the smallest size tried
    // stays. Each resize starts again from font_, so a wider label grows the text back.
    for (qreal scale = 1.0; scale >= 0.8; scale -= 0.05) {
      font.setPointSizeF(font_.pointSizeF() * scale);
      if (QFontMetrics(font).horizontalAdvance(text()) <= width()) break;
    }
    setFont(font);
    QLabel::resizeEvent(event);
  }

 private:
  QFont font_;
};

// A capsule filled with a colour at some opacity, behind its content.
class Capsule : public QWidget {
 public:
  // The alpha is applied once here, so paintEvent fills with the colour already faded.
  Capsule(QColor color, qreal alpha) : color_(color) { color_.setAlphaF(alpha); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    // A corner radius of half the height gives round ends at any width.
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  }

 private:
  QColor color_;
};

QWidget* tile(const QString& label, const QString& value) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* title = textLabel(label, TextSize::small, Tone::secondary);
  title->setWordWrap(false);
  column->addWidget(title);
  QFont font = textFont(TextSize::title2, QFont::DemiBold);
  font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
  auto* figure = new FitLabel(value, font);
  figure->setObjectName(QStringLiteral("value"));
  column->addWidget(figure);
  // The card is named after the label and carries the value as a property, so a tile and its
  // figure can be found and read without going through its labels.
  QWidget* framed = card(box, 0.05, 12);
  framed->setObjectName(QStringLiteral("tile:") + label);
  framed->setProperty("value", value);
  return framed;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette palette = line->palette();
  QColor color = toneColor(Tone::primary);
  color.setAlphaF(0.12);
  palette.setColor(QPalette::WindowText, color);
  line->setPalette(palette);
  line->setContentsMargins(14, 0, 0, 0);
  return line;
}

QWidget* settingsRow(QLayout* content) {
  auto* row = new QWidget;
  // Every row is at least 34 pixels tall, so rows holding a checkbox, a text or a button share the
  // same height.
  row->setMinimumHeight(34);
  content->setContentsMargins(2, 4, 2, 4);
  row->setLayout(content);
  return row;
}

}  // namespace

// Both values are read on each call rather than once, so each snapshot sees the current free space
// and size.
Dashboard::Capacity Dashboard::Capacity::system() {
  return {.freeOnThisMac =
              [] {
                const QStorageInfo info(QDir::homePath());
                return storageValue(info, info.bytesAvailable());
              },
          .driveSize =
              [](const QString& path) {
                const QStorageInfo info(path);
                return storageValue(info, info.bytesTotal());
              }};
}

Dashboard::Dashboard(AppModel& model, Capacity capacity, QWidget* parent)
    : Redrawn(parent),
      capacity_(std::move(capacity)),
      model_(model),
      cliInstalled_(model_.commandLink().isInstalled()) {
  setObjectName(QStringLiteral("dashboard"));
  // Every model change goes through follow, which redraws only when a shown value differs.
  connect(&model_, &AppModel::statusChanged, this, &Dashboard::follow);
  connect(&model_, &AppModel::checksChanged, this, &Dashboard::follow);
  connect(&model_, &AppModel::checksRunningChanged, this, &Dashboard::follow);
  connect(&model_, &AppModel::menuOpensAtLoginChanged, this, &Dashboard::follow);
  redraw();
}

Dashboard::Shown Dashboard::shownNow() const {
  Shown shown;
  shown.checks = model_.checks();
  shown.checksRunning = model_.checksRunning();
  shown.menuOpensAtLogin = model_.menuOpensAtLogin();
  shown.cliInstalled = cliInstalled_;
  const std::optional<DriveStatus>& status = model_.status();
  // Without a status only the checks, the login flag and the tool flag are compared; the drive
  // fields keep their defaults.
  if (!status) return shown;
  shown.hasStatus = true;
  shown.installed = status->installed;
  shown.mounted = status->mounted;
  shown.mountpoint = status->mountpoint;
  shown.log = status->log;
  shown.volumeUsed = status->volume_used;
  shown.storeBytes = status->store_bytes;
  shown.saved = status->saved;
  shown.attachError = status->attach_error;
  const QString dash = QStringLiteral("—");
  // Capacity is read on every snapshot, so a change in free space alone leads to a redraw at the
  // next model signal.
  const auto free = capacity_.freeOnThisMac();
  // Read even while the drive is not mounted, and then not shown.
  const auto size = capacity_.driveSize(status->mountpoint);
  shown.freeText = free ? byteText(*free) : dash;
  // The size reads as a dash unless the drive is mounted and its size is known.
  shown.sizeText = status->mounted && size ? byteText(*size) : dash;
  return shown;
}

void Dashboard::follow() {
  // Skipping equal snapshots keeps repeated status updates from rebuilding the whole widget tree.
  if (shownNow() == shown_) return;
  redraw();
}

QWidget* Dashboard::build() {
  // The snapshot is taken at build time, so follow compares against what is on screen, and tiles
  // reads the free-space and size texts from it.
  shown_ = shownNow();
  const std::optional<DriveStatus>& status = model_.status();
  if (!status) {
    // Reset, so the checks can start again when the stack comes back after the status goes away.
    stackOnScreen_ = false;
    auto* waiting = new QWidget;
    auto* layout = new QVBoxLayout(waiting);
    layout->setContentsMargins(0, 120, 0, 120);
    layout->addWidget(new Spinner(24), 0, Qt::AlignCenter);
    return waiting;
  }
  auto* stack = new QWidget;
  stack->setObjectName(QStringLiteral("stack"));
  auto* column = new QVBoxLayout(stack);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  column->addWidget(header(*status));
  column->addWidget(card(hero(Footprint::of(*status)), 0.05, 16));
  column->addWidget(tiles(*status));
  column->addWidget(card(health(), 0.05, 12));
  column->addWidget(card(settings(*status), 0.05, 6));
  if (!stackOnScreen_) {
    // The stack comes on screen: run the checks when there are none yet; the
    // run stops reading once this page is gone.
    stackOnScreen_ = true;
    if (model_.checks().empty()) detach(model_.runChecks(this));
  }
  return stack;
}

QWidget* Dashboard::header(const DriveStatus& status) {
  const DriveState state = DriveState::of(status);
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("header"));
  auto* outer = new QVBoxLayout(box);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* icon = new QLabel;
  icon->setPixmap(appIconPixmap(52, qGuiApp->devicePixelRatio()));
  icon->setFixedSize(52, 52);
  row->addWidget(icon);

  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(10);
  auto* title = textLabel(QStringLiteral("Orvolan"), TextSize::title2, Tone::primary, QFont::Bold);
  title->setWordWrap(false);
  titleLine->addWidget(title);

  // The badge: the state's symbol and text in its colour on a capsule of the
  // same colour at 15 percent.
  auto* badge = new Capsule(toneColor(state.tone()), 0.15);
  badge->setObjectName(QStringLiteral("badge"));
  badge->setProperty("text", state.text());
  badge->setProperty("symbol", state.symbol());
  badge->setProperty("tone", toneName(state.tone()));
  auto* badgeRow = new QHBoxLayout(badge);
  badgeRow->setContentsMargins(8, 2, 10, 2);
  badgeRow->setSpacing(5);
  badgeRow->addWidget(symbolLabel(state.symbol(), 13, state.tone()));
  auto* badgeText = textLabel(state.text(), TextSize::callout, state.tone(), QFont::DemiBold);
  badgeText->setWordWrap(false);
  badgeRow->addWidget(badgeText);
  titleLine->addWidget(badge, 0, Qt::AlignVCenter);
  titleLine->addStretch(1);
  names->addLayout(titleLine);

  // The mountpoint is shown as plain text, so characters in the path are never read as markup.
  auto* mountpoint = new QLabel(abbreviatingWithTilde(status.mountpoint));
  mountpoint->setObjectName(QStringLiteral("mountpoint"));
  mountpoint->setTextFormat(Qt::PlainText);
  mountpoint->setFont(monospaced(TextSize::small));
  mountpoint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setTone(mountpoint, Tone::secondary);
  names->addWidget(mountpoint);
  row->addLayout(names, 1);

  auto* finder = makeButton(QStringLiteral("Show in Finder"));
  finder->setObjectName(QStringLiteral("showInFinder"));
  finder->setIcon(QIcon(symbolPixmap(QStringLiteral("folder"), 18, toneColor(Tone::primary))));
  finder->setMinimumHeight(34);
  // The button works only while the drive is mounted; the path is copied into the lambda, so it
  // opens the mountpoint known at this build.
  finder->setEnabled(status.mounted);
  const QString path = status.mountpoint;
  connect(finder, &QPushButton::clicked, this, [this, path] { model_.workspace().open(QUrl::fromLocalFile(path)); });
  row->addWidget(finder, 0, Qt::AlignVCenter);
  outer->addLayout(row);

  if (state.kind == DriveState::Kind::needsAttention) {
    // needsAttention arises only from an attach error, and attachError holds its text.
    auto* error = textLabel(state.attachError, TextSize::small, Tone::red);
    error->setObjectName(QStringLiteral("attachError"));
    outer->addWidget(error);
  }
  return box;
}

QWidget* Dashboard::hero(const Footprint& footprint) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("hero"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(textLabel(QStringLiteral("Space saved"), TextSize::headline, Tone::secondary));
  // With nothing saved, the card shows a message in place of the figure, the bar and the sentence.
  if (footprint.nothingSaved()) {
    auto* nothing = textLabel(QStringLiteral("Nothing saved yet"), TextSize::hero, Tone::primary, QFont::DemiBold);
    nothing->setObjectName(QStringLiteral("nothingSaved"));
    column->addWidget(nothing);
    column->addWidget(textLabel(QStringLiteral("Clones and copies of the same files are stored once."),
                                TextSize::body, Tone::secondary));
    return box;
  }
  auto* figure = textLabel(byteText(footprint.saved), TextSize::huge, Tone::primary, QFont::DemiBold);
  figure->setObjectName(QStringLiteral("savedFigure"));
  column->addWidget(figure);
  column->addWidget(new SavingsBar(footprint));
  auto* sentence = textLabel(footprint.sentence(), TextSize::body, Tone::secondary);
  sentence->setObjectName(QStringLiteral("sentence"));
  column->addWidget(sentence);
  return box;
}

QWidget* Dashboard::tiles(const DriveStatus& status) {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("tiles"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  const QList<std::pair<QString, QString>> values = {
      {QStringLiteral("Files on drive"), byteText(status.volume_used.value_or(0))},
      {QStringLiteral("Stored on disk"), byteText(status.store_bytes.value_or(0))},
      {QStringLiteral("Free on this Mac"), shown_.freeText},
      {QStringLiteral("Drive size"), shown_.sizeText},
  };
  // Each tile gets stretch 1, so the four share the row's width equally.
  for (const auto& [label, value] : values) layout->addWidget(tile(label, value), 1);
  return row;
}

QWidget* Dashboard::health() {
  AppModel& model = model_;
  const QList<CheckItem>& checks = model.checks();
  // Counts passed rows for the title; skipped, pending or failed rows count toward the total but
  // not as passed.
  const auto passed = std::count_if(checks.begin(), checks.end(),
                                    [](const CheckItem& row) { return row.state == CheckItem::State::pass; });
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("health"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  // A symbol shows only after a finished run that left rows; while a run is under way, or before
  // any run, a spinner shows instead.
  if (!model.checksRunning() && !checks.empty()) {
    row->addWidget(model.checksPassed() ? symbolLabel(QStringLiteral("checkmark.circle.fill"), 20, Tone::green)
                                        : symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 20, Tone::orange),
                   0, Qt::AlignVCenter);
  } else {
    row->addWidget(new Spinner(18), 0, Qt::AlignVCenter);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QString title = QStringLiteral("Running checks…");
  if (!model.checksRunning() && !checks.empty()) {
    // For example, 5 passing rows out of 6 read "5 of 6 checks passed".
    title = QStringLiteral("%1 of %2 checks passed").arg(qlonglong(passed)).arg(qlonglong(checks.size()));
  }
  auto* titleLabel = textLabel(title, TextSize::body, Tone::primary, QFont::DemiBold);
  titleLabel->setObjectName(QStringLiteral("healthTitle"));
  texts->addWidget(titleLabel);
  if (!model.checksRunning()) {
    // Only the first failed row is named, by its detail or, lacking one, by its title.
    const auto failed = std::find_if(checks.begin(), checks.end(),
                                     [](const CheckItem& r) { return r.state == CheckItem::State::fail; });
    if (failed != checks.end()) {
      auto* line = textLabel(failed->detail.value_or(failed->title), TextSize::small, Tone::secondary);
      line->setObjectName(QStringLiteral("healthDetail"));
      texts->addWidget(line);
    }
  }
  row->addLayout(texts, 1);
  row->setAlignment(texts, Qt::AlignVCenter);
  auto* run = makeButton(QStringLiteral("Run Checks"));
  run->setObjectName(QStringLiteral("runChecks"));
  connect(run, &QPushButton::clicked, this, [&model] {
    // Switches to the checks page unless it is already showing, then starts a run without the page
    // as its owner, unlike the automatic run in build.
    if (!(model.screen() == Screen::checks())) model.setScreen(Screen::checks());
    detach(model.runChecks());
  });
  row->addWidget(run, 0, Qt::AlignVCenter);
  return box;
}

QWidget* Dashboard::settings(const DriveStatus& status) {
  AppModel& model = model_;
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("settings"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(8, 0, 8, 0);
  column->setSpacing(0);

  auto* loginRow = new QHBoxLayout;
  loginRow->addWidget(textLabel(QStringLiteral("Open the Orvolan menu at login")), 1, Qt::AlignVCenter);
  auto* login = new QCheckBox;
  login->setObjectName(QStringLiteral("menuOpensAtLogin"));
  login->setAccessibleName(QStringLiteral("Open the Orvolan menu at login"));
  login->setChecked(model.menuOpensAtLogin());
  // Toggling writes straight to the model; its change signal then reaches follow, which redraws
  // only if the shown flag differs.
  connect(login, &QCheckBox::toggled, this, [&model](bool on) { model.setMenuOpensAtLogin(on); });
  loginRow->addWidget(login);
  column->addWidget(settingsRow(loginRow));
  column->addWidget(divider());

  auto* cliRow = new QHBoxLayout;
  auto* cliTexts = new QVBoxLayout;
  cliTexts->setSpacing(1);
  cliTexts->addWidget(textLabel(QStringLiteral("Command-line tool")));
  // When the link is installed its path is shown; otherwise an Install… button takes its place.
  if (cliInstalled_) {
    auto* path = new QLabel(model_.commandLink().link());
    path->setObjectName(QStringLiteral("linkPath"));
    path->setFont(monospaced(TextSize::small));
    setTone(path, Tone::secondary);
    cliTexts->addWidget(path);
  }
  cliRow->addLayout(cliTexts, 1);
  cliRow->setAlignment(cliTexts, Qt::AlignVCenter);
  if (!cliInstalled_) {
    auto* install = makeButton(QStringLiteral("Install…"));
    install->setObjectName(QStringLiteral("installCLI"));
    connect(install, &QPushButton::clicked, this, [this] { installCLI(); });
    cliRow->addWidget(install);
  }
  column->addWidget(settingsRow(cliRow));
  column->addWidget(divider());

  auto* actions = new QHBoxLayout;
  auto* showLog = makeButton(QStringLiteral("Show Log"), ButtonKind::link);
  showLog->setObjectName(QStringLiteral("showLog"));
  const QString log = status.log;
  // The log path is copied at build time; a status with a new log path changes the snapshot and
  // rebuilds this button.
  connect(showLog, &QPushButton::clicked, this, [&model, log] { model.workspace().open(QUrl::fromLocalFile(log)); });
  actions->addWidget(showLog);
  actions->addStretch(1);
  auto* uninstall = makeButton(QStringLiteral("Uninstall Orvolan…"), ButtonKind::link, false, Tone::red);
  uninstall->setObjectName(QStringLiteral("uninstall"));
  // This only switches to the uninstall page; nothing is removed from here.
  connect(uninstall, &QPushButton::clicked, this, [&model] { model.setScreen(Screen::uninstall()); });
  actions->addWidget(uninstall);
  column->addWidget(settingsRow(actions));
  return box;
}

void Dashboard::installCLI() {
  QPointer<Dashboard> self(this);
  // A cancelled install shows no warning; any other failure does.
  const auto installed = model_.commandLink().install();
  if (!installed && !CommandLineTool::isCancelled(installed.error())) {
    QMessageBox::warning(window(), QStringLiteral("Orvolan"), CommandLineTool::localizedDescription(installed.error()));
  }
  // The alert runs its own event loop: the page may have gone meanwhile.
  if (!self) return;
  // The flag is read again after success or failure, and the page is rebuilt with it.
  cliInstalled_ = model_.commandLink().isInstalled();
  redraw();
}

}  // namespace orvolan
