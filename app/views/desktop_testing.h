// A desktop for tests that must be seen: an X server in memory (Xvfb) on a
// display number it picks itself, with a tray host (trayer) so the menu-bar
// icon has a place. Start it before the QApplication exists; it points
// DISPLAY and QT_QPA_PLATFORM at itself and stops both programs when it goes.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvolan::testing {

class VirtualDesktop {
 public:
  static bool available() { return std::filesystem::exists("/usr/bin/Xvfb"); }

  // Starts Xvfb (and trayer when installed); nothing on failure.
  static std::optional<VirtualDesktop*> start(int width = 1280, int height = 800) {
    if (!available()) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // The write end must reach Xvfb: give it a fixed number without
    // close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 9);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "9", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"};
    auto* desktop = new VirtualDesktop;
    desktop->xvfb_ = spawn(args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (desktop->xvfb_ > 0 && ::poll(&p, 1, 10000) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      delete desktop;
      return std::nullopt;
    }
    desktop->display_ = ":" + number;
    ::setenv("DISPLAY", desktop->display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (std::filesystem::exists("/usr/bin/trayer")) {
      desktop->trayer_ = spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                "--height", "28", "--transparent", "false", "--tint", "0xe8e8e8", "--SetDockType",
                                "true"},
                               nullptr);
    }
    return desktop;
  }

  ~VirtualDesktop() {
    for (pid_t pid : {trayer_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  const std::string& display() const { return display_; }

 private:
  static pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }

  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
  std::string display_;
};

// Starts the desktop before a test program's first test and stops it after
// the last. Register it once per program with addDesktopEnvironment().
class DesktopEnvironment : public ::testing::Environment {
 public:
  // The desktop while the tests run; null when Xvfb is missing.
  static VirtualDesktop* desktop() { return desktop_; }

  void SetUp() override {
    if (auto started = VirtualDesktop::start()) desktop_ = *started;
  }
  void TearDown() override {
    delete desktop_;
    desktop_ = nullptr;
  }

 private:
  static inline VirtualDesktop* desktop_ = nullptr;
};

inline ::testing::Environment* addDesktopEnvironment() {
  return ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);
}

}  // namespace orvolan::testing
