// An in-memory NFSFileSystem for tests, fuzzers and benchmarks: regular
// files, directories and symbolic links, safe for concurrent calls. Besides
// the 24 operations it counts calls per operation, can make chosen operations
// fail, can hold writes on a timer so that concurrent writes overlap, and lets
// a test build and inspect the tree directly (those helpers count nothing).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nfs/vfs.h"

namespace quillport::testing {

enum class FsOp : size_t {
  capabilities,
  root_dir,
  lookup,
  getattr,
  setattr,
  read,
  write,
  create,
  create_exclusive,
  mkdir,
  remove,
  rename,
  readdir,
  readdir_simple,
  symlink,
  readlink,
  unstable_writes,
  commit,
  commit_stable_write,
  fsinfo,
  id_to_fh,
  fh_to_id,
  path_to_id,
  serverid,
  kCount,
};

std::string_view to_string(FsOp op);

// One call of write() as it reached the file system.
struct WriteRecord {
  fileid3 id = 0;
  uint64_t offset = 0;
  size_t size = 0;
};

class MemFs final : public NFSFileSystem {
 public:
  static constexpr fileid3 kRootId = 1;
  static constexpr uint64_t kMaxFileSize = 137438953472;  // FSINFO's maxfilesize

  // The root is a directory of mode 0755 owned by uid 0, gid 0.
  MemFs();

  // ---- configuration (any thread) ----
  void set_capability(FsCapability c) { capability_ = c; }
  void set_unstable_writes(bool v) { unstable_ = v; }
  void set_serverid(writeverf3 v);
  // Owner of the objects that create, mkdir and symlink make when the
  // requested attributes name none.
  void set_new_owner(uid3 uid, gid3 gid);
  // Every write() waits this long on a timer before it takes effect.
  void set_write_delay(std::chrono::milliseconds d) { write_delay_ms_ = d.count(); }
  // Every write() waits until `n` writes are running at once, or at most
  // `limit`: a server that runs calls concurrently lets them meet.
  void set_write_rendezvous(size_t n, std::chrono::milliseconds limit) {
    rendezvous_limit_ms_ = limit.count();
    rendezvous_ = n;
  }
  // After `skip` more calls succeed, the next `times` calls of `op` fail with
  // `status` (negative: every call). Operations that cannot fail (plain ones
  // without an error) ignore this.
  void fail(FsOp op, nfsstat3 status, int times = -1, int skip = 0);
  void clear_failures();

  // ---- observation ----
  uint64_t calls(FsOp op) const { return calls_[static_cast<size_t>(op)].load(); }
  void reset_calls();
  std::vector<WriteRecord> write_log() const;
  // The arguments of every commit_stable_write() call.
  std::vector<WriteRecord> stable_write_log() const;
  // The largest number of write() calls that were running at the same time.
  size_t max_writes_in_flight() const { return max_in_flight_.load(); }

  // ---- direct access to the tree ----
  fileid3 add_file(fileid3 dir, std::string_view name, std::vector<uint8_t> data = {},
                   mode3 mode = 0644, uid3 uid = 0, gid3 gid = 0);
  fileid3 add_dir(fileid3 dir, std::string_view name, mode3 mode = 0755, uid3 uid = 0,
                  gid3 gid = 0);
  fileid3 add_symlink(fileid3 dir, std::string_view name, std::string_view target);
  std::optional<fileid3> find(fileid3 dir, std::string_view name) const;
  std::optional<std::vector<uint8_t>> contents(fileid3 id) const;
  std::optional<fattr3> attributes(fileid3 id) const;
  // Replaces the stored attributes' mode, owner and times (type, size and id stay).
  void set_attributes(fileid3 id, const fattr3& attr);

  // ---- NFSFileSystem ----
  FsCapability capabilities() override;
  fileid3 root_dir() override;
  boost::asio::awaitable<NfsResult<fileid3>> lookup(fileid3 dirid, filename3 name) override;
  boost::asio::awaitable<NfsResult<fattr3>> getattr(fileid3 id) override;
  boost::asio::awaitable<NfsResult<fattr3>> setattr(fileid3 id, sattr3 setattr) override;
  boost::asio::awaitable<NfsResult<std::pair<orvolan::UninitBytes, bool>>> read(
      fileid3 id, uint64_t offset, uint32_t count) override;
  boost::asio::awaitable<NfsResult<fattr3>> write(fileid3 id, uint64_t offset,
                                                  std::vector<uint8_t> data) override;
  boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> create(fileid3 dirid,
                                                                       filename3 filename,
                                                                       sattr3 attr) override;
  boost::asio::awaitable<NfsResult<fileid3>> create_exclusive(fileid3 dirid,
                                                              filename3 filename) override;
  boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> mkdir(fileid3 dirid,
                                                                      filename3 dirname) override;
  boost::asio::awaitable<NfsResult<void>> remove(fileid3 dirid, filename3 filename) override;
  boost::asio::awaitable<NfsResult<void>> rename(fileid3 from_dirid, filename3 from_filename,
                                                 fileid3 to_dirid, filename3 to_filename) override;
  boost::asio::awaitable<NfsResult<ReadDirResult>> readdir(fileid3 dirid, fileid3 start_after,
                                                           size_t max_entries) override;
  boost::asio::awaitable<NfsResult<ReadDirSimpleResult>> readdir_simple(fileid3 dirid,
                                                                        size_t count) override;
  boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> symlink(fileid3 dirid,
                                                                        filename3 linkname,
                                                                        nfspath3 symlink,
                                                                        sattr3 attr) override;
  boost::asio::awaitable<NfsResult<nfspath3>> readlink(fileid3 id) override;
  bool unstable_writes() override;
  boost::asio::awaitable<NfsResult<void>> commit(fileid3 id) override;
  boost::asio::awaitable<NfsResult<void>> commit_stable_write(fileid3 id, uint64_t offset,
                                                              uint32_t count) override;
  boost::asio::awaitable<NfsResult<fsinfo3>> fsinfo(fileid3 root_fileid) override;
  nfs_fh3 id_to_fh(fileid3 id) override;
  NfsResult<fileid3> fh_to_id(const nfs_fh3& fh) override;
  boost::asio::awaitable<NfsResult<fileid3>> path_to_id(std::vector<uint8_t> path) override;
  writeverf3 serverid() override;

 private:
  struct Node {
    fattr3 attr;
    fileid3 parent = 0;
    std::vector<uint8_t> data;                // regular files
    std::string target;                       // symbolic links
    std::map<std::string, fileid3> children;  // directories: name -> id
    std::map<fileid3, std::string> order;     // directories: listing order (by file id)
  };

  // Counts the call and answers an injected failure, if one is due.
  std::optional<nfsstat3> enter(FsOp op);
  // The rest require mu_ held.
  Node* node(fileid3 id);
  const Node* node(fileid3 id) const;
  NfsResult<Node*> directory(fileid3 id);
  fileid3 make_node(fileid3 dir, const std::string& name, ftype3 type, mode3 mode, uid3 uid,
                    gid3 gid);
  void unlink_child(Node& dir, const std::string& name);
  void touch_dir(Node& dir);
  NfsResult<void> apply(Node& n, const sattr3& s);
  bool is_ancestor(fileid3 maybe_ancestor, fileid3 id) const;

  std::atomic<FsCapability> capability_{FsCapability::ReadWrite};
  std::atomic<bool> unstable_{true};
  std::atomic<int64_t> write_delay_ms_{0};
  std::atomic<size_t> rendezvous_{0};
  std::atomic<int64_t> rendezvous_limit_ms_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(FsOp::kCount)> calls_{};
  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> max_in_flight_{0};

  mutable std::mutex mu_;  // guards everything below
  std::unordered_map<fileid3, Node> nodes_;
  fileid3 next_id_ = kRootId + 1;
  uid3 new_uid_ = 0;
  gid3 new_gid_ = 0;
  writeverf3 serverid_{};
  struct Failure {
    nfsstat3 status;
    int remaining;  // negative: for ever
    int skip;       // calls still let through first
  };
  std::unordered_map<size_t, Failure> failures_;
  std::vector<WriteRecord> write_log_;
  std::vector<WriteRecord> stable_write_log_;
};

}  // namespace quillport::testing
