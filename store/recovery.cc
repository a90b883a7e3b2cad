// Recovery at open: the scan of the log from the checkpoint on, which cuts
// it back to the last intact commit.
#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "store/codec.h"
#include "store/messages.h"
#include "store/segment.h"
#include "util/try.h"

namespace orvostore {
namespace {

// The segment number of a directory entry, or nullopt when the entry is not
// a segment: a UTF-8 name ending in ".seg" whose stem is a non-empty
// hexadecimal number (either case) that fits in 32 bits.
std::optional<SegmentId> parse_segment_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".seg";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  uint64_t value = 0;
  for (const char c : stem) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return std::nullopt;  // also every non-ASCII, so every invalid UTF-8, name
    }
    value = value * 16 + digit;
    if (value > UINT32_MAX) return std::nullopt;
  }
  return SegmentId(uint32_t(value));
}

// Reads a segment for the recovery scan in windows of at least kScanWindow
// bytes, so that a scan holds neither a whole segment in memory nor touches
// fresh pages for each one.
class ScanWindow {
 public:
  static constexpr uint64_t kScanWindow = uint64_t(4) << 20;

  ScanWindow(File& file, uint64_t size, std::vector<uint8_t>& buffer)
      : file_(file), size_(size), buf_(buffer) {
    buf_.clear();
  }

  // The bytes from `offset` (below the size) on: at least the whole record
  // its header announces, or else everything up to the end of the file, as
  // verify_record expects.
  Result<std::span<const uint8_t>> from(uint64_t offset) {
    ORVOLAN_TRY(cover(offset, kRecordHeaderSize));
    const auto head = view(offset);
    if (head.size() >= kRecordHeaderSize) {
      const uint64_t need = kRecordHeaderSize + uint64_t(le::get32(&head[8]));
      ORVOLAN_TRY(cover(offset, need));
    }
    return view(offset);
  }

 private:
  Result<void> cover(uint64_t offset, uint64_t need) {
    const uint64_t end = std::min(size_, offset + need);
    if (!buf_.empty() && offset >= base_ && end <= base_ + buf_.size()) return {};
    buf_.resize(std::min(size_ - offset, std::max(need, kScanWindow)));
    base_ = offset;
    if (auto r = file_.read_at(offset, buf_); !r) {
      buf_.clear();
      return r;
    }
    return {};
  }

  std::span<const uint8_t> view(uint64_t offset) const {
    return std::span<const uint8_t>(buf_).subspan(offset - base_);
  }

  File& file_;
  const uint64_t size_;
  std::vector<uint8_t>& buf_;
  uint64_t base_ = 0;
};

}  // namespace

Result<Segments::Recovered> Segments::recover(std::shared_ptr<FileSystem> fs,
                                              const std::filesystem::path& dir,
                                              uint64_t checkpoint_offset,
                                              SegmentId checkpoint_segment,
                                              uint64_t segment_limit, size_t open_limit) {
  Segments segs(fs, dir, segment_limit, open_limit);
  ORVOLAN_TRY(segs.list_files());
  ORVOLAN_TRY(segs.check_checkpoint(checkpoint_segment, checkpoint_offset));
  std::vector<Commit> commits;
  auto last = segs.scan(checkpoint_segment, checkpoint_offset, commits);
  ORVOLAN_TRY(last);
  ORVOLAN_TRY(segs.cut_back(*last));
  ORVOLAN_TRY(segs.sync_kept(checkpoint_segment));
  segs.current_ = last->segment;
  segs.writeback_started_ = segs.files_.at(last->segment).size;  // synced by sync_kept
  return Recovered{std::move(segs), std::move(commits)};
}

Result<void> Segments::list_files() {
  ORVOLAN_TRY(fs_->create_dirs(dir_));
  // The directory's own entry must survive a power loss as well.
  if (dir_.has_parent_path()) {
    ORVOLAN_TRY(fs_->sync_dir(dir_.parent_path()));
  }

  auto names = fs_->list(dir_);
  ORVOLAN_TRY(names);
  for (const auto& name : *names) {
    const auto id = parse_segment_name(name);
    if (!id) continue;
    const auto path = dir_ / name;
    if (files_.contains(*id)) {
      // "1.seg" and "00000001.seg" (or two spellings of one hex number) would
      // be one segment twice; which of them is the log cannot be told.
      return fail(Error::corrupt(store_text::kSameNumber));
    }
    files_.emplace(*id, Entry(nullptr, path));
  }
  // One file open at a time: a store may hold more segments than the process
  // may open files.
  for (auto& [id, entry] : files_) {
    auto file = fs_->open(entry.path);
    ORVOLAN_TRY(file);
    auto len = (*file)->length();
    ORVOLAN_TRY(len);
    entry.size = *len;
  }
  return {};
}

Result<void> Segments::check_checkpoint(SegmentId checkpoint_segment, uint64_t checkpoint_offset) const {
  auto ckpt = files_.find(checkpoint_segment);
  if (ckpt == files_.end() && checkpoint_offset > 0) {
    return fail(Error::corrupt(store_text::kLiveSegmentMissing));
  }
  if (ckpt != files_.end() && ckpt->second.size < checkpoint_offset) {
    return fail(Error::corrupt(store_text::kShorterThanCheckpoint));
  }
  return {};
}

Result<Position> Segments::scan(SegmentId checkpoint_segment, uint64_t checkpoint_offset,
                                std::vector<Commit>& commits) const {
  // Nothing on disk changes before the scan has finished, so a NewerFormat
  // failure leaves every file as it was.
  Position last{checkpoint_segment, checkpoint_offset};
  std::vector<uint8_t> scan_buffer;  // reused from segment to segment
  for (auto it = files_.lower_bound(checkpoint_segment); it != files_.end(); ++it) {
    const auto& [id, entry] = *it;
    auto file = fs_->open(entry.path);
    ORVOLAN_TRY(file);
    ScanWindow window(**file, entry.size, scan_buffer);
    uint64_t at = id == checkpoint_segment ? checkpoint_offset : 0;
    bool ended = false;
    while (at < entry.size) {
      auto bytes = window.from(at);
      ORVOLAN_TRY(bytes);
      auto rec = verify_record(*bytes);
      if (!rec) {
        if (rec.error().is(Error::Kind::NewerFormat)) return fail(std::move(rec.error()));
        ended = true;
        break;
      }
      const auto& h = rec->header;
      if (h.kind == RecordKind::Commit && blake3(rec->payload) != h.hash) {
        ended = true;
        break;
      }
      at += kRecordHeaderSize + h.len;
      if (h.kind == RecordKind::Commit) {
        last = Position{id, at};
        commits.push_back(Commit{std::vector<uint8_t>(rec->payload.begin(), rec->payload.end()), last});
      }
    }
    if (ended) break;
    // A roll-over leaves the closed segment at least segment_limit long, and
    // does not sync it: a shorter one with a successor lost its tail to a
    // power loss while write-back reached the next one. The log ends here;
    // the successors' commits follow the hole and are cut like a torn tail.
    if (entry.size < segment_limit_ && std::next(it) != files_.end()) break;
  }
  return last;
}

Result<void> Segments::cut_back(Position last) {
  // Later segments go first, newest first, and their removal is made durable
  // before last's segment is cut: a crash part-way then never leaves a later
  // segment's commits behind a cut (or missing) earlier one.
  std::vector<SegmentId> later;
  for (auto it = files_.upper_bound(last.segment); it != files_.end(); ++it) {
    later.push_back(it->first);
  }
  for (auto id = later.rbegin(); id != later.rend(); ++id) {
    ORVOLAN_TRY(fs_->remove(files_.at(*id).path));
    files_.erase(*id);
  }
  if (!later.empty()) {
    ORVOLAN_TRY(fs_->sync_dir(dir_));
  }

  if (auto it = files_.find(last.segment); it == files_.end()) {
    // Only the checkpoint's own segment at offset 0 can be missing here (a new
    // store): any commit found lies in an existing file.
    const auto path = segment_path(dir_, last.segment);
    auto file = fs_->create(path);
    ORVOLAN_TRY(file);
    files_.emplace(last.segment, Entry(std::move(*file), path));
  } else {
    auto file = fs_->open(it->second.path);
    ORVOLAN_TRY(file);
    if (it->second.size != last.offset) {
      ORVOLAN_TRY((*file)->set_length(last.offset));
      it->second.size = last.offset;
    }
    it->second.file = std::move(*file);  // the current segment stays open
  }
  return {};
}

Result<void> Segments::sync_kept(SegmentId checkpoint_segment) {
  // The returned commits count as durable, yet they may sit only in the
  // page cache (the process ended, the machine did not): sync every kept
  // segment from the checkpoint's on.
  for (auto it = files_.lower_bound(checkpoint_segment); it != files_.end(); ++it) {
    FileRef file = it->second.file;
    if (!file) {
      auto opened = fs_->open(it->second.path);
      ORVOLAN_TRY(opened);
      file = std::move(*opened);
    }
    ORVOLAN_TRY(file->sync());
  }
  return fs_->sync_dir(dir_);
}

}  // namespace orvostore
