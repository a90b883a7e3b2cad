// The segment log: append-only files of checksummed records (record.h) in
// the store's "segments" directory, the buffer that collects records between
// writes, the bookkeeping for the two kinds of sync, and the recovery scan
// (recovery.cc). The fetches of records (pending.h), the order their
// chunks are written out in (writeout.h) and the spare segment made ahead
// (spare_segment.h) have files of their own.
//
// Segments is used only under the store's main lock. The file handles and
// chunks it hands out (take_unsynced, Pending, take_chunk) are shared, so
// syncs, reads and the writes of the buffer run after that lock is
// released; Writeout, and the spare segment made ahead, lock for themselves.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "store/file.h"
#include "store/pending.h"
#include "store/record.h"
#include "store/rw_mutex.h"
#include "store/types.h"
#include "store/writeout.h"

namespace orvostore {

// A segment stops taking records once it holds this many bytes.
inline constexpr uint64_t kSegmentLimit = uint64_t(1) << 28;
// At most this many segment files are held open for reading. An 8 TiB drive
// has thousands of segments, far past the default limit of open files; the
// others are opened when a read needs them. The current segment and every
// segment not yet synced stay open besides (see Segments::handle).
inline constexpr size_t kOpenSegments = 128;
// Segments closed by a roll-over wait, open, for the next flush or
// checkpoint to sync them fully; past this many (or a quarter of the open
// limit) the roll-over syncs them itself.
inline constexpr size_t kClosedUnsynced = 16;
// The next segment is made ahead once the current one holds this part of
// the limit (see Segments::claim_next).
inline constexpr uint64_t kMakeAheadFrom = 16;

// The current segment's written bytes are handed to the device in pieces of
// this size as they fill (File::start_writeback), so that the full syncs of
// the flushes and checkpoints find little left to write.
inline constexpr uint64_t kWritebackStep = uint64_t(8) << 20;

// "{:08x}.seg" in `dir`.
std::filesystem::path segment_path(const std::filesystem::path& dir, SegmentId id);

class Segments {
 public:
  // A commit record found by recovery: its payload and the position just
  // after it.
  struct Commit {
    std::vector<uint8_t> payload;
    Position end;
  };
  struct Recovered;

  // Opens the log in `dir` (creating it when missing), scans it from the
  // checkpoint position, cuts it back to the last intact commit and fully
  // syncs every segment it keeps from the checkpoint's segment on, so the
  // returned commits are durable. An unknown kind or codec after the
  // checkpoint fails with NewerFormat before anything on disk changes, as do
  // the Corrupt cases: the checkpoint's segment missing although the
  // checkpoint lies past its start, a segment shorter than the checkpoint,
  // two file names for one segment number.
  // `segment_limit` is the roll-over size the log was written with (tests
  // make it small): a segment shorter than it ends the log. `open_limit`
  // bounds the segment files held open for reads. Recovery holds at most one
  // segment file open at a time besides the current one.
  static Result<Recovered> recover(std::shared_ptr<FileSystem> fs, const std::filesystem::path& dir,
                                   uint64_t checkpoint_offset, SegmentId checkpoint_segment,
                                   uint64_t segment_limit = kSegmentLimit,
                                   size_t open_limit = kOpenSegments);

  Segments(Segments&& other) noexcept;
  Segments& operator=(Segments&&) = delete;
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;
  ~Segments();

  // Adds one record to the buffer and returns where it will lie. When the
  // current segment is full it first rolls over: drain, then the next
  // segment becomes current (the spare made ahead by NextSegment, else one
  // created here, its directory synced). The old segment is not synced
  // here: take_unsynced hands it to the next flush or checkpoint for a full
  // sync ahead of any later segment.
  Result<Location> append(RecordKind kind, Codec codec, const Hash& hash,
                          std::span<const uint8_t> payload);
  // The same with the record's header made beforehand (RecordHeader::make of
  // this payload), so that its checksums are computed without the main lock.
  Result<Location> append(const RecordHeader& header, std::span<const uint8_t> payload);
  // Writes the whole buffer to the current segment with one positioned write.
  Result<void> drain();
  // Takes the whole buffer as one chunk for the caller to write with
  // write_out once the main lock is released (nullptr: the buffer is
  // empty). Until then its records are read from memory, and end() and the
  // segment's size count it as written.
  Result<std::shared_ptr<const Chunk>> take_chunk();
  // take_chunk with what writing it out needs: the write-out order and the
  // last chunk taken (its `upto`).
  struct TakenChunk {
    std::shared_ptr<Writeout> writeout;
    std::shared_ptr<const Chunk> chunk;  // null: the buffer was empty
    uint64_t upto = 0;
  };
  Result<TakenChunk> take_chunk_for_writeout();
  // The last chunk taken: a caller acknowledged after wait(taken()) knows
  // every record appended before it is written.
  uint64_t taken() const { return taken_; }
  const std::shared_ptr<Writeout>& writeout() const { return writeout_; }
  // Without the main lock: writes `chunk` (may be null), then waits until
  // every chunk up to `upto` (at least the chunk's own) is written. Any
  // failure breaks the log: the caller must poison the store.
  static Result<void> write_out(const Chunk* chunk, Writeout& writeout, uint64_t upto);
  // The files to sync, in log order, to be synced one after another with
  // run_syncs. full: every segment written or only barriered since its last
  // full sync, each fully synced. Otherwise every segment written since its
  // last sync of either kind gets a write barrier, except a segment closed
  // by a roll-over and not fully synced since, which gets a full sync (and
  // with it any such segment only barriered before): barriers on two files
  // do not order them against each other, so a later segment's records
  // could otherwise outlive the old segment's tail on disk.
  std::vector<SegmentSync> take_unsynced(bool full);
  // Where the record at (segment, offset) of `len` bytes, header included, lies.
  Result<Pending> pending(SegmentId segment, uint64_t offset, uint64_t len) const;
  // Drops a segment and deletes its file (the directory is not synced). The
  // current segment is never removed.
  Result<void> remove(SegmentId segment);

  // After a failed drain (also inside append) or chunk write, every later
  // append, drain and take fails again: the buffer is never written twice,
  // and nothing follows a gap in the log. The caller must poison the store
  // on any such failure; broken() tells it apart from the failures of
  // append that leave the log sound.
  bool broken() const { return failure_.has_value() || writeout_->failed(); }

  SegmentId current() const { return current_; }
  // The current segment and its size plus the buffered bytes: where the next
  // record will start.
  Position end() const;
  bool contains(SegmentId segment) const { return files_.contains(segment); }

  // Makes the segment after the current one ahead of its roll-over, without
  // the main lock: the file is created and its directory synced, and the
  // roll-over takes it as it is. A spare left over by a crash is empty and
  // lies past the last commit, so recovery deletes it.
  class NextSegment {
   public:
    // Without the main lock. A failure is dropped: the roll-over then
    // creates the segment itself.
    void make();

   private:
    friend class Segments;
    struct Slot;
    std::shared_ptr<Slot> slot_;
    SegmentId id_{0};
  };
  // Under the main lock: once the current segment holds a sixteenth of the
  // limit (early, so that a making slowed by a busy device is done long
  // before the roll-over, yet a store only read makes none) and its
  // successor is neither made nor being made, the one caller that gets it
  // makes it (after releasing the lock).
  std::optional<NextSegment> claim_next();
  // From now on append hands each claim to a thread of this log, which makes
  // the segment in the background (joined when the log is dropped): the
  // store's writers neither wait for it nor hold the main lock meanwhile.
  // Without it (the log's own tests) claims are the caller's.
  Result<void> make_ahead_in_background();
  // Bytes of `segment` written to its file; 0 for an unknown one.
  uint64_t size(SegmentId segment) const;
  // Segment files held open now.
  size_t open_files() const;
  size_t buffered() const { return buffer_.size(); }
  // Under the main lock: when `room` has more capacity than the buffer, the
  // buffer's records move into it and it becomes the buffer; `room` gets
  // the old one. The caller makes `room` before the lock with its pages
  // touched, so that a large batch of appends neither grows the buffer nor
  // faults fresh pages in under the lock, and frees what it gets back after.
  void offer_buffer(std::vector<uint8_t>& room);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Entry {
    Entry(FileRef file_, std::filesystem::path path_) : file(std::move(file_)), path(std::move(path_)) {}
    Entry(Entry&& other) noexcept
        : file(std::move(other.file)), path(std::move(other.path)), size(other.size),
          used(other.used.load(std::memory_order_relaxed)) {}

    FileRef file;                // null while closed
    std::filesystem::path path;  // as listed, for removal
    uint64_t size = 0;           // bytes already written to the file
    // Read since the closing of idle files last passed it: it gets a second
    // chance. Set by readers only when clear, so a segment read often costs
    // them no write to a shared line.
    mutable std::atomic<bool> used{false};
  };

  Segments(std::shared_ptr<FileSystem> fs, std::filesystem::path dir, uint64_t segment_limit,
           size_t open_limit);
  // Recovery's steps, in order (recovery.cc). list_files: files_, with
  // their sizes, from the directory (made and synced when missing).
  Result<void> list_files();
  // Corrupt when the checkpoint's segment is missing or shorter than it.
  Result<void> check_checkpoint(SegmentId checkpoint_segment, uint64_t checkpoint_offset) const;
  // Reads the log from the checkpoint on, appending the intact commits to
  // `commits`; answers the end of the last one (the checkpoint when none).
  Result<Position> scan(SegmentId checkpoint_segment, uint64_t checkpoint_offset,
                        std::vector<Commit>& commits) const;
  // Removes what lies past `last` and opens its segment as the current one.
  Result<void> cut_back(Position last);
  // Fully syncs every kept segment from the checkpoint's on, and the directory.
  Result<void> sync_kept(SegmentId checkpoint_segment);

  Entry& current_entry();
  const Entry& current_entry() const;
  // The open handle of `entry`, opening the file when it is closed and then
  // closing the least recently used idle ones past the open limit. A segment
  // whose file was written since its last full sync is never closed: a
  // handle opened later might not see a write-back failure its sync must
  // report. Only called under the store's main lock.
  Result<FileRef> handle(Entry& entry) const;
  void close_idle() const;
  void close_idle_locked() const;
  bool pinned(SegmentId id) const;
  Result<void> roll_over();
  // The segments below `end` not fully synced since written, in log order.
  std::vector<SegmentId> unsynced_before(SegmentId end) const;
  // Fully syncs them, oldest first; a failure breaks the log.
  Result<void> sync_before(SegmentId end);
  Error broken_error() const;

  std::shared_ptr<FileSystem> fs_;
  std::filesystem::path dir_;
  uint64_t segment_limit_;
  size_t open_limit_;
  // mutable: reads open and close idle handles. The map's shape changes only
  // under the main lock held for writing; Entry::file of a segment that is
  // not pinned, and close_hand_, also under handles_mutex_ held alone (readers
  // of an open handle share it).
  mutable std::map<SegmentId, Entry> files_;
  mutable RwMutex handles_mutex_;
  mutable SegmentId close_hand_{0};  // where the next pass over idle files goes on
  std::vector<uint8_t> buffer_;  // records at files_[current_].size onwards
  std::vector<SegmentId> unsynced_;   // written since their last sync of either kind
  std::vector<SegmentId> barriered_;  // last sync was only a write barrier
  SegmentId current_{1};
  // Bytes of the current segment from its start whose write-back was started.
  uint64_t writeback_started_ = 0;
  std::optional<Error> failure_;  // set by a failed drain or roll-over sync
  // Chunks taken and maybe not yet written, in log order. Changed only under
  // the main lock held alone; written ones are dropped at the next take.
  std::deque<std::shared_ptr<Chunk>> in_flight_;
  uint64_t taken_ = 0;
  std::shared_ptr<Writeout> writeout_ = std::make_shared<Writeout>();
  // The spare next segment. Its own mutex: NextSegment::make fills it with
  // no store lock held; roll_over empties it under the main lock.
  std::shared_ptr<NextSegment::Slot> next_;
  SegmentId next_claimed_{0};  // the last segment handed to claim_next's caller
  struct Maker;
  std::unique_ptr<Maker> maker_;  // make_ahead_in_background's thread
};

struct Segments::Recovered {
  Segments segments;
  std::vector<Commit> commits;  // in log order
};

// Full sync of a directory.
Result<void> sync_dir(FileSystem& fs, const std::filesystem::path& dir);

}  // namespace orvostore
