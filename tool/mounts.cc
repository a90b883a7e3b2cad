#include "tool/mounts.h"

#include <fstream>
#include <sstream>

namespace orvolan::tool {

namespace fs = std::filesystem;

namespace {

// "\040" and the like back to their bytes.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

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
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    if (f.size() < 7) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    mounts.push_back(Mount{unescape(f[4]), unescape(f[dash + 1]), unescape(f[dash + 2])});
  }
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
