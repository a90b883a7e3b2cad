// Stand-in for macOS mount: "mount -t nfs,apfs" lists the mount bridge's
// mounts (type nfs) and the volume's (type apfs) in the shape
// "SRC on PATH (TYPE, flags)". Every other use runs the system's mount.
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "linux/standin.h"

namespace standin = orvolan::standin;

namespace {

// The macOS type this mount stands for, or "".
std::string mac_type(const standin::Mount& m) {
  const bool fuse = m.fstype == "fuse" || m.fstype.starts_with("fuse.");
  if (fuse && m.source.find(":/") != std::string::npos) return "nfs";
  if (m.fstype == "btrfs" && m.source.starts_with("/dev/loop")) return "apfs";
  return {};
}

std::string flags(const standin::Mount& m, const std::string& type) {
  std::vector<std::string> out;
  if (type == "apfs") out.push_back("local");
  std::istringstream opts(m.options);
  std::string o;
  while (std::getline(opts, o, ',')) {
    if (o == "ro") out.push_back("read-only");
    if (o == "nosuid" || o == "nodev" || o == "noexec") out.push_back(o);
  }
  std::string text;
  for (const auto& f : out) text += ", " + f;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-t") {
    argv[0] = const_cast<char*>(standin::kMount);
    ::execv(standin::kMount, argv);
    return standin::fail("mount", std::string("cannot run ") + standin::kMount);
  }
  std::set<std::string> wanted;
  std::istringstream types(argv[2]);
  for (std::string t; std::getline(types, t, ',');) wanted.insert(t);
  std::string out;
  for (const auto& m : standin::mounts()) {
    const std::string type = mac_type(m);
    if (type.empty() || !wanted.contains(type)) continue;
    out += m.source + " on " + m.target + " (" + type + flags(m, type) + ")\n";
  }
  (void)!::write(1, out.data(), out.size());
  return 0;
}
