#include "app/cli.h"

#include "app/xdg_service_manager.h"

namespace orvolan {

namespace {

QString& toolPath() {
  static QString path;
  return path;
}

}  // namespace

QString CLI::localizedDescription(const Error& error) {
  return std::visit([](const auto& e) { return e.localizedDescription(); }, error);
}

QString CLI::url() {
  QString& path = toolPath();
  if (path.isEmpty()) {
    path = currentBundlePath() + QStringLiteral("/Contents/Helpers/orvolan");
  }
  return path;
}

void CLI::useToolForTesting(QString path) { toolPath() = std::move(path); }

QString failureMessage(const QString& standardError, const QStringList& arguments) {
  QString message = standardError.trimmed();
  if (message.isEmpty()) {
    message = QStringLiteral("orvolan ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed");
  }
  return message;
}

QStringList LineSplitter::feed(QByteArrayView bytes) {
  QStringList lines;
  for (char c : bytes) {
    if (c == '\n' && lastWasCR_) {
      lastWasCR_ = false;  // the second half of a CRLF
      continue;
    }
    lastWasCR_ = c == '\r';
    if (c == '\n' || c == '\r') {
      if (!pending_.isEmpty()) lines.append(QString::fromUtf8(pending_));
      pending_.clear();
    } else {
      pending_.append(c);
    }
  }
  return lines;
}

std::optional<QString> LineSplitter::finish() {
  if (pending_.isEmpty()) return std::nullopt;
  QString line = QString::fromUtf8(pending_);
  pending_.clear();
  return line;
}

// Placeholders until the process bodies land.
QCoro::Task<std::expected<CLI::Result, CLI::StartError>> CLI::exec(QStringList) {
  co_return std::unexpected(StartError{QStringLiteral("not built yet")});
}

QCoro::Task<std::expected<QString, CLI::Error>> CLI::run(QStringList arguments) {
  auto result = co_await exec(arguments);
  if (!result) co_return std::unexpected(Error{result.error()});
  co_return result->standardOutput;
}

struct CLI::Lines::State {};

CLI::Lines::Lines(std::shared_ptr<State> state) : state_(std::move(state)) {}
CLI::Lines::Lines(Lines&&) noexcept = default;
CLI::Lines& CLI::Lines::operator=(Lines&&) noexcept = default;
CLI::Lines::~Lines() = default;

QCoro::Task<std::expected<std::optional<QString>, CLI::Error>> CLI::Lines::next() {
  co_return std::unexpected(Error{StartError{QStringLiteral("not built yet")}});
}

CLI::Lines CLI::lines(QStringList) { return Lines(std::make_shared<Lines::State>()); }

}  // namespace orvolan
