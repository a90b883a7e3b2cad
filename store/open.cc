// Opening a store (recovery and the replay of the commits after the
// checkpoint) and creating one.
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/delta.h"
#include "store/dir_lock.h"
#include "store/messages.h"
#include "store/meta.h"
#include "store/objects.h"
#include "store/segment.h"
#include "store/shared.h"
#include "store/store_internal.h"
#include "store/tree.h"
#include "util/try.h"
#include "util/utf8.h"

namespace orvostore {

namespace {

bool is_missing(const Error& e) {
  return e.is(Error::Kind::Io) && e.source() == std::errc::no_such_file_or_directory;
}

// Replays the commits found after the checkpoint, in log order: into the
// metadata, the tree, and the orphans (blocks the commits left unreferenced).
Result<void> replay_commits(const std::vector<Segments::Commit>& commits, Tree& tree, Core& core) {
  for (const Segments::Commit& commit : commits) {
    auto delta = Delta::decode(commit.payload);
    ORVOLAN_TRY(delta);
    for (const auto& [id, object] : delta->objects) {
      if (object && object->kind == RecordKind::Block && object->refs == 0) core.orphans.push_back(id);
    }
    // Delta::decode does not know the device; a block entry past it can only
    // come from damage, and would otherwise land in another block's slot.
    if (!delta->blocks.empty() && delta->blocks.rbegin()->first >= core.meta.blocks()) {
      return fail(Error::corrupt(store_text::kBlockOutsideDevice));
    }
    if (delta->head) tree.reset(*delta->head);
    core.meta.replay(*delta, commit.end);
    for (const auto& [block, id] : delta->blocks) {
      ORVOLAN_TRY(tree.set(core, block, id));
    }
  }
  return {};
}

// Drops the live counters of segments that are gone; a missing segment that
// still holds live objects is damage.
Result<void> drop_missing_segments(Core& core) {
  std::vector<SegmentId> gone;
  for (const auto& [segment, bytes] : core.meta.live) {
    if (core.segments.contains(segment)) continue;
    if (bytes > 0) return fail(Error::corrupt(store_text::kLiveSegmentMissing));
    gone.push_back(segment);
  }
  for (SegmentId segment : gone) core.meta.drop_segment(segment);
  return {};
}

}  // namespace

Result<Store> open_store(const std::filesystem::path& path, StoreOptions options) {
  const auto db_path = path / "meta.db";
  auto open_db = [&] { return options.open_kv ? options.open_kv(db_path) : open_kv_store(db_path); };
  auto lock = DirLock::acquire(path);
  if (!lock) {
    // No directory to lock is no database to open either: report it the way
    // the database does, so that a missing store reads as the metadata
    // failure it is and not as a bare system error.
    const int err = lock.error().source().value();
    if (lock.error().is(Error::Kind::Io) && (err == ENOENT || err == ENOTDIR)) {
      ORVOLAN_TRY(open_db());
    }
    return fail(std::move(lock.error()));
  }

  auto db = open_db();
  ORVOLAN_TRY(db);
  auto meta = Meta::open(std::move(*db));
  ORVOLAN_TRY(meta);

  const Position checkpoint = meta->checkpoint_position;
  auto recovered = Segments::recover(options.fs, path / "segments", checkpoint.offset, checkpoint.segment,
                                     options.segment_limit, options.open_segments);
  ORVOLAN_TRY(recovered);
  ORVOLAN_TRY(recovered->segments.make_ahead_in_background());

  auto height = tree_height(meta->blocks());
  ORVOLAN_TRY(height);
  Tree tree(*height, meta->head);
  Core core(std::move(*meta), std::move(recovered->segments), NodeCache::kDefaultBytes,
            options.location_slots.value_or(LocationCache::kDefaultSlots));

  ORVOLAN_TRY(replay_commits(recovered->commits, tree, core));
  ORVOLAN_TRY(drop_missing_segments(core));

  // The overlay holds what the last checkpoint has not covered yet, up to
  // about twice the backlog budget while a checkpoint runs. Sized for that
  // now, it does not rehash its whole content under the main lock as it
  // first grows (a millisecond or more per doubling past 64k entries).
  const size_t overlay_room = 2 * options.backlog_objects.value_or(Shared::kBacklogObjects);
  core.meta.reserve_overlay(overlay_room);

  const uint64_t len = core.meta.blocks() << kBlockShift;
  std::shared_ptr<KvStore> database = core.meta.db();
  auto shared = std::make_shared<Shared>(std::move(tree), std::move(core), std::move(*lock));
  shared->database = std::move(database);
  if (options.backlog_objects) shared->backlog_limit = *options.backlog_objects;
  std::thread thread;
  if (options.checkpoint_thread) {
    try {
      thread = std::thread([shared] {
        try {
          shared->run_checkpoints();
        } catch (...) {
          // A fault ends the thread; the store's locks record it (a broken
          // lock refuses later callers) and dropping the store ignores it.
        }
      });
    } catch (const std::system_error& e) {
      return fail(Error::io(e.code()));
    }
    shared->throttle = true;
    // "orvostore-checkpoint" is longer than the 15 characters Linux allows;
    // naming is best effort.
    (void)pthread_setname_np(thread.native_handle(), "orvostore-ckpt");
  }
  return StoreAccess::make(std::move(shared), std::move(thread), len);
}

Result<Store> create_store(const std::filesystem::path& path_in, uint64_t size, StoreOptions options) {
  auto blocks = blocks_for_size(size);
  ORVOLAN_TRY(blocks);

  std::filesystem::path path = path_in;
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();  // "a/b/" is "a/b"
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument),
                          std::string(store_text::kNoFinalComponent)));
  }

  FileSystem& fs = *options.fs;
  if (auto listed = fs.list(path); listed) {
    if (!listed->empty()) return fail(Error::already_exists());
  } else if (!is_missing(listed.error())) {
    return fail(std::move(listed.error()));
  }

  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path staging = parent / fmt::format(".{}.creating", orvolan::lossy_utf8(name));
  ORVOLAN_TRY(fs.remove_all(staging));
  ORVOLAN_TRY(fs.create_dirs(staging));
  ORVOLAN_TRY(Meta::create(staging / "meta.db", *blocks));
  // Synced before the rename makes it visible.
  ORVOLAN_TRY(sync_dir(fs, staging));
  ORVOLAN_TRY(fs.rename(staging, path));
  ORVOLAN_TRY(sync_dir(fs, parent));
  return open_store(path, std::move(options));
}

}  // namespace orvostore
