// The FUSE file system of the mount_nfs stand-in: a mirror of an NFS export
// in which reads and writes become NFS READ and WRITE calls and fsync and
// flush become COMMIT, with the durability rules of an NFS client (see
// WriteLog).
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/mount_nfs/mount_nfs_client.h"
#include "linux/mount_nfs/mount_nfs_readahead.h"
#include "linux/mount_nfs/mount_nfs_writes.h"

namespace mount_nfs {

// Limits on what is kept for resending: past the first, a commit runs on
// its own; past the second, writers wait for it.
inline constexpr uint64_t kCommitAfterBytes = 64ull << 20;
inline constexpr uint64_t kWritersWaitBytes = 256ull << 20;
// Below the first limit, what is kept is committed this often.
inline constexpr auto kCommitEvery = std::chrono::seconds(5);
// Largest READ and WRITE, also the FUSE request size.
inline constexpr uint32_t kMaxTransfer = 1u << 20;
// Read-ahead: the memory its chunks may take, of all files together, and
// the threads that ask the server for them.
inline constexpr int64_t kReadAheadBytes = 64ll << 20;
inline constexpr size_t kReadAheadThreads = 8;

class Bridge {
 public:
  Bridge(NfsClient& client, FileHandle root);
  ~Bridge();

  static const fuse_lowlevel_ops& operations();

  // Stops the background committer and commits what is still kept, trying
  // until `give_up`. False when data could not be committed.
  bool finish(Clock::time_point give_up);

 private:
  struct File {
    explicit File(ReadAhead::Budget& budget) : ahead(budget) {}
    FileHandle fh;
    WriteLog log;
    ReadAhead ahead;
    // Writes hold it shared while in flight; a resend after a server
    // restart holds it exclusively, so no write to a range can be
    // overtaken by an older copy of that range.
    std::shared_mutex resend_mu;
    std::mutex commit_mu;  // one commit sequence at a time; taken before resend_mu
  };

  File& file(fuse_ino_t ino);  // ino must be known
  fuse_ino_t ino_of(const FileHandle& fh);
  std::expected<void, int> commit(File& f, std::optional<Clock::time_point> give_up);
  uint64_t kept_bytes();
  void committer();
  // Asks the server for a read-ahead chunk of `f` and hands it over.
  void fetch(File& f, const ReadAhead::ChunkRef& c, std::optional<Clock::time_point> give_up);
  // Queues `chunks` of `f` for the read-ahead threads (or, once they are
  // stopping, gives them up).
  void ask_ahead(File& f, const std::vector<ReadAhead::ChunkRef>& chunks);
  void fetcher();
  void stop_fetchers();

  static void op_init(void* userdata, fuse_conn_info* conn);
  static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
  static void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  static void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
  static void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
  static void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  static void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_statfs(fuse_req_t req, fuse_ino_t ino);

  NfsClient& client_;
  ReadAhead::Budget ahead_budget_{kReadAheadBytes};  // outlives files_

  // Lock order: kept_mu_, then inodes_mu_, then a File's WriteLog; a
  // File's commit_mu before its resend_mu. A ReadAhead's lock and
  // fetch_mu_ are taken with no other held. No lock is held across a call
  // to the server except commit_mu and resend_mu.
  std::mutex inodes_mu_;
  // Inode n is files_[n - 1]; inode 1 is the export's root. Inodes are
  // never forgotten: the mirrored tree is small.
  std::vector<std::unique_ptr<File>> files_;  // guarded by inodes_mu_ (the vector, not the Files)
  std::map<FileHandle, fuse_ino_t> by_handle_;  // guarded by inodes_mu_

  std::mutex kept_mu_;
  std::condition_variable kept_cv_;  // with kept_mu_: more kept (committer) or less kept (writers)
  bool stopping_ = false;            // guarded by kept_mu_
  bool commit_wanted_ = false;       // guarded by kept_mu_
  std::thread committer_;

  struct FetchJob {
    File* file;
    ReadAhead::ChunkRef chunk;
  };
  std::mutex fetch_mu_;
  std::condition_variable fetch_cv_;  // with fetch_mu_: a job queued, or stopping
  std::deque<FetchJob> fetch_jobs_;   // guarded by fetch_mu_
  bool fetch_stopping_ = false;       // guarded by fetch_mu_
  std::vector<std::thread> fetchers_;
};

}  // namespace mount_nfs
