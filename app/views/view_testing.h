// Fixtures of the view tests: one QApplication for the program (made before
// any fixture), the model's fakes, a command link in a scratch folder, and
// helpers that find widgets by name and text.
#pragma once

#include "app/command_link.h"
#include "app/model.h"
#include "app/model_testing.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

namespace orvolan::testing {

inline QApplication& gui() {
  static int argc = 1;
  static char name[] = "orvolan_views_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// Makes the application before the model fixture's members, which need one.
struct GuiFirst {
  GuiFirst() { gui(); }
};

class ViewFixture : private GuiFirst, public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    link_ = home() + QStringLiteral("/bin/orvolan");
    QDir().mkpath(home() + QStringLiteral("/bin"));
    commandLink_ = CommandLineTool({link_, FakeTool::program(), QStringLiteral("/bin/false")});
  }

  // The command link in place, or not.
  void setLinkInstalled(bool installed) {
    QFile::remove(link_);
    if (installed) QFile::link(FakeTool::program(), link_);
  }

  // Setup complete: the default and the agent enabled.
  void setSetupComplete(bool complete) {
    settings_->setSetupComplete(complete);
    services_->agent.status = complete ? ServiceStatus::enabled : ServiceStatus::notRegistered;
  }

  static DriveStatus status(bool installed, bool mounted, std::optional<QString> attachError = {},
                            std::optional<std::uint64_t> used = {}, std::optional<std::uint64_t> stored = {},
                            std::optional<std::uint64_t> saved = {}) {
    DriveStatus s;
    s.installed = installed;
    s.mounted = mounted;
    s.mountpoint = QDir::homePath() + QStringLiteral("/Orvolan");
    s.volume_used = used;
    s.store_bytes = stored;
    s.saved = saved;
    s.attach_error = attachError;
    s.log = QDir::homePath() + QStringLiteral("/Library/Logs/Orvolan/orvod.log");
    return s;
  }

  QString link_;
};

// Deletes what redraws left for later, so that searches see only what is on
// show.
inline void settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// The buttons under `root` that are shown (not hidden by a parent), in
// layout order.
inline QStringList buttonTitles(QWidget* root, const QString& container = QStringLiteral("buttons")) {
  QStringList titles;
  for (QWidget* box : root->findChildren<QWidget*>(container)) {
    for (auto* button : box->findChildren<QAbstractButton*>()) titles << button->text();
  }
  return titles;
}

inline QAbstractButton* buttonNamed(QWidget* root, const QString& text) {
  for (auto* button : root->findChildren<QAbstractButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

inline bool showsText(QWidget* root, const QString& text) {
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->text() == text) return true;
  }
  return false;
}

}  // namespace orvolan::testing

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
