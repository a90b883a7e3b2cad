// Inside access to a Store for the store's own tests and tools: open or
// create it over another file seam and metadata database (the fault doubles),
// run a checkpoint on demand, and check its invariants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "store/file.h"
#include "store/hold_stats.h"
#include "store/kv.h"
#include "store/segment.h"
#include "store/store.h"

namespace orvostore {

class Shared;

// The store's own code and its testing library reach a Store's insides here.
struct StoreAccess {
  static Shared& shared(const Store& store) { return *store.shared_; }
  static Store make(std::shared_ptr<Shared> shared, std::thread thread, uint64_t len) {
    return Store(std::move(shared), std::move(thread), len);
  }
};

struct StoreOptions {
  std::shared_ptr<FileSystem> fs = posix_file_system();
  // Opens the existing metadata database at the path given; empty: the real
  // one (open_kv_store). Tests put a FaultyKvStore in front here.
  std::function<Result<std::shared_ptr<KvStore>>(const std::filesystem::path&)> open_kv;
  uint64_t segment_limit = kSegmentLimit;
  // Segment files held open for reads at most (besides the current one and
  // those not yet synced).
  size_t open_segments = kOpenSegments;
  // false: no checkpoint thread; the test calls checkpoint_now().
  bool checkpoint_thread = true;
  // Objects in the overlay past which writers wait for the checkpoint; empty:
  // the store's own budget.
  std::optional<size_t> backlog_objects;
  // Slots of the cache of object locations (Core::locations); empty: the
  // store's own size.
  std::optional<size_t> location_slots;
};

Result<Store> create_store(const std::filesystem::path& path, uint64_t size, StoreOptions options);
Result<Store> open_store(const std::filesystem::path& path, StoreOptions options);

// One checkpoint, as the checkpoint thread makes it.
Result<void> checkpoint_now(const Store& store);

// The store's main-lock hold times.
HoldStats& hold_stats(const Store& store);

// Whether the store is poisoned (without answering Poisoned for it).
bool is_poisoned(const Store& store);

}  // namespace orvostore
