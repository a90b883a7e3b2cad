// Dropping chosen files from the page cache, so that the next read of them
// comes from the disk. Only these: dropping the whole page cache waits for
// every file system on the machine, one stuck in writeback included, and
// slows whatever else runs there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace orvolan::bench {

// Drops the cached pages of `paths`: files, or every file below a folder.
// Dirty pages are written first (they would not be dropped).
inline void evict(const std::vector<std::filesystem::path>& paths) {
  auto drop = [](const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  for (const auto& p : paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(p, ec)) {
      drop(p);
      continue;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec))
      if (e.is_regular_file(ec)) drop(e.path());
  }
}

}  // namespace orvolan::bench
