/*
 * Keeps the one setupComplete flag in a QSettings store that each Settings owns. standard() builds
 * the user's native-format store once, on first call, and atFile() opens an INI file at a chosen
 * path. Every write is synced before returning.
 */
#include "app/settings.h"

namespace orvolan {

namespace {
constexpr auto kSetupComplete = "setupComplete";
}  // namespace

Settings::Settings(std::unique_ptr<QSettings> store) : store_(std::move(store)) {}

std::unique_ptr<Settings> Settings::atFile(const QString& path) {
  return std::make_unique<Settings>(std::make_unique<QSettings>(path, QSettings::IniFormat));
}

Settings& Settings::standard() {
  static Settings settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                       QStringLiteral("Orvolan"), QStringLiteral("Orvolan")));
  return settings;
}

bool Settings::setupComplete() const { return store_->value(kSetupComplete, false).toBool(); }

void Settings::setSetupComplete(bool complete) {
  store_->setValue(kSetupComplete, complete);
  store_->sync();
}

}  // namespace orvolan
