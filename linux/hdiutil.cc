// Stand-in for macOS hdiutil: "hdiutil info" prints a section for each
// attached loop device: "image-path      : BACKING_FILE", then the whole
// device and its partitions, one a line, device path first (with where it
// is mounted, if it is).
#include <unistd.h>

#include <string>

#include "linux/standin.h"

namespace standin = orvolan::standin;

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "info")
    return standin::fail("hdiutil", "only \"hdiutil info\" is available here");
  const auto mounts = standin::mounts();
  auto mounted_at = [&mounts](const std::string& dev) {
    std::string at;
    for (const auto& m : mounts)
      if (m.source == dev) at = m.target;
    return at;
  };
  std::string out = "framework       : orvolan-linux\ndriver          : loop\n";
  for (const auto& l : standin::loops()) {
    out += "================================================\n";
    out += "image-path      : " + l.backing + "\n";
    out += l.device + "\tloop\t" + mounted_at(l.device) + "\n";
    for (const auto& p : l.partitions) out += p + "\tpartition\t" + mounted_at(p) + "\n";
  }
  (void)!::write(1, out.data(), out.size());
  return 0;
}
