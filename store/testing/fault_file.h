// A FileSystem for tests: it passes calls to a real one (files really exist
// on disk, so code outside the seam, such as the metadata database, sees
// them), and it can
//  - make calls fail: inject(op, errno, skip, times);
//  - count calls by kind: calls(op) (a read of several records at once is
//    one Read);
//  - simulate a power loss: crash();
//  - write a file back as the kernel may at any time: write_back().
//
// Power loss: the double remembers what each sync covered and crash() puts
// everything back to that. A file's bytes survive only as its last full sync
// (or write barrier, unless set_barrier_durable(false)) saw them. A created,
// removed or renamed entry and a created directory survive only once the
// directory holding it is synced (for a rename: both directories). Syncs are
// recorded, not passed on to the real file system. Files that the double has
// not seen created count as synced when it first meets them; remove_all
// counts as durable at once. Handles opened before crash() fail with EIO
// afterwards, as if their process had died.
//
// Thread-safe; every call is serialised on one mutex.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "store/file.h"

namespace orvostore {

class FaultFileSystem final : public FileSystem {
 public:
  enum class Op {
    Create,
    Open,
    Write,
    Read,
    Length,
    SetLength,
    Sync,
    Barrier,
    Remove,
    List,
    CreateDirs,
    RemoveAll,
    Rename,
    SyncDir,
  };
  static constexpr size_t kOpCount = size_t(Op::SyncDir) + 1;

  explicit FaultFileSystem(std::shared_ptr<FileSystem> base = posix_file_system());
  ~FaultFileSystem() override;

  // From now on, calls of kind `op` fail with `err` (doing nothing) after
  // `skip` further calls of that kind have succeeded, `times` times in a row
  // (-1: for ever). Rules add up; the first that fires decides.
  void inject(Op op, int err = EIO, uint64_t skip = 0, int64_t times = -1);
  // The same for a call of any kind.
  void inject_any(int err = EIO, uint64_t skip = 0, int64_t times = -1);
  void clear_faults();

  // Calls of kind `op` since construction or reset_calls(), failed ones
  // included.
  uint64_t calls(Op op) const;
  void reset_calls();

  // Whether a write barrier makes bytes durable as a full sync does (true by
  // default, as fdatasync does).
  void set_barrier_durable(bool durable);

  // Power loss: drops every byte and every namespace change that no sync
  // covered, on the real files. Faults stay as injected; call counts too.
  Result<void> crash();

  // The device takes a file's bytes as they are now, with no sync asked for
  // (the kernel writes dirty pages back whenever it likes): a later crash()
  // keeps them. Not counted as a call.
  Result<void> write_back(const std::filesystem::path& path);

  Result<FileRef> create(const std::filesystem::path& path) override;
  Result<FileRef> open(const std::filesystem::path& path) override;
  Result<void> remove(const std::filesystem::path& path) override;
  Result<std::vector<std::string>> list(const std::filesystem::path& dir) override;
  Result<void> create_dirs(const std::filesystem::path& dir) override;
  Result<void> remove_all(const std::filesystem::path& path) override;
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> sync_dir(const std::filesystem::path& dir) override;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the handles it hands out
};

}  // namespace orvostore
