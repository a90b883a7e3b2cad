// What differs between the platforms the agent runs on, kept to one place.
#pragma once

#include <cstdint>
#include <filesystem>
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

// `path` as the system's listings (the mount table, the backing files of
// attached images) name it. Linux: the kernel lists resolved paths, so the
// folder that holds the last component is resolved (symbolic links
// followed); the last component itself is not looked at, since it may be a
// mount point whose file system hangs. A folder that cannot be resolved is
// left as it is. macOS: as given.
std::filesystem::path listed_form_linux(const std::filesystem::path& path);
std::filesystem::path listed_form(const std::filesystem::path& path);
// The form in which two paths that name one place compare equal on Linux:
// absolute, lexically normal, without a trailing separator, then as
// listed_form_linux gives it. The one rule of the stand-ins and the tool.
std::filesystem::path normal_listed_form(const std::filesystem::path& path);

// The blocks this process has written so far. What the volume writes back
// through the export reaches the store as writes of this process, so this
// grows for as long as a write-back moves bytes.
uint64_t written_blocks();

}  // namespace orvod::platform
