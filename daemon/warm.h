// The warm-start list: the first 32 KiB regions (chunks) of the disk read
// after start, merged with the previous run's list and kept as "warm.list" in
// the store directory, and its replay against a block device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace orvod {

inline constexpr uint64_t kWarmChunkShift = 15;
inline constexpr uint64_t kWarmChunkSize = uint64_t{1} << kWarmChunkShift;  // 32768
inline constexpr size_t kWarmListLimit = 4096;
inline constexpr uint64_t kWarmLongestRead = 1 << 20;
inline constexpr int kWarmReplayThreads = 8;

class WarmSet {
 public:
  // Loads the previous list from store_dir/"warm.list"; never fails.
  static WarmSet open(const std::filesystem::path& store_dir);

  // Notes the chunks that a read of `count` bytes at `offset` touched.
  void note_read(uint64_t offset, uint32_t count);
  // Writes this run's chunks, then the previous list's others, up to 4096,
  // through "warm.list.tmp", synced before it is renamed into place. On error
  // the old list is untouched.
  std::expected<void, std::error_code> save() const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<uint64_t>& previous() const { return previous_; }
  std::vector<uint64_t> current() const;

  WarmSet(WarmSet&& other) noexcept
      : path_(std::move(other.path_)), previous_(std::move(other.previous_)) {
    orvolan::MutexLock lock(other.mutex_);
    list_ = std::move(other.list_);
    seen_ = std::move(other.seen_);
  }

 private:
  WarmSet(std::filesystem::path path, std::vector<uint64_t> previous)
      : path_(std::move(path)), previous_(std::move(previous)) {}

  std::filesystem::path path_;
  std::vector<uint64_t> previous_;  // as loaded; never changed

  mutable orvolan::Mutex mutex_;
  std::vector<uint64_t> list_ GUARDED_BY(mutex_);         // first-touch order
  std::unordered_set<uint64_t> seen_ GUARDED_BY(mutex_);  // the numbers of list_
};

namespace warm {

// The chunk numbers in the file at `path`, 8 bytes little-endian each; a
// trailing piece shorter than 8 bytes is ignored. Any error: empty.
std::vector<uint64_t> load(const std::filesystem::path& path);

// The reads of a replay: sorted chunks merged into runs of at most 1 MiB.
std::vector<std::pair<uint64_t, uint64_t>> replay_runs(std::vector<uint64_t> chunks);

// Reads every listed chunk of store_dir's "warm.list" from `device` with 8
// threads; returns the bytes read, or the error of opening the device. Once
// `stop` is requested no further read starts, and it returns what was read.
std::expected<uint64_t, std::error_code> replay(const std::filesystem::path& store_dir,
                                                const std::filesystem::path& device, std::stop_token stop = {});

}  // namespace warm

}  // namespace orvod
