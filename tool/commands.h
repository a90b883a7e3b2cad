// The tool's commands that act: the checks, restart and uninstall.
#pragma once

#include <cstdio>
#include <optional>

#include "tool/tool.h"

namespace orvolan::tool {

// Prints the rows "running", "drive", "login" and "space", each when done.
int runChecks(const Context& context, std::FILE* out);

// Restarts the registered agent: stopped and started again, or with
// `keepMounted` handed off (SIGHUP) so the volume stays mounted.
int restart(const Context& context, bool keepMounted, std::FILE* err);

struct UninstallOptions {
  std::optional<fs::path> exportTo;
  bool deleteStore = false;
};
// Copies the drive's files out (when asked), stops the agent (which
// detaches), unregisters both services, deletes the store (when asked).
int uninstall(const Context& context, const UninstallOptions& options, std::FILE* out, std::FILE* err);

}  // namespace orvolan::tool
