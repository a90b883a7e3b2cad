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
#include "util/uninit_bytes.h"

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

  // Each operation answers its result or an nfsstat3 other than NFS3_OK, which
  // the server sends to the client unchanged (any RFC 1813 status may be
  // returned). "Plain" operations answer at once and must not block; the
  // others are awaited on the task of the calling RPC call and may wait.

  // 1 (plain). What the export allows; with anything but ReadWrite every
  // procedure that changes the file system answers NFS3ERR_ROFS without
  // calling it, and ACCESS grants at most reading and lookup.
  virtual FsCapability capabilities() = 0;
  // 2 (plain). The file id of the export root.
  virtual fileid3 root_dir() = 0;
  // 3. The file id of `name` in directory `dirid` (LOOKUP, GUARDED CREATE,
  // path_to_id). Typically NFS3ERR_NOENT, NFS3ERR_NOTDIR or NFS3ERR_STALE.
  virtual boost::asio::awaitable<NfsResult<fileid3>> lookup(fileid3 dirid, filename3 name) = 0;
  // 4. The object's attributes (almost every procedure; fsinfo).
  // Typically NFS3ERR_STALE for an id that names nothing.
  virtual boost::asio::awaitable<NfsResult<fattr3>> getattr(fileid3 id) = 0;
  // 5. Applies `setattr` and answers the attributes after the change
  // (SETATTR). Typically NFS3ERR_NOTSUPP for a change it cannot make.
  virtual boost::asio::awaitable<NfsResult<fattr3>> setattr(fileid3 id, sattr3 setattr) = 0;
  // 6. Up to `count` bytes at `offset` and whether they reach the end of the
  // file (READ). Typically NFS3ERR_ISDIR or NFS3ERR_IO. The bytes come in a
  // buffer that is not zeroed when sized: every byte answered must be written.
  virtual boost::asio::awaitable<NfsResult<std::pair<orvolan::UninitBytes, bool>>> read(
      fileid3 id, uint64_t offset, uint32_t count) = 0;
  // 7. Writes `data` at `offset` and answers the attributes after it (WRITE);
  // durable before it returns unless unstable_writes() is true. Typically
  // NFS3ERR_IO or NFS3ERR_NOSPC.
  virtual boost::asio::awaitable<NfsResult<fattr3>> write(fileid3 id, uint64_t offset,
                                                          std::vector<uint8_t> data) = 0;
  // 8. Creates file `filename` in `dirid` with `attr` and answers its id and
  // attributes (UNCHECKED and GUARDED CREATE; the server checks GUARDED
  // itself with lookup). Typically NFS3ERR_EXIST, NFS3ERR_NOTDIR, NFS3ERR_NOTSUPP.
  virtual boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> create(
      fileid3 dirid, filename3 filename, sattr3 attr) = 0;
  // 9. Creates file `filename` in `dirid`, failing when it exists, and answers
  // its id (EXCLUSIVE CREATE; the client's verifier is not passed on).
  virtual boost::asio::awaitable<NfsResult<fileid3>> create_exclusive(fileid3 dirid,
                                                                      filename3 filename) = 0;
  // 10. Creates directory `dirname` in `dirid` and answers its id and
  // attributes (MKDIR; the requested attributes are not passed on).
  virtual boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> mkdir(
      fileid3 dirid, filename3 dirname) = 0;
  // 11. Removes `filename` from `dirid`: REMOVE and RMDIR alike; the file
  // system decides what may go (e.g. NFS3ERR_NOTEMPTY, NFS3ERR_NOENT).
  virtual boost::asio::awaitable<NfsResult<void>> remove(fileid3 dirid, filename3 filename) = 0;
  // 12. Moves `from_filename` of `from_dirid` to `to_filename` of `to_dirid`
  // (RENAME).
  virtual boost::asio::awaitable<NfsResult<void>> rename(fileid3 from_dirid,
                                                         filename3 from_filename,
                                                         fileid3 to_dirid,
                                                         filename3 to_filename) = 0;
  // 13. The entries of `dirid` after the one with file id `start_after` (0:
  // from the first), with attributes, in listing order (READDIRPLUS).
  // `max_entries` is a hint; the server writes what fits the client's budget.
  // Typically NFS3ERR_NOTDIR or NFS3ERR_BAD_COOKIE.
  virtual boost::asio::awaitable<NfsResult<ReadDirResult>> readdir(fileid3 dirid,
                                                                   fileid3 start_after,
                                                                   size_t max_entries) = 0;
  // 14. Provided: readdir(dirid, 0, count) without attributes (READDIR); it
  // always starts at the directory's first entry; readdir's errors unchanged.
  virtual boost::asio::awaitable<NfsResult<ReadDirSimpleResult>> readdir_simple(
      fileid3 dirid, size_t count);
  // 15. Creates symbolic link `linkname` in `dirid` pointing at `symlink` and
  // answers its id and attributes (SYMLINK).
  virtual boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> symlink(
      fileid3 dirid, filename3 linkname, nfspath3 symlink, sattr3 attr) = 0;
  // 16. The target of link `id` (READLINK). Typically NFS3ERR_INVAL for an
  // object that is no link.
  virtual boost::asio::awaitable<NfsResult<nfspath3>> readlink(fileid3 id) = 0;
  // 17 (plain). True when WRITE may answer UNSTABLE and leave durability to
  // commit() and commit_stable_write().
  virtual bool unstable_writes() = 0;
  // 18. Makes every write to the file that was acknowledged durable (COMMIT;
  // the whole file: COMMIT's offset and count are not passed on). May block
  // for a full sync. Typically NFS3ERR_IO.
  virtual boost::asio::awaitable<NfsResult<void>> commit(fileid3 id) = 0;
  // 19. Makes the one write just done (`offset`, `count`) stable, before the
  // reply of a WRITE that was not sent UNSTABLE, when unstable_writes() is
  // true. May block. Typically NFS3ERR_IO.
  virtual boost::asio::awaitable<NfsResult<void>> commit_stable_write(fileid3 id,
                                                                      uint64_t offset,
                                                                      uint32_t count) = 0;
  // 20. Provided: the server's fixed limits with getattr(root_fileid)'s
  // attributes when it succeeds (FSINFO); never fails.
  virtual boost::asio::awaitable<NfsResult<fsinfo3>> fsinfo(fileid3 root_fileid);
  // 21 (plain). The handle that travels on the wire for `id`; the inverse of
  // fh_to_id while the object exists.
  virtual nfs_fh3 id_to_fh(fileid3 id) = 0;
  // 22 (plain). The file id in `fh`, first in every procedure that takes a
  // handle: NFS3ERR_BADHANDLE for one it cannot read, NFS3ERR_STALE for one
  // that names nothing.
  virtual NfsResult<fileid3> fh_to_id(const nfs_fh3& fh) = 0;
  // 23. Provided: walks `path` from root_dir() with lookup(), skipping empty
  // components ("." and ".." are names like any other); the first lookup
  // error is the answer (MNT).
  virtual boost::asio::awaitable<NfsResult<fileid3>> path_to_id(std::vector<uint8_t> path);
  // 24 (plain). The 8-byte write verifier of WRITE and COMMIT replies: fixed
  // for the life of the process, different after a restart that may have lost
  // unstable writes.
  virtual writeverf3 serverid() = 0;
};

// Milliseconds since the Unix epoch at the first call in this process; the
// same value for every later call.
uint64_t get_generation_number();

}  // namespace quillport
