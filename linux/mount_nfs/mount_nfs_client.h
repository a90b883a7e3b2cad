// The NFS version 3 calls that the mount_nfs stand-in makes, over a `Pool`.
// Each answers the result, or an errno value for the file system to return:
// the server's status mapped to its nearest errno, or EIO when the call
// could not be completed (the mount is being given up).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "linux/mount_nfs/mount_nfs_rpc.h"
#include "linux/mount_nfs/mount_nfs_writes.h"

namespace mount_nfs {

using FileHandle = std::string;  // the server's opaque handle bytes

// Asks the MOUNT program at `ep` for the handle of `export_path`; waits
// until `deadline` for the server to answer. The error is a line of text.
std::expected<FileHandle, std::string> mount_export(const Endpoint& ep, const std::string& export_path,
                                                    Clock::time_point deadline);

struct DirEntry {
  uint64_t fileid;
  std::string name;
  uint64_t cookie;
};
struct DirPage {
  std::vector<DirEntry> entries;
  Verifier cookieverf{};
  bool eof = false;
};

// What a SETATTR changes; unset members stay as they are.
struct AttrChange {
  std::optional<uint32_t> mode, uid, gid;
  std::optional<uint64_t> size;
  std::optional<timespec> atime, mtime;  // tv_nsec UTIME_NOW: the server's time
};

class NfsClient {
 public:
  explicit NfsClient(Pool& pool) : pool_(pool) {}

  std::expected<struct stat, int> getattr(const FileHandle& fh);
  std::expected<std::pair<FileHandle, struct stat>, int> lookup(const FileHandle& dir, const std::string& name);
  std::expected<struct stat, int> setattr(const FileHandle& fh, const AttrChange& change);
  std::expected<DirPage, int> readdir(const FileHandle& dir, uint64_t cookie, const Verifier& cookieverf);

  struct ReadResult {
    size_t count;
    bool eof;
  };
  // One READ of at most `count` bytes. `take` gets the data while the
  // reply is at hand, and must copy what it keeps; it is not called when
  // the server answers an error. While the server cannot be reached, tries
  // until `give_up` (nullopt: for as long as the mount lasts).
  using ReadSink = std::function<void(std::span<const uint8_t> data, bool eof)>;
  std::expected<ReadResult, int> read(const FileHandle& fh, uint64_t offset, uint32_t count, const ReadSink& take,
                                      std::optional<Clock::time_point> give_up = std::nullopt);
  // One READ of at most out.size() bytes into `out`.
  std::expected<ReadResult, int> read(const FileHandle& fh, uint64_t offset, std::span<uint8_t> out);

  struct WriteResult {
    bool stable;  // answered FILE_SYNC (or DATA_SYNC)
    Verifier verf;
  };
  std::expected<WriteResult, int> write(const FileHandle& fh, uint64_t offset, std::span<const uint8_t> data,
                                        bool stable, std::optional<Clock::time_point> give_up = std::nullopt);
  // COMMIT of the whole file; the server's write verifier.
  std::expected<Verifier, int> commit(const FileHandle& fh, std::optional<Clock::time_point> give_up = std::nullopt);

 private:
  Pool& pool_;
};

// errno for an NFS version 3 status.
int errno_of_nfsstat(int status);

}  // namespace mount_nfs
