// The common start of the app's drive tests: a HOME of their own in a
// temporary folder, the built app folder's tool and stand-ins, the
// XDG-autostart service manager and the settings file next to HOME.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QString>

#include <unistd.h>

#include "app/cli.h"
#include "app/command_link.h"
#include "app/model.h"
#include "app/service.h"
#include "app/settings.h"
#include "app/xdg_service_manager.h"

namespace orvolan::testing {

// The base of a drive test's fixture: the app folder, a fresh root with HOME
// in it, and the settings file next to HOME.
class DriveHomeFixture : public ::testing::Test {
 protected:
  // Makes the root (named after `prefix` and the process id), sets the
  // environment the agent, its supervisor and the tool inherit, and points
  // the app's seams at the built tool. Call through ASSERT_NO_FATAL_FAILURE.
  void prepareDriveHome(const std::string& prefix) {
    namespace fs = std::filesystem;
    bundle_ = fs::path(ORVOLAN_BINARY_DIR) / "Orvolan.app";
    ASSERT_TRUE(fs::exists(bundle_ / "Contents/Helpers/orvolan")) << "build the tool (target orvolan_tool)";
    root_ = fs::canonical(fs::temp_directory_path()) / (prefix + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_ / "bin");
    // What the agent, its supervisor and the tool inherit: this HOME, the
    // stand-ins first on PATH, and the sandbox's marker, by which the sweep
    // finds every process started for this drive.
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const char* path = std::getenv("PATH");
    const std::string standins = (bundle_ / "Contents/Helpers/bin").string();
    ::setenv("PATH", (standins + ":" + (path ? path : "/usr/bin:/bin:/usr/sbin:/sbin")).c_str(), 1);
    ::setenv("ORVOLAN_SANDBOX", home_.c_str(), 1);

    services_ = std::make_unique<XdgServiceManager>(QString::fromStdString(bundle_.string()));
    tool_ = QString::fromStdString((bundle_ / "Contents/Helpers/orvolan").string());
    commandLink_ = CommandLineTool({.link = QString::fromStdString((home_ / "bin/orvolan").string()),
                                    .target = tool_,
                                    .pkexec = QStringLiteral("/nonexistent/pkexec")});
    settings_ = Settings::atFile(QString::fromStdString((root_ / "settings.ini").string()));
  }

  // The model's seams for this drive: the system clock, the built tool, the
  // XDG-autostart manager and the link in HOME, with the start tasks on.
  AppModel::Seams driveSeams(Workspace* workspace) {
    return AppModel::Seams{.clock = &Clock::system(),
                           .workspace = workspace,
                           .services = services_.get(),
                           .commandLink = &commandLink_,
                           .tool = tool_,
                           .settings = settings_.get(),
                           .startTasks = true};
  }

  std::filesystem::path bundle_, root_, home_;
  std::unique_ptr<XdgServiceManager> services_;
  CommandLineTool commandLink_;
  QString tool_;  // the built app folder's tool
  std::unique_ptr<Settings> settings_;
};

}  // namespace orvolan::testing
