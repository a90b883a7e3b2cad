// A metadata database double for tests: fails chosen calls of the database
// it wraps. Put it in front of a store's database with StoreOptions::open_kv.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "store/kv.h"
#include "util/mutex.h"

namespace orvostore {

enum class KvOp { BeginRead, BeginWrite, OpenTable, Get, Iterate, Put, Remove, Commit };

// Wraps a KvStore and fails chosen calls, in every transaction it hands out.
// Safe to arm from one thread while another uses the store.
class FaultyKvStore : public KvStore, public std::enable_shared_from_this<FaultyKvStore> {
 public:
  // Make it with std::make_shared: its transactions hold a reference to it.
  explicit FaultyKvStore(std::shared_ptr<KvStore> inner);

  // After `skip` more successful calls of `op` (last_key and entries count
  // as Get, append as Put, clear as Remove, scan as Iterate, find_table as
  // OpenTable), every call of it fails with
  // `code` (an errno value or an LMDB code) and changes nothing.
  void fail(KvOp op, uint64_t skip = 0, int code = 5 /* EIO */);
  // The same, but the call throws std::bad_alloc, as an allocation of the
  // database's own may.
  void throw_bad_alloc(KvOp op, uint64_t skip = 0);
  void heal();
  // Calls of `op` seen so far, failed ones included.
  uint64_t calls(KvOp op) const;

  Result<std::unique_ptr<KvReadTransaction>> begin_read() override;
  Result<std::unique_ptr<KvWriteTransaction>> begin_write() override;

  // Counts the call and answers the injected failure, if any (used by the
  // wrapped transactions).
  std::optional<Error> check(KvOp op);

 private:
  struct Rule {
    bool armed = false;
    uint64_t skip = 0;
    int code = 0;
    bool throws = false;
  };
  static constexpr size_t kOps = 8;

  std::shared_ptr<KvStore> inner_;
  mutable orvolan::Mutex mu_;
  Rule rules_[kOps] GUARDED_BY(mu_);
  uint64_t calls_[kOps] GUARDED_BY(mu_) = {};
};

}  // namespace orvostore
