/*
 * Hands out read transactions on the metadata store for object lookups: one cached View per thread
 * slot, taken and given back by atomic exchange, and one shared fallback transaction behind a
 * mutex for when a slot yields none. Lookups go through with_view, which picks the slot from the
 * calling thread and reads object rows from a table whose handle is opened once and cached.
 * reset_all resets the slots' transactions in place; take renews such a view before its next use.
 */
#include <memory>
#include <span>
#include <utility>

#include "store/messages.h"
#include "store/meta.h"
#include "store/meta_layout.h"
#include "store/rw_mutex.h"
#include "util/try.h"

namespace orvostore {

using namespace meta_layout;

Result<std::unique_ptr<ReadViews>> ReadViews::open(std::shared_ptr<KvStore> db) {
  std::unique_ptr<ReadViews> views(new ReadViews(std::move(db)));
  auto txn = views->db_->begin_read();
  ORVOLAN_TRY(txn);
  (*txn)->reset();
  views->fallback_ = std::move(*txn);
  return views;
}

ReadViews::~ReadViews() {
  for (Slot& slot : slots_) delete slot.view.exchange(nullptr);
}

Result<std::unique_ptr<ReadViews::View>> ReadViews::take(size_t slot) {
  // Exchanging in null leaves the slot empty while the view is in use, so another thread on the
  // same slot begins its own transaction instead of sharing this one.
  std::unique_ptr<View> view(slots_[slot].view.exchange(nullptr, std::memory_order_acquire));
  if (view) {
    if (!view->active) {
      ORVOLAN_TRY(view->txn->renew());  // a failed one is dropped
      view->active = true;
    }
    return view;
  }
  auto txn = db_->begin_read();
  ORVOLAN_TRY(txn);
  view = std::make_unique<View>();
  view->txn = std::move(*txn);
  view->active = true;
  return view;
}

void ReadViews::give_back(size_t slot, std::unique_ptr<View> view) {
  View* empty = nullptr;
  // If the slot was refilled meanwhile the exchange fails, and the view, still owned by the
  // unique_ptr, is destroyed on return.
  if (slots_[slot].view.compare_exchange_strong(empty, view.get(), std::memory_order_release)) (void)view.release();
}

void ReadViews::reset_all() {
  for (Slot& slot : slots_) {
    View* view = slot.view.load(std::memory_order_acquire);
    if (view != nullptr && view->active) {
      view->txn->reset();
      view->active = false;
    }
  }
}

Result<KvTable> ReadViews::objects_table(KvReadTransaction& txn) {
  int64_t handle = objects_.load(std::memory_order_relaxed);
  // A negative value means no handle is cached yet; the first lookup opens the table in its own
  // transaction and stores the handle for later ones.
  if (handle < 0) {
    auto table = txn.open_table(kObjectsTable);
    ORVOLAN_TRY(table);
    handle = int64_t(table->handle);
    objects_.store(handle, std::memory_order_relaxed);
  }
  return KvTable{unsigned(handle)};
}

template <typename F>
Result<void> ReadViews::with_view(F&& lookup) {
  const size_t slot = thread_slot(kSlots);
  auto view = take(slot);
  if (view) {
    auto done = lookup(*(*view)->txn);
    give_back(slot, std::move(*view));
    return done;
  }
  // No transaction to spare: one shared by such readers, one at a time.
  std::lock_guard guard(fallback_mutex_);
  // A fallback whose renew fails is dropped and a fresh transaction begun in its place.
  if (fallback_ && !fallback_->renew()) fallback_.reset();
  if (!fallback_) {
    auto opened = db_->begin_read();
    if (!opened) return fail(std::move(opened.error()));
    fallback_ = std::move(*opened);
  }
  auto done = lookup(*fallback_);
  fallback_->reset();
  return done;
}

Result<std::optional<Object>> ReadViews::object(ObjectId id) {
  std::optional<Object> found;
  ORVOLAN_TRY(with_view([&](KvReadTransaction& txn) -> Result<void> {
    auto table = objects_table(txn);
    ORVOLAN_TRY(table);
    auto row = txn.get(*table, id_key(id));
    ORVOLAN_TRY(row);
    if (!*row) return {};
    auto object = decode_object_row(**row, store_text::kBadObjectRow);
    ORVOLAN_TRY(object);
    found = *object;
    return {};
  }));
  return found;
}

Result<void> ReadViews::objects(std::span<const ObjectId> ids, std::span<std::optional<Object>> rows) {
  // Ids past rows.size() are ignored, and rows past ids.size() are left untouched.
  ids = ids.first(std::min(ids.size(), rows.size()));
  if (ids.empty()) return {};
  return with_view([&](KvReadTransaction& txn) -> Result<void> {
    auto table = objects_table(txn);
    ORVOLAN_TRY(table);
    // The keys, a batch at a time: no allocation.
    constexpr size_t kBatch = 64;
    std::array<std::array<uint8_t, 8>, kBatch> keys;
    std::array<KvBytes, kBatch> views;
    for (size_t base = 0; base < ids.size(); base += kBatch) {
      // Example: 150 ids make batches of 64, 64 and 22; the views point into keys, which stay
      // alive until get_each returns.
      const size_t n = std::min(kBatch, ids.size() - base);
      for (size_t i = 0; i < n; ++i) {
        keys[i] = id_key(ids[base + i]);
        views[i] = KvBytes(keys[i]);
      }
      ORVOLAN_TRY(txn.get_each(*table, std::span(views.data(), n),
                               [&](size_t i, std::optional<KvBytes> row) -> Result<void> {
                                 // Cleared first, so an id with no row leaves nullopt rather than
                                 // an earlier value.
                                 rows[base + i].reset();
                                 if (!row) return {};
                                 auto object = decode_object_row(*row, store_text::kBadObjectRow);
                                 ORVOLAN_TRY(object);
                                 rows[base + i] = *object;
                                 return {};
                               }));
    }
    return {};
  });
}

}  // namespace orvostore
