#include "store/dir_lock.h"
#include "store/messages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace orvostore {

Result<DirLock> DirLock::acquire(const std::filesystem::path& dir) {
  // The lock is outside the file seam: it guards the directory itself, the
  // same on the real file system and under the fault double (which keeps its
  // files on disk).
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io_errno(errno));
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(Error::io(std::error_code(err, std::generic_category()),
                            fmt::format(store_text::kAlreadyOpen, dir.string())));
    }
    return fail(Error::io_errno(err));
  }
  return DirLock(fd);
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace orvostore
