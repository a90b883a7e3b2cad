/*
 * Exercises KvStore against its LMDB implementation and against FaultyKvStore, which wraps a real
 * store so chosen calls fail. The KvTest fixture gets a fresh directory from TempDirTest, and its
 * put and get helpers commit or read one key of table "t", so most tests need only a few lines of
 * setup. Each test builds state through write transactions, then reads it back through new or held
 * read transactions. The last test checks large runs of sorted changes against std::map models,
 * before and after a reopen.
 */
#include "store/kv.h"
#include "store/kv_test_dir.h"
#include "store/testing/faulty_kv.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvostore {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes without copying, so the result is valid only while the string it came
// from lives.
KvBytes b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Copies the bytes, so the string outlives the transaction whose value it came from.
std::string str(KvBytes v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

class KvTest : public TempDirTest {
 protected:
  std::shared_ptr<KvStore> create() {
    auto db = create_kv_store(path_);
    EXPECT_TRUE(db) << db.error().debug();
    // On failure the test is already marked failed and callers get nullptr, so they must check
    // before dereferencing.
    return db ? *db : nullptr;
  }

  // Commits key=value into table "t".
  static void put(KvStore& db, std::string_view key, std::string_view value) {
    auto txn = db.begin_write();
    // ASSERT_* in a void helper returns only from the helper, so the calling test goes on after a
    // failed put.
    ASSERT_TRUE(txn);
    auto t = (*txn)->open_table("t");
    ASSERT_TRUE(t);
    ASSERT_TRUE((*txn)->put(*t, b(key), b(value)));
    ASSERT_TRUE((*txn)->commit());
  }

  static std::optional<std::string> get(KvReadTransaction& txn, std::string_view key) {
    auto t = txn.open_table("t");
    EXPECT_TRUE(t) << t.error().debug();
    if (!t) return std::nullopt;
    auto v = txn.get(*t, b(key));
    EXPECT_TRUE(v);
    // A missing key and a failed get both give nullopt here; only the EXPECT above tells them
    // apart.
    if (!v || !*v) return std::nullopt;
    return str(**v);
  }

  static std::optional<std::string> get(KvStore& db, std::string_view key) {
    auto txn = db.begin_read();
    EXPECT_TRUE(txn);
    return get(**txn, key);
  }

};

TEST_F(KvTest, CreatesOneFileWithItsLockFile) {
  auto db = create();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::is_regular_file(path_));
  // The database keeps its lock in a second file beside the data file, named after it.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "meta.db-lock"));
}

TEST_F(KvTest, CommittedValuesSurviveReopen) {
  {
    auto db = create();
    put(*db, "k", "v");
  }
  auto db = open_kv_store(path_);
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(get(**db, "k"), "v");
}

TEST_F(KvTest, OpenOfAMissingFileFailsAndCreatesNothing) {
  auto db = open_kv_store(path_);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is(Error::Kind::Db));
  // The store prefixes the system's text with "metadata: ", and no file may be left behind by the
  // failed open.
  EXPECT_EQ(db.error().message(), "metadata: No such file or directory");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(KvTest, CreateRefusesAnExistingFile) {
  { auto db = create(); }
  auto again = create_kv_store(path_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Error::Kind::Db));
}

TEST_F(KvTest, MissingTableIsAnErrorOnlyInAReadTransaction) {
  auto db = create();
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto t = (*read)->open_table("absent");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(Error::Kind::Db));
  // The code is LMDB's own not-found code, passed through db_code() unchanged.
  EXPECT_EQ(t.error().db_code(), MDB_NOTFOUND);
  read->reset();

  auto write = db->begin_write();
  ASSERT_TRUE(write);
  // The same name that failed in the read transaction is created here, and after the commit a new
  // read transaction sees it.
  EXPECT_TRUE((*write)->open_table("absent"));
  ASSERT_TRUE((*write)->commit());
  auto again = db->begin_read();
  EXPECT_TRUE((*again)->open_table("absent"));
}

TEST_F(KvTest, IteratesInKeyOrderAndRemoves) {
  auto db = create();
  // Each key is put by its own commit, in an order unlike key order, so the walk below must sort
  // by key itself.
  for (auto k : {"c", "a", "b", "d"}) put(*db, k, std::string("v") + k);
  auto txn = db->begin_write();
  auto t = (*txn)->open_table("t");
  ASSERT_TRUE((*txn)->remove(*t, b("d")));
  // Removing a key that was never there succeeds, as the interface promises.
  ASSERT_TRUE((*txn)->remove(*t, b("never there")));
  std::vector<std::string> seen;
  ASSERT_TRUE((*txn)->for_each(*t, [&](KvBytes k, KvBytes v) -> Result<void> {
    seen.push_back(str(k) + "=" + str(v));
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=va", "b=vb", "c=vc"}));
}

TEST_F(KvTest, VisitorErrorStopsTheWalk) {
  auto db = create();
  for (auto k : {"a", "b", "c"}) put(*db, k, "v");
  auto txn = db->begin_read();
  auto t = (*txn)->open_table("t");
  int visits = 0;
  auto r = (*txn)->for_each(*t, [&](KvBytes, KvBytes) -> Result<void> {
    ++visits;
    // The first visit fails, so a walk that ignored the error would leave visits at 3, not 1.
    return fail(Error::corrupt("stop"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "stop");
  EXPECT_EQ(visits, 1);
}

TEST_F(KvTest, ReadTransactionIsAStableView) {
  auto db = create();
  put(*db, "k", "old");
  auto view = db->begin_read();
  ASSERT_TRUE(view);
  put(*db, "k", "new");
  put(*db, "other", "x");
  // The view began before both later commits, so it still sees "old" and no "other", while a new
  // read sees "new".
  EXPECT_EQ(get(**view, "k"), "old");
  EXPECT_EQ(get(**view, "other"), std::nullopt);
  EXPECT_EQ(get(*db, "k"), "new");
}

TEST_F(KvTest, UncommittedWriteLeavesNothing) {
  auto db = create();
  put(*db, "k", "kept");
  {
    auto txn = db->begin_write();
    auto t = (*txn)->open_table("t");
    // The transaction is destroyed at the end of this block without commit, which must leave
    // "kept".
    ASSERT_TRUE((*txn)->put(*t, b("k"), b("dropped")));
  }
  EXPECT_EQ(get(*db, "k"), "kept");
}

TEST_F(KvTest, TwoOpensOfOneFileShareTheEnvironment) {
  auto first = create();
  auto second = open_kv_store(path_);
  ASSERT_TRUE(second) << second.error().debug();
  put(**second, "k", "v");
  EXPECT_EQ(get(*first, "k"), "v");
  // Dropping the first handle must not close the shared environment, since the second handle still
  // uses it.
  first.reset();
  // The environment lives on while the second handle does.
  put(**second, "k", "w");
  EXPECT_EQ(get(**second, "k"), "w");
}

TEST_F(KvTest, ReadViewPassesBetweenThreads) {
  auto db = create();
  put(*db, "k", "v");
  auto view = db->begin_read();
  ASSERT_TRUE(view);
  std::optional<std::string> a, c;
  // Each thread is joined before the next use, so the view passes between threads but is never
  // used by two at once.
  std::thread([&] { a = get(**view, "k"); }).join();
  // A write transaction on this thread while another thread holds the view.
  put(*db, "k", "w");
  std::thread([&] { c = get(**view, "k"); }).join();
  EXPECT_EQ(a, "v");
  EXPECT_EQ(c, "v");
}

// get_each answers as get() does for every key, in any order: keys that
// follow each other, that lie between entries, before the first and after
// the last, asked twice or going back; through the database itself and
// through the faulty double, whose gets it makes (and fails with them).
TEST_F(KvTest, GetEachAnswersAsGetForKeysInAnyOrder) {
  auto inner = create();
  {
    auto txn = inner->begin_write();
    ASSERT_TRUE(txn);
    auto t = (*txn)->open_table("t");
    ASSERT_TRUE(t);
    // Every value is its key plus "!", so any answer shows which key it came from.
    for (std::string_view k : {"b", "c", "d", "f", "g", "m", "ma"}) ASSERT_TRUE((*txn)->put(*t, b(k), b(std::string(k) + "!")));
    ASSERT_TRUE((*txn)->commit());
  }
  auto faulty = std::make_shared<FaultyKvStore>(inner);
  const std::vector<std::vector<std::string_view>> cases = {
      {"b", "c", "d", "f", "g"},            // steps
      {"a", "b", "e", "f", "h", "z"},       // before the first, between, after the last
      {"g", "g", "c", "m", "ma", "mb"},     // twice, back, a key that starts another
      {"ma", "m", "zz", "b"},               // back from the end
      {"x", "y"},                           // nothing there
      {},
  };
  // The same cases run through the real store and through the faulty wrapper, whose get_each is
  // built from separate gets.
  for (KvStore* db : {static_cast<KvStore*>(inner.get()), static_cast<KvStore*>(faulty.get())}) {
    for (const auto& keys : cases) {
      auto txn = db->begin_read();
      ASSERT_TRUE(txn);
      auto t = (*txn)->open_table("t");
      ASSERT_TRUE(t);
      std::vector<KvBytes> asked;
      for (std::string_view k : keys) asked.push_back(b(k));
      std::vector<std::optional<std::string>> answers;
      ASSERT_TRUE((*txn)->get_each(*t, asked, [&](size_t i, std::optional<KvBytes> v) -> Result<void> {
        EXPECT_EQ(i, answers.size());
        answers.push_back(v ? std::optional(str(*v)) : std::nullopt);
        return {};
      }));
      ASSERT_EQ(answers.size(), keys.size());
      // Each answer must equal a plain get of the same key in the same transaction, including a
      // missing key.
      for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(answers[i], get(**txn, keys[i])) << keys[i];
    }
  }
  // An error of the visitor stops the walk; a failed get fails it.
  auto txn = faulty->begin_read();
  auto t = (*txn)->open_table("t");
  const std::vector<KvBytes> asked = {b("b"), b("c"), b("d")};
  size_t seen = 0;
  auto stop = (*txn)->get_each(*t, asked, [&](size_t, std::optional<KvBytes>) -> Result<void> {
    // The visitor fails on its second call, so the walk must stop with seen at 2 and never reach
    // "d".
    return ++seen == 2 ? Result<void>(fail(Error::corrupt("stop"))) : Result<void>();
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(seen, 2u);
  // Lets one get through and fails the next with ENOSPC: "b" is answered, then the get of "c"
  // fails and its visitor never runs.
  faulty->fail(KvOp::Get, 1, ENOSPC);
  seen = 0;
  auto failed = (*txn)->get_each(*t, asked, [&](size_t, std::optional<KvBytes>) -> Result<void> {
    ++seen;
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().db_code(), ENOSPC);
  EXPECT_EQ(seen, 1u);
}

TEST_F(KvTest, FaultyStoreFailsChosenCallsAndChangesNothing) {
  auto inner = create();
  put(*inner, "k", "before");
  auto faulty = std::make_shared<FaultyKvStore>(inner);

  // With no count or code given, the commit fails with the I/O error text checked below.
  faulty->fail(KvOp::Commit);
  {
    auto txn = faulty->begin_write();
    ASSERT_TRUE(txn);
    auto t = (*txn)->open_table("t");
    ASSERT_TRUE((*txn)->put(*t, b("k"), b("after")));
    auto r = (*txn)->commit();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Db));
    EXPECT_EQ(r.error().message(), "metadata: Input/output error");
  }
  // The put of "after" was in the transaction whose commit failed, so the committed value must
  // still be "before".
  EXPECT_EQ(get(*faulty, "k"), "before");

  faulty->heal();
  faulty->fail(KvOp::Get, 1, ENOSPC);
  auto txn = faulty->begin_read();
  auto t = (*txn)->open_table("t");
  EXPECT_TRUE((*txn)->get(*t, b("k")));
  auto second = (*txn)->get(*t, b("k"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().db_code(), ENOSPC);
  EXPECT_EQ(faulty->calls(KvOp::Get), 3u);  // one more in the check after the failed commit

  // After heal the same read transaction must work again; a failed get does not end it.
  faulty->heal();
  EXPECT_TRUE((*txn)->get(*t, b("k")));
}

TEST_F(KvTest, EveryOperationCanBeMadeToFail) {
  auto inner = create();
  put(*inner, "k", "v");
  auto faulty = std::make_shared<FaultyKvStore>(inner);
  // Each pass fails one operation, and the sequence below must call it at least once so that some
  // note() sees the failure.
  const KvOp ops[] = {KvOp::BeginRead, KvOp::BeginWrite, KvOp::OpenTable, KvOp::Get,
                      KvOp::Iterate,   KvOp::Put,        KvOp::Remove,    KvOp::Commit};
  for (KvOp op : ops) {
    faulty->heal();
    faulty->fail(op);
    bool failed = false;
    // Records any failed step but hands back the result, so later steps run only after earlier
    // ones succeeded.
    auto note = [&](bool ok) {
      if (!ok) failed = true;
      return ok;
    };
    if (auto r = faulty->begin_read(); note(bool(r))) {
      if (auto t = (*r)->open_table("t"); note(bool(t))) {
        note(bool((*r)->get(*t, b("k"))));
        note(bool((*r)->for_each(*t, [](KvBytes, KvBytes) -> Result<void> { return {}; })));
      }
    }
    // The write half runs even when the read half failed, so a fault in BeginRead does not hide
    // the write operations.
    if (auto w = faulty->begin_write(); note(bool(w))) {
      if (auto t = (*w)->open_table("t"); note(bool(t))) {
        note(bool((*w)->put(*t, b("k"), b("v"))));
        note(bool((*w)->remove(*t, b("x"))));
      }
      note(bool((*w)->commit()));
    }
    // The enum is cast to int so the failing operation prints as a number.
    EXPECT_TRUE(failed) << "op " << int(op);
  }
}

TEST_F(KvTest, AppendTakesOnlyKeysAfterTheLastAndLastKeyFindsIt) {
  auto db = create();
  ASSERT_TRUE(db);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    auto t = (*txn)->open_table("t");
    ASSERT_TRUE(t);
    // On an empty table last_key succeeds with none rather than an error.
    auto none = (*txn)->last_key(*t);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    ASSERT_TRUE((*txn)->append(*t, b("b"), b("1")));
    ASSERT_TRUE((*txn)->append(*t, b("d"), b("2")));
    // "a" is before the last key, "c" between existing keys, and "d" equal to the last, and append
    // must refuse all three.
    for (std::string_view key : {"a", "c", "d"}) {  // before or at the last key
      auto r = (*txn)->append(*t, b(key), b("x"));
      ASSERT_FALSE(r) << key;
      EXPECT_TRUE(r.error().is(Error::Kind::Db));
    }
    ASSERT_TRUE((*txn)->put(*t, b("c"), b("3")));  // a put still goes anywhere
    auto last = (*txn)->last_key(*t);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(str(**last), "d");
    ASSERT_TRUE((*txn)->commit());
  }
  EXPECT_EQ(get(*db, "b"), "1");
  EXPECT_EQ(get(*db, "c"), "3");
  EXPECT_EQ(get(*db, "d"), "2");  // the refused append changed nothing
  EXPECT_EQ(get(*db, "a"), std::nullopt);
}

TEST_F(KvTest, ScanFromAKeyCountClearAndFindTable) {
  auto db = create();
  ASSERT_TRUE(db);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  KvWriteTransaction& w = **txn;
  auto missing = w.find_table("t");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  auto t = w.open_table("t");
  ASSERT_TRUE(t);
  auto found = w.find_table("t");  // made by this transaction
  ASSERT_TRUE(found && *found);
  for (std::string_view key : {"a", "ab", "c", "e"}) ASSERT_TRUE(w.put(*t, b(key), b("v")));
  // The visitor returns whether fewer than limit keys have been seen; after "a" with limit 2, "ab"
  // gives n=1 and goes on, "c" gives n=2 and stops, so the result is "ab,c,".
  auto scanned = [&](std::optional<std::string_view> after, size_t limit) {
    std::string keys;
    std::optional<KvBytes> from;
    if (after) from = b(*after);
    size_t n = 0;
    EXPECT_TRUE(w.scan(*t, from, [&](KvBytes key, KvBytes) -> Result<bool> {
      keys += str(key) + ",";
      return ++n < limit;
    }));
    return keys;
  };
  const struct {
    std::optional<std::string_view> after;
    size_t limit;
    std::string keys;
  } cases[] = {
      {std::nullopt, 9, "a,ab,c,e,"},
      {"a", 9, "ab,c,e,"},  // after a key that is there: the next one
      {"b", 9, "c,e,"},     // after one that is not: the first greater
      {"e", 9, ""},
      {"a", 2, "ab,c,"},  // the visitor stops it
  };
  for (const auto& c : cases) EXPECT_EQ(scanned(c.after, c.limit), c.keys) << c.after.value_or("(none)");
  // entries counts all four keys put in this uncommitted transaction.
  EXPECT_EQ(*w.entries(*t), 4u);
  ASSERT_TRUE(w.commit());

  auto later = db->begin_write();
  ASSERT_TRUE(later);
  auto t2 = (*later)->find_table("t");
  ASSERT_TRUE(t2 && *t2);
  // After clear the table still exists, so the put of "z" succeeds and entries later reads 1.
  ASSERT_TRUE((*later)->clear(**t2));
  ASSERT_TRUE((*later)->put(**t2, b("z"), b("1")));  // the table stays
  ASSERT_TRUE((*later)->commit());
  auto r = db->begin_read();
  ASSERT_TRUE(r);
  auto t3 = (*r)->find_table("t");
  ASSERT_TRUE(t3 && *t3);
  EXPECT_EQ(*(*r)->entries(**t3), 1u);
  EXPECT_EQ(get(**r, "a"), std::nullopt);
  EXPECT_EQ(get(**r, "z"), "1");
}

// A table made after a read transaction began is not there for it: its
// view is older than the table.
TEST_F(KvTest, TableMadeAfterAReadBeganIsMissingInIt) {
  auto db = create();
  ASSERT_TRUE(db);
  auto before = db->begin_read();
  ASSERT_TRUE(before);
  put(*db, "k", "v");  // makes table "t"
  // A table missing from this older view is an answer of none, not an error as open_table would
  // give.
  auto t = (*before)->find_table("t");
  ASSERT_TRUE(t) << t.error().debug();
  EXPECT_EQ(*t, std::nullopt);
  auto after = db->begin_read();
  ASSERT_TRUE(after);
  auto seen = (*after)->find_table("t");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(*(*after)->entries(**seen), 1u);
}

// Changes come in runs in key order (as a checkpoint makes them), mixed with
// changes to a second table, appends, gets and changes out of order in the
// same transaction, over enough keys that pages split and merge. The tables
// then hold exactly what a plain map says, and so does a reopen.
TEST_F(KvTest, RunsOfChangesInKeyOrderLeaveExactlyTheirResult) {
  auto db = create();
  ASSERT_TRUE(db);
  // 33-byte keys spread like content hashes, 8-byte values.
  auto key = [](uint32_t i) {
    // Keys are 33 bytes long, with any byte value, zero included.
    std::string k(33, '\0');
    // Each byte comes from the top eight bits of a running 64-bit value mixed again per byte, so
    // keys of neighbouring i land far apart in key order.
    uint64_t x = (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull;
    for (size_t at = 0; at < k.size(); ++at) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      k[at] = char(x >> 56);
    }
    return k;
  };
  // Values are at most 8 characters, and the round changes them, so a key put again in a later
  // round gets a new value.
  auto value = [](uint32_t i, uint32_t round) { return std::to_string(i * 7 + round).substr(0, 8); };
  std::map<std::string, std::string> model, other;
  auto run = [&](uint32_t round, const std::vector<uint32_t>& puts, const std::vector<uint32_t>& removes) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    auto t = (*txn)->open_table("t");
    auto u = (*txn)->open_table("u");
    ASSERT_TRUE(t && u);
    std::vector<std::string> put_keys, removed;
    for (uint32_t i : puts) put_keys.push_back(key(i));
    for (uint32_t i : removes) removed.push_back(key(i));
    // Sorting makes each run of puts and removes arrive in key order, the order a checkpoint
    // writes in.
    std::sort(put_keys.begin(), put_keys.end());
    std::sort(removed.begin(), removed.end());
    for (size_t n = 0; n < put_keys.size(); ++n) {
      // The value comes from the position n in sorted order, not from the key number i.
      const std::string v = value(uint32_t(n), round);
      ASSERT_TRUE((*txn)->put(*t, b(put_keys[n]), b(v)));
      model[put_keys[n]] = v;
      // Every 64th put also goes to table "u", so the two tables' cursors take turns within one
      // transaction.
      if (n % 64 == 0) {  // the other table's cursor in between
        ASSERT_TRUE((*txn)->put(*u, b(put_keys[n]), b("u")));
        other[put_keys[n]] = "u";
      }
    }
    // One change out of order, and a get, between the runs.
    ASSERT_TRUE((*txn)->put(*t, b(key(0)), b("first")));
    model[key(0)] = "first";
    auto got = (*txn)->get(*t, b(key(0)));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(str(**got), "first");
    for (const std::string& k : removed) {
      ASSERT_TRUE((*txn)->remove(*t, b(k)));
      model.erase(k);
    }
    // In round 1 there are no removes, so key(1) is removed from "u"; it may be absent there,
    // which is not an error.
    ASSERT_TRUE((*txn)->remove(*u, b(removed.empty() ? key(1) : removed.front())));
    other.erase(removed.empty() ? key(1) : removed.front());
    // Forty 0xff bytes sort after every 33-byte key, and a later round's digit sorts after an
    // earlier one, so each round's tail is a valid append: round 2's "...ff2" follows round 1's
    // "...ff1".
    const std::string tail = std::string(40, '\xff') + std::to_string(round);
    ASSERT_TRUE((*txn)->append(*t, b(tail), b("tail")));
    model[tail] = "tail";
    ASSERT_TRUE((*txn)->commit());
  };
  auto check = [&](KvStore& store) {
    auto txn = store.begin_read();
    ASSERT_TRUE(txn);
    // Both tables must match their models exactly, keys and values, not merely contain them.
    for (auto [name, expected] : {std::pair{"t", &model}, std::pair{"u", &other}}) {
      auto table = (*txn)->open_table(name);
      ASSERT_TRUE(table);
      std::map<std::string, std::string> seen;
      ASSERT_TRUE((*txn)->for_each(*table, [&](KvBytes k, KvBytes v) -> Result<void> {
        seen[str(k)] = str(v);
        return {};
      }));
      EXPECT_TRUE(seen == *expected) << name << ": " << seen.size() << " keys, expected " << expected->size();
    }
  };
  std::vector<uint32_t> first(20000);
  for (uint32_t i = 0; i < first.size(); ++i) first[i] = i;
  run(1, first, {});
  check(*db);
  // Removes two of every three keys (pages empty and merge) and puts as many
  // new ones as it removes plus old ones again (pages split).
  std::vector<uint32_t> puts, removes;
  for (uint32_t i = 0; i < 20000; ++i) {
    if (i % 3 != 0) removes.push_back(i);
    if (i % 5 == 0) puts.push_back(i);
  }
  // Round 2 puts 4000 old keys (every fifth) plus 13000 new ones, and removes 13333 old keys plus
  // 100 that never existed; a key both put and removed, such as key 5, ends up removed, since the
  // removes come later.
  for (uint32_t i = 20000; i < 33000; ++i) puts.push_back(i);
  for (uint32_t i = 40000; i < 40100; ++i) removes.push_back(i);  // never there
  run(2, puts, removes);
  check(*db);
  // Everything gone, in one run.
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < 33000; ++i) all.push_back(i);
  // Removing every key also takes key(0), put just before the removes, so "t" is left with only
  // the three tails and "u" loses its first key.
  run(3, {}, all);
  check(*db);
  db.reset();
  auto reopened = open_kv_store(path_);
  ASSERT_TRUE(reopened);
  // The reopened store must hold the same contents as the models after the handle above is
  // dropped.
  check(**reopened);
}

}  // namespace
}  // namespace orvostore
