// A store over the fault doubles, for the store's tests: the file seam that
// can fail calls and lose power, and a metadata database that can fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "store/testing/fault_file.h"
#include "store/kv.h"
#include "store/testing/faulty_kv.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/testing/workload.h"

namespace orvostore::testing {

struct FaultStore {
  TempDir dir;
  std::filesystem::path path = dir / "s";
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<FaultyKvStore> kv;  // the database of the last open
  std::optional<Store> store;

  uint64_t segment_limit;  // the roll-over size of every open, reopen() too

  // Creates the store for real, then opens it over the doubles; without the
  // checkpoint thread the test runs checkpoints itself.
  explicit FaultStore(uint64_t size, bool checkpoint_thread = false, uint64_t limit = kSegmentLimit)
      : segment_limit(limit) {
    EXPECT_TRUE(Store::create(path, size));
    open(checkpoint_thread);
  }

  StoreOptions options(bool checkpoint_thread) {
    StoreOptions options;
    options.fs = fs;
    options.checkpoint_thread = checkpoint_thread;
    options.segment_limit = segment_limit;
    options.open_kv = [this](const std::filesystem::path& p) -> Result<std::shared_ptr<KvStore>> {
      auto db = open_kv_store(p);
      if (!db) return fail(db.error());
      kv = std::make_shared<FaultyKvStore>(*db);
      return kv;
    };
    return options;
  }

  void open(bool checkpoint_thread = false) {
    store.reset();
    auto opened = open_store(path, options(checkpoint_thread));
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  // Drops the store and opens the directory without the doubles.
  Store reopen() {
    store.reset();
    StoreOptions plain;
    plain.segment_limit = segment_limit;
    auto opened = open_store(path, plain);
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  }
};

}  // namespace orvostore::testing
