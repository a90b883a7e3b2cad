#include "app/command_link.h"

#include <cerrno>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "app/model.h"

namespace orvolan {

namespace {

// Exit status of pkexec when the user dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;

// The link's own text, not followed further; nothing when `path` is no
// symbolic link (or cannot be read).
std::optional<QString> readLinkText(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  QByteArray buffer(256, Qt::Uninitialized);
  for (;;) {
    const ssize_t n = ::readlink(name.constData(), buffer.data(), static_cast<size_t>(buffer.size()));
    if (n < 0) return std::nullopt;
    if (n < buffer.size()) return QFile::decodeName(QByteArray(buffer.constData(), n));
    buffer.resize(buffer.size() * 2);
  }
}

CLI::Failure couldNotAdd() { return CLI::Failure{QStringLiteral("Could not add the orvolan command.")}; }

}  // namespace

std::expected<void, CommandLineTool::Error> CommandLineTool::runAsAdmin(const QStringList& command) const {
  QProcess process;
  process.setProgram(config_.pkexec);
  process.setArguments(command);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start();
  if (!process.waitForStarted(-1)) return std::unexpected(couldNotAdd());
  process.waitForFinished(-1);
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == kPkexecDismissed) {
    return std::unexpected(CommandLineTool::Cancelled{});
  }
  const QString message = QString::fromUtf8(process.readAllStandardError()).trimmed();
  if (message.isEmpty()) return std::unexpected(couldNotAdd());
  return std::unexpected(CLI::Failure{message});
}

QString CommandLineTool::localizedDescription(const Error& error) {
  if (const auto* failure = std::get_if<CLI::Failure>(&error)) return failure->localizedDescription();
  return {};
}

CommandLineTool::Config CommandLineTool::standard() {
  return Config{QStringLiteral("/usr/local/bin/orvolan"), CLI::url()};
}

bool CommandLineTool::isInstalled() const {
  const std::optional<QString> text = readLinkText(config_.link);
  return text && *text == config_.target;
}

std::expected<void, CommandLineTool::Error> CommandLineTool::install() const {
  if (isInstalled()) return {};
  const QString& link = config_.link;
  const QByteArray linkName = QFile::encodeName(link);
  struct stat st;
  if (::lstat(linkName.constData(), &st) == 0 && !readLinkText(link)) {
    return std::unexpected(
        CLI::Failure{link + QStringLiteral(" already exists and is not a link, so Orvolan left it alone.")});
  }
  // Only a link (pointing elsewhere, or nowhere) or nothing is here; a failed
  // removal shows up as a failed creation below.
  ::unlink(linkName.constData());
  if (::symlink(QFile::encodeName(config_.target).constData(), linkName.constData()) == 0) return {};
  return installAsAdmin();
}

std::expected<void, CommandLineTool::Error> CommandLineTool::installAsAdmin() const {
  // Each path is one argument of a fixed program, never part of a script or
  // a shell line, so no path can change what runs. The folder is made only
  // when it is missing, so the usual case asks for the password once.
  const QString folder = QFileInfo(config_.link).absolutePath();
  if (!QFileInfo(folder).isDir()) {
    if (auto made = runAsAdmin({QStringLiteral("/bin/mkdir"), QStringLiteral("-p"), QStringLiteral("--"), folder});
        !made) {
      return made;
    }
  }
  return runAsAdmin(
      {QStringLiteral("/bin/ln"), QStringLiteral("-sfn"), QStringLiteral("--"), config_.target, config_.link});
}

QCoro::Task<> AppModel::installCommandLineTool() {
  const auto setCliRow = [this](CheckItem::State state, std::optional<QString> detail, std::optional<QString> fix) {
    QList<CheckItem> rows = setupTasks_;
    auto row = std::find_if(rows.begin(), rows.end(), [](const CheckItem& r) { return r.id == QLatin1String("cli"); });
    if (row == rows.end()) return;
    row->state = state;
    row->detail = std::move(detail);
    row->fix = std::move(fix);
    setSetupTasks(std::move(rows));
  };

  setCliRow(CheckItem::State::running, std::nullopt, std::nullopt);
  // Synchronous: the app waits here while the administrator prompt is open.
  const auto installed = commandLink_->install();
  if (installed) {
    setCliRow(CheckItem::State::pass, QStringLiteral("Run orvolan in Terminal; it lives at /usr/local/bin/orvolan."),
              std::nullopt);
  } else if (CommandLineTool::isCancelled(installed.error())) {
    setCliRow(CheckItem::State::skipped,
              QStringLiteral("Skipped. Choose Install Command-Line Tool… from the Orvolan menu any time."), std::nullopt);
  } else {
    setCliRow(CheckItem::State::fail, CommandLineTool::localizedDescription(installed.error()),
              QStringLiteral("Choose Install Command-Line Tool… from the Orvolan menu any time."));
  }
  co_return;
}

}  // namespace orvolan
