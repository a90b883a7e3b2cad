// The file-system interface the server is written against. The server never
// looks inside an exported object; it reaches everything through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nfs/nfs.h"

namespace quillport {

template <typename T>
using NfsResult = std::expected<T, nfsstat3>;

enum class FsCapability : uint32_t {
  ReadOnly = 0,
  ReadWrite = 1,
};

struct DirEntry {
  fileid3 fileid = 0;
  filename3 name;
  fattr3 attr;
  bool operator==(const DirEntry&) const = default;
};

struct ReadDirResult {
  std::vector<DirEntry> entries;
  bool end = false;  // the directory's last entry is among `entries`
  bool operator==(const ReadDirResult&) const = default;
};

struct DirEntrySimple {
  fileid3 fileid = 0;
  filename3 name;
  bool operator==(const DirEntrySimple&) const = default;
};

struct ReadDirSimpleResult {
  std::vector<DirEntrySimple> entries;
  bool end = false;
  bool operator==(const ReadDirSimpleResult&) const = default;

  static ReadDirSimpleResult from_readdir_result(const ReadDirResult& r);
};

// One object is shared by every connection and call and is called
// concurrently from several runtime threads, also for the same file, so an
// implementation must be safe for concurrent use.
//
// Plain operations answer at once and must not wait. Async operations are
// awaited on the task of the calling RPC call, so a slow one holds up only its
// own call. Coroutine parameters are taken by value.
//
// Contract the server relies on: id_to_fh and fh_to_id are inverse while the
// object exists; file ids are directory cookies (start-after 0 = from the
// first entry); remove serves both REMOVE and RMDIR; when unstable_writes()
// is false every write is stable before write() returns, when true commit()
// (whole file) and commit_stable_write() make writes durable; serverid() is
// fixed for the life of the process and changes after a restart that may have
// lost unstable writes.
class NFSFileSystem {
 public:
  virtual ~NFSFileSystem() = default;

  // 1
  virtual FsCapability capabilities() = 0;
  // 2
  virtual fileid3 root_dir() = 0;
  // 3
  virtual boost::asio::awaitable<NfsResult<fileid3>> lookup(fileid3 dirid, filename3 name) = 0;
  // 4
  virtual boost::asio::awaitable<NfsResult<fattr3>> getattr(fileid3 id) = 0;
  // 5
  virtual boost::asio::awaitable<NfsResult<fattr3>> setattr(fileid3 id, sattr3 setattr) = 0;
  // 6: the bytes read and an end-of-file flag.
  virtual boost::asio::awaitable<NfsResult<std::pair<std::vector<uint8_t>, bool>>> read(
      fileid3 id, uint64_t offset, uint32_t count) = 0;
  // 7
  virtual boost::asio::awaitable<NfsResult<fattr3>> write(fileid3 id, uint64_t offset,
                                                          std::vector<uint8_t> data) = 0;
  // 8
  virtual boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> create(
      fileid3 dirid, filename3 filename, sattr3 attr) = 0;
  // 9
  virtual boost::asio::awaitable<NfsResult<fileid3>> create_exclusive(fileid3 dirid,
                                                                      filename3 filename) = 0;
  // 10
  virtual boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> mkdir(
      fileid3 dirid, filename3 dirname) = 0;
  // 11: REMOVE and RMDIR alike; the file system decides what may go.
  virtual boost::asio::awaitable<NfsResult<void>> remove(fileid3 dirid, filename3 filename) = 0;
  // 12
  virtual boost::asio::awaitable<NfsResult<void>> rename(fileid3 from_dirid,
                                                         filename3 from_filename,
                                                         fileid3 to_dirid,
                                                         filename3 to_filename) = 0;
  // 13: entries after the one with file id `start_after` (0: from the first);
  // `max_entries` is a hint.
  virtual boost::asio::awaitable<NfsResult<ReadDirResult>> readdir(fileid3 dirid,
                                                                   fileid3 start_after,
                                                                   size_t max_entries) = 0;
  // 14: provided; always starts at the directory's first entry.
  virtual boost::asio::awaitable<NfsResult<ReadDirSimpleResult>> readdir_simple(
      fileid3 dirid, size_t count);
  // 15
  virtual boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> symlink(
      fileid3 dirid, filename3 linkname, nfspath3 symlink, sattr3 attr) = 0;
  // 16
  virtual boost::asio::awaitable<NfsResult<nfspath3>> readlink(fileid3 id) = 0;
  // 17
  virtual bool unstable_writes() = 0;
  // 18: on success every acknowledged write to the file is durable.
  virtual boost::asio::awaitable<NfsResult<void>> commit(fileid3 id) = 0;
  // 19: on success the one write just done is stable.
  virtual boost::asio::awaitable<NfsResult<void>> commit_stable_write(fileid3 id,
                                                                      uint64_t offset,
                                                                      uint32_t count) = 0;
  // 20: provided; never fails.
  virtual boost::asio::awaitable<NfsResult<fsinfo3>> fsinfo(fileid3 root_fileid);
  // 21
  virtual nfs_fh3 id_to_fh(fileid3 id) = 0;
  // 22
  virtual NfsResult<fileid3> fh_to_id(const nfs_fh3& fh) = 0;
  // 23: provided; walks the path from root_dir() with lookup().
  virtual boost::asio::awaitable<NfsResult<fileid3>> path_to_id(std::vector<uint8_t> path);
  // 24
  virtual writeverf3 serverid() = 0;
};

// Milliseconds since the Unix epoch at the first call in this process; the
// same value for every later call.
uint64_t get_generation_number();

}  // namespace quillport
