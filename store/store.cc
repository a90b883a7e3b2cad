#include "store/store.h"

#include <cstdint>
#include <new>
#include <span>
#include <system_error>
#include <utility>

#include "store/read_path.h"
#include "store/runs.h"
#include "store/shared.h"
#include "store/store_internal.h"
#include "store/sync.h"
#include "store/write_path.h"
#include "util/try.h"

namespace orvostore {

namespace {

bool in_range(uint64_t offset, uint64_t len, uint64_t device) {
  return len <= device && offset <= device - len;
}

// An allocation failure is the one exception the store's code can meet; it
// leaves the store's lock broken (see Guarded) and reaches the caller as Io.
template <typename F>
Result<void> no_throw(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Store

Store::Store(std::shared_ptr<Shared> shared, std::thread checkpoint_thread, uint64_t len)
    : shared_(std::move(shared)), checkpoint_thread_(std::move(checkpoint_thread)), len_(len) {}

Store::Store(Store&& other) noexcept
    : shared_(std::move(other.shared_)), checkpoint_thread_(std::move(other.checkpoint_thread_)), len_(other.len_) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    checkpoint_thread_ = std::move(other.checkpoint_thread_);
    len_ = other.len_;
  }
  return *this;
}

Store::~Store() { stop(); }

void Store::stop() {
  if (shared_) shared_->request_stop();
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
  shared_.reset();
}

std::expected<Store, Error> Store::create(const std::filesystem::path& path, uint64_t size) {
  return create_store(path, size, StoreOptions{});
}

std::expected<Store, Error> Store::open(const std::filesystem::path& path) { return open_store(path, StoreOptions{}); }

std::expected<void, Error> Store::read(uint64_t offset, std::span<std::byte> buffer) const {
  if (!shared_) return fail(Error::poisoned());  // a moved-from store
  if (!in_range(offset, buffer.size(), len_)) {
    // Poisoned answers first.
    ORVOLAN_TRY(shared_->lock());
    return fail(Error::out_of_range());
  }
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  return no_throw([&]() -> Result<void> {
    uint64_t done = 0;
    do {
      uint64_t n = run_len(offset + done, out.size() - done);
      if (auto r = read_run(*shared_, offset + done, out.subspan(done, n)); !r) return r;
      done += n;
    } while (done < out.size());
    return {};
  });
}

std::expected<void, Error> Store::write(uint64_t offset, std::span<const std::byte> bytes) const {
  if (!shared_) return fail(Error::poisoned());
  // Before any splitting or encoding: a huge length must cost nothing.
  if (!in_range(offset, bytes.size(), len_)) {
    ORVOLAN_TRY(shared_->lock());
    return fail(Error::out_of_range());
  }
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  HoldStats::last_write() = {};
  return no_throw([&]() -> Result<void> {
    uint64_t done = 0;
    do {  // at least once: a write of nothing still commits what is pending
      uint64_t n = run_len(offset + done, data.size() - done);
      size_t added = 0;
      if (auto r = write_run(*shared_, offset + done, data.subspan(done, n), added); !r) return r;
      shared_->wait_for_backlog(added);  // no lock held
      done += n;
    } while (done < data.size());
    return {};
  });
}

std::expected<void, Error> Store::flush(bool durable) const {
  if (!shared_) return fail(Error::poisoned());
  return no_throw([&] { return flush_all(*shared_, durable); });
}

uint64_t Store::len() const {
  // Fixed at open: never waits for the main lock, which the checkpoint holds
  // across its full sync.
  return len_;
}

// ---------------------------------------------------------------------------
// Inside access

Result<void> checkpoint_now(const Store& store) { return StoreAccess::shared(store).checkpoint(); }

HoldStats& hold_stats(const Store& store) { return StoreAccess::shared(store).hold_stats; }

bool is_poisoned(const Store& store) {
  auto held = StoreAccess::shared(store).inner.lock();
  return !held || (*held)->poisoned;
}

}  // namespace orvostore
