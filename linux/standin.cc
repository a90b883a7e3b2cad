#include "linux/standin.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "edge/command.h"
#include "edge/platform.h"

namespace orvolan::standin {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace

Ran run(const std::vector<std::string>& argv) {
  orvod::ExternalCommand c{argv.at(0), {argv.begin() + 1, argv.end()}};
  // In the stand-in's own process group: the daemon ends a command it stops
  // by killing that group, and this way the programs the stand-in runs
  // (mkfs, mount, losetup) go with it.
  auto r = orvod::system_runner(orvod::ProcessGroup::Callers)->run(c, {});
  Ran ran;
  if (!r) {
    ran.err = argv[0] + ": " + r.error().message();
    return ran;
  }
  ran.ok = r->success();
  ran.out = std::move(r->out);
  ran.err = trim(r->err);
  if (!ran.ok && ran.err.empty()) ran.err = argv[0] + " failed";
  return ran;
}

int fail(std::string_view tool, std::string_view message) {
  std::string line = std::string(tool) + ": " + std::string(message) + "\n";
  (void)!::write(2, line.data(), line.size());
  return 1;
}

std::vector<Mount> mounts(const fs::path& mountinfo) { return orvod::read_mountinfo(mountinfo); }

std::vector<Loop> loops() {
  std::vector<Loop> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename();
    if (!name.starts_with("loop") || name.size() == 4) continue;
    const auto digits = std::string_view(name).substr(4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string backing = read_file(e.path() / "loop" / "backing_file");
    if (backing.empty()) continue;  // not bound
    if (backing.ends_with('\n')) backing.pop_back();
    Loop l;
    l.device = "/dev/" + name;
    l.number = std::atoi(std::string(digits).c_str());
    l.backing = std::move(backing);
    l.autoclear = trim(read_file(e.path() / "loop" / "autoclear")) == "1";
    std::error_code pec;
    for (const auto& p : fs::directory_iterator(e.path(), pec)) {
      const std::string pn = p.path().filename();
      if (pn.starts_with(name + "p")) l.partitions.push_back("/dev/" + pn);
    }
    std::sort(l.partitions.begin(), l.partitions.end());
    out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end(), [](const Loop& a, const Loop& b) { return a.number < b.number; });
  return out;
}

std::optional<Loop> loop(std::string_view device) {
  for (auto& l : loops())
    if (l.device == device) return l;
  return std::nullopt;
}

std::string detach(const Loop& l) {
  // Holding the device open pins its binding: it cannot be cleared by
  // itself (autoclear waits for the last close), so what the check below
  // sees is what the clear acts on.
  const int fd = ::open(l.device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENXIO ? std::string() : l.device + ": " + std::strerror(errno);
  std::string err;
  auto now = loop(l.device);
  // Busy (still mounted somewhere): the kernel marks it to clear itself at
  // the last close, as losetup --detach does.
  if (now && now->backing == l.backing && ::ioctl(fd, LOOP_CLR_FD, 0) != 0 && errno != ENXIO)
    err = "detaching " + l.device + ": " + std::strerror(errno);
  ::close(fd);
  return err;
}

bool on_device(std::string_view source, std::string_view device) {
  if (source == device) return true;
  if (!source.starts_with(device) || source.size() < device.size() + 2 || source[device.size()] != 'p') return false;
  const auto rest = source.substr(device.size() + 1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string normal_path(std::string_view path) { return orvod::platform::normal_listed_form(path).string(); }

}  // namespace orvolan::standin
