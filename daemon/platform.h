// What differs between the platforms the agent runs on, kept to one place.
#pragma once

#include <string_view>

namespace orvod::platform {

// Whether `device` names a whole disk rather than a slice (partition) of one.
// macOS: "/dev/disk" followed by anything without the letter "s".
bool is_whole_disk_macos(std::string_view device);
// Linux: "/dev/loop" followed by the device number and nothing else
// ("/dev/loop3", not "/dev/loop3p1").
bool is_whole_disk_linux(std::string_view device);
// The rule of the platform this is built for.
bool is_whole_disk(std::string_view device);

}  // namespace orvod::platform
