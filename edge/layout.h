// Where the drive's files live for one user; every path derives from HOME.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "edge/error_chain.h"

namespace orvod {

// Where the agent serves the store, on 127.0.0.1.
inline constexpr uint16_t kAgentPort = 11120;

struct Layout {
  std::filesystem::path home;            // as HOME gives it
  std::filesystem::path support_dir;     // home/Library/Application Support/Orvolan
  std::filesystem::path store_dir;       // support_dir/store
  std::filesystem::path nfs_dir;         // support_dir/nfs: mount point of the own export
  std::filesystem::path attach_error;    // support_dir/attach.error
  std::filesystem::path running_marker;  // support_dir/orvod.running
  std::filesystem::path mount_point;     // home/Orvolan
  std::filesystem::path log_file;        // home/Library/Logs/Orvolan/orvod.log

  // From HOME; "HOME is not set" when it is missing.
  static std::expected<Layout, ErrorChain> current();
  static Layout for_home(const std::filesystem::path& home);
};

// "{device}:{inode}:{mtime seconds}" of the file at `path`, symbolic links
// followed; the system's error when its status cannot be read.
std::expected<std::string, ErrorChain> binary_identity(const std::filesystem::path& path);

// The path of the running executable.
std::expected<std::filesystem::path, ErrorChain> current_executable();

}  // namespace orvod
