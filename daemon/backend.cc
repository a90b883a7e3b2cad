#include "daemon/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/output.h"
#include "util/cpu_relax.h"

namespace orvod {

namespace {

BackendStatus io_error(std::string_view message) {
  print_line(fmt::format("orvod: i/o error: {}", message));
  return BackendStatus::Io;
}

BackendStatus io_errno(int err) { return io_error(std::strerror(err)); }

BackendStatus store_error(const orvostore::Error& e) {
  if (e.is(orvostore::Error::Kind::OutOfRange)) return BackendStatus::NoSpace;
  return io_error(e.message());
}

constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

std::expected<std::shared_ptr<Backend>, ErrorChain> Backend::open_file(const std::filesystem::path& path) {
  // 0666 has no effect: without O_CREAT nothing is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrorChain::from_errno(errno));
  return std::shared_ptr<Backend>(new Backend(File{fd}));
}

// A few threads that sleep until a large read hands them a part. Each has a
// wake-up of its own and is woken directly by whoever hands it a job (the
// blocking pool's shared queue wakes its idle threads one after the other,
// each some tens of microseconds after the one before).
//
// Waking a sleeping thread takes tens of microseconds here, about what a
// part takes to read; so a read that is about to be queued for the pool wakes
// the helpers it will use beforehand (standby): they then look for a job for
// a while, and take their parts with no wake-up when the read starts within
// it. A helper that got none sleeps again.
class ReadHelpers {
 public:
  // How long a helper woken ahead of a job looks for one. The pool's own
  // wake-up, which the read waits for, takes some tens of microseconds.
  static constexpr std::chrono::microseconds kStandby{250};

  explicit ReadHelpers(unsigned threads) : helpers_(threads) {
    for (auto& h : helpers_) h.thread = std::thread([this, &h] { run(h); });
  }
  ~ReadHelpers() {
    for (auto& h : helpers_) {
      h.stop.store(true);
      h.wake.release();
    }
    for (auto& h : helpers_) h.thread.join();
  }

  // Has up to `n` helpers look for a job: those looking already count,
  // sleeping ones are woken.
  void standby(unsigned n) {
    for (auto& h : helpers_) {
      if (n == 0) return;
      uint32_t s = kAsleep;
      if (h.state.compare_exchange_strong(s, kLooking, std::memory_order_acq_rel)) {
        h.wake.release();
        --n;
      } else if (s == kLooking) {
        --n;
      }
    }
  }

  enum class Offered { kNone, kLooking, kWoken };
  // Hands `job` to an idle helper, one that is looking first (it takes the
  // job with no wake-up); kNone when all are busy.
  Offered offer(const std::function<void()>& job) {
    for (const uint32_t from : {kLooking, kAsleep}) {
      for (auto& h : helpers_) {
        uint32_t s = from;
        if (!h.state.compare_exchange_strong(s, kHanding, std::memory_order_acquire)) continue;
        try {
          h.job = job;
        } catch (...) {
          h.state.store(from, std::memory_order_release);
          throw;
        }
        h.state.store(kHanded, std::memory_order_release);
        if (from == kLooking) return Offered::kLooking;
        h.wake.release();
        return Offered::kWoken;
      }
    }
    return Offered::kNone;
  }

  // As offer, but work that nobody waits for (a read-ahead) is not lost
  // when every helper is busy: it is kept for the first one that finishes
  // its job (kNone then means kept).
  Offered offer_or_keep(const std::function<void()>& job) {
    const Offered offered = offer(job);
    if (offered != Offered::kNone) return offered;
    {
      std::lock_guard lock(kept_mu_);
      kept_.push_back(job);
    }
    // A helper that went idle after the offer looked at it has not seen the
    // job: hand it the kept ones. One still busy looks when it is done.
    return offer([this] { run_kept(); });
  }

 private:
  // kAsleep -> kLooking (standby) -> kAsleep (none came) or kHanding;
  // kAsleep or kLooking -> kHanding (offer: `job` being written) -> kHanded
  // -> kAsleep (the helper ran it). Only the helper leaves kLooking for
  // kAsleep and kHanded for kAsleep; only an offer enters kHanding.
  enum State : uint32_t { kAsleep, kLooking, kHanding, kHanded };
  struct Helper {
    std::atomic<uint32_t> state{kAsleep};
    std::counting_semaphore<> wake{0};  // released on each way out of kAsleep, and by the stop
    std::function<void()> job;          // written in kHanding, run in kHanded
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  void run(Helper& h) {
    for (;;) {
      h.wake.acquire();
      if (h.stop.load()) return;
      if (!await_job(h)) continue;
      h.job();
      h.job = nullptr;
      h.state.store(kAsleep, std::memory_order_release);
      // Asleep first, then the look: a job kept after the look finds this
      // helper asleep and hands it the kept ones.
      if (has_kept()) (void)offer([this] { run_kept(); });
    }
  }

  bool has_kept() {
    std::lock_guard lock(kept_mu_);
    return !kept_.empty();
  }

  void run_kept() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(kept_mu_);
        if (kept_.empty()) return;
        job = std::move(kept_.front());
        kept_.pop_front();
      }
      job();
    }
  }

  // After a wake-up: true once a job is handed over; false (and asleep
  // again) when standing by ran out with none, or the helpers stop. A helper
  // standing by first spins; past kSpin it yields between looks, so that on a
  // busy machine it keeps no thread with work from its processor.
  static bool await_job(Helper& h) {
    constexpr std::chrono::microseconds kSpin{20};
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (unsigned looks = 1;; ++looks) {
      uint32_t s = h.state.load(std::memory_order_acquire);
      if (s == kHanded) return true;
      // Looking at the clock costs more than a look at the state.
      if (s == kLooking && (yielding || looks % 64 == 0)) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (h.stop.load(std::memory_order_relaxed) || waited >= kStandby) {
          if (h.state.compare_exchange_strong(s, kAsleep, std::memory_order_acq_rel)) return false;
          continue;  // a job is being handed over
        }
        yielding = waited >= kSpin;
      }
      if (yielding) {
        std::this_thread::yield();
      } else {
        orvolan::cpu_relax();
      }
    }
  }

  std::vector<Helper> helpers_;
  std::mutex kept_mu_;
  std::deque<std::function<void()>> kept_;  // offered while every helper was busy
};

namespace {

// A store read cut into parts: each thread that joins takes the next part
// nobody has taken yet, until none is left. Held by the helpers' jobs too,
// which may run after the read has returned: they then find nothing to take
// and touch nothing else. Whoever takes a part first wakes the next helper
// (waking one costs the waker some microseconds: the caller starts reading
// after one wake-up instead of after all of them); helpers standing by are
// handed theirs all at once, which costs no wake-up.
struct SplitRead : std::enable_shared_from_this<SplitRead> {
  const orvostore::Store* store = nullptr;
  ReadHelpers* helpers = nullptr;  // used only with a part taken: the read is still running
  std::atomic<unsigned> to_wake{0};
  uint64_t offset = 0;
  std::byte* data = nullptr;
  size_t size = 0;
  size_t part = 0;  // bytes per part before the cuts move to block boundaries
  unsigned parts = 0;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> done{0};
  orvolan::UninitBytes owned;  // a read-ahead's buffer (`data` points into it)
  bool unawaited = false;      // a read-ahead: no caller takes the parts the helpers leave
  std::mutex mu;
  unsigned failed_part = std::numeric_limits<unsigned>::max();  // under mu
  std::optional<std::string> failure;                           // under mu

  // A read of `size` bytes at `offset` into `data`, cut into `parts`;
  // `to_wake` helpers are handed a part (the rest is for whoever waits).
  static std::shared_ptr<SplitRead> make(const orvostore::Store* store, ReadHelpers* helpers, uint64_t offset,
                                         std::byte* data, size_t size, unsigned parts, unsigned to_wake) {
    auto cut = std::make_shared<SplitRead>();
    cut->store = store;
    cut->helpers = helpers;
    cut->offset = offset;
    cut->data = data;
    cut->size = size;
    cut->part = size / parts;
    cut->parts = parts;
    cut->to_wake = to_wake;
    return cut;
  }

  void take_parts() {
    bool first = true;
    for (unsigned i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) {
      if (first) wake_next();
      first = false;
      const size_t at = cut(i);
      const size_t len = cut(i + 1) - at;
      std::optional<std::string> error;
      try {
        auto r = store->read(offset + at, std::span(data + at, len));
        if (!r) error = r.error().message();
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (error) {
        std::lock_guard lock(mu);
        // The first part's failure in device order is the one reported.
        if (i < failed_part) {
          failed_part = i;
          failure = std::move(error);
        }
      }
      done.fetch_add(1, std::memory_order_release);
      done.notify_all();
    }
  }

  // Where part i starts, relative to the read: on a block boundary of the
  // device (so that no block is decoded twice), `size` for i == parts.
  size_t cut(unsigned i) const {
    if (i == 0) return 0;
    if (i >= parts) return size;
    const uint64_t at = offset + uint64_t{i} * part;
    const uint64_t aligned = (at + orvostore::kBlockSize - 1) / orvostore::kBlockSize * orvostore::kBlockSize;
    return static_cast<size_t>(std::min<uint64_t>(aligned - offset, size));
  }

  void wake_next() {
    for (unsigned w = to_wake.load(); w > 0;) {
      if (!to_wake.compare_exchange_weak(w, w - 1)) continue;
      ReadHelpers::Offered offered = ReadHelpers::Offered::kNone;
      try {
        auto job = [self = shared_from_this()] { self->take_parts(); };
        offered = unawaited ? helpers->offer_or_keep(job) : helpers->offer(job);
      } catch (...) {
        // The parts go to those already reading.
      }
      // Kept for a helper that is busy now, whose first part wakes the next.
      if (offered == ReadHelpers::Offered::kNone && unawaited) return;
      if (offered == ReadHelpers::Offered::kNone) to_wake.store(0);
      // A helper that was looking took the job with no wake-up: the next one
      // is handed its job at once. A woken one hands on the next itself.
      if (offered != ReadHelpers::Offered::kLooking) return;
      w = to_wake.load();
    }
  }

  // No part starts from now on; those begun still end.
  void abandon() { next.store(parts); }

  // The other parts end about when the caller's do, so the caller first
  // watches for a while (a sleep and its wake-up cost tens of microseconds
  // here), then sleeps.
  void wait_all() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (done.load(std::memory_order_acquire) < parts && std::chrono::steady_clock::now() < until) {
    }
    for (unsigned d = done.load(std::memory_order_acquire); d < parts;
         d = done.load(std::memory_order_acquire))
      done.wait(d, std::memory_order_acquire);
  }
};

// Below this a read is not cut: waking another thread costs more than it saves.
constexpr size_t kMinPartBytes = 128 * 1024;
// Threads one read may keep busy, shared out among the reads in flight.
constexpr unsigned kReadThreads = 4;
// Parts of one read: small enough that a helper that wakes late takes fewer.
constexpr uint64_t kMaxParts = 8;

// How a read of `n` bytes is cut while `others` reads run: the threads it
// may use and its parts (1: not cut).
struct Cut {
  unsigned threads;
  unsigned parts;
};
Cut cut_for(uint64_t n, unsigned others) {
  const unsigned threads = std::max(1u, kReadThreads / (others + 1));
  const unsigned parts = threads > 1 ? static_cast<unsigned>(std::min<uint64_t>(n / kMinPartBytes, kMaxParts)) : 1;
  return Cut{threads, parts};
}

// The bytes of a read of `count` at `offset` that lie on a device of `len`
// bytes, and whether the asked range reaches the device's end (an end past
// the 64-bit range is past the device).
struct Clipped {
  uint64_t n;
  bool eof;
};
Clipped clip(uint64_t offset, uint32_t count, uint64_t len) {
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) + count;
  const unsigned __int128 clipped = std::min<unsigned __int128>(end, len);
  return {clipped > offset ? static_cast<uint64_t>(clipped - offset) : 0, end >= len};
}

}  // namespace

// A read of the range after a sequential read, begun by the helpers alone
// before anyone asked for it: at depth 1 the next read then finds its bytes
// decoded while the reply before it was on its way. Held in ahead_ until the
// next split read takes it (its range) or drops it (any other); its parts
// read into the cut's own buffer, which lives as long as the cut.
struct ReadAhead {
  std::shared_ptr<SplitRead> cut;  // its range: cut->offset, cut->size
  uint64_t changes = 0;            // Backend::changes_ before its first part began

  bool covers(uint64_t offset, uint64_t n) const { return cut->offset == offset && cut->size == n; }
};

Backend::Backend(File f) : device_(f) {}
Backend::Backend(orvostore::Store s)
    : device_(std::move(s)), helpers_(std::make_unique<ReadHelpers>(kReadThreads - 1)) {}

std::shared_ptr<Backend> Backend::from_store(orvostore::Store store) {
  return std::shared_ptr<Backend>(new Backend(std::move(store)));
}

Backend::~Backend() {
  if (auto* f = std::get_if<File>(&device_)) ::close(f->fd);
}

void Backend::expect_read(uint32_t count) const {
  if (!helpers_) return;
  const Cut cut = cut_for(count, reads_in_flight_.load(std::memory_order_relaxed));
  if (cut.parts > 1) helpers_->standby(std::min(cut.threads, cut.parts) - 1);
}

BackendResult<uint64_t> Backend::len() const {
  if (auto* s = store()) return s->len();
  struct stat st {};
  if (::fstat(std::get<File>(device_).fd, &st) != 0) return std::unexpected(io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

BackendResult<std::pair<orvolan::UninitBytes, bool>> Backend::read(uint64_t offset, uint32_t count,
                                                                   bool split) const {
  auto len = this->len();
  if (!len) return std::unexpected(len.error());
  const auto [n, eof] = clip(offset, count, *len);
  // Not zeroed: a store read fills every byte (holes as zeros) and the file
  // read fills all n or fails. Made once a read-ahead has not answered.
  orvolan::UninitBytes buf;
  if (n > 0) {
    if (auto* s = store()) {
      struct InFlight {
        std::atomic<unsigned>& count;
        ~InFlight() { count.fetch_sub(1, std::memory_order_relaxed); }
      } in_flight{reads_in_flight_};
      const unsigned others = reads_in_flight_.fetch_add(1, std::memory_order_relaxed);
      // Threads this read may use: fewer while other reads run.
      const Cut cut_as = split ? cut_for(n, others) : Cut{1, 1};
      const unsigned threads = cut_as.threads;
      const unsigned parts = cut_as.parts;
      std::optional<std::string> failure;
      std::optional<std::pair<orvolan::UninitBytes, bool>> ahead;
      if (split) ahead = take_ahead(offset, n);
      if (ahead) {
        ahead->second = eof;
        read_ahead_after(offset, n, true, *len, others);
        return std::move(*ahead);
      }
      buf = orvolan::UninitBytes(n);
      if (parts <= 1) {
        auto r = s->read(offset, std::as_writable_bytes(std::span(buf)));
        if (!r) failure = r.error().message();
      } else {
        auto cut = SplitRead::make(s, helpers_.get(), offset, reinterpret_cast<std::byte*>(buf.data()), n, parts,
                                   std::min(threads, parts) - 1);
        cut->take_parts();
        cut->wait_all();
        std::lock_guard lock(cut->mu);
        failure = std::move(cut->failure);
      }
      if (failure) return std::unexpected(io_error(*failure));
      if (split) read_ahead_after(offset, n, false, *len, others);
    } else {
      buf = orvolan::UninitBytes(n);
      const int fd = std::get<File>(device_).fd;
      size_t done = 0;
      while (done < n) {
        ssize_t r = ::pread(fd, buf.data() + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(io_errno(errno));
        }
        if (r == 0) return std::unexpected(io_error("failed to fill whole buffer"));
        done += static_cast<size_t>(r);
      }
    }
  }
  return std::pair{std::move(buf), eof};
}

std::optional<std::pair<orvolan::UninitBytes, bool>> Backend::take_ahead(uint64_t offset, uint64_t n) const {
  std::shared_ptr<ReadAhead> a;
  {
    std::lock_guard lock(ahead_mu_);
    a = std::move(ahead_);
  }
  if (!a) return std::nullopt;
  SplitRead& cut = *a->cut;
  if (!a->covers(offset, n)) {
    cut.abandon();
    return std::nullopt;
  }
  // Parts nobody has begun are read here, as in any split read.
  cut.take_parts();
  cut.wait_all();
  {
    std::lock_guard lock(cut.mu);
    if (cut.failure) return std::nullopt;  // read again, and the failure reported then
  }
  // A write that returned since the read-ahead began may have changed the
  // range; one still running is concurrent with this read either way.
  if (changes_.load(std::memory_order_acquire) != a->changes) return std::nullopt;
  // The store answers this read as it would any other now: a poisoned one
  // refuses it (the read below then meets the refusal itself).
  if (!store()->read(offset, {})) return std::nullopt;
  // Every part is done: no helper touches the buffer any more.
  return std::pair{std::move(cut.owned), false};
}

void Backend::read_ahead_after(uint64_t offset, uint64_t n, bool taken, uint64_t len,
                               unsigned others) const {
  const uint64_t at = offset + n;
  std::shared_ptr<ReadAhead> a;
  {
    std::lock_guard lock(ahead_mu_);
    const bool follows = taken || offset == last_end_;
    last_end_ = at;
    // Only a lone sequential stream of large reads: with other reads
    // running the helpers are theirs, and a read too small to cut gains
    // nothing.
    if (!follows || others > 0 || n < 2 * kMinPartBytes || at >= len || ahead_) return;
    const uint64_t next = std::min(n, len - at);
    const Cut c = cut_for(next, 0);
    if (c.parts <= 1) return;
    a = std::make_shared<ReadAhead>();
    // Before any part begins: a write returning after this makes it stale.
    a->changes = changes_.load(std::memory_order_acquire);
    orvolan::UninitBytes owned(next);
    auto* data = reinterpret_cast<std::byte*>(owned.data());
    a->cut = SplitRead::make(store(), helpers_.get(), at, data, next, c.parts, std::min(c.threads, c.parts));
    a->cut->owned = std::move(owned);
    a->cut->unawaited = true;
    ahead_ = a;
  }
  // Outside the lock: handing a helper its job may wake it.
  a->cut->wake_next();
}

BackendResult<void> Backend::write(uint64_t offset, std::span<const uint8_t> bytes) const {
  if (auto* s = store()) {
    struct Changed {
      std::atomic<uint64_t>& changes;
      ~Changed() { changes.fetch_add(1, std::memory_order_release); }
    } changed{changes_};
    auto r = s->write(offset, std::as_bytes(bytes));
    if (!r) return std::unexpected(store_error(r.error()));
    return {};
  }
  if (offset > kMaxFileOffset || bytes.size() > kMaxFileOffset - offset)
    return std::unexpected(io_errno(EFBIG));
  const int fd = std::get<File>(device_).fd;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (w == 0) return std::unexpected(io_error("failed to write whole buffer"));
    done += static_cast<size_t>(w);
  }
  return {};
}

BackendResult<void> Backend::flush(bool durable) const {
  if (auto* s = store()) {
    auto r = s->flush(durable);
    if (!r) return std::unexpected(io_error(r.error().message()));
    return {};
  }
  if (sync_failed_.load()) return std::unexpected(io_error("an earlier sync of the image file failed"));
  const int fd = std::get<File>(device_).fd;
  // fsync stands in for a full sync, fdatasync for a write barrier. Retried
  // only when interrupted.
  while ((durable ? ::fsync(fd) : ::fdatasync(fd)) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    sync_failed_.store(true);
    return std::unexpected(io_errno(err));
  }
  return {};
}

BackendResult<void> Backend::set_file_len(uint64_t size) const {
  if (size > kMaxFileOffset) return std::unexpected(io_errno(EFBIG));
  while (::ftruncate(std::get<File>(device_).fd, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(io_errno(errno));
  }
  return {};
}

}  // namespace orvod
