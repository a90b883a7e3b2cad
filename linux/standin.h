// What the Linux stand-ins for the macOS disk tools share: running the real
// system programs (always by absolute path, since the stand-ins shadow them
// on PATH), the mount table and the loop devices.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge/mountinfo.h"
#include "util/read_file.h"

namespace orvolan::standin {

// The real programs behind the stand-ins.
inline constexpr const char* kMount = "/usr/bin/mount";
inline constexpr const char* kUmount = "/usr/bin/umount";
inline constexpr const char* kFusermount = "/usr/bin/fusermount3";
inline constexpr const char* kLosetup = "/usr/sbin/losetup";
inline constexpr const char* kMkfsBtrfs = "/usr/sbin/mkfs.btrfs";

struct Ran {
  bool ok = false;
  std::string out;
  std::string err;  // trimmed; the reason it could not start, when it could not
};
// Runs `argv` (argv[0] an absolute path) with empty standard input, in the
// caller's process group.
Ran run(const std::vector<std::string>& argv);

// The whole file, or as much of it as could be read (see util/read_file.h).
using orvolan::read_file;

// Prints "{tool}: {message}" on standard error and gives the failure status.
int fail(std::string_view tool, std::string_view message);

using Mount = orvod::MountEntry;
using orvod::kMountinfo;
// The mount table in the file `mountinfo` (this mount namespace's unless a
// test hands its own), with octal escapes undone.
std::vector<Mount> mounts(const std::filesystem::path& mountinfo = kMountinfo);

struct Loop {
  std::string device;  // /dev/loopN
  int number = 0;
  std::string backing;  // the file the device reads
  bool autoclear = false;
  std::vector<std::string> partitions;  // /dev/loopNpM
};
// The bound loop devices, by number.
std::vector<Loop> loops();
std::optional<Loop> loop(std::string_view device);

// Detaches `l.device` if it is still bound to `l.backing`. A device that was
// cleared meanwhile may already serve another image (a free device is taken
// by the next attach, from any process): that one is left alone. Gives an
// empty string on success (also when it was gone already), else the reason.
std::string detach(const Loop& l);

// Whether `source` is `device` or one of its partitions.
bool on_device(std::string_view source, std::string_view device);

// An absolute, lexically normal path without a trailing separator, its
// folder resolved as the mount table names it (a HOME reached through a
// symbolic link); the last component itself is never looked at (a hung
// mount there must not hang us).
std::string normal_path(std::string_view path);

}  // namespace orvolan::standin
