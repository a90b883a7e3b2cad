// Stand-in for macOS mount: "mount -t nfs,apfs" lists the mount bridge's
// mounts (type nfs) and the volume's (type apfs) in the shape
// "SRC on PATH (TYPE, flags)". Every other use runs the system's mount.
#include <unistd.h>

#include <string>

#include "linux/mount_listing.h"
#include "linux/standin.h"

namespace standin = orvolan::standin;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-t") {
    argv[0] = const_cast<char*>(standin::kMount);
    ::execv(standin::kMount, argv);
    return standin::fail("mount", std::string("cannot run ") + standin::kMount);
  }
  const auto listed = standin::mac_mounts(argv[2], orvod::kMountinfo);
  (void)!::write(1, listed.out.data(), listed.out.size());
  return listed.ok ? 0 : 1;
}
