/*
 * Tells whole-disk device paths from partition paths by the macOS or Linux naming rule, chosen
 * when building.
 */
#include "daemon/platform.h"

#include <algorithm>

namespace orvod::platform {

bool is_whole_disk_macos(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/disk";
  if (!device.starts_with(kPrefix)) return false;
  // Any 's' after the prefix marks a slice: "/dev/disk2" passes, "/dev/disk2s1" fails.
  return device.substr(kPrefix.size()).find('s') == std::string_view::npos;
}

bool is_whole_disk_linux(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/loop";
  if (!device.starts_with(kPrefix)) return false;
  const auto number = device.substr(kPrefix.size());
  // A bare "/dev/loop" fails, since the number must be present and all digits.
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_whole_disk(std::string_view device) {
#ifdef __APPLE__
  return is_whole_disk_macos(device);
#else
  return is_whole_disk_linux(device);
#endif
}

}  // namespace orvod::platform
