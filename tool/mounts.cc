#include "tool/mounts.h"

#include <utility>

#include "edge/mountinfo.h"

namespace orvolan::tool {

namespace fs = std::filesystem;

namespace {

fs::path comparable(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // a trailing separator
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(fs::absolute(p, ec).parent_path(), ec);
  if (ec) return p;
  return parent / p.filename();
}

}  // namespace

std::vector<Mount> readMounts(const fs::path& mountinfo) {
  std::vector<Mount> mounts;
  for (auto& m : orvod::read_mountinfo(mountinfo))
    mounts.push_back(Mount{std::move(m.target), std::move(m.fstype), std::move(m.source)});
  return mounts;
}

bool isMountedAt(const fs::path& mountinfo, const fs::path& path) {
  const fs::path wanted = comparable(path);
  for (const Mount& m : readMounts(mountinfo)) {
    if (m.mountPoint == wanted) return true;
  }
  return false;
}

}  // namespace orvolan::tool
