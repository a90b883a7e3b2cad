// A fake service manager for tests: each service's status, what registering
// and unregistering do, and a count of the calls.
#pragma once

#include <memory>
#include <optional>

#include "app/service.h"

namespace orvolan::testing {

struct FakeService {
  ServiceStatus status = ServiceStatus::notRegistered;
  // A failing register leaves `statusAfterFailedRegister` (when set).
  std::optional<ServiceError> registerError;
  std::optional<ServiceStatus> statusAfterFailedRegister;
  std::optional<ServiceError> unregisterError;
  int registers = 0;
  int unregisters = 0;
};

class FakeServiceManager : public ServiceManager {
 public:
  FakeService agent;
  FakeService loginItem;
  int loginItemsOpened = 0;

  std::unique_ptr<AppService> agentService(const QString& plistName) override {
    lastPlistName = plistName;
    return std::make_unique<Handle>(agent);
  }
  std::unique_ptr<AppService> mainAppService() override { return std::make_unique<Handle>(loginItem); }
  void openSystemSettingsLoginItems() override { ++loginItemsOpened; }

  QString lastPlistName;

  // Installs a fresh fake as Service's manager.
  static std::shared_ptr<FakeServiceManager> install() {
    auto fake = std::make_shared<FakeServiceManager>();
    Service::setManager(fake);
    return fake;
  }

 private:
  class Handle : public AppService {
   public:
    explicit Handle(FakeService& s) : s_(s) {}
    ServiceStatus status() override { return s_.status; }
    std::expected<void, ServiceError> registerService() override {
      ++s_.registers;
      if (s_.registerError) {
        if (s_.statusAfterFailedRegister) s_.status = *s_.statusAfterFailedRegister;
        return std::unexpected(*s_.registerError);
      }
      s_.status = ServiceStatus::enabled;
      return {};
    }
    std::expected<void, ServiceError> unregisterService() override {
      ++s_.unregisters;
      if (s_.unregisterError) return std::unexpected(*s_.unregisterError);
      s_.status = ServiceStatus::notRegistered;
      return {};
    }

   private:
    FakeService& s_;
  };
};

}  // namespace orvolan::testing
