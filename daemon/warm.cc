/*
 * Records which 32 KiB chunks of the device are read during a run, keeps them as a list file of
 * little-endian numbers, and replays that list by reading those chunks back. WarmSet collects
 * chunk numbers under its mutex in first-touch order. save merges them with the list loaded at
 * open and replaces the file through a synced temporary file and a rename. load decodes the file.
 * replay_runs sorts the chunks and joins neighbours into reads of at most 1 MiB, and replay's
 * threads share those runs through an atomic index.
 */
#include "daemon/warm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

namespace orvod {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Loops until every byte is written, since write may write only part. EINTR restarts the call, and
// any other error returns false with errno left for last_error.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A full sync; retried only when interrupted, never after EIO.
bool full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

WarmSet WarmSet::open(const std::filesystem::path& store_dir) {
  auto path = store_dir / "warm.list";
  auto previous = warm::load(path);
  return WarmSet(std::move(path), std::move(previous));
}

void WarmSet::note_read(uint64_t offset, uint32_t count) {
  // Computed in 128 bits so that a read near the top of the 64-bit range
  // cannot wrap; no chunk lies past byte 2^64.
  constexpr uint64_t kChunks = uint64_t{1} << (64 - kWarmChunkShift);
  // Example: offset 32767 and count 2 give first 0 and end (32767+2+32767)>>15 = 2, so chunks 0
  // and 1. A count of 0 at offset 5*32768 gives first 5 and end 5, so no chunk.
  const uint64_t first = offset >> kWarmChunkShift;
  const uint64_t end = static_cast<uint64_t>(std::min<unsigned __int128>(
      (static_cast<unsigned __int128>(offset) + count + (kWarmChunkSize - 1)) >> kWarmChunkShift, kChunks));
  orvolan::MutexLock lock(mutex_);
  // seen_ keeps each chunk once. Once list_ holds kWarmListLimit numbers, this read's remaining
  // chunks and all later reads are dropped.
  for (uint64_t chunk = first; chunk < end && list_.size() < kWarmListLimit; ++chunk) {
    if (seen_.insert(chunk).second) list_.push_back(chunk);
  }
}

std::vector<uint64_t> WarmSet::current() const {
  orvolan::MutexLock lock(mutex_);
  return list_;
}

std::expected<void, std::error_code> WarmSet::save() const {
  // current copies list_ under the lock, so the merge below works on a snapshot while reads go on.
  std::vector<uint64_t> out = current();
  std::unordered_set<uint64_t> taken(out.begin(), out.end());
  // Previous numbers follow in their loaded order, skipping those this run touched. taken is not
  // updated here, so repeats inside previous_ stay as the file had them.
  for (uint64_t c : previous_) {
    if (out.size() >= kWarmListLimit) break;
    if (!taken.contains(c)) out.push_back(c);
  }

  // Each number becomes 8 bytes, least significant first; 9 becomes 09 followed by seven zero
  // bytes.
  std::vector<uint8_t> bytes(out.size() * 8);
  for (size_t i = 0; i < out.size(); ++i)
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<uint8_t>(out[i] >> (8 * b));

  auto tmp = path_;
  // Gives "warm.list.tmp" beside the list.
  tmp.replace_extension("list.tmp");
  // O_TRUNC discards whatever a failed earlier save left under the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  // Synced before the rename makes it visible, so a crash leaves either the
  // old list or the whole new one.
  if (!write_all(fd, bytes.data(), bytes.size()) || !full_sync(fd)) {
    // errno is taken before close, which could overwrite it.
    auto err = last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  // rename replaces the old list in one step; every error before it leaves the old file as it was.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

namespace warm {

std::vector<uint64_t> load(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or unreadable file means no previous list, never an error.
  if (fd < 0) return {};
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return {};
    }
    if (r == 0) break;
    bytes.insert(bytes.end(), buf, buf + r);
  }
  ::close(fd);
  std::vector<uint64_t> out;
  out.reserve(bytes.size() / 8);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = 0;
    // Bytes are taken from the last to the first, so byte 0 ends up least significant.
    for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[i + b];
    out.push_back(v);
  }
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> replay_runs(std::vector<uint64_t> chunks) {
  // Sorting lets each chunk extend only the run just before it.
  std::sort(chunks.begin(), chunks.end());
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t n : chunks) {
    const uint64_t offset = n * kWarmChunkSize;
    if (!runs.empty()) {
      auto& [start, len] = runs.back();
      // A chunk joins the last run only when it starts exactly at that run's end and the run is
      // still under 1 MiB. Chunks 68 to 100 thus give 32 chunks (1 MiB) from 68, then a new run at
      // 100. A repeated number starts a new run at the same offset.
      if (len < kWarmLongestRead && start + len == offset) {
        len += kWarmChunkSize;
        continue;
      }
    }
    runs.emplace_back(offset, kWarmChunkSize);
  }
  return runs;
}

std::expected<uint64_t, std::error_code> replay(const std::filesystem::path& store_dir,
                                                const std::filesystem::path& device, std::stop_token stop) {
  // The list is read from the file, not from a live WarmSet.
  const auto runs = replay_runs(load(store_dir / "warm.list"));
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());

  // Each thread claims the next run with fetch_add, so every run is read by exactly one thread.
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0};
  auto reader = [&] {
    auto buf = std::make_unique<uint8_t[]>(kWarmLongestRead);
    // Stop is checked after each claim, so a claimed run is skipped once stop is requested.
    for (size_t i = next.fetch_add(1); i < runs.size() && !stop.stop_requested(); i = next.fetch_add(1)) {
      const auto [offset, len] = runs[i];
      // Offsets past the signed range fail in pread and count nothing.
      ssize_t r = ::pread(fd, buf.get(), len, static_cast<off_t>(offset));
      // Only bytes actually read count; a run past the device's end reads 0 and adds nothing.
      if (r > 0) total.fetch_add(static_cast<uint64_t>(r));
    }
  };
  {
    // The jthreads join when this block ends, so all reads finish before the descriptor is closed
    // and the total is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWarmReplayThreads; ++t) threads.emplace_back(reader);
  }
  ::close(fd);
  return total.load();
}

}  // namespace warm

}  // namespace orvod
