#include "app/xdg_service_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "edge/autostart.h"

namespace orvolan {

namespace {

namespace autostart = orvolan::autostart;
namespace fs = std::filesystem;

ServiceError error(const std::string& text) { return ServiceError{QString::fromStdString(text)}; }

fs::path home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? fs::path(h) : fs::path();
}

bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// The entry of one service in the autostart folder.
class AutostartService : public AppService {
 public:
  AutostartService(autostart::Bundle bundle, bool agent) : bundle_(std::move(bundle)), agent_(agent) {}

  ServiceStatus status() override {
    auto entry = entryPath();
    if (entry && autostart::entryPresent(*entry)) return ServiceStatus::enabled;
    if (!programsPresent()) return ServiceStatus::notFound;
    return ServiceStatus::notRegistered;
  }

  std::expected<void, ServiceError> registerService() override {
    auto entry = entryPath();
    if (!entry) return std::unexpected(error(entry.error()));
    if (!programsPresent()) {
      return std::unexpected(error("The app folder " + bundle_.root.string() + " lacks the programs of this service."));
    }
    const auto command = agent_ ? autostart::agentCommand(bundle_) : std::vector<std::string>{bundle_.app().string()};
    if (auto written = autostart::writeEntry(*entry, agent_ ? "Orvolan drive" : "Orvolan", command); !written) {
      return std::unexpected(error(written.error()));
    }
    // A registered agent runs at once, as it would on the Mac; a supervisor
    // that already runs makes the new one leave.
    if (agent_) {
      if (auto started = autostart::spawnDetached(command); !started) return std::unexpected(error(started.error()));
    }
    return {};
  }

  std::expected<void, ServiceError> startIfStopped() override {
    if (!agent_ || autostart::supervisorPid(home())) return {};
    // As a login would: the supervisor runs `orvod agent` again.
    if (auto started = autostart::spawnDetached(autostart::agentCommand(bundle_)); !started) {
      return std::unexpected(error(started.error()));
    }
    return {};
  }

  std::expected<void, ServiceError> unregisterService() override {
    auto entry = entryPath();
    if (!entry) return std::unexpected(error(entry.error()));
    if (auto removed = autostart::removeEntry(*entry); !removed) return std::unexpected(error(removed.error()));
    // An unregistered agent is stopped; orvod detaches the volume first.
    if (agent_) {
      if (auto stopped = autostart::stopAgent(home(), std::chrono::seconds(120)); !stopped) {
        return std::unexpected(error(stopped.error()));
      }
    }
    return {};
  }

 private:
  std::expected<fs::path, std::string> entryPath() const {
    auto dir = autostart::autostartDir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / (agent_ ? autostart::kAgentEntry : autostart::kLoginItemEntry);
  }

  bool programsPresent() const {
    if (!agent_) return executable(bundle_.app());
    return executable(bundle_.supervisor()) && executable(bundle_.orvod());
  }

  autostart::Bundle bundle_;
  bool agent_;
};

}  // namespace

XdgServiceManager::XdgServiceManager(QString bundle) : bundle_(std::move(bundle)) {}

std::unique_ptr<AppService> XdgServiceManager::agentService(const QString& plistName) {
  // One agent only: the name is that of the Mac's property list.
  (void)plistName;
  return std::make_unique<AutostartService>(autostart::Bundle{bundle_.toStdString()}, true);
}

std::unique_ptr<AppService> XdgServiceManager::mainAppService() {
  return std::make_unique<AutostartService>(autostart::Bundle{bundle_.toStdString()}, false);
}

void XdgServiceManager::openSystemSettingsLoginItems() {
  auto dir = autostart::autostartDir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // Best effort: a desktop without xdg-open shows nothing.
  QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(dir->string())});
}

// From the path of the running executable, which needs no application
// object (the headless modes run without one).
QString currentBundlePath() {
  const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  return QDir::cleanPath(QFileInfo(exe).absolutePath() + QStringLiteral("/../.."));
}

}  // namespace orvolan
