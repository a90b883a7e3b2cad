// Test fixtures of the model: a fake service manager, a workspace that
// records what it was asked, and a fake tool (a small script whose answers
// each test chooses through files in a folder of its own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "app/cli.h"
#include "app/clock.h"
#include "app/command_link.h"
#include "app/model.h"
#include "app/service.h"
#include "app/service_testing.h"
#include "app/settings.h"
#include "app/test_support.h"
#include "app/workspace.h"

namespace orvolan::testing {

// Runs the event loop until `done` holds or `limit` has passed; returns done().
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  QDeadlineTimer deadline(limit);
  QTimer tick;  // wakes the loop now and then, so `done` is looked at again
  tick.start(10);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Counts the emissions of one signal (QSignalSpy without Qt Test).
class SignalCount {
 public:
  template <typename Signal>
  SignalCount(const AppModel* model, Signal signal) {
    connection_ = QObject::connect(model, signal, [this] { ++count_; });
  }
  ~SignalCount() { QObject::disconnect(connection_); }
  SignalCount(const SignalCount&) = delete;
  SignalCount& operator=(const SignalCount&) = delete;
  int count() const { return count_; }

 private:
  int count_ = 0;
  QMetaObject::Connection connection_;
};

class FakeWorkspace : public Workspace {
 public:
  std::vector<QString> opened;
  std::vector<QString> iconsSet;  // paths given to setIcon
  std::optional<QString> iconResource;
  int resourceLookups = 0;

  bool open(const QUrl& url) override {
    opened.push_back(url.toString());
    return true;
  }
  bool setIcon(const QByteArray& image, const QString& path) override {
    iconsSet.push_back(path);
    QFile f(path + QStringLiteral("/.VolumeIcon.icns"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    return f.write(image) == image.size();
  }
  std::optional<QString> resource(const QString& name, const QString& extension) override {
    ++resourceLookups;
    if (name != QLatin1String("VolumeIcon") || extension != QLatin1String("icns")) return std::nullopt;
    return iconResource;
  }
};

// The fake tool. One script for the whole test program, reached through a
// link (program()) that a test can remove to make the tool missing. What it
// answers comes from files in $ORVOLAN_FAKE_DIR:
//   calls            every invocation's arguments, one line each (appended)
//   status           printed for "status" (exit status in status.exit);
//   status.N         printed instead for the N-th "status" call, if present
//   check            printed for "check"; with check.wait present, the run
//                    first prints check.first and then waits (up to 20 s)
//                    until the file "go" exists; it makes check.waited when
//                    the wait is over
//   restart.sh       run (by sh) for "restart", exit status in restart.exit
class FakeTool {
 public:
  FakeTool() {
    app();
    EXPECT_TRUE(dir_.isValid());
    qputenv("ORVOLAN_FAKE_DIR", dir_.path().toUtf8());
    QFile::remove(linkPath());
    EXPECT_TRUE(QFile::link(scriptPath(), linkPath()));
  }
  ~FakeTool() { QFile::remove(linkPath()); }

  // The path to run as the tool.
  static QString program() { return linkPath(); }

  QString dir() const { return dir_.path(); }
  QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
  void set(const QString& name, const QByteArray& bytes) const { writeFile(path(name), bytes); }
  void remove(const QString& name) const { QFile::remove(path(name)); }

  // Makes the tool impossible to start, or possible again.
  void setMissing(bool missing) const {
    QFile::remove(linkPath());
    if (!missing) QFile::link(scriptPath(), linkPath());
  }

  // The arguments of every run so far, in order.
  QStringList calls() const {
    const QString text = QString::fromUtf8(readFile(path(QStringLiteral("calls"))));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  int count(const QString& arguments) const { return static_cast<int>(calls().count(arguments)); }

  static QByteArray statusJSON(bool mounted, const QString& mountpoint = QStringLiteral("/nonexistent/Orvolan"),
                               const QString& extra = {}) {
    return QStringLiteral(R"({"installed":true,"mounted":%1,"mountpoint":"%2","log":"/tmp/orvod.log"%3})")
        .arg(mounted ? QStringLiteral("true") : QStringLiteral("false"), mountpoint,
             extra.isEmpty() ? QString() : QStringLiteral(",") + extra)
        .toUtf8();
  }

 private:
  static QString base() {
    static const QString folder = [] {
      const QString f = QDir::tempPath() + QStringLiteral("/orvolan-fake-tool-") +
                        QString::number(QCoreApplication::applicationPid());
      QDir().mkpath(f);
      writeFile(f + QStringLiteral("/tool.sh"), R"(#!/bin/sh
d="$ORVOLAN_FAKE_DIR"
echo "$*" >> "$d/calls"
case "$1" in
status)
  n=$(( $(cat "$d/status.count" 2>/dev/null || echo 0) + 1 ))
  echo $n > "$d/status.count"
  if [ -f "$d/status.$n" ]; then cat "$d/status.$n"; elif [ -f "$d/status" ]; then cat "$d/status"; else exit 1; fi
  exit $(cat "$d/status.exit" 2>/dev/null || echo 0) ;;
check)
  if [ -f "$d/check.wait" ]; then
    cat "$d/check.first" 2>/dev/null
    i=0; while [ ! -f "$d/go" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
    : > "$d/check.waited"
  fi
  cat "$d/check" 2>/dev/null
  exit 0 ;;
restart)
  [ -f "$d/restart.sh" ] && sh "$d/restart.sh"
  exit $(cat "$d/restart.exit" 2>/dev/null || echo 0) ;;
esac
exit 2
)");
      QFile::setPermissions(f + QStringLiteral("/tool.sh"),
                            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
      return f;
    }();
    // Removed when the test program ends.
    static const struct Cleanup {
      QString dir;
      ~Cleanup() { QDir(dir).removeRecursively(); }
    } cleanup{folder};
    return folder;
  }
  static QString scriptPath() { return base() + QStringLiteral("/tool.sh"); }
  static QString linkPath() { return base() + QStringLiteral("/orvolan"); }

  QTemporaryDir dir_;
};

// Everything a model test needs: HOME in a temporary folder, the fakes, and
// a model over them made on demand (so a test can set the fakes up first).
class ModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(home_.isValid());
    oldHome_ = qgetenv("HOME");
    qputenv("HOME", home_.path().toUtf8());
    services_ = std::make_shared<FakeServiceManager>();
    settings_ = Settings::atFile(home_.path() + QStringLiteral("/settings.ini"));
    clock_ = std::make_unique<TestClock>();
    QDir().mkpath(home_.path() + QStringLiteral("/bin"));
    // Never the real /usr/local/bin: the link goes into HOME, and the
    // administrator path has no prompt program unless a test gives one.
    commandLink_ = CommandLineTool({.link = home_.path() + QStringLiteral("/bin/orvolan"),
                                    .target = FakeTool::program(),
                                    .pkexec = home_.path() + QStringLiteral("/no-pkexec")});
  }
  void TearDown() override {
    model_.reset();  // before the clock: the clock resumes what still sleeps
    clock_.reset();
    qputenv("HOME", oldHome_);
  }

  AppModel& makeModel(bool startTasks = false) {
    model_ = std::make_unique<AppModel>(
        AppModel::Seams{.clock = clock_.get(),
                                                                 .workspace = &workspace_,
                                                                 .services = services_.get(),
                                                                 .commandLink = &commandLink_,
                                                                 .tool = FakeTool::program(),
                                                                 .settings = settings_.get(),
                                                                 .startTasks = startTasks});
    return *model_;
  }

  // Runs a model coroutine to its end (the event loop turns meanwhile).
  template <typename T>
  void finish(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    bool done = false;
    auto waiter = [](QCoro::Task<T> t, bool* flag) -> QCoro::Task<> {
      co_await t;
      *flag = true;
    }(std::move(task), &done);
    ASSERT_TRUE(pumpUntil([&] { return done; }, limit)) << "the coroutine did not finish";
  }

  QString home() const { return home_.path(); }

  QTemporaryDir home_;
  QByteArray oldHome_;
  FakeTool tool_;
  std::shared_ptr<FakeServiceManager> services_;
  CommandLineTool commandLink_;  // what the model uses; a test may put another in
  FakeWorkspace workspace_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<TestClock> clock_;
  std::unique_ptr<AppModel> model_;
};

}  // namespace orvolan::testing
