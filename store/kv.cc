#include "store/kv.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvostore {

namespace {

Error lmdb_error(int rc) { return Error::db(rc, mdb_strerror(rc)); }

MDB_val val(KvBytes b) { return MDB_val{b.size(), const_cast<uint8_t*>(b.data())}; }
KvBytes bytes(const MDB_val& v) { return {static_cast<const uint8_t*>(v.mv_data), v.mv_size}; }

// The map size is address space, not disk: enough for the metadata of a full
// 8 TiB device (about 2^31 rows in each of "objects" and "hashes"). Where the
// address space is smaller (sanitizer runtimes reserve much of it), smaller
// maps are tried down to kMinMapSize.
constexpr size_t kMapSize = size_t(1) << 40;
constexpr size_t kMinMapSize = size_t(1) << 32;
constexpr unsigned kMaxDbs = 8;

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
    std::lock_guard lock(mu_);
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

  void keep(std::vector<std::pair<std::string, MDB_dbi>>& created) {
    std::lock_guard lock(mu_);
    for (auto& [n, dbi] : created) dbis_.emplace(std::move(n), dbi);
    created.clear();
  }

 private:
  MDB_env* env_;
  std::mutex mu_;  // guards dbis_
  std::map<std::string, MDB_dbi> dbis_;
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

 protected:
  std::shared_ptr<LmdbEnv> env_;
  MDB_txn* txn_;  // null once committed
  bool write_;
  std::vector<std::pair<std::string, MDB_dbi>> opened_;  // tables this write created
};

class LmdbWrite final : public LmdbTxn<KvWriteTransaction> {
 public:
  using LmdbTxn::LmdbTxn;

  Result<void> put(KvTable table, KvBytes key, KvBytes value) override {
    MDB_val k = val(key), v = val(value);
    int rc = mdb_put(txn_, table.handle, &k, &v, 0);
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
    MDB_val k = val(key);
    int rc = mdb_del(txn_, table.handle, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(lmdb_error(rc));
    return {};
  }

  Result<void> commit() override {
    if (!txn_) return fail(lmdb_error(EINVAL));
    MDB_txn* txn = std::exchange(txn_, nullptr);
    int rc = mdb_txn_commit(txn);  // frees the transaction either way
    if (rc != 0) {
      opened_.clear();
      return fail(lmdb_error(rc));
    }
    env_->keep(opened_);
    return {};
  }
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

  Result<std::unique_ptr<KvWriteTransaction>> begin_write(KvSync sync) override {
    MDB_txn* txn;
    int rc = mdb_txn_begin(env_->env(), nullptr, sync == KvSync::DataOnly ? MDB_NOMETASYNC : 0, &txn);
    if (rc != 0) return fail(lmdb_error(rc));
    return std::make_unique<LmdbWrite>(env_, txn, true);
  }

 private:
  std::shared_ptr<LmdbEnv> env_;
};

// ---------------------------------------------------------------------------
// The process-wide registry of open environments, by device and inode.

struct Registry {
  std::mutex mu;  // guards envs and wrap, and serialises opening
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LmdbEnv>> envs;
  std::function<std::shared_ptr<KvStore>(std::shared_ptr<KvStore>)> wrap;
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
    if ((rc = mdb_env_set_maxdbs(env, kMaxDbs)) == 0 && (rc = mdb_env_set_mapsize(env, map_size)) == 0 &&
        // MDB_NOTLS: read transactions are not tied to a thread. Syncs stay on.
        (rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666)) == 0) {
      auto opened = std::make_shared<LmdbEnv>(env);
      // Reader slots left by a process that died would keep old pages from
      // being reused; clearing them is best effort.
      int dead = 0;
      (void)mdb_reader_check(env, &dead);
      if (auto r = opened->load_tables(); !r) return fail(std::move(r.error()));
      return opened;
    }
    mdb_env_close(env);
    if (rc != ENOMEM) break;
  }
  return fail(lmdb_error(rc));
}

Result<std::shared_ptr<KvStore>> open_store(const std::filesystem::path& path, bool create) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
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
    if (!opened) return fail(std::move(opened.error()));
    env = std::move(*opened);
    if (::stat(path.c_str(), &st) != 0) return fail(lmdb_error(errno));
    for (auto it = r.envs.begin(); it != r.envs.end();) {
      it = it->second.expired() ? r.envs.erase(it) : std::next(it);
    }
    r.envs[{st.st_dev, st.st_ino}] = env;
  }
  std::shared_ptr<KvStore> store = std::make_shared<LmdbStore>(std::move(env));
  if (r.wrap) store = r.wrap(std::move(store));
  return store;
}

// ---------------------------------------------------------------------------
// Fault injection

template <typename Base, typename Inner>
class FaultyTxn : public Base {
 public:
  FaultyTxn(std::shared_ptr<FaultyKvStore> store, std::unique_ptr<Inner> inner)
      : store_(std::move(store)), inner_(std::move(inner)) {}

  Result<KvTable> open_table(std::string_view name) override {
    if (auto e = store_->check(KvOp::OpenTable)) return fail(std::move(*e));
    return inner_->open_table(name);
  }
  Result<std::optional<KvBytes>> get(KvTable table, KvBytes key) override {
    if (auto e = store_->check(KvOp::Get)) return fail(std::move(*e));
    return inner_->get(table, key);
  }
  Result<void> for_each(KvTable table,
                        const std::function<Result<void>(KvBytes, KvBytes)>& visit) override {
    if (auto e = store_->check(KvOp::Iterate)) return fail(std::move(*e));
    return inner_->for_each(table, visit);
  }
  Result<std::optional<KvBytes>> last_key(KvTable table) override {
    if (auto e = store_->check(KvOp::Get)) return fail(std::move(*e));
    return inner_->last_key(table);
  }

 protected:
  std::shared_ptr<FaultyKvStore> store_;
  std::unique_ptr<Inner> inner_;
};

class FaultyWrite final : public FaultyTxn<KvWriteTransaction, KvWriteTransaction> {
 public:
  using FaultyTxn::FaultyTxn;
  Result<void> put(KvTable table, KvBytes key, KvBytes value) override {
    if (auto e = store_->check(KvOp::Put)) return fail(std::move(*e));
    return inner_->put(table, key, value);
  }
  Result<void> append(KvTable table, KvBytes key, KvBytes value) override {
    if (auto e = store_->check(KvOp::Put)) return fail(std::move(*e));
    return inner_->append(table, key, value);
  }
  Result<void> remove(KvTable table, KvBytes key) override {
    if (auto e = store_->check(KvOp::Remove)) return fail(std::move(*e));
    return inner_->remove(table, key);
  }
  Result<void> commit() override {
    if (auto e = store_->check(KvOp::Commit)) return fail(std::move(*e));
    return inner_->commit();
  }
};

}  // namespace

Result<std::shared_ptr<KvStore>> create_kv_store(const std::filesystem::path& path) {
  return open_store(path, true);
}

Result<std::shared_ptr<KvStore>> open_kv_store(const std::filesystem::path& path) {
  return open_store(path, false);
}

void set_kv_wrapper(std::function<std::shared_ptr<KvStore>(std::shared_ptr<KvStore>)> wrap) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.wrap = std::move(wrap);
}

FaultyKvStore::FaultyKvStore(std::shared_ptr<KvStore> inner) : inner_(std::move(inner)) {}

void FaultyKvStore::fail(KvOp op, uint64_t skip, int code) {
  std::lock_guard lock(mu_);
  rules_[size_t(op)] = Rule{true, skip, code};
}

void FaultyKvStore::heal() {
  std::lock_guard lock(mu_);
  for (auto& rule : rules_) rule = Rule{};
}

uint64_t FaultyKvStore::calls(KvOp op) const {
  std::lock_guard lock(mu_);
  return calls_[size_t(op)];
}

std::optional<Error> FaultyKvStore::check(KvOp op) {
  std::lock_guard lock(mu_);
  ++calls_[size_t(op)];
  Rule& rule = rules_[size_t(op)];
  if (!rule.armed) return std::nullopt;
  if (rule.skip > 0) {
    --rule.skip;
    return std::nullopt;
  }
  return lmdb_error(rule.code);
}

Result<std::unique_ptr<KvReadTransaction>> FaultyKvStore::begin_read() {
  if (auto e = check(KvOp::BeginRead)) return orvostore::fail(std::move(*e));
  auto txn = inner_->begin_read();
  if (!txn) return orvostore::fail(std::move(txn.error()));
  return std::make_unique<FaultyTxn<KvReadTransaction, KvReadTransaction>>(
      shared_from_this(), std::move(*txn));
}

Result<std::unique_ptr<KvWriteTransaction>> FaultyKvStore::begin_write(KvSync sync) {
  if (auto e = check(KvOp::BeginWrite)) return orvostore::fail(std::move(*e));
  auto txn = inner_->begin_write(sync);
  if (!txn) return orvostore::fail(std::move(txn.error()));
  return std::make_unique<FaultyWrite>(shared_from_this(),
                                       std::move(*txn));
}

}  // namespace orvostore
