// The desktop around the app: opening a URL or a file, the system's settings,
// a file's custom icon, and the app's own resources. LinuxWorkspace opens the
// nearest thing the desktop has; tests record what was asked.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace orvolan {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Hands a URL or a file URL to the desktop. Returns whether it was taken.
  virtual bool open(const QUrl& url) = 0;

  // Gives the file or volume at `path` the icon `image` (an ICNS image).
  // For a volume this is the file ".VolumeIcon.icns" at its root.
  virtual bool setIcon(const QByteArray& image, const QString& path) = 0;

  // Path of the app's resource `name`.`extension`, when the app has one.
  virtual std::optional<QString> resource(const QString& name, const QString& extension) = 0;

  // The desktop of this process.
  static Workspace& system();
};

// Loads an icon image from a file: the file's bytes when it is an ICNS image
// (it starts with "icns"), nothing otherwise.
std::optional<QByteArray> loadIconImage(const QString& path);

// Settings places the model asks to open.
inline constexpr auto kPrivacySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";
inline constexpr auto kStorageSettingsURL = "x-apple.systempreferences:com.apple.settings.Storage";

// The Linux desktop: xdg-open for URLs and files; the settings places open
// their nearest equivalent (a disk-usage viewer for Storage) or nothing; icons
// are written as ".VolumeIcon.icns"; resources are looked up in `resourceDir`
// (the app folder's "Contents/Resources").
class LinuxWorkspace final : public Workspace {
 public:
  explicit LinuxWorkspace(QString resourceDir);

  bool open(const QUrl& url) override;
  bool setIcon(const QByteArray& image, const QString& path) override;
  std::optional<QString> resource(const QString& name, const QString& extension) override;

 private:
  QString resource_dir_;
};

}  // namespace orvolan
