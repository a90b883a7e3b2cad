/*
 * Holds the platform rules for recognising whole-disk devices and for spelling paths the way the
 * system lists them. The Linux forms are always compiled, and __APPLE__ picks which rule the plain
 * names use.
 */
#include "edge/platform.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

namespace orvod::platform {

bool is_whole_disk_macos(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/disk";
  if (!device.starts_with(kPrefix)) return false;
  // "/dev/disk2" passes and "/dev/disk2s1" does not. The bare prefix passes, since an empty rest
  // has no 's'.
  return device.substr(kPrefix.size()).find('s') == std::string_view::npos;
}

bool is_whole_disk_linux(std::string_view device) {
  constexpr std::string_view kPrefix = "/dev/loop";
  if (!device.starts_with(kPrefix)) return false;
  const auto number = device.substr(kPrefix.size());
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_whole_disk(std::string_view device) {
#ifdef __APPLE__
  return is_whole_disk_macos(device);
#else
  return is_whole_disk_linux(device);
#endif
}

std::filesystem::path listed_form_linux(const std::filesystem::path& path) {
  // Paths such as "/" or "a/" lack a parent or a filename to set apart, so they are returned
  // unchanged.
  if (!path.has_parent_path() || !path.has_filename()) return path;
  char resolved[PATH_MAX];
  if (!::realpath(path.parent_path().c_str(), resolved)) return path;
  return std::filesystem::path(resolved) / path.filename();
}

std::filesystem::path normal_listed_form(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;  // no working folder: compared as given
  std::string p = absolute.lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return listed_form_linux(p);
}

std::filesystem::path listed_form(const std::filesystem::path& path) {
#ifdef __APPLE__
  return path;
#else
  return listed_form_linux(path);
#endif
}

uint64_t written_blocks() {
  rusage usage {};
  // Returns 0 when the usage cannot be read.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_oublock);
}

}  // namespace orvod::platform
