/*
 * Implements the file seam on POSIX: PosixFile wraps one descriptor, and PosixFileSystem maps each
 * call onto one or two system calls. Reads and writes loop until the whole span is done, and the
 * looping calls retry on EINTR. Any other failure becomes an Io error carrying errno or the
 * std::error_code. PosixFile closes its descriptor only in its destructor, so the shared FileRef
 * made by open_fd decides when the file closes. posix_file_system gives every caller the same
 * instance.
 */
#include "store/file.h"
#include "store/messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>
#include <system_error>

namespace orvostore {

// Fallback for files without a scatter read: the whole range is read into one temporary buffer of
// the summed size, then sliced out in order. For example, parts {4, 6} at offset 10 read bytes
// 10..19 once; the first 4 go to part 0 and the next 6 to part 1.
Result<void> File::read_parts_at(uint64_t offset, std::span<const std::span<uint8_t>> parts) {
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  // A single part needs no temporary buffer or copy.
  if (parts.size() == 1) return read_at(offset, parts[0]);
  std::vector<uint8_t> bytes(total);
  if (auto r = read_at(offset, bytes); !r) return r;
  size_t at = 0;
  for (const auto& part : parts) {
    std::copy_n(bytes.data() + at, part.size(), part.data());
    at += part.size();
  }
  return {};
}

namespace {

Error last_error() { return Error::io_errno(errno); }

// Not copyable, so exactly one object closes each descriptor it was given.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), off_t(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      // A write that makes no progress would otherwise loop forever.
      if (n == 0) return fail(Error::io_errno(EIO));
      data = data.subspan(size_t(n));
      offset += uint64_t(n);
    }
    return {};
  }

  Result<void> read_at(uint64_t offset, std::span<uint8_t> out) override {
    while (!out.empty()) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), off_t(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      // End of file before the span is full: the requested size cannot be met, so this is an
      // error, not a short read.
      if (n == 0) {
        return fail(Error::io(std::make_error_code(std::errc::io_error),
                              std::string(store_text::kShortRead)));
      }
      out = out.subspan(size_t(n));
      offset += uint64_t(n);
    }
    return {};
  }

  // Scatter read with preadv, resumed after partial reads. For example, parts {4, 0, 6} and got =
  // 7: part 0 takes 4 (next = 1), the empty part 1 takes 0 (next = 2), and part 2 keeps 3 (skipped
  // = 3). The next call then asks for the last 3 bytes of part 2.
  Result<void> read_parts_at(uint64_t offset, std::span<const std::span<uint8_t>> parts) override {
    // At most IOV_MAX buffers per call; an empty buffer is skipped.
    std::array<iovec, 1024> iov;
    size_t next = 0;     // first part not yet wholly read
    size_t skipped = 0;  // bytes of parts[next] already read
    while (next < parts.size()) {
      size_t n = 0;
      for (size_t i = next; i < parts.size() && n < iov.size(); ++i) {
        const size_t from = i == next ? skipped : 0;
        if (parts[i].size() == from) continue;
        iov[n++] = iovec{parts[i].data() + from, parts[i].size() - from};
      }
      // Only empty parts were left, so nothing remains to read.
      if (n == 0) break;
      const ssize_t got = ::preadv(fd_, iov.data(), int(n), off_t(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      if (got == 0) {
        return fail(Error::io(std::make_error_code(std::errc::io_error), std::string(store_text::kShortRead)));
      }
      offset += uint64_t(got);
      // Walks `got` bytes over the parts. An empty part has room 0 and is passed over without
      // using any bytes.
      for (size_t left = size_t(got); left > 0;) {
        const size_t room = parts[next].size() - skipped;
        if (left < room) {
          skipped += left;
          break;
        }
        left -= room;
        ++next;
        skipped = 0;
      }
    }
    return {};
  }

  Result<uint64_t> length() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(last_error());
    return uint64_t(st.st_size);
  }

  Result<void> set_length(uint64_t len) override {
    while (::ftruncate(fd_, off_t(len)) != 0) {
      if (errno != EINTR) return fail(last_error());
    }
    return {};
  }

  Result<void> sync() override {
    // Never retried after EIO: the kernel may have dropped the dirty pages.
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return fail(last_error());
    }
    return {};
  }

  Result<void> barrier() override {
    // fdatasync flushes the data, plus only the metadata needed to read it back, and is tried
    // once.
    if (::fdatasync(fd_) != 0) return fail(last_error());
    return {};
  }

  // Where SYNC_FILE_RANGE_WRITE is not defined, this is a no-op, like the base class.
  void start_writeback(uint64_t offset, uint64_t len) override {
#ifdef SYNC_FILE_RANGE_WRITE
    // Without the wait flags it neither waits for the writes nor consumes a
    // write-back error that the next sync must report.
    (void)::sync_file_range(fd_, off64_t(offset), off64_t(len), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)len;
#endif
  }

 private:
  const int fd_;
};

Result<FileRef> open_fd(const std::filesystem::path& path, int flags) {
  for (;;) {
    // The mode takes effect only with O_CREAT. O_CLOEXEC keeps the descriptor out of exec'd
    // children.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_shared<PosixFile>(fd);
    if (errno != EINTR) return fail(last_error());
  }
}

// Wraps the std::error_code that std::filesystem reports, instead of errno.
Error fs_error(const std::error_code& ec) { return Error::io(ec); }

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileRef> create(const std::filesystem::path& path) override {
    // O_EXCL makes an existing path fail with EEXIST instead of opening it.
    return open_fd(path, O_RDWR | O_CREAT | O_EXCL);
  }

  Result<FileRef> open(const std::filesystem::path& path) override { return open_fd(path, O_RDWR); }

  Result<void> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(last_error());
    return {};
  }

  Result<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(last_error());
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error, so errno is cleared first; a nonzero
      // errno after the loop means an error.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may overwrite errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(Error::io_errno(err));
    return names;
  }

  Result<void> create_dirs(const std::filesystem::path& dir) override {
    // std::filesystem creates with 0777 before the umask.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fs_error(ec));
    return {};
  }

  Result<void> remove_all(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(fs_error(ec));
    return {};
  }

  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
    return {};
  }

  Result<void> sync_dir(const std::filesystem::path& dir) override {
    int fd;
    do {
      // O_DIRECTORY makes a regular file fail here instead of being synced.
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_error());
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // Read before close can change errno; it is used only when fsync failed.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(Error::io_errno(err));
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> posix_file_system() {
  // A function-local static is built once, even with concurrent first calls.
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace orvostore
