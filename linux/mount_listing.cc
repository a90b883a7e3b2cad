/*
 * Turns the mounts listed in a mountinfo file into macOS-style "mount -t" lines. mac_type names
 * the macOS type each mount stands for, flags renders the options that have macOS counterparts,
 * and mac_mounts keeps the mounts whose type was asked for.
 */
#include "linux/mount_listing.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvolan::standin {

namespace {

// The macOS type this mount stands for, or "".
std::string mac_type(const Mount& m) {
  const bool fuse = m.fstype == "fuse" || m.fstype.starts_with("fuse.");
  if (fuse && m.source.find(":/") != std::string::npos) return "nfs";
  if (m.fstype == "btrfs" && m.source.starts_with("/dev/loop")) return "apfs";
  return {};
}

std::string flags(const Mount& m, const std::string& type) {
  std::vector<std::string> out;
  if (type == "apfs") out.push_back("local");
  std::istringstream opts(m.options);
  std::string o;
  // Options are kept in table order after "local", so apfs with "rw,nosuid,ro" gives ", local,
  // nosuid, read-only".
  while (std::getline(opts, o, ',')) {
    if (o == "ro") out.push_back("read-only");
    if (o == "nosuid" || o == "nodev" || o == "noexec") out.push_back(o);
  }
  std::string text;
  for (const auto& f : out) text += ", " + f;
  return text;
}

}  // namespace

Ran mac_mounts(std::string_view types, const std::filesystem::path& mountinfo) {
  std::set<std::string> wanted;
  std::istringstream list{std::string(types)};
  for (std::string t; std::getline(list, t, ',');) wanted.insert(t);
  Ran listed;
  // Listing cannot fail here, so ok stays true.
  listed.ok = true;
  for (const auto& m : mounts(mountinfo)) {
    const std::string type = mac_type(m);
    // Unrequested types are skipped, and so are mounts with no macOS type.
    if (type.empty() || !wanted.contains(type)) continue;
    listed.out += m.source + " on " + m.target + " (" + type + flags(m, type) + ")\n";
  }
  return listed;
}

}  // namespace orvolan::standin
