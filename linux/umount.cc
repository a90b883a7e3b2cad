// Stand-in for macOS umount: "umount DIR" unmounts what is mounted at DIR,
// the mount bridge's FUSE mounts through fusermount3. Every other use runs
// the system's umount.
//
// The bridge's process outlives its FUSE mount for a moment: it commits what
// is still uncommitted and then ends. The system's NFS client has no such
// process, and its umount returns only when everything is written, so this
// one waits for the bridge to end as well.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "linux/standin.h"

namespace standin = orvolan::standin;
namespace fs = std::filesystem;

namespace {

// How long the bridge may take to finish after its mount went away.
constexpr std::chrono::seconds kBridgeLimit{12};

std::vector<std::string> arguments_of(const fs::path& proc) {
  const std::string all = standin::read_file(proc / "cmdline");  // empty once it has exited
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Descriptors (pidfds) of the bridge processes whose mount point is `dir`:
// mount_nfs given an absolute path as its last argument.
std::vector<int> bridges_serving(const std::string& dir) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = arguments_of(e.path());
    if (args.size() < 3 || fs::path(args.front()).filename() != "mount_nfs") continue;
    if (!args.back().starts_with('/') || standin::normal_path(args.back()) != dir) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(name), 0));
    if (fd >= 0) out.push_back(fd);
  }
  return out;
}

// Waits until every process behind `fds` has ended; false at the limit.
bool wait_for_end(const std::vector<int>& fds) {
  const auto deadline = std::chrono::steady_clock::now() + kBridgeLimit;
  for (int fd : fds) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return false;
    }
  }
  return true;
}

}  // namespace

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
  const std::vector<int> bridges = fuse ? bridges_serving(dir) : std::vector<int>{};
  auto r = fuse ? standin::run({standin::kFusermount, "-u", dir}) : standin::run({standin::kUmount, dir});
  if (!r.ok) return standin::fail("umount", "unmount(" + dir + "): " + r.err);
  if (!wait_for_end(bridges)) return standin::fail("umount", dir + ": unmounted, but its NFS client did not finish");
  return 0;
}
