// The slot the spare segment is made in and the thread that makes it, for
// the Segments that own them.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "store/segment.h"

namespace orvostore {

struct Segments::NextSegment::Slot {
  Slot(std::shared_ptr<FileSystem> fs_, std::filesystem::path dir_) : fs(std::move(fs_)), dir(std::move(dir_)) {}
  const std::shared_ptr<FileSystem> fs;
  const std::filesystem::path dir;
  // Held across the making, so that a roll-over meeting it waits for it
  // rather than creating the same file.
  std::mutex mutex;
  SegmentId id{0};  // of `file`; 0: none made
  FileRef file;
  SegmentId current{0};  // the last segment a roll-over moved to
};

struct Segments::Maker {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<NextSegment> wanted;  // guarded by mutex
  bool stop = false;                  // guarded by mutex
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || wanted.has_value(); });
      if (stop) return;
      NextSegment next = std::move(*wanted);
      wanted.reset();
      lock.unlock();
      next.make();
      lock.lock();
    }
  }
};

}  // namespace orvostore
