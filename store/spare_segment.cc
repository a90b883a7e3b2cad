// The spare segment: the next segment file, made and synced ahead by a
// thread of its own so that a roll-over finds it ready.
#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "store/spare_segment.h"
#include "util/try.h"

namespace orvostore {

void Segments::NextSegment::make() {
  std::lock_guard guard(slot_->mutex);
  // Made already, or the roll-over came first and made it itself.
  if ((slot_->file && slot_->id == id_) || id_ <= slot_->current) return;
  const auto path = segment_path(slot_->dir, id_);
  auto file = slot_->fs->create(path);
  if (!file) return;  // the roll-over tries again and reports it
  if (!slot_->fs->sync_dir(slot_->dir)) {
    (void)slot_->fs->remove(path);  // so that the roll-over can create it
    return;
  }
  slot_->id = id_;
  slot_->file = std::move(*file);
}

Result<void> Segments::make_ahead_in_background() {
  if (maker_) return {};
  auto maker = std::make_unique<Maker>();
  try {
    maker->thread = std::thread([m = maker.get()] { m->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::io(e.code()));
  }
  maker_ = std::move(maker);
  return {};
}

std::optional<Segments::NextSegment> Segments::claim_next() {
  const SegmentId next(current_.value + 1);
  if (broken() || next_claimed_ >= next || current_entry().size + buffer_.size() < segment_limit_ / kMakeAheadFrom) {
    return std::nullopt;
  }
  next_claimed_ = next;
  NextSegment out;
  out.slot_ = next_;
  out.id_ = next;
  return out;
}

}  // namespace orvostore
