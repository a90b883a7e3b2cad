// The app's one gateway to the system's service manager, for the two
// services the product owns: the drive's launch agent and the app's own
// login item. Nothing is cached: every answer is the manager's current one.
#pragma once

#include <QString>

#include <expected>
#include <memory>

namespace orvolan {

// A service's status as the service manager reports it. Values outside the
// four named ones can occur and read as "unknown".
enum class ServiceStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// "not-registered", "enabled", "requires-approval", "not-found", else "unknown".
QString statusText(ServiceStatus status);

// A failure of the service manager; the text shown is the description.
struct ServiceError {
  QString description;
  QString localizedDescription() const { return description; }
  bool operator==(const ServiceError&) const = default;
};

// One service of the service manager, obtained afresh for every call.
class AppService {
 public:
  virtual ~AppService() = default;
  virtual ServiceStatus status() = 0;
  virtual std::expected<void, ServiceError> registerService() = 0;
  virtual std::expected<void, ServiceError> unregisterService() = 0;
  // Runs an enabled service that is not running now. Where the system's
  // service manager keeps every enabled service running by itself there is
  // nothing to do; on Linux an enabled agent runs only while its supervisor
  // does, which nothing starts again once it has stopped.
  virtual std::expected<void, ServiceError> startIfStopped() { return {}; }
};

// The seam over the system's service manager: the app's is the XDG-autostart
// one (xdg_service_manager.h), tests hand the model a fake.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The agent service for a property-list name.
  virtual std::unique_ptr<AppService> agentService(const QString& plistName) = 0;
  // The app itself, opening at login.
  virtual std::unique_ptr<AppService> mainAppService() = 0;
  // Shows the user where login items are switched on and off.
  virtual void openSystemSettingsLoginItems() = 0;
};

// The two services over one service manager, which must outlive it.
class Service {
 public:
  explicit Service(ServiceManager& manager) : manager_(manager) {}

  static constexpr const char* kAgentPlistName = "ai.norwend.orvolan.agent.plist";

  ServiceManager& manager() const { return manager_; }

  // Makes sure the launch agent is registered; an agent left waiting for
  // the user's approval is not an error.
  std::expected<void, ServiceError> registerDrive() const;
  // Unregisters the launch agent, then the login item; the first failure
  // is returned at once.
  std::expected<void, ServiceError> unregister() const;
  // {"login_item":"<text>","agent":"<text>"} without white space.
  QString statusJSON() const;

  // Whether the login item is enabled; setting registers or unregisters it
  // (failures are dropped).
  bool menuOpensAtLogin() const;
  void setMenuOpensAtLogin(bool on) const;

  // True when either service waits for the user's approval.
  bool needsApproval() const;

  ServiceStatus agentStatus() const;
  ServiceStatus loginItemStatus() const;

 private:
  std::unique_ptr<AppService> agent() const { return manager_.agentService(kAgentPlistName); }
  std::unique_ptr<AppService> loginItem() const { return manager_.mainAppService(); }

  ServiceManager& manager_;
};

}  // namespace orvolan
