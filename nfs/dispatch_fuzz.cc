// Call decoding and dispatch: the input is a record-marked stream, as a
// client would send it on one connection; each complete record goes through
// handle_rpc with the server's own programs, against a fresh in-memory file
// system, until a call fails (which would close the connection). Replies must
// carry the call's xid.
//
// The fixture (ids are fixed, so seeds can name handles: 8 bytes, id
// little-endian): 1 "/", 2 "/file" (100 bytes), 3 "/dir", 4 "/dir/inner",
// 5 "/link" -> "file". Files never grow past kMaxFileBytes, so that a WRITE or
// SETATTR far out in a file costs no more than one near its start.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nfs/rpc.h"
#include "nfs/rpcwire.h"
#include "nfs/testing/memfs.h"
#include "nfs/transaction_tracker.h"

namespace {

using namespace quillport;
using quillport::testing::MemFs;
namespace asio = boost::asio;

// One MiB (1048576 bytes): the largest size or write end that BoundedFs lets through; a file may
// end exactly at it, never past it.
constexpr uint64_t kMaxFileBytes = 1u << 20;
// split_records stops after this many complete records, so anything later in the input is never
// decoded.
constexpr size_t kMaxCalls = 64;

// Forwards to a MemFs, refusing growth beyond kMaxFileBytes.
class BoundedFs final : public NFSFileSystem {
 public:
  // Only setattr, write, create and symlink check sizes; every other call goes to the MemFs
  // unchanged.
  explicit BoundedFs(std::shared_ptr<MemFs> fs) : fs_(std::move(fs)) {}

  FsCapability capabilities() override { return fs_->capabilities(); }
  fileid3 root_dir() override { return fs_->root_dir(); }
  asio::awaitable<NfsResult<fileid3>> lookup(fileid3 dirid, filename3 name) override {
    return fs_->lookup(dirid, std::move(name));
  }
  asio::awaitable<NfsResult<fattr3>> getattr(fileid3 id) override { return fs_->getattr(id); }
  asio::awaitable<NfsResult<fattr3>> setattr(fileid3 id, sattr3 s) override {
    // A requested size equal to the limit is passed on; only larger ones are answered with
    // NFS3ERR_FBIG before MemFs sees them.
    if (s.size && *s.size > kMaxFileBytes) return fbig<fattr3>();
    return fs_->setattr(id, std::move(s));
  }
  asio::awaitable<NfsResult<std::pair<orvolan::UninitBytes, bool>>> read(fileid3 id,
                                                                         uint64_t offset,
                                                                         uint32_t count) override {
    return fs_->read(id, offset, count);
  }
  asio::awaitable<NfsResult<fattr3>> write(fileid3 id, uint64_t offset,
                                           std::vector<uint8_t> data) override {
    // Checking the offset first keeps kMaxFileBytes - offset from wrapping, and no offset + size
    // sum can overflow; e.g. offset 1048000 allows at most 576 bytes, and 577 gets FBIG.
    if (offset > kMaxFileBytes || data.size() > kMaxFileBytes - offset) return fbig<fattr3>();
    return fs_->write(id, offset, std::move(data));
  }
  asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> create(fileid3 dirid, filename3 name,
                                                                sattr3 attr) override {
    if (attr.size && *attr.size > kMaxFileBytes) return fbig<std::pair<fileid3, fattr3>>();
    return fs_->create(dirid, std::move(name), std::move(attr));
  }
  asio::awaitable<NfsResult<fileid3>> create_exclusive(fileid3 dirid, filename3 name) override {
    return fs_->create_exclusive(dirid, std::move(name));
  }
  asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> mkdir(fileid3 dirid,
                                                               filename3 name) override {
    return fs_->mkdir(dirid, std::move(name));
  }
  asio::awaitable<NfsResult<void>> remove(fileid3 dirid, filename3 name) override {
    return fs_->remove(dirid, std::move(name));
  }
  asio::awaitable<NfsResult<void>> rename(fileid3 from_dirid, filename3 from_name,
                                          fileid3 to_dirid, filename3 to_name) override {
    return fs_->rename(from_dirid, std::move(from_name), to_dirid, std::move(to_name));
  }
  asio::awaitable<NfsResult<ReadDirResult>> readdir(fileid3 dirid, fileid3 start_after,
                                                    size_t max_entries) override {
    return fs_->readdir(dirid, start_after, max_entries);
  }
  asio::awaitable<NfsResult<ReadDirSimpleResult>> readdir_simple(fileid3 dirid,
                                                                 size_t count) override {
    return fs_->readdir_simple(dirid, count);
  }
  asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> symlink(fileid3 dirid, filename3 name,
                                                                 nfspath3 target,
                                                                 sattr3 attr) override {
    if (attr.size && *attr.size > kMaxFileBytes) return fbig<std::pair<fileid3, fattr3>>();
    return fs_->symlink(dirid, std::move(name), std::move(target), std::move(attr));
  }
  asio::awaitable<NfsResult<nfspath3>> readlink(fileid3 id) override { return fs_->readlink(id); }
  bool unstable_writes() override { return fs_->unstable_writes(); }
  asio::awaitable<NfsResult<void>> commit(fileid3 id) override { return fs_->commit(id); }
  asio::awaitable<NfsResult<void>> commit_stable_write(fileid3 id, uint64_t offset,
                                                       uint32_t count) override {
    return fs_->commit_stable_write(id, offset, count);
  }
  asio::awaitable<NfsResult<fsinfo3>> fsinfo(fileid3 root) override { return fs_->fsinfo(root); }
  nfs_fh3 id_to_fh(fileid3 id) override { return fs_->id_to_fh(id); }
  NfsResult<fileid3> fh_to_id(const nfs_fh3& fh) override { return fs_->fh_to_id(fh); }
  asio::awaitable<NfsResult<fileid3>> path_to_id(std::vector<uint8_t> path) override {
    return fs_->path_to_id(std::move(path));
  }
  writeverf3 serverid() override { return fs_->serverid(); }

 private:
  // Completes at once with the error, so the overrides above can return it wherever an awaitable
  // result is expected.
  template <typename T>
  static asio::awaitable<NfsResult<T>> fbig() {
    co_return std::unexpected(nfsstat3::NFS3ERR_FBIG);
  }

  std::shared_ptr<MemFs> fs_;
};

// A new MemFs for every input, so nothing written by one input is seen by the next; the add_*
// calls must hand out ids 2 to 5 in this order.
std::shared_ptr<NFSFileSystem> make_fixture() {
  auto fs = std::make_shared<MemFs>();
  std::vector<uint8_t> data(100);
  // Each byte of /file equals its offset, 0 through 99.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  const bool ids_as_documented = fs->add_file(MemFs::kRootId, "file", std::move(data)) == 2 &&
                                 fs->add_dir(MemFs::kRootId, "dir") == 3 &&
                                 fs->add_file(3, "inner") == 4 &&
                                 fs->add_symlink(MemFs::kRootId, "link", "file") == 5;
  // Aborting stops the fuzzer on its first input instead of running every seed against objects
  // other than those its handles name.
  if (!ids_as_documented) {
    std::fprintf(stderr, "dispatch_fuzz: the fixture's ids changed; the seeds name them\n");
    std::abort();
  }
  return std::make_shared<BoundedFs>(std::move(fs));
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The complete records of the stream, at most kMaxCalls of them.
std::vector<std::vector<uint8_t>> split_records(const uint8_t* data, size_t size) {
  // Record marking: each fragment starts with a big-endian word whose top bit marks the last
  // fragment of a record and whose low 31 bits give its length, and fragments collect in current
  // until that bit is set. E.g. 00 00 00 04 plus 4 bytes, then 80 00 00 02 plus 2 bytes, makes one
  // 6-byte record.
  std::vector<std::vector<uint8_t>> records;
  std::vector<uint8_t> current;
  size_t pos = 0;
  // pos never exceeds size, so size - pos cannot wrap; fewer than four bytes left ends the split.
  while (records.size() < kMaxCalls && size - pos >= 4) {
    const uint32_t word = be32(data + pos);
    pos += 4;
    const size_t length = word & 0x7FFFFFFFu;
    // A fragment longer than what remains ends the split, and both it and any unfinished record in
    // current are dropped.
    if (length > size - pos) break;
    current.insert(current.end(), data + pos, data + pos + length);
    pos += length;
    // std::exchange moves the record out and leaves current empty; a stream that ends without a
    // last fragment loses its open record.
    if (word & 0x80000000u) records.push_back(std::exchange(current, {}));
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto records = split_records(data, size);
  // An input without one complete record makes no call.
  if (records.empty()) return 0;

  // Fixed port and peer; mount_events stays empty, so MNT and UMNT send no events.
  RPCContext context;
  context.local_port = 2049;
  context.client_addr = "127.0.0.1:700";
  context.file_system = make_fixture();
  context.export_path = std::make_shared<const std::string>("/");
  // A fresh tracker per input, so the duplicate filter only ever holds calls from this input.
  context.tracker = TransactionTracker::make(std::chrono::seconds(60));
  const auto programs = default_programs();

  asio::io_context io;
  for (const auto& record : records) {
    XdrReader reader(record);
    XdrWriter reply;
    std::optional<IoResult<bool>> handled;
    // The completion handler rethrows the coroutine's exception so the fuzzer sees it as a crash,
    // and otherwise keeps the result.
    asio::co_spawn(io, handle_rpc(&reader, &reply, context, programs),
                   [&](std::exception_ptr e, IoResult<bool> r) {
                     if (e) std::rethrow_exception(e);
                     handled = std::move(r);
                   });
    io.run();
    // run() returns once it is out of work and leaves the context stopped, so restart() is needed
    // before the next record's run().
    io.restart();
    // handled is still empty only when the call's coroutine was left suspended with nothing more
    // to run.
    if (!handled) {
      std::fprintf(stderr, "dispatch_fuzz: a call did not finish\n");
      std::abort();
    }
    // The rest of the input is not processed, since no later call would reach the server on that
    // connection.
    if (!*handled) break;  // no reply, connection closed
    if (!**handled) continue;  // a retransmission: no reply
    const auto& out = reply.bytes();
    // xid, then REPLY.
    if (record.size() < 4 || out.size() < 12 || be32(out.data()) != be32(record.data()) || be32(out.data() + 4) != 1) {
      std::fprintf(stderr, "dispatch_fuzz: reply of %zu bytes does not answer the call\n",
                   out.size());
      std::abort();
    }
  }
  return 0;
}
