// Read-ahead for a sequential reader of one file: whole, aligned chunks of
// the file read from the server ahead of the reader, so that several READs
// are in flight although the reader asks for one range at a time.
//
// Coherence with this mount's own writes: a chunk is only ever served as
// what the server held at some moment during the read that takes it, never
// older. Every write (and truncate) calls invalidate() before its WRITE goes
// out and again once it is answered, so that a chunk read from the server
// while the write was under way does not outlive it; what the write put
// there the reader takes from the WriteLog meanwhile, as for any READ. The
// end of the file a chunk saw holds only while no write at all has been
// made since the chunk was asked for (a write anywhere may extend the
// file).
//
// Memory: at most kMaxChunks chunks per file (a chunk goes once readers
// have taken all of it, or, when the file has its fill, the finished one
// used least recently), and the chunks of all files together within the
// `Budget` they are given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <sys/uio.h>

namespace mount_nfs {

class ReadAhead {
 public:
  static constexpr uint64_t kChunk = 1u << 20;  // the size and alignment of a chunk
  static constexpr size_t kAhead = 8;           // chunks asked for ahead of a sequential reader
  static constexpr size_t kMaxChunks = 2 * kAhead;
  // A read starting at most a chunk past the end of a stream so far, or
  // at most this far before it (requests overtake one another between the
  // threads that serve them), continues the stream; its third read starts
  // the read-ahead.
  static constexpr uint64_t kNear = kAhead * kChunk;

  // Bytes of chunks that all files together may still take.
  struct Budget {
    explicit Budget(int64_t bytes) : left(bytes) {}
    std::atomic<int64_t> left;
  };

  struct Chunk {
    explicit Chunk(uint64_t offset, uint64_t epoch) : offset(offset), epoch(epoch) {}
    const uint64_t offset;
    const uint64_t epoch;  // the file's write count when the chunk was asked for
    // Guarded by the ReadAhead's mu_; `data` is not changed once `done`.
    bool done = false;
    bool failed = false;   // the READ failed, or the chunk was dropped while in flight
    bool eof = false;
    std::vector<uint8_t> data;
    uint64_t served = 0;  // bytes handed to readers so far
    uint64_t used = 0;    // the read that last asked for it
  };
  using ChunkRef = std::shared_ptr<Chunk>;

  // What a read of one range is to do.
  struct Plan {
    // The chunks that cover the range, in order; empty: read the range
    // from the server directly.
    std::vector<ChunkRef> cover;
    // Those of `cover` that the reader asks the server for itself, now.
    std::vector<ChunkRef> fetch_now;
    // Chunks to ask for in the background.
    std::vector<ChunkRef> ahead;
  };

  explicit ReadAhead(Budget& budget) : budget_(budget) {}
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // A read of [offset, offset + size) arrived: follows the stream, and
  // answers which chunks serve it and which to fetch.
  Plan plan(uint64_t offset, uint64_t size);
  // The READ of `c` was answered with `data` (at most kChunk bytes), or
  // failed (`ok` false). Wakes the readers waiting for it.
  void complete(const ChunkRef& c, bool ok, std::vector<uint8_t> data, bool eof);
  // Waits for the chunks of `plan.cover` and puts the pieces of
  // [offset, offset + size) that they hold into `out` (up to the end of the
  // file, if they saw it). False when a chunk failed, was dropped or
  // answered short of its end: the range must then be read directly. The
  // pieces point into the chunks, which `plan` keeps alive.
  bool gather(const Plan& plan, uint64_t offset, uint64_t size, std::vector<iovec>& out);

  // [from, to) is about to change, or has just changed, on the server.
  void invalidate(uint64_t from, uint64_t to);

  size_t chunks() const;  // kept, done or in flight

 private:
  bool usable(const Chunk& c) const;  // mu_ held
  void drop(std::map<uint64_t, ChunkRef>::iterator it);  // mu_ held

  Budget& budget_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;      // with mu_: a chunk was completed or dropped
  std::map<uint64_t, ChunkRef> chunks_;  // guarded by mu_; key: offset
  uint64_t epoch_ = 0;                   // guarded by mu_: invalidations so far
  // Readers of one file make several streams at once (a file system on
  // an image reads its metadata between the runs of a file's data); each
  // is followed on its own, and a read that continues none replaces the
  // one least recently continued.
  struct Stream {
    uint64_t next = uint64_t{1} << 63;  // the end of the stream so far
    int run = 0;                        // reads in the stream
    uint64_t used = 0;                  // when it was last continued
  };
  static constexpr size_t kStreams = 4;
  Stream streams_[kStreams];  // guarded by mu_
  uint64_t reads_ = 0;        // guarded by mu_
};

}  // namespace mount_nfs
