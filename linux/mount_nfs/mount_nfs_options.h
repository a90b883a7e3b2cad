// The command line of the mount_nfs stand-in:
//   mount_nfs [-o OPTIONS]... HOST:/PATH DIRECTORY
// OPTIONS is a comma-separated list; port=, mountport=, vers= and tcp/udp are
// acted on, every other option is accepted and ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mount_nfs {

struct MountRequest {
  std::string host;         // the server's address or name
  std::string export_path;  // the path after the colon, as given ("/")
  std::string mount_dir;    // where the export is mirrored
  // NFS and MOUNT ports; without them the server's portmapper is asked.
  std::optional<uint16_t> nfs_port;
  std::optional<uint16_t> mount_port;
};

inline constexpr std::string_view kUsage = "usage: mount_nfs [-o options] host:/path directory";

// `args` are the arguments after the program name. The error is one line of
// text for standard error (without the program's name).
std::expected<MountRequest, std::string> parse_command_line(std::span<const std::string_view> args);

}  // namespace mount_nfs
