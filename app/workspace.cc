#include "app/workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace orvolan {

namespace {

bool startDetached(const QString& program, const QStringList& arguments) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return false;
  return QProcess::startDetached(path, arguments);
}

}  // namespace

std::optional<QByteArray> loadIconImage(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  if (!bytes.startsWith("icns")) return std::nullopt;
  return bytes;
}

LinuxWorkspace::LinuxWorkspace(QString resourceDir) : resource_dir_(std::move(resourceDir)) {}

bool LinuxWorkspace::open(const QUrl& url) {
  if (url.scheme() == QLatin1String("x-apple.systempreferences")) {
    if (url.toString() == QLatin1String(kStorageSettingsURL)) return startDetached(QStringLiteral("baobab"), {});
    // Linux keeps no per-app switch for network volumes: nothing to open.
    return false;
  }
  return startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

bool LinuxWorkspace::setIcon(const QByteArray& image, const QString& path) {
  if (!QFileInfo(path).isDir()) return false;
  // Written whole under a temporary name and renamed, so an interrupted write
  // never leaves a partial icon that the next look would take as done.
  QSaveFile file(path + QStringLiteral("/.VolumeIcon.icns"));
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(image) != image.size()) return false;
  return file.commit();
}

std::optional<QString> LinuxWorkspace::resource(const QString& name, const QString& extension) {
  const QString path = resource_dir_ + QLatin1Char('/') + name + QLatin1Char('.') + extension;
  if (!QFileInfo(path).isFile()) return std::nullopt;
  return path;
}

}  // namespace orvolan
