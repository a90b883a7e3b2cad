// The mount table as the kernel shows it (/proc/self/mountinfo).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvolan::tool {

struct Mount {
  std::filesystem::path mountPoint;
  std::string fsType;
  std::string source;
};

// The mounts listed in a mountinfo file, with their octal escapes undone;
// empty when it cannot be read.
std::vector<Mount> readMounts(const std::filesystem::path& mountinfo);

// Whether something is mounted at `path`. The path is compared after its
// parent folder's symbolic links are resolved (the mount point itself is
// not touched, so a stuck mount cannot stop the answer).
bool isMountedAt(const std::filesystem::path& mountinfo, const std::filesystem::path& path);

}  // namespace orvolan::tool
