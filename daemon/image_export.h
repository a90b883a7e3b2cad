// The NFS export of the device: a root directory (file id 1) holding one
// regular file, "disk.img" (file id 2), whose bytes are the backend's. Nothing
// can be created, removed or renamed.
//
// Handles are 16 bytes, "orvolan1" and the file id little-endian, the same in
// every run. Writes are unstable for both backends: COMMIT makes them durable
// with a full sync, a stable WRITE with a barrier before its reply.
//
// Immutable after construction; the trace, the warm set and the backend are
// safe for concurrent use on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/backend.h"
#include "daemon/runtime.h"
#include "daemon/trace.h"
#include "daemon/warm.h"
#include "nfs/vfs.h"

namespace orvod {

inline constexpr quillport::fileid3 kRootId = 1;
inline constexpr quillport::fileid3 kDiskId = 2;
inline constexpr uint64_t kExportFsid = 0x6F72766F;
// The most a READ returns; larger requests get a short read.
inline constexpr uint32_t kMaxReadBytes = 1 << 20;

class ImageExport final : public quillport::NFSFileSystem {
 public:
  ImageExport(std::unique_ptr<Trace> trace, std::shared_ptr<Backend> backend,
              std::shared_ptr<WarmSet> warm, quillport::nfstime3 start, uint32_t uid, uint32_t gid,
              BlockingExecutor blocking);

  quillport::FsCapability capabilities() override;
  quillport::fileid3 root_dir() override;
  boost::asio::awaitable<quillport::NfsResult<quillport::fileid3>> lookup(quillport::fileid3 dirid,
                                                                          quillport::filename3 name) override;
  boost::asio::awaitable<quillport::NfsResult<quillport::fattr3>> getattr(quillport::fileid3 id) override;
  boost::asio::awaitable<quillport::NfsResult<quillport::fattr3>> setattr(quillport::fileid3 id,
                                                                           quillport::sattr3 setattr) override;
  boost::asio::awaitable<quillport::NfsResult<std::pair<orvolan::UninitBytes, bool>>> read(
      quillport::fileid3 id, uint64_t offset, uint32_t count) override;
  boost::asio::awaitable<quillport::NfsResult<quillport::fattr3>> write(quillport::fileid3 id, uint64_t offset,
                                                                         std::vector<uint8_t> data) override;
  boost::asio::awaitable<quillport::NfsResult<std::pair<quillport::fileid3, quillport::fattr3>>> create(
      quillport::fileid3 dirid, quillport::filename3 filename, quillport::sattr3 attr) override;
  boost::asio::awaitable<quillport::NfsResult<quillport::fileid3>> create_exclusive(
      quillport::fileid3 dirid, quillport::filename3 filename) override;
  boost::asio::awaitable<quillport::NfsResult<std::pair<quillport::fileid3, quillport::fattr3>>> mkdir(
      quillport::fileid3 dirid, quillport::filename3 dirname) override;
  boost::asio::awaitable<quillport::NfsResult<void>> remove(quillport::fileid3 dirid,
                                                            quillport::filename3 filename) override;
  boost::asio::awaitable<quillport::NfsResult<void>> rename(quillport::fileid3 from_dirid,
                                                            quillport::filename3 from_filename,
                                                            quillport::fileid3 to_dirid,
                                                            quillport::filename3 to_filename) override;
  boost::asio::awaitable<quillport::NfsResult<quillport::ReadDirResult>> readdir(quillport::fileid3 dirid,
                                                                                 quillport::fileid3 start_after,
                                                                                 size_t max_entries) override;
  boost::asio::awaitable<quillport::NfsResult<std::pair<quillport::fileid3, quillport::fattr3>>> symlink(
      quillport::fileid3 dirid, quillport::filename3 linkname, quillport::nfspath3 symlink,
      quillport::sattr3 attr) override;
  boost::asio::awaitable<quillport::NfsResult<quillport::nfspath3>> readlink(quillport::fileid3 id) override;
  bool unstable_writes() override;
  boost::asio::awaitable<quillport::NfsResult<void>> commit(quillport::fileid3 id) override;
  boost::asio::awaitable<quillport::NfsResult<void>> commit_stable_write(quillport::fileid3 id, uint64_t offset,
                                                                         uint32_t count) override;
  // The interface's limits, with a maximum file size that covers the
  // device: clients refuse writes past it.
  boost::asio::awaitable<quillport::NfsResult<quillport::fsinfo3>> fsinfo(quillport::fileid3 root_fileid) override;
  quillport::nfs_fh3 id_to_fh(quillport::fileid3 id) override;
  quillport::NfsResult<quillport::fileid3> fh_to_id(const quillport::nfs_fh3& fh) override;
  quillport::writeverf3 serverid() override;

  const Trace& trace() const { return *trace_; }

 private:
  // Attributes of id 1 or 2; id 2 needs the backend's length.
  quillport::NfsResult<quillport::fattr3> attributes(quillport::fileid3 id) const;
  boost::asio::awaitable<quillport::NfsResult<void>> commit_traced(quillport::fileid3 id, char op,
                                                                   uint64_t offset, uint32_t length);

  const std::unique_ptr<Trace> trace_;
  const std::shared_ptr<Backend> backend_;
  const std::shared_ptr<WarmSet> warm_;  // store-backed NFS modes only
  const quillport::nfstime3 start_;
  const uint32_t uid_;
  const uint32_t gid_;
  const BlockingExecutor blocking_;
};

}  // namespace orvod
