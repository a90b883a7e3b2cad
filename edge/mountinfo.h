// The mount table as the kernel lists it (/proc/self/mountinfo).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvod {

// This mount namespace's table; tests hand their own file to the readers.
inline constexpr const char* kMountinfo = "/proc/self/mountinfo";

struct MountEntry {
  std::string device;  // major:minor of the mounted file system
  std::string source;
  std::string target;
  std::string fstype;
  std::string options;  // per-mount options (ro, nosuid, ...)
};

// The mounts of a mountinfo text, with octal escapes undone; lines not in the
// kernel's shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The mounts listed in the file `mountinfo`; empty when it cannot be read.
std::vector<MountEntry> read_mountinfo(const std::filesystem::path& mountinfo);

}  // namespace orvod
