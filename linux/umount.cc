// Stand-in for macOS umount: "umount DIR" unmounts what is mounted at DIR,
// the mount bridge's FUSE mounts through fusermount3. Every other use runs
// the system's umount.
#include <unistd.h>

#include <string>

#include "linux/standin.h"

namespace standin = orvolan::standin;

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    argv[0] = const_cast<char*>(standin::kUmount);
    ::execv(standin::kUmount, argv);
    return standin::fail("umount", std::string("cannot run ") + standin::kUmount);
  }
  const std::string dir = standin::normal_path(argv[1]);
  const standin::Mount* top = nullptr;
  const auto all = standin::mounts();
  for (const auto& m : all)
    if (m.target == dir) top = &m;  // the last one listed is the one on top
  if (!top) return standin::fail("umount", dir + ": not currently mounted");
  const bool fuse = top->fstype == "fuse" || top->fstype.starts_with("fuse.");
  auto r = fuse ? standin::run({standin::kFusermount, "-u", dir}) : standin::run({standin::kUmount, dir});
  if (!r.ok) return standin::fail("umount", "unmount(" + dir + "): " + r.err);
  return 0;
}
