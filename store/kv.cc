#include "store/kv.h"
#include "util/try.h"
#include "util/mutex.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvostore {

namespace {

Error lmdb_error(int rc) { return Error::db(rc, mdb_strerror(rc)); }

MDB_val val(KvBytes b) { return MDB_val{b.size(), const_cast<uint8_t*>(b.data())}; }
KvBytes bytes(const MDB_val& v) { return {static_cast<const uint8_t*>(v.mv_data), v.mv_size}; }
// The database's own key order: bytewise, a key before every longer key it starts.
int compare(const MDB_val& a, const MDB_val& b) {
  const size_t n = std::min(a.mv_size, b.mv_size);
  if (const int c = n == 0 ? 0 : std::memcmp(a.mv_data, b.mv_data, n); c != 0) return c;
  return a.mv_size < b.mv_size ? -1 : a.mv_size > b.mv_size ? 1 : 0;
}

struct CursorClose {
  void operator()(MDB_cursor* cursor) const { mdb_cursor_close(cursor); }
};
using Cursor = std::unique_ptr<MDB_cursor, CursorClose>;

Result<Cursor> open_cursor(MDB_txn* txn, MDB_dbi dbi) {
  MDB_cursor* cursor;
  int rc = mdb_cursor_open(txn, dbi, &cursor);
  if (rc != 0) return fail(lmdb_error(rc));
  return Cursor(cursor);
}

// The map size is address space, not disk: enough for the metadata of a full
// 8 TiB device (about 2^31 rows in each of "objects" and "hashes"). Where the
// address space is smaller (sanitizer runtimes reserve much of it), smaller
// maps are tried down to kMinMapSize.
constexpr size_t kMapSize = size_t(1) << 40;
constexpr size_t kMinMapSize = size_t(1) << 32;
// Reader slots of the lock file, one per read transaction open at once: the
// store's own (its kept read views, their fallback, the writers' view) and
// one for each thread that reads or looks up at that moment, of which the
// daemon's pools run up to six per core. LMDB's default of 126 is too few
// for a large machine; a slot costs 64 bytes of the lock file.
constexpr unsigned kMaxReaders = 1024;
// The five tables of the metadata and the slots of the dedup index's runs.
constexpr unsigned kMaxDbs = 64;

// One LMDB environment. LMDB allows one per file per process; the registry
// below hands out the open one.
//
// Table handles: mdb_dbi_open must never run in two transactions at once, and
// a handle opened in a transaction that aborts is closed again. So every table
// that exists is opened once, when the environment opens, before anyone else
// can use it; afterwards only a write transaction (LMDB runs one at a time)
// opens handles, to create a table, and they join the cache when it commits.
class LmdbEnv {
 public:
  explicit LmdbEnv(MDB_env* env) : env_(env) {}
  ~LmdbEnv() { mdb_env_close(env_); }
  LmdbEnv(const LmdbEnv&) = delete;
  LmdbEnv& operator=(const LmdbEnv&) = delete;

  MDB_env* env() const { return env_; }

  // Opens a handle for every named table of the file.
  Result<void> load_tables() {
    MDB_txn* txn;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return fail(lmdb_error(rc));
    std::vector<std::string> names;
    MDB_dbi main;
    MDB_cursor* cursor;
    if ((rc = mdb_dbi_open(txn, nullptr, 0, &main)) == 0 && (rc = mdb_cursor_open(txn, main, &cursor)) == 0) {
      MDB_val k, v;
      for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
        names.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
      }
      mdb_cursor_close(cursor);
      if (rc == MDB_NOTFOUND) rc = 0;
    }
    if (rc != 0) {
      mdb_txn_abort(txn);
      return fail(lmdb_error(rc));
    }
    // Nobody else has the environment yet; the lock costs nothing.
    orvolan::MutexLock lock(mu_);
    for (const auto& name : names) {
      MDB_dbi dbi;
      // Keys of the main table that are not tables (none are written) are skipped.
      if (name.find('\0') != std::string::npos) continue;
      if (mdb_dbi_open(txn, name.c_str(), 0, &dbi) == 0) dbis_.emplace(name, dbi);
    }
    // Committing a read transaction keeps the handles it opened.
    if ((rc = mdb_txn_commit(txn)) != 0) return fail(lmdb_error(rc));
    return {};
  }

  // `created` holds the handles the calling write transaction opened.
  Result<KvTable> table(MDB_txn* txn, std::string_view name, bool write,
                        std::vector<std::pair<std::string, MDB_dbi>>& created) {
    orvolan::MutexLock lock(mu_);
    std::string key(name);
    if (auto it = dbis_.find(key); it != dbis_.end()) return KvTable{it->second};
    if (!write) return fail(lmdb_error(MDB_NOTFOUND));
    for (const auto& [n, dbi] : created) {
      if (n == key) return KvTable{dbi};
    }
    if (key.find('\0') != std::string::npos) return fail(lmdb_error(EINVAL));
    MDB_dbi dbi;
    int rc = mdb_dbi_open(txn, key.c_str(), MDB_CREATE, &dbi);
    if (rc != 0) return fail(lmdb_error(rc));
    created.emplace_back(std::move(key), dbi);
    return KvTable{dbi};
  }

  std::optional<MDB_dbi> find(std::string_view name, const std::vector<std::pair<std::string, MDB_dbi>>& created) {
    orvolan::MutexLock lock(mu_);
    std::string key(name);
    if (auto it = dbis_.find(key); it != dbis_.end()) return it->second;
    for (const auto& [n, dbi] : created) {
      if (n == key) return dbi;
    }
    return std::nullopt;
  }

  void keep(std::vector<std::pair<std::string, MDB_dbi>>& created) {
    orvolan::MutexLock lock(mu_);
    for (auto& [n, dbi] : created) dbis_.emplace(std::move(n), dbi);
    created.clear();
  }

 private:
  MDB_env* env_;
  orvolan::Mutex mu_;
  std::map<std::string, MDB_dbi> dbis_ GUARDED_BY(mu_);
};

// Shared by the read and the write transaction.
template <typename Base>
class LmdbTxn : public Base {
 public:
  LmdbTxn(std::shared_ptr<LmdbEnv> env, MDB_txn* txn, bool write)
      : env_(std::move(env)), txn_(txn), write_(write) {}
  ~LmdbTxn() override {
    if (txn_) mdb_txn_abort(txn_);
  }
  LmdbTxn(const LmdbTxn&) = delete;
  LmdbTxn& operator=(const LmdbTxn&) = delete;

  Result<KvTable> open_table(std::string_view name) override {
    return env_->table(txn_, name, write_, opened_);
  }

  Result<std::optional<KvBytes>> get(KvTable table, KvBytes key) override {
    MDB_val k = val(key), v;
    int rc = mdb_get(txn_, table.handle, &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<KvBytes>();
    if (rc != 0) return fail(lmdb_error(rc));
    return std::optional<KvBytes>(bytes(v));
  }

  Result<void> for_each(KvTable table,
                        const std::function<Result<void>(KvBytes, KvBytes)>& visit) override {
    MDB_cursor* cursor;
    int rc = mdb_cursor_open(txn_, table.handle, &cursor);
    if (rc != 0) return fail(lmdb_error(rc));
    MDB_val k, v;
    Result<void> result;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      result = visit(bytes(k), bytes(v));
      if (!result) break;
    }
    mdb_cursor_close(cursor);
    if (!result) return result;
    if (rc != MDB_NOTFOUND) return fail(lmdb_error(rc));
    return {};
  }

  Result<void> get_each(KvTable table, std::span<const KvBytes> keys,
                        const std::function<Result<void>(size_t, std::optional<KvBytes>)>& found) override {
    auto opened = open_cursor(txn_, table.handle);
    ORVOLAN_TRY(opened);
    MDB_cursor* cursor = opened->get();
    int rc = 0;
    MDB_val k{}, v{};
    bool placed = false;  // the cursor is on the entry (k, v)
    for (size_t i = 0; i < keys.size(); ++i) {
      const MDB_val want = val(keys[i]);
      std::optional<KvBytes> value;
      bool known = false;
      if (placed) {
        const int c = compare(want, k);
        if (c == 0) {
          value = bytes(v);
          known = true;
        } else if (c > 0) {
          // For keys asked in order, the entry after the one the cursor is on
          // is often the next key asked.
          rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
          if (rc != 0 && rc != MDB_NOTFOUND) return fail(lmdb_error(rc));
          placed = rc == 0;
          const int next = placed ? compare(want, k) : -1;
          if (next == 0) value = bytes(v);
          // Past the entry before it and not beyond the one after (or the
          // last): found, or missing.
          known = next <= 0;
        }
      }
      if (!known) {
        MDB_val key = want;
        rc = mdb_cursor_get(cursor, &key, &v, MDB_SET_KEY);
        if (rc != 0 && rc != MDB_NOTFOUND) return fail(lmdb_error(rc));
        placed = rc == 0;
        if (placed) {
          k = key;
          value = bytes(v);
        }
      }
      if (auto r = found(i, value); !r) return r;
    }
    return {};
  }

  Result<std::optional<KvBytes>> last_key(KvTable table) override {
    MDB_cursor* cursor;
    int rc = mdb_cursor_open(txn_, table.handle, &cursor);
    if (rc != 0) return fail(lmdb_error(rc));
    MDB_val k, v;
    rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
    mdb_cursor_close(cursor);
    if (rc == MDB_NOTFOUND) return std::optional<KvBytes>();
    if (rc != 0) return fail(lmdb_error(rc));
    return std::optional<KvBytes>(bytes(k));
  }

  Result<std::optional<KvTable>> find_table(std::string_view name) override {
    auto dbi = env_->find(name, opened_);
    // A table made by a commit after this transaction began is known to the
    // environment but not to this view, where using it would fail.
    unsigned flags;
    if (!dbi || mdb_dbi_flags(txn_, *dbi, &flags) != 0) return std::optional<KvTable>();
    return std::optional<KvTable>(KvTable{*dbi});
  }

  Result<uint64_t> entries(KvTable table) override {
    MDB_stat stat;
    int rc = mdb_stat(txn_, table.handle, &stat);
    if (rc != 0) return fail(lmdb_error(rc));
    return uint64_t(stat.ms_entries);
  }

  Result<void> scan(KvTable table, std::optional<KvBytes> after,
                    const std::function<Result<bool>(KvBytes, KvBytes)>& visit) override {
    auto opened = open_cursor(txn_, table.handle);
    ORVOLAN_TRY(opened);
    MDB_cursor* cursor = opened->get();
    int rc = 0;
    MDB_val k{}, v{};
    if (after) {
      const MDB_val from = val(*after);
      k = from;
      rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      if (rc == 0 && compare(k, from) == 0) rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    } else {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    }
    for (; rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      auto more = visit(bytes(k), bytes(v));
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
    }
    if (rc != MDB_NOTFOUND) return fail(lmdb_error(rc));
    return {};
  }

  void reset() override {
    if (!write_ && txn_) mdb_txn_reset(txn_);
  }

  Result<void> renew() override {
    if (write_ || !txn_) return fail(lmdb_error(EINVAL));
    int rc = mdb_txn_renew(txn_);
    if (rc != 0) return fail(lmdb_error(rc));
    return {};
  }

 protected:
  std::shared_ptr<LmdbEnv> env_;
  MDB_txn* txn_;  // null once committed
  bool write_;
  std::vector<std::pair<std::string, MDB_dbi>> opened_;  // tables this write created
};

// Changes go through one cursor per table: LMDB looks a key up from where
// its cursor stands, on the same page without descending from the root, so
// a run of changes in key order (as the checkpoint makes them) costs far
// less than a search per key.
class LmdbWrite final : public LmdbTxn<KvWriteTransaction> {
 public:
  using LmdbTxn::LmdbTxn;

  Result<void> put(KvTable table, KvBytes key, KvBytes value) override {
    auto c = cursor(table);
    ORVOLAN_TRY(c);
    MDB_val k = val(key), v = val(value);
    int rc = mdb_cursor_put(*c, &k, &v, 0);
    if (rc != 0) return fail(lmdb_error(rc));
    return {};
  }

  Result<void> append(KvTable table, KvBytes key, KvBytes value) override {
    MDB_val k = val(key), v = val(value);
    int rc = mdb_put(txn_, table.handle, &k, &v, MDB_APPEND);
    if (rc != 0) return fail(lmdb_error(rc));
    return {};
  }

  Result<void> remove(KvTable table, KvBytes key) override {
    auto c = cursor(table);
    ORVOLAN_TRY(c);
    MDB_val k = val(key), v;
    int rc = mdb_cursor_get(*c, &k, &v, MDB_SET);
    if (rc == MDB_NOTFOUND) return {};
    if (rc == 0) rc = mdb_cursor_del(*c, 0);
    if (rc != 0) return fail(lmdb_error(rc));
    return {};
  }

  Result<void> clear(KvTable table) override {
    if (!txn_) return fail(lmdb_error(EINVAL));
    int rc = mdb_drop(txn_, table.handle, 0);  // also unsets this table's cursors
    if (rc != 0) return fail(lmdb_error(rc));
    return {};
  }

  Result<void> commit() override {
    if (!txn_) return fail(lmdb_error(EINVAL));
    cursors_.clear();  // the transaction's end closes them
    MDB_txn* txn = std::exchange(txn_, nullptr);
    int rc = mdb_txn_commit(txn);  // frees the transaction either way
    if (rc != 0) {
      opened_.clear();
      return fail(lmdb_error(rc));
    }
    env_->keep(opened_);
    return {};
  }

 private:
  // Cursors of a write transaction close when it ends (commit or abort), and
  // LMDB keeps them valid across the transaction's other changes.
  Result<MDB_cursor*> cursor(KvTable table) {
    if (!txn_) return fail(lmdb_error(EINVAL));
    for (const auto& [handle, c] : cursors_) {
      if (handle == table.handle) return c;
    }
    MDB_cursor* c;
    int rc = mdb_cursor_open(txn_, table.handle, &c);
    if (rc != 0) return fail(lmdb_error(rc));
    cursors_.emplace_back(table.handle, c);
    return c;
  }

  std::vector<std::pair<unsigned, MDB_cursor*>> cursors_;
};

class LmdbStore final : public KvStore {
 public:
  explicit LmdbStore(std::shared_ptr<LmdbEnv> env) : env_(std::move(env)) {}

  Result<std::unique_ptr<KvReadTransaction>> begin_read() override {
    MDB_txn* txn;
    int rc = mdb_txn_begin(env_->env(), nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return fail(lmdb_error(rc));
    return std::make_unique<LmdbTxn<KvReadTransaction>>(env_, txn, false);
  }

  Result<std::unique_ptr<KvWriteTransaction>> begin_write() override {
    MDB_txn* txn;
    int rc = mdb_txn_begin(env_->env(), nullptr, 0, &txn);
    if (rc != 0) return fail(lmdb_error(rc));
    return std::make_unique<LmdbWrite>(env_, txn, true);
  }

 private:
  std::shared_ptr<LmdbEnv> env_;
};

// ---------------------------------------------------------------------------
// The process-wide registry of open environments, by device and inode.

struct Registry {
  orvolan::Mutex mu;  // also serialises opening
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LmdbEnv>> envs GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: stores may outlive static teardown
  return *r;
}

Result<std::shared_ptr<LmdbEnv>> open_env(const std::filesystem::path& path) {
  int rc = 0;
  for (size_t map_size = kMapSize; map_size >= kMinMapSize; map_size /= 2) {
    MDB_env* env;
    rc = mdb_env_create(&env);
    if (rc != 0) return fail(lmdb_error(rc));
    if ((rc = mdb_env_set_maxdbs(env, kMaxDbs)) == 0 && (rc = mdb_env_set_maxreaders(env, kMaxReaders)) == 0 &&
        (rc = mdb_env_set_mapsize(env, map_size)) == 0 &&
        // MDB_NOTLS: read transactions are not tied to a thread. Syncs stay on.
        (rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666)) == 0) {
      auto opened = std::make_shared<LmdbEnv>(env);
      // Reader slots left by a process that died would keep old pages from
      // being reused; clearing them is best effort.
      int dead = 0;
      (void)mdb_reader_check(env, &dead);
      ORVOLAN_TRY(opened->load_tables());
      return opened;
    }
    mdb_env_close(env);
    if (rc != ENOMEM) break;
  }
  return fail(lmdb_error(rc));
}

Result<std::shared_ptr<KvStore>> open_store(const std::filesystem::path& path, bool create) {
  Registry& r = registry();
  orvolan::MutexLock lock(r.mu);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (create) return fail(lmdb_error(EEXIST));
  } else {
    int err = errno;
    if (!create || err != ENOENT) return fail(lmdb_error(err));
  }

  std::shared_ptr<LmdbEnv> env;
  if (!create) {
    auto it = r.envs.find({st.st_dev, st.st_ino});
    if (it != r.envs.end()) env = it->second.lock();
  }
  if (!env) {
    auto opened = open_env(path);
    ORVOLAN_TRY(opened);
    env = std::move(*opened);
    if (::stat(path.c_str(), &st) != 0) return fail(lmdb_error(errno));
    for (auto it = r.envs.begin(); it != r.envs.end();) {
      it = it->second.expired() ? r.envs.erase(it) : std::next(it);
    }
    r.envs[{st.st_dev, st.st_ino}] = env;
  }
  return std::shared_ptr<KvStore>(std::make_shared<LmdbStore>(std::move(env)));
}

}  // namespace

Result<std::shared_ptr<KvStore>> create_kv_store(const std::filesystem::path& path) {
  return open_store(path, true);
}

Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& path) {
  return open_store(path, false);
}

}  // namespace orvostore
