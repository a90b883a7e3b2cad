// The app's settings: the one flag "setupComplete", kept in a QSettings file
// (a test gives a file of its own). Every write is synced at once.
#pragma once

#include <memory>

#include <QSettings>
#include <QString>

namespace orvolan {

class Settings {
 public:
  // Over the given store (a file in a test, the user's own in the app).
  explicit Settings(std::unique_ptr<QSettings> store);
  // Over an INI file at `path`.
  static std::unique_ptr<Settings> atFile(const QString& path);
  // The user's settings (~/.config/Orvolan/Orvolan.conf), made on first use.
  static Settings& standard();

  // The Bool "setupComplete"; absent reads as false.
  bool setupComplete() const;
  void setSetupComplete(bool complete);

 private:
  std::unique_ptr<QSettings> store_;
};

}  // namespace orvolan
