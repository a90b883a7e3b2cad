/*
 * Wraps a KvStore so tests can fail, or throw from, chosen database calls. begin_read, begin_write
 * and each wrapped transaction method first call FaultyKvStore::check, which counts the call in a
 * table kept per KvOp and answers that op's rule; only a call that passes reaches the inner
 * database. Each op holds one rule at a time: fail and throw_bad_alloc overwrite it and heal
 * disarms them all. Once its skip runs out, an armed rule fires on every later call of its op
 * until healed.
 */
#include "store/testing/faulty_kv.h"

#include <lmdb.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace orvostore {

namespace {

// Builds the database error with mdb_strerror's text, so injected codes look like the database's
// own failures.
Error lmdb_error(int rc) { return Error::db(rc, mdb_strerror(rc)); }

// One template serves read and write transactions; several methods share a KvOp, e.g. last_key and
// entries both count as Get.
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
  Result<std::optional<KvTable>> find_table(std::string_view name) override {
    if (auto e = store_->check(KvOp::OpenTable)) return fail(std::move(*e));
    return inner_->find_table(name);
  }
  Result<uint64_t> entries(KvTable table) override {
    if (auto e = store_->check(KvOp::Get)) return fail(std::move(*e));
    return inner_->entries(table);
  }
  Result<void> scan(KvTable table, std::optional<KvBytes> after,
                    const std::function<Result<bool>(KvBytes, KvBytes)>& visit) override {
    if (auto e = store_->check(KvOp::Iterate)) return fail(std::move(*e));
    return inner_->scan(table, after, visit);
  }
  // reset returns nothing, so it is passed through unchecked and uncounted.
  void reset() override { inner_->reset(); }
  // renew counts as BeginRead.
  Result<void> renew() override {
    if (auto e = store_->check(KvOp::BeginRead)) return fail(std::move(*e));
    return inner_->renew();
  }

 protected:
  std::shared_ptr<FaultyKvStore> store_;
  std::unique_ptr<Inner> inner_;
};

// Adds the write-only methods; append shares Put's rule and clear shares Remove's.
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
  Result<void> clear(KvTable table) override {
    if (auto e = store_->check(KvOp::Remove)) return fail(std::move(*e));
    return inner_->clear(table);
  }
  Result<void> commit() override {
    if (auto e = store_->check(KvOp::Commit)) return fail(std::move(*e));
    return inner_->commit();
  }
};

}  // namespace

FaultyKvStore::FaultyKvStore(std::shared_ptr<KvStore> inner) : inner_(std::move(inner)) {}

void FaultyKvStore::fail(KvOp op, uint64_t skip, int code) {
  orvolan::MutexLock lock(mu_);
  // Replaces the op's rule, so its skip count starts afresh.
  rules_[size_t(op)] = Rule{true, skip, code};
}

void FaultyKvStore::throw_bad_alloc(KvOp op, uint64_t skip) {
  orvolan::MutexLock lock(mu_);
  // The code stays 0 and is never read, since check() throws before using it.
  rules_[size_t(op)] = Rule{true, skip, 0, true};
}

void FaultyKvStore::heal() {
  orvolan::MutexLock lock(mu_);
  for (auto& rule : rules_) rule = Rule{};
}

uint64_t FaultyKvStore::calls(KvOp op) const {
  orvolan::MutexLock lock(mu_);
  return calls_[size_t(op)];
}

std::optional<Error> FaultyKvStore::check(KvOp op) {
  orvolan::MutexLock lock(mu_);
  // Counted before the rule is read, so failed calls count too.
  ++calls_[size_t(op)];
  Rule& rule = rules_[size_t(op)];
  if (!rule.armed) return std::nullopt;
  // Skip counts down one per passing call; at zero the rule fires on this call and every later
  // one, as nothing limits how often.
  if (rule.skip > 0) {
    --rule.skip;
    return std::nullopt;
  }
  // Thrown before the inner database is touched.
  if (rule.throws) throw std::bad_alloc();
  return lmdb_error(rule.code);
}

Result<std::unique_ptr<KvReadTransaction>> FaultyKvStore::begin_read() {
  // Qualified because the member fail(KvOp, ...) would otherwise hide the free fail function.
  if (auto e = check(KvOp::BeginRead)) return orvostore::fail(std::move(*e));
  auto txn = inner_->begin_read();
  if (!txn) return orvostore::fail(std::move(txn.error()));
  // shared_from_this needs the store to be owned by a shared_ptr; the transaction keeps it alive
  // as long as it lives.
  return std::make_unique<FaultyTxn<KvReadTransaction, KvReadTransaction>>(
      shared_from_this(), std::move(*txn));
}

Result<std::unique_ptr<KvWriteTransaction>> FaultyKvStore::begin_write() {
  if (auto e = check(KvOp::BeginWrite)) return orvostore::fail(std::move(*e));
  auto txn = inner_->begin_write();
  if (!txn) return orvostore::fail(std::move(txn.error()));
  return std::make_unique<FaultyWrite>(shared_from_this(),
                                       std::move(*txn));
}

}  // namespace orvostore
