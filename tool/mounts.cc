/*
 * Turns the parsed mountinfo entries into Mount values and answers whether a path is a mount point
 * by comparing it with its normalized listed form.
 */
#include "tool/mounts.h"

#include <utility>

#include "edge/mountinfo.h"
#include "edge/platform.h"

namespace orvolan::tool {

namespace fs = std::filesystem;

std::vector<Mount> readMounts(const fs::path& mountinfo) {
  std::vector<Mount> mounts;
  for (auto& m : orvod::read_mountinfo(mountinfo))
    mounts.push_back(Mount{std::move(m.target), std::move(m.fstype), std::move(m.source)});
  return mounts;
}

bool isMountedAt(const fs::path& mountinfo, const fs::path& path) {
  const fs::path wanted = orvod::platform::normal_listed_form(path);
  for (const Mount& m : readMounts(mountinfo)) {
    // Exact match only: a path below a mount point does not count.
    if (m.mountPoint == wanted) return true;
  }
  return false;
}

}  // namespace orvolan::tool
