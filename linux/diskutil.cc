// Stand-in for macOS diskutil, for the forms the agent uses:
//   diskutil image attach --noMount IMG       a loop device over IMG; prints it
//   diskutil image attach --mountPoint MP IMG a loop device over IMG, its volume mounted at MP
//   diskutil eraseDisk APFS NAME GPT DEV      the volume's file system (btrfs), labelled NAME
//   diskutil eject DEV                        unmount what DEV holds, then detach DEV
//   diskutil unmountDisk [force] DEV          unmount what DEV holds (force: lazily)
// These kernels have no partition tables: the volume fills the whole device
// and the scheme argument is accepted and not acted on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/standin.h"

namespace standin = orvolan::standin;

namespace {

constexpr std::string_view kTool = "diskutil";

int fail(std::string_view message) { return standin::fail(kTool, message); }

int print(const std::string& text) {
  (void)!::write(1, text.data(), text.size());
  return 0;
}

// The mounts that `dev` or its partitions hold, the most recent first.
std::vector<standin::Mount> held_by(const std::string& dev) {
  std::vector<standin::Mount> out;
  for (const auto& m : standin::mounts())
    if (standin::on_device(m.source, dev)) out.push_back(m);
  std::reverse(out.begin(), out.end());
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new loop device over `image`. Parallel attaches may race for the same
// free device; the loser tries again.
standin::Ran attach_loop(const std::string& image) {
  standin::Ran r;
  for (int attempt = 0; attempt < 10; ++attempt) {
    r = standin::run({standin::kLosetup, "--find", "--show", image});
    if (r.ok || r.err.find("busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
  return r;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The largest request a volume's loop device passes on. The drive's image is
// a file on a mount that moves at most 1 MiB per request: the loop device's
// own largest, 1280 KiB, reached it as 1 MiB and 256 KiB, a second round trip
// for a fifth of the data, and cold reads of large files went about a tenth
// slower than with 1 MiB requests. A plain image file is read as fast either
// way.
constexpr std::string_view kMaxRequestKiB = "1024";

// Caps the requests of loop device `dev`; a device that takes less already
// keeps its own limit (the kernel refuses the value).
void cap_requests(const std::string& dev) {
  const std::string limit = "/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/queue/max_sectors_kb";
  const int fd = ::open(limit.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, kMaxRequestKiB.data(), kMaxRequestKiB.size());
  ::close(fd);
}

int attach(const std::vector<std::string>& a) {
  // a: image attach --noMount IMG | image attach --mountPoint MP IMG
  const bool no_mount = a.size() == 4 && a[2] == "--noMount";
  const bool mount_point = a.size() == 5 && a[2] == "--mountPoint";
  if (!no_mount && !mount_point) return fail("usage: diskutil image attach (--noMount | --mountPoint MP) IMG");
  const std::string image = a.back();
  if (!is_regular_file(image)) return fail("image " + image + ": no such image file");
  if (no_mount) {
    auto r = attach_loop(image);
    if (!r.ok) return fail("attaching " + image + " failed: " + r.err);
    return print(first_line(r.out) + "\n");
  }
  const std::string mp = standin::normal_path(a[3]);
  // The loop device mount makes is cleared again when the volume is
  // unmounted, also when the mount namespace goes away.
  standin::Ran r;
  for (int attempt = 0; attempt < 10; ++attempt) {
    r = standin::run({standin::kMount, "-t", "btrfs", "-o", "loop,max_inline=0", image, mp});
    // Like attach_loop: a free device taken by a parallel attach is retried.
    if (r.ok || r.err.find("loop device") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
  if (!r.ok) return fail("attaching " + image + " at " + mp + " failed: " + r.err);
  std::string dev;
  for (const auto& m : standin::mounts())
    if (m.target == mp && m.source.starts_with("/dev/loop")) dev = m.source;
  // Direct I/O keeps the image's pages out of a second page cache (they are
  // cached once, by the volume); reads go about half again as fast. A file
  // that refuses it is simply read through the cache.
  if (!dev.empty()) {
    (void)standin::run({standin::kLosetup, "--direct-io=on", dev});
    cap_requests(dev);
  }
  return print(dev + "\t\t\t" + mp + "\n");
}

int erase(const std::vector<std::string>& a) {
  // a: eraseDisk FORMAT NAME SCHEME DEV
  if (a.size() != 5) return fail("usage: diskutil eraseDisk APFS NAME GPT DEV");
  const std::string& format = a[1];
  const std::string& name = a[2];
  const std::string& dev = a[4];
  if (format != "APFS") return fail("unsupported file system " + format + " (only APFS)");
  // Only ever a whole loop device with a file behind it: this must never
  // reach a real disk.
  auto l = standin::loop(dev);
  if (!l) return fail(dev + " is not an attached disk image; nothing was erased");
  if (auto held = held_by(dev); !held.empty())
    return fail(dev + " is in use (mounted at " + held.front().target + "); nothing was erased");
  // The same image through a second device is a disk that someone else may
  // still work on (a format or a volume left by an earlier agent).
  for (const auto& other : standin::loops())
    if (other.device != dev && other.backing == l->backing)
      return fail(dev + " holds an image that " + other.device + " holds too; nothing was erased");
  print("Started erase on " + dev + "\n");
  auto r = standin::run({standin::kMkfsBtrfs, "-f", "-q", "-K", "-m", "single", "-n", "4096", "-L", name, dev});
  if (!r.ok) return fail("erasing " + dev + " failed: " + r.err);
  return print("Finished erase on " + dev + "\n");
}

int unmount_all(const std::string& dev, bool force) {
  for (const auto& m : held_by(dev)) {
    auto r = force ? standin::run({standin::kUmount, "-l", m.target}) : standin::run({standin::kUmount, m.target});
    if (!r.ok) return fail("unmount of " + m.target + " on " + dev + " failed: " + r.err);
  }
  return 0;
}

int eject(const std::string& dev) {
  auto l = standin::loop(dev);
  if (!l) return fail("unable to find disk " + dev);
  if (int rc = unmount_all(dev, false); rc != 0) return rc;
  // Once cleared, the device number is free for any attach, from any
  // process: only the image this device served is ours to detach.
  const standin::Loop ours = *l;
  auto still_ours = [&] {
    auto now = standin::loop(dev);
    return now && now->backing == ours.backing ? now : std::nullopt;
  };
  // A device that mount attached goes by itself once its volume is gone.
  for (int i = 0; l && l->autoclear && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l = still_ours();
  }
  if (l) {
    if (auto err = standin::detach(ours); !err.empty() && still_ours()) return fail(err);
    // A device still open elsewhere (a volume that still writes back after
    // a lazy unmount, a format) is only marked to go at its last close: it
    // is not ejected. Block-device probes hold it for a moment only.
    for (int i = 0; still_ours() && i < 250; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (still_ours()) return fail("unable to eject " + dev + ": it is still in use");
  }
  return print("Disk " + dev + " ejected\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "image" && a[1] == "attach") return attach(a);
  if (!a.empty() && a[0] == "eraseDisk") return erase(a);
  if (a.size() == 2 && a[0] == "eject") return eject(a[1]);
  if (a.size() == 3 && a[0] == "unmountDisk" && a[1] == "force") {
    if (!standin::loop(a[2])) return fail("unable to find disk " + a[2]);
    if (int rc = unmount_all(a[2], true); rc != 0) return rc;
    return print("Forced unmount of all volumes on " + a[2] + " was successful\n");
  }
  if (a.size() == 2 && a[0] == "unmountDisk") {
    if (!standin::loop(a[1])) return fail("unable to find disk " + a[1]);
    if (int rc = unmount_all(a[1], false); rc != 0) return rc;
    return print("Unmount of all volumes on " + a[1] + " was successful\n");
  }
  return fail("this form is not available here");
}
