// orvostore: a fixed-size block device kept in a directory as deduplicated,
// checksummed, optionally compressed 4 KiB blocks.
//
// A Store is safe to share between threads without outside locking.
//
// Durability, as callers see it:
//  - write() returning: the data and a commit describing it are in the
//    operating system's cache; the end of the process keeps them, a power loss
//    may not.
//  - flush(false) returning: every commit so far is ordered on the device
//    before anything written later (a write barrier).
//  - flush(true) returning: every write that returned before the flush began
//    is on stable storage and survives a crash.
//
// After any failed segment write, sync or checkpoint the store is poisoned:
// read, write and flush answer Error::Poisoned until the directory is opened
// again; len() keeps answering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include "store/types.h"

namespace orvostore {

class Shared;

class Store {
 public:
  // Creates a store of `size` bytes (a non-zero multiple of 4096) at `path`,
  // which must not exist or be an empty directory, then opens it.
  static std::expected<Store, Error> create(const std::filesystem::path& path, uint64_t size);
  // Opens an existing store, recovering every commit found intact on disk.
  static std::expected<Store, Error> open(const std::filesystem::path& path);

  // Fills the whole buffer; never-written blocks read as zeros.
  std::expected<void, Error> read(uint64_t offset, std::span<std::byte> buffer) const;
  std::expected<void, Error> write(uint64_t offset, std::span<const std::byte> bytes) const;
  // durable: full sync; otherwise a write barrier.
  std::expected<void, Error> flush(bool durable) const;
  // Device size in bytes; never fails, never waits for a checkpoint.
  uint64_t len() const;

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Stops and joins the checkpoint thread; does not flush.
  ~Store();

 private:
  friend struct StoreAccess;  // store_internal.h
  Store(std::shared_ptr<Shared> shared, std::thread checkpoint_thread, uint64_t len);
  void stop();

  std::shared_ptr<Shared> shared_;  // also held by the checkpoint thread
  std::thread checkpoint_thread_;
  uint64_t len_ = 0;  // fixed at open
};

}  // namespace orvostore
