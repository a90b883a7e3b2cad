// The command-line tool `orvolan`: the app's only way to the drive.
//
//   orvolan status --json            one status object (the app's DriveStatus)
//   orvolan check --json             one check row per line, as each check ends
//   orvolan restart [--keep-mounted] restart the drive's agent (a hand-off
//                                    with --keep-mounted: the volume stays)
//   orvolan uninstall [--export DIR] [--delete-store]
//
// Errors go to standard error with a non-zero exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "edge/layout.h"
#include "edge/autostart.h"

namespace orvolan::tool {

namespace fs = std::filesystem;

// Everything the commands look at; the real one comes from HOME and the
// tool's place in the app folder, tests build their own.
struct Context {
  orvod::Layout layout;
  autostart::Bundle bundle;                     // the app folder holding this tool
  fs::path autostartDir;                        // where the services' entries are
  fs::path mountinfo = "/proc/self/mountinfo";  // the mount table
  uint16_t agentPort = orvod::kAgentPort;       // where orvod serves
  uint64_t minimumFreeBytes = 5'000'000'000;    // less fails the "space" check
  std::chrono::milliseconds driveTimeout{15'000};  // the write test's limit
  std::chrono::milliseconds stopTimeout{120'000};  // for the agent to detach and stop
};

std::expected<Context, std::string> currentContext();

// Runs one command line (without the program name); the exit status.
int run(const std::vector<std::string>& args, const Context& context, std::FILE* out, std::FILE* err);

// The pieces, for the tests.
std::string statusJSON(const Context& context);
bool agentRegistered(const Context& context);
bool volumeMounted(const Context& context);

}  // namespace orvolan::tool
