#include "app/service.h"

namespace orvolan {

namespace {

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

std::expected<void, ServiceError> Service::registerDrive() const {
  auto service = agent();
  if (service->status() == ServiceStatus::enabled) return service->startIfStopped();
  auto registered = service->registerService();
  if (registered) return {};
  // The system took the agent and waits for the user to switch it on in
  // Login Items; the callers handle that wait.
  if (service->status() == ServiceStatus::requiresApproval) return {};
  return registered;
}

std::expected<void, ServiceError> Service::unregister() const {
  if (auto done = unregisterIfPresent(*agent()); !done) return done;
  return unregisterIfPresent(*loginItem());
}

QString Service::statusJSON() const {
  return QStringLiteral("{\"login_item\":\"") + statusText(loginItemStatus()) + QStringLiteral("\",\"agent\":\"") +
         statusText(agentStatus()) + QStringLiteral("\"}");
}

bool Service::menuOpensAtLogin() const { return loginItemStatus() == ServiceStatus::enabled; }

void Service::setMenuOpensAtLogin(bool on) const {
  auto service = loginItem();
  // Dropped on purpose: the model reads the real state at its next refresh.
  if (on) {
    (void)service->registerService();
  } else {
    (void)service->unregisterService();
  }
}

bool Service::needsApproval() const {
  if (loginItemStatus() == ServiceStatus::requiresApproval) return true;
  return agentStatus() == ServiceStatus::requiresApproval;
}

ServiceStatus Service::agentStatus() const { return agent()->status(); }
ServiceStatus Service::loginItemStatus() const { return loginItem()->status(); }

}  // namespace orvolan
