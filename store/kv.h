// KvStore: the embedded transactional key-value store that holds the metadata
// checkpoint, behind a narrow interface so tests can make any call fail
// (store/testing/faulty_kv.h).
//
// The real implementation is LMDB, one file per database ("meta.db" plus its
// "meta.db-lock"), one environment per file per process. Keys and values are
// bytes; tables are named. Every failure is Error::Db with the database's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "store/messages.h"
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
  // The table when it exists, none when it does not (open_table of a read
  // transaction fails then).
  virtual Result<std::optional<KvTable>> find_table(std::string_view name) = 0;
  // How many entries the table holds.
  virtual Result<uint64_t> entries(KvTable table) = 0;
  // Visits the entries after the key `after` (all when none) in key order
  // while `visit` answers true; an error from it stops the walk and is
  // returned.
  virtual Result<void> scan(KvTable table, std::optional<KvBytes> after,
                            const std::function<Result<bool>(KvBytes key, KvBytes value)>& visit) = 0;
  // get() of each of `keys`, its answer handed to `found` with the key's
  // index, in order; an error from `found` stops and is returned. A key that
  // follows the one before it in the table is found by a step from it, not
  // a search, where the database can. The value is valid like get's.
  virtual Result<void> get_each(KvTable table, std::span<const KvBytes> keys,
                                const std::function<Result<void>(size_t, std::optional<KvBytes>)>& found) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto value = get(table, keys[i]);
      if (!value) return fail(std::move(value.error()));
      if (auto r = found(i, *value); !r) return r;
    }
    return {};
  }

  // Read transactions only (a write transaction refuses both). reset() ends
  // the view, so it no longer keeps the state it saw from being reclaimed,
  // but keeps the transaction for reuse; renew() starts it again on the last
  // committed state. Neither is needed for a transaction used once.
  virtual void reset() {}
  virtual Result<void> renew() { return fail(Error::db(22, std::string(store_text::kNoRenew))); }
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
  // Removes every entry; the table stays.
  virtual Result<void> clear(KvTable table) = 0;
  // Durable once it returns. A transaction dropped without commit leaves the
  // previous committed state.
  virtual Result<void> commit() = 0;
};

class KvStore {
 public:
  virtual ~KvStore() = default;
  virtual Result<std::unique_ptr<KvReadTransaction>> begin_read() = 0;
  virtual Result<std::unique_ptr<KvWriteTransaction>> begin_write() = 0;
};

// Creates a new database file; fails if the file exists or cannot be made.
Result<std::shared_ptr<KvStore>> create_kv_store(const std::filesystem::path& path);
// Opens an existing database file; a missing file is an error.
Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& path);

}  // namespace orvostore
