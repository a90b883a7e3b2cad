#include "app/xdg_service_manager.h"

#include <QDir>
#include <QFileInfo>

namespace orvolan {

XdgServiceManager::XdgServiceManager(QString bundle) : bundle_(std::move(bundle)) {}

namespace {

class Placeholder : public AppService {
 public:
  ServiceStatus status() override { return ServiceStatus::notRegistered; }
  std::expected<void, ServiceError> registerService() override {
    return std::unexpected(ServiceError{QStringLiteral("not built yet")});
  }
  std::expected<void, ServiceError> unregisterService() override { return {}; }
};

}  // namespace

std::unique_ptr<AppService> XdgServiceManager::agentService(const QString&) { return std::make_unique<Placeholder>(); }
std::unique_ptr<AppService> XdgServiceManager::mainAppService() { return std::make_unique<Placeholder>(); }
void XdgServiceManager::openSystemSettingsLoginItems() {}

// From the path of the running executable, which needs no application
// object (the headless modes run without one).
QString currentBundlePath() {
  const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  return QDir::cleanPath(QFileInfo(exe).absolutePath() + QStringLiteral("/../.."));
}

}  // namespace orvolan
