/*
 * Derives each per-user path from a home folder and identifies files on disk. current() reads HOME
 * and passes it to for_home(), which only joins paths and touches no file.
 */
#include "edge/layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace orvod {

std::expected<Layout, ErrorChain> Layout::current() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(ErrorChain("HOME is not set"));
  return for_home(home);
}

Layout Layout::for_home(const std::filesystem::path& home) {
  Layout l;
  l.home = home;
  // Joining with / absorbs a trailing separator, so "/Users/a/" and "/Users/a" give the same
  // paths. An empty home gives relative paths.
  l.support_dir = home / "Library/Application Support/Orvolan";
  l.store_dir = l.support_dir / "store";
  l.nfs_dir = l.support_dir / "nfs";
  l.attach_error = l.support_dir / "attach.error";
  l.running_marker = l.support_dir / "orvod.running";
  l.mount_point = home / "Orvolan";
  l.log_file = home / "Library/Logs/Orvolan/orvod.log";
  return l;
}

std::expected<std::string, ErrorChain> binary_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrorChain::from_errno(errno));
  // stat follows symbolic links, so a link and its target share one identity. Only the whole
  // seconds of mtime go into it.
  return fmt::format("{}:{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_mtim.tv_sec));
}

std::expected<std::filesystem::path, ErrorChain> current_executable() {
  std::error_code ec;
  // /proc/self/exe is a Linux link to the running program.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ErrorChain::from_code(ec));
  return p;
}

}  // namespace orvod
