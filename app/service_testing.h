// A fake service manager for tests: each service's status, what registering
// and unregistering do, and a count of the calls.
#pragma once

#include <memory>
#include <optional>

#include "app/service.h"

namespace orvolan::testing {

struct FakeService {
  ServiceStatus status = ServiceStatus::notRegistered;
  // The status a register leaves; a failing register leaves the status as it
  // was while this is enabled.
  ServiceStatus afterRegister = ServiceStatus::enabled;
  std::optional<QString> registerError{};
  std::optional<QString> unregisterError{};
  int registers = 0;
  int unregisters = 0;
  int statusReads = 0;
};

class FakeServiceManager : public ServiceManager {
 public:
  FakeService agent;
  FakeService loginItem;
  int loginItemsOpened = 0;
  QString lastPlistName;

  std::unique_ptr<AppService> agentService(const QString& plistName) override {
    lastPlistName = plistName;
    return std::make_unique<View>(agent);
  }
  std::unique_ptr<AppService> mainAppService() override { return std::make_unique<View>(loginItem); }
  void openSystemSettingsLoginItems() override { ++loginItemsOpened; }

 private:
  class View : public AppService {
   public:
    explicit View(FakeService& s) : s_(s) {}
    ServiceStatus status() override {
      ++s_.statusReads;
      return s_.status;
    }
    std::expected<void, ServiceError> registerService() override {
      ++s_.registers;
      if (s_.registerError) {
        if (s_.afterRegister != ServiceStatus::enabled) s_.status = s_.afterRegister;
        return std::unexpected(ServiceError{*s_.registerError});
      }
      s_.status = s_.afterRegister;
      return {};
    }
    std::expected<void, ServiceError> unregisterService() override {
      ++s_.unregisters;
      if (s_.unregisterError) return std::unexpected(ServiceError{*s_.unregisterError});
      s_.status = ServiceStatus::notRegistered;
      return {};
    }

   private:
    FakeService& s_;
  };
};

}  // namespace orvolan::testing
