/*
 * Builds the tool's uninstall arguments and the done page's message, and runs the uninstall for
 * AppModel. The run marks the state running, runs the tool with the built arguments, then records
 * done or failed, clears the setup-complete flag only on success, and refreshes the model's
 * status.
 */
#include "app/uninstall.h"

#include "app/cli.h"
#include "app/model.h"

#include <QDir>

namespace orvolan {

QString abbreviatingWithTilde(const QString& path) {
  const QString home = QDir::homePath();
  // With an empty home or a root home, nothing is abbreviated.
  if (home.isEmpty() || home == QStringLiteral("/")) return path;
  if (path == home) return QStringLiteral("~");
  // The added slash matters: with home "/h", "/h/Docs" gives "~/Docs", while "/hx/y" has no slash
  // after the home folder and stays whole.
  if (path.startsWith(home + QLatin1Char('/'))) return QStringLiteral("~") + path.mid(home.size());
  return path;
}

QStringList uninstallArguments(const std::optional<QString>& exportTo, bool deleteData) {
  QStringList arguments{QStringLiteral("uninstall")};
  if (exportTo) arguments << QStringLiteral("--export") << *exportTo;
  if (deleteData) arguments << QStringLiteral("--delete-store");
  return arguments;
}

QString uninstallMessage(const std::optional<QString>& exportTo, bool deleteData) {
  QString message;
  if (exportTo) message = QStringLiteral("Your files are in ") + abbreviatingWithTilde(*exportTo) + QStringLiteral(". ");
  message += deleteData ? QStringLiteral("The drive's data is deleted from this Mac.")
                        : QStringLiteral("The drive's data is kept, so reinstalling Orvolan brings your drive back.");
  return message;
}

QCoro::Task<> AppModel::uninstall(std::optional<QString> exportTo, bool deleteData) {
  // A copy of the shared flag outlives the model, so after the await it tells whether the model is
  // still there; if it is gone, nothing of the model is touched.
  const std::shared_ptr<bool> alive = alive_;
  setUninstallState(UninstallState::running());
  const QStringList arguments = uninstallArguments(exportTo, deleteData);
  const auto outcome = co_await cli_.run(arguments);
  if (!*alive) co_return;
  if (outcome) {
    settings().setSetupComplete(false);
    setUninstallState(UninstallState::done(uninstallMessage(exportTo, deleteData)));
  } else {
    setUninstallState(UninstallState::failed(CLI::localizedDescription(outcome.error())));
  }
  co_await refresh();
}

}  // namespace orvolan
