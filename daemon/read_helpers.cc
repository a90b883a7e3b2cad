#include "daemon/read_helpers.h"

#include <utility>

#include "util/cpu_relax.h"

namespace orvod {

ReadHelpers::ReadHelpers(unsigned threads) : helpers_(threads) {
  for (auto& h : helpers_) h.thread = std::thread([this, &h] { run(h); });
}

ReadHelpers::~ReadHelpers() {
  for (auto& h : helpers_) {
    h.stop.store(true);
    h.wake.release();
  }
  for (auto& h : helpers_) h.thread.join();
}

void ReadHelpers::standby(unsigned n) {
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

ReadHelpers::Offered ReadHelpers::offer(const std::function<void()>& job) {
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

ReadHelpers::Offered ReadHelpers::offer_or_keep(const std::function<void()>& job) {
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

void ReadHelpers::run(Helper& h) {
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

bool ReadHelpers::has_kept() {
  std::lock_guard lock(kept_mu_);
  return !kept_.empty();
}

void ReadHelpers::run_kept() {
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
bool ReadHelpers::await_job(Helper& h) {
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

}  // namespace orvod
