/*
 * Builds the uninstall page, whose content follows the model's uninstall state: a form while idle
 * or after a failure, a spinner while running, and a closing page when done. Every change of that
 * state, and every toggle of the form's two check boxes, calls redraw. build then makes fresh
 * widgets from the current state and from the screen's fields, so the user's choices live in those
 * fields and survive each rebuild. Effects outside the app (the folder dialog, moving the app to
 * the trash, quitting) go through the Actions functions, so they can be swapped out. The Uninstall
 * button hands the export folder and the delete choice to the model.
 */
#include "app/views/uninstall_screen.h"

#include "app/model.h"
#include "app/xdg_service_manager.h"
#include "app/views/style.h"
#include "app/views/tasks.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QUrl>
#include <QVBoxLayout>

namespace orvolan {

std::optional<QString> appBundlePath() {
  // <bundle>/Contents/MacOS/Orvolan. A program that does not sit in an app
  // folder has nothing to move: two folders above it could be /usr or /.
  const QString bundle = QDir::cleanPath(currentBundlePath());
  const QFileInfo executable(QCoreApplication::applicationFilePath());
  // The path is cleaned first, so a trailing slash cannot hide the ".app" ending; a bundle of
  // exactly "/.app" is refused as well.
  if (!bundle.endsWith(QStringLiteral(".app")) || bundle == QStringLiteral("/.app")) return std::nullopt;
  // The executable must sit directly in <bundle>/Contents/MacOS; one found anywhere else, even
  // deeper inside the bundle, yields nothing.
  if (QDir::cleanPath(executable.absolutePath()) != bundle + QStringLiteral("/Contents/MacOS")) return std::nullopt;
  return bundle;
}

namespace {

// A label that shortens its one line in the middle when it does not fit.
class MiddleElidedLabel : public QLabel {
 public:
  explicit MiddleElidedLabel(const QString& text) : full_(text) {
    setObjectName(QStringLiteral("folder"));
    // fullText keeps the whole path readable by code even while the shown text is shortened.
    setProperty("fullText", text);
    // An ignored horizontal policy lets the layout shrink the label below its text's width, which
    // is what gives resizeEvent something to elide; 40 pixels is the floor.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(40);
    setText(text);
    setToolTip(text);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // Elides from the stored full text each time, never from the already shortened text, so
    // widening the label brings characters back.
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    QLabel::resizeEvent(event);
  }

 private:
  QString full_;
};

}  // namespace

UninstallScreen::Actions UninstallScreen::Actions::system() {
  return {.chooseDirectory = [](QWidget* window) -> std::optional<QString> {
            QFileDialog dialog(window);
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly, true);
            dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Copy Here"));
            dialog.setWindowModality(Qt::ApplicationModal);
            // An accepted dialog with nothing selected counts as a cancel.
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
            return dialog.selectedFiles().front();
          },
          .moveAppToTrash =
              [] {
                const std::optional<QString> bundle = appBundlePath();
                // Having no bundle to move counts as a failure, the same as a failed move to the
                // trash.
                return bundle && QFile::moveToTrash(*bundle);
              },
          .quit = [] { QApplication::quit(); }};
}

UninstallScreen::UninstallScreen(AppModel& model, std::function<void()> close, Actions actions, QWidget* parent)
    : Redrawn(parent),
      actions_(std::move(actions)),
      model_(model),
      close_(std::move(close)),
      folder_(QDir(QDir::homePath()).filePath(QStringLiteral("Orvolan Files"))) {
  setObjectName(QStringLiteral("uninstall"));
  connect(&model_, &AppModel::uninstallStateChanged, this, &UninstallScreen::redraw);
  redraw();
}

void UninstallScreen::choose() {
  // The dialog runs its own event loop, so the page may be deleted before the dialog returns; the
  // QPointer turns null then, and nothing of the page is touched.
  QPointer<UninstallScreen> self(this);
  const std::optional<QString> chosen = actions_.chooseDirectory(window());
  // A cancel or an empty answer keeps the previous folder.
  if (!self || !chosen || chosen->isEmpty()) return;
  // "Orvolan Files" is always appended, so choosing /Volumes/Backup gives /Volumes/Backup/Orvolan
  // Files.
  folder_ = QDir(*chosen).filePath(QStringLiteral("Orvolan Files"));
  redraw();
}

QWidget* UninstallScreen::build() {
  using Kind = AppModel::UninstallState::Kind;
  const AppModel::UninstallState& state = model_.uninstallState();
  switch (state.kind) {
    case Kind::idle:
    // A failed run shows the same form again; form adds the model's message in red.
    case Kind::failed: {
      auto* cancel = makeButton(QStringLiteral("Cancel"), ButtonKind::plain, false, Tone::tint, true);
      connect(cancel, &QPushButton::clicked, this, [this] { close_(); });
      // Only deleting without copying loses the files, so only that combination turns the button
      // red.
      const bool losesFiles = deleteData_ && !export_;
      auto* uninstall =
          makeButton(QStringLiteral("Uninstall"), ButtonKind::prominent, false, losesFiles ? Tone::red : Tone::tint);
      uninstall->setObjectName(QStringLiteral("uninstallButton"));
      connect(uninstall, &QPushButton::clicked, this, [this] {
        // The choices are read now; the run outlives the page.
        std::optional<QString> exportTo;
        // A folder is passed only when exporting; otherwise the model gets no folder.
        if (export_) exportTo = folder_;
        // State changes made during the run reach this page through the uninstallStateChanged
        // connection, which redraws it.
        detach(model_.uninstall(exportTo, deleteData_));
      });
      return new Page(QStringLiteral("Uninstall Orvolan"),
                      QStringLiteral("This detaches the drive and stops Orvolan from starting at login."), form(),
                      {cancel, uninstall});
    }
    case Kind::running: {
      auto* content = new QWidget;
      auto* layout = new QHBoxLayout(content);
      layout->setContentsMargins(0, 24, 0, 24);
      layout->addWidget(new Spinner(24), 0, Qt::AlignCenter);
      return new Page(QStringLiteral("Uninstalling Orvolan"),
                      export_ ? QStringLiteral("Copying your files, then detaching the drive.")
                              : QStringLiteral("Detaching the drive."),
                      content, {});
    }
    case Kind::done: {
      QWidget* content = nullptr;
      // The open button exists only while the export choice is on; otherwise content stays null.
      if (export_) {
        content = new QWidget;
        auto* layout = new QHBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* open = makeButton(QStringLiteral("Open Copied Files"));
        // The folder is captured by value, so the button opens the folder as it was when the page
        // was drawn.
        const QString folder = folder_;
        connect(open, &QPushButton::clicked, this,
                [this, folder] { model_.workspace().open(QUrl::fromLocalFile(folder)); });
        layout->addWidget(open);
        layout->addStretch(1);
      }
      auto* trash = makeButton(QStringLiteral("Move Orvolan to Trash"));
      // Copies of the two actions are captured rather than `this`, so the handler needs nothing
      // else from the page.
      connect(trash, &QPushButton::clicked, this, [move = actions_.moveAppToTrash, quit = actions_.quit] {
        // Quits once the move has been tried, whatever came of it.
        move();
        // Queued, the quit runs from the event loop after this click handler has returned, not
        // inside it.
        QMetaObject::invokeMethod(qApp, quit, Qt::QueuedConnection);
      });
      auto* quitButton = makeButton(QStringLiteral("Quit"), ButtonKind::prominent, true);
      connect(quitButton, &QPushButton::clicked, this, [quit = actions_.quit] { quit(); });
      return new Page(QStringLiteral("Orvolan is uninstalled"), state.message, content, {trash, quitButton});
    }
  }
  // Reached only if the state holds a kind outside the listed cases.
  return new QWidget;
}

QWidget* UninstallScreen::form() {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("form"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* exportSwitch = new QCheckBox(QStringLiteral("Copy my files to a folder first"));
  exportSwitch->setObjectName(QStringLiteral("export"));
  // Each rebuild sets the new check box from the field, so the choice survives redraws.
  exportSwitch->setChecked(export_);
  // A toggle rebuilds the whole form, which adds or removes the folder row and updates the note
  // below.
  connect(exportSwitch, &QCheckBox::toggled, this, [this](bool on) {
    export_ = on;
    redraw();
  });
  column->addWidget(exportSwitch);
  if (export_) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 0, 0, 0);
    // A fresh label is made from folder_ on each rebuild, so a chosen folder still shows after the
    // export box is turned off and on again.
    auto* path = new MiddleElidedLabel(folder_);
    setTone(path, Tone::secondary);
    row->addWidget(path, 1);
    auto* chooseButton = makeButton(QStringLiteral("Choose…"));
    chooseButton->setObjectName(QStringLiteral("choose"));
    connect(chooseButton, &QPushButton::clicked, this, [this] { choose(); });
    row->addWidget(chooseButton);
    column->addLayout(row);
  }

  auto* deleteSwitch = new QCheckBox(QStringLiteral("Delete the drive's data from this Mac"));
  deleteSwitch->setObjectName(QStringLiteral("deleteData"));
  deleteSwitch->setChecked(deleteData_);
  connect(deleteSwitch, &QCheckBox::toggled, this, [this](bool on) {
    deleteData_ = on;
    redraw();
  });
  column->addWidget(deleteSwitch);

  // With delete off the default note stays; delete with export points to the folder; delete
  // without export turns the note red.
  QString note = QStringLiteral("The data stays, so reinstalling brings your drive back.");
  Tone tone = Tone::secondary;
  if (deleteData_ && export_) note = QStringLiteral("Your files will be in the folder above.");
  if (deleteData_ && !export_) {
    note = QStringLiteral("Your files on Orvolan will be gone.");
    tone = Tone::red;
  }
  auto* noteLabel = textLabel(note, TextSize::callout, tone);
  noteLabel->setObjectName(QStringLiteral("note"));
  noteLabel->setContentsMargins(24, 0, 0, 0);
  column->addWidget(noteLabel);

  // The failure text is read from the model rather than stored here, so it disappears once the
  // state leaves failed.
  if (model_.uninstallState().kind == AppModel::UninstallState::Kind::failed) {
    auto* message = textLabel(model_.uninstallState().message, TextSize::body, Tone::red);
    message->setObjectName(QStringLiteral("failure"));
    column->addWidget(message);
  }
  return box;
}

}  // namespace orvolan
