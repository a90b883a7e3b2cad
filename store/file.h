// The narrow seam through which the store reaches the file system. Every file
// call of the store goes through a FileSystem, so that a test double
// (store/testing/fault_file.h) can make calls fail or simulate a power loss.
//
// Every failure is Error::Io carrying the operating-system error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/types.h"

namespace orvostore {

// One open file, read and write. Handles are shared (FileRef) so that syncs
// and reads can run after the store lock that handed them out is released;
// the file is closed when the last handle goes. All calls are safe to make
// from several threads at once.
class File {
 public:
  virtual ~File() = default;

  // Writes all of `data` at `offset` (retrying short writes).
  virtual Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Reads exactly `out.size()` bytes at `offset`; reaching the end of the
  // file first is Io.
  virtual Result<void> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
  // The same for bytes that go to several buffers, in order: exactly their
  // total size at `offset`, as one read. The default reads into one buffer
  // and copies out.
  virtual Result<void> read_parts_at(uint64_t offset, std::span<const std::span<uint8_t>> parts);
  virtual Result<uint64_t> length() = 0;
  // Truncates or extends the file to `len` bytes.
  virtual Result<void> set_length(uint64_t len) = 0;
  // Full sync: data and metadata on stable storage. Retried only on EINTR.
  virtual Result<void> sync() = 0;
  // Write barrier: orders what was written before it ahead of anything
  // written later. One request; EINTR counts as a failure.
  virtual Result<void> barrier() = 0;
  // Asks the system to start writing `len` bytes at `offset` to the device
  // without waiting for them, so that a later sync has less left to do. A
  // hint only: it guarantees nothing and reports nothing (a failed write
  // surfaces at the next sync).
  virtual void start_writeback(uint64_t offset, uint64_t len) {
    (void)offset;
    (void)len;
  }
};

using FileRef = std::shared_ptr<File>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates a new file, read and write, mode 0666 before the umask; fails
  // (EEXIST) when the path exists.
  virtual Result<FileRef> create(const std::filesystem::path& path) = 0;
  // Opens an existing file read and write; never creates it.
  virtual Result<FileRef> open(const std::filesystem::path& path) = 0;
  // Deletes one file.
  virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // The names of the entries of a directory (without "." and ".."), in no
  // particular order. A missing path or a file is Io (ENOENT / ENOTDIR).
  virtual Result<std::vector<std::string>> list(const std::filesystem::path& dir) = 0;
  // Creates a directory and any missing parents, mode 0777 before the umask;
  // an existing directory is fine.
  virtual Result<void> create_dirs(const std::filesystem::path& dir) = 0;
  // Deletes a file or a directory with everything in it; a missing path is
  // fine.
  virtual Result<void> remove_all(const std::filesystem::path& path) = 0;
  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Full sync of a directory, so that entries created, renamed or removed in
  // it survive a power loss.
  virtual Result<void> sync_dir(const std::filesystem::path& dir) = 0;
};

// The operating system's file system (POSIX). One instance serves the process.
std::shared_ptr<FileSystem> posix_file_system();

}  // namespace orvostore
