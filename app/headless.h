// The app's entry: three headless modes chosen by the exact first argument,
// the interactive app otherwise.
#pragma once

#include <QString>

#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "app/service.h"

namespace orvolan {

// The headless modes; the raw value is the argument that selects each.
enum class Headless {
  register_,      // "--register": Service::registerDrive
  unregister,     // "--unregister": Service::unregister
  serviceStatus,  // "--service-status": nothing
};

QString rawValue(Headless mode);
// Exact, case-sensitive match of a raw value.
std::optional<Headless> headlessFromArgument(std::string_view argument);

// Performs the mode, prints the JSON line of Service::statusJSON on `out`
// (or the error's description on `err`) and returns 0 (or 1).
int run(Headless mode, const Service& service, std::FILE* out = stdout, std::FILE* err = stderr);

struct Main {
  Main() = delete;
  // The process entry: a headless mode when argument 1 names one (its exit
  // status is returned), else `interactive` (runOrvolanApp in the app). The
  // headless modes use `services`, or the app folder's XDG-autostart manager
  // when it is nullptr.
  static int main(int argc, char** argv, const std::function<int(int, char**)>& interactive,
                  ServiceManager* services = nullptr);
};

}  // namespace orvolan
