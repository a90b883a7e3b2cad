// KvStore: the embedded transactional key-value store that holds the metadata
// checkpoint, behind a narrow interface so tests can make any call fail.
//
// The real implementation is LMDB, one file per database ("meta.db" plus its
// "meta.db-lock"), one environment per file per process. Keys and values are
// bytes; tables are named. Every failure is Error::Db with the database's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "store/types.h"

namespace orvostore {

using KvBytes = std::span<const uint8_t>;

// A table handle, valid for every transaction of the database that opened it.
struct KvTable {
  unsigned handle = 0;
};

// A stable view of the last committed state; later commits do not change it.
// May be used by several threads one after another, never by two at once.
class KvReadTransaction {
 public:
  virtual ~KvReadTransaction() = default;
  // A missing table is an error here; a write transaction creates it.
  virtual Result<KvTable> open_table(std::string_view name) = 0;
  // The value stays valid until the transaction ends or, in a write
  // transaction, until its next change.
  virtual Result<std::optional<KvBytes>> get(KvTable table, KvBytes key) = 0;
  // Visits every entry in key order (bytewise); an error from `visit` stops
  // the walk and is returned.
  virtual Result<void> for_each(KvTable table,
                                const std::function<Result<void>(KvBytes key, KvBytes value)>& visit) = 0;
  // The greatest key of the table; none when it is empty. Valid like a value.
  virtual Result<std::optional<KvBytes>> last_key(KvTable table) = 0;
};

// One at a time per database; must begin, run and end on one thread.
class KvWriteTransaction : public KvReadTransaction {
 public:
  virtual Result<void> put(KvTable table, KvBytes key, KvBytes value) = 0;
  // Inserts a key greater than every key of the table (an error otherwise,
  // changing nothing). Pages filled this way stay full, where puts of rising
  // keys leave each page split in half.
  virtual Result<void> append(KvTable table, KvBytes key, KvBytes value) = 0;
  // Removing a missing key is not an error.
  virtual Result<void> remove(KvTable table, KvBytes key) = 0;
  // Durable once it returns. A transaction dropped without commit leaves the
  // previous committed state.
  virtual Result<void> commit() = 0;
};

// How a write transaction commits. Full: durable when commit returns.
// DataOnly: its pages are synced but the record that makes it the current
// state is not, so a crash may forget it (and only it: the next commit syncs
// that record); the database stays intact either way.
enum class KvSync { Full, DataOnly };

class KvStore {
 public:
  virtual ~KvStore() = default;
  virtual Result<std::unique_ptr<KvReadTransaction>> begin_read() = 0;
  virtual Result<std::unique_ptr<KvWriteTransaction>> begin_write(KvSync sync = KvSync::Full) = 0;
};

// Creates a new database file; fails if the file exists or cannot be made.
Result<std::shared_ptr<KvStore>> create_kv_store(const std::filesystem::path& path);
// Opens an existing database file; a missing file is an error.
Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Test seams

// While set, every database returned by create_kv_store and open_kv_store is
// first passed through `wrap` (to put a FaultyKvStore in front of it). Pass an
// empty function to clear it.
void set_kv_wrapper(std::function<std::shared_ptr<KvStore>(std::shared_ptr<KvStore>)> wrap);

enum class KvOp { BeginRead, BeginWrite, OpenTable, Get, Iterate, Put, Remove, Commit };

// Wraps a KvStore and fails chosen calls, in every transaction it hands out.
// Safe to arm from one thread while another uses the store.
class FaultyKvStore : public KvStore, public std::enable_shared_from_this<FaultyKvStore> {
 public:
  // Make it with std::make_shared: its transactions hold a reference to it.
  explicit FaultyKvStore(std::shared_ptr<KvStore> inner);

  // After `skip` more successful calls of `op`, every call of it fails with
  // (last_key counts as Get, append as Put)
  // `code` (an errno value or an LMDB code) and changes nothing.
  void fail(KvOp op, uint64_t skip = 0, int code = 5 /* EIO */);
  void heal();
  // Calls of `op` seen so far, failed ones included.
  uint64_t calls(KvOp op) const;

  Result<std::unique_ptr<KvReadTransaction>> begin_read() override;
  Result<std::unique_ptr<KvWriteTransaction>> begin_write(KvSync sync = KvSync::Full) override;

  // Counts the call and answers the injected failure, if any (used by the
  // wrapped transactions).
  std::optional<Error> check(KvOp op);

 private:
  struct Rule {
    bool armed = false;
    uint64_t skip = 0;
    int code = 0;
  };
  static constexpr size_t kOps = 8;

  std::shared_ptr<KvStore> inner_;
  mutable std::mutex mu_;  // guards rules_ and calls_
  Rule rules_[kOps];
  uint64_t calls_[kOps] = {};
};

}  // namespace orvostore
