#include "app/service.h"

#include "app/xdg_service_manager.h"

namespace orvolan {

namespace {

std::shared_ptr<ServiceManager>& installedManager() {
  static std::shared_ptr<ServiceManager> manager;
  return manager;
}

std::unique_ptr<AppService> agent() { return Service::manager().agentService(Service::kAgentPlistName); }
std::unique_ptr<AppService> loginItem() { return Service::manager().mainAppService(); }

// Steps of unregistering one service: skipped when it is not there.
std::expected<void, ServiceError> unregisterIfPresent(AppService& service) {
  const ServiceStatus status = service.status();
  if (status == ServiceStatus::notRegistered || status == ServiceStatus::notFound) return {};
  return service.unregisterService();
}

}  // namespace

QString statusText(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::notRegistered:
      return QStringLiteral("not-registered");
    case ServiceStatus::enabled:
      return QStringLiteral("enabled");
    case ServiceStatus::requiresApproval:
      return QStringLiteral("requires-approval");
    case ServiceStatus::notFound:
      return QStringLiteral("not-found");
  }
  return QStringLiteral("unknown");
}

ServiceManager& Service::manager() {
  auto& manager = installedManager();
  if (!manager) manager = std::make_shared<XdgServiceManager>(currentBundlePath());
  return *manager;
}

void Service::setManager(std::shared_ptr<ServiceManager> manager) { installedManager() = std::move(manager); }

std::expected<void, ServiceError> Service::registerDrive() {
  auto service = agent();
  if (service->status() == ServiceStatus::enabled) return service->startIfStopped();
  auto registered = service->registerService();
  if (registered) return {};
  // The system took the agent and waits for the user to switch it on in
  // Login Items; the callers handle that wait.
  if (service->status() == ServiceStatus::requiresApproval) return {};
  return registered;
}

std::expected<void, ServiceError> Service::unregister() {
  if (auto done = unregisterIfPresent(*agent()); !done) return done;
  return unregisterIfPresent(*loginItem());
}

QString Service::statusJSON() {
  return QStringLiteral("{\"login_item\":\"") + statusText(loginItemStatus()) + QStringLiteral("\",\"agent\":\"") +
         statusText(agentStatus()) + QStringLiteral("\"}");
}

bool Service::menuOpensAtLogin() { return loginItemStatus() == ServiceStatus::enabled; }

void Service::setMenuOpensAtLogin(bool on) {
  auto service = loginItem();
  // Dropped on purpose: the model reads the real state at its next refresh.
  if (on) {
    (void)service->registerService();
  } else {
    (void)service->unregisterService();
  }
}

bool Service::needsApproval() {
  if (loginItemStatus() == ServiceStatus::requiresApproval) return true;
  return agentStatus() == ServiceStatus::requiresApproval;
}

ServiceStatus Service::agentStatus() { return agent()->status(); }
ServiceStatus Service::loginItemStatus() { return loginItem()->status(); }

}  // namespace orvolan
