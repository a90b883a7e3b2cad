/*
 * Default bodies for the NFSFileSystem operations that can be built from the others, plus the
 * process-wide generation number. readdir_simple wraps readdir. fsinfo pairs getattr with fixed
 * limits. path_to_id walks a path one lookup at a time.
 */
#include "nfs/vfs.h"

#include <chrono>
#include <mutex>

namespace quillport {

ReadDirSimpleResult ReadDirSimpleResult::from_readdir_result(const ReadDirResult& r) {
  ReadDirSimpleResult out;
  out.entries.reserve(r.entries.size());
  // Keeps only the id and the name of each entry. Entry order and the end flag carry over
  // unchanged, so N full entries give N simple ones.
  for (const DirEntry& e : r.entries) out.entries.push_back({e.fileid, e.name});
  out.end = r.end;
  return out;
}

boost::asio::awaitable<NfsResult<ReadDirSimpleResult>> NFSFileSystem::readdir_simple(
    fileid3 dirid, size_t count) {
  // Start-after 0 asks for the listing from the first entry, so this form can never continue a
  // listing part way through.
  NfsResult<ReadDirResult> r = co_await readdir(dirid, 0, count);
  if (!r) co_return std::unexpected(r.error());
  co_return ReadDirSimpleResult::from_readdir_result(*r);
}

boost::asio::awaitable<NfsResult<fsinfo3>> NFSFileSystem::fsinfo(fileid3 root_fileid) {
  NfsResult<fattr3> attr = co_await getattr(root_fileid);
  fsinfo3 info;
  // A failed getattr leaves obj_attributes unset instead of failing the whole call.
  if (attr) info.obj_attributes = *attr;
  info.rtmax = 1024 * 1024;
  // This is 124 KiB (126976 bytes), while every other size here is 1 MiB.
  info.rtpref = 124 * 1024;
  info.rtmult = 1024 * 1024;
  info.wtmax = 1024 * 1024;
  info.wtpref = 1024 * 1024;
  info.wtmult = 1024 * 1024;
  info.dtpref = 1024 * 1024;
  // This is 128 GiB, or 137438953472 bytes.
  info.maxfilesize = 128ull * 1024 * 1024 * 1024;
  // 0 seconds and 1000000 nanoseconds, that is 1 ms.
  info.time_delta = {0, 1000000};
  info.properties = FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
  co_return info;
}

boost::asio::awaitable<NfsResult<fileid3>> NFSFileSystem::path_to_id(std::vector<uint8_t> path) {
  fileid3 id = root_dir();
  size_t i = 0;
  // Runs of '/' are skipped, so "", "/" and "//" return root_dir() without any lookup, and a
  // leading slash is optional.
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    filename3 name = nfsstring::from(std::span<const uint8_t>(path.data() + i, end - i));
    NfsResult<fileid3> next = co_await lookup(id, std::move(name));
    if (!next) co_return std::unexpected(next.error());
    id = *next;
    i = end;
  }
  co_return id;
}

uint64_t get_generation_number() {
  static std::once_flag once;
  static uint64_t value = 0;
  // call_once makes concurrent first callers wait for and share the one value computed here.
  std::call_once(once, [] {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch gives 0.
    value = since.count() < 0
                ? 0
                : static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  });
  return value;
}

}  // namespace quillport
