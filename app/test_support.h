// Helpers shared by the app's tests: one QCoreApplication for the program,
// scratch folders, small executable scripts, running a coroutine to its end.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace orvolan::testing {

// The program's application object, made on first use (an event loop is
// needed by QProcess and the coroutines).
inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "orvolan-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *instance;
}

// Runs a task on the event loop until it is done.
template <typename T>
T await(QCoro::Task<T>&& task) {
  app();
  return QCoro::waitFor(std::move(task));
}

// Writes an executable script.
inline void writeScript(const std::filesystem::path& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// Runs the event loop until `done` holds or `limit` passes; whether it held.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  app();
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace orvolan::testing
