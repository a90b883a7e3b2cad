// The service manager on Linux: XDG autostart entries in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
// The login item is an entry that opens the app; the agent is an entry that
// runs `orvod agent` under the supervisor from the app folder's helpers.
// Registering the agent also starts it; unregistering it stops it.
#pragma once

#include "app/service.h"

namespace orvolan {

class XdgServiceManager : public ServiceManager {
 public:
  // `bundle` is the app folder (the stand-in of the app bundle).
  explicit XdgServiceManager(QString bundle);

  std::unique_ptr<AppService> agentService(const QString& plistName) override;
  std::unique_ptr<AppService> mainAppService() override;
  void openSystemSettingsLoginItems() override;

 private:
  QString bundle_;
};

// The app folder of the running app: two folders above its executable.
QString currentBundlePath();

}  // namespace orvolan
