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
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace orvod {

class ReadHelpers {
 public:
  // How long a helper woken ahead of a job looks for one. The pool's own
  // wake-up, which the read waits for, takes some tens of microseconds.
  static constexpr std::chrono::microseconds kStandby{250};

  explicit ReadHelpers(unsigned threads);
  ~ReadHelpers();
  ReadHelpers(const ReadHelpers&) = delete;
  ReadHelpers& operator=(const ReadHelpers&) = delete;

  // Has up to `n` helpers look for a job: those looking already count,
  // sleeping ones are woken.
  void standby(unsigned n);

  enum class Offered { kNone, kLooking, kWoken };
  // Hands `job` to an idle helper, one that is looking first (it takes the
  // job with no wake-up); kNone when all are busy.
  Offered offer(const std::function<void()>& job);

  // As offer, but work that nobody waits for (a read-ahead) is not lost
  // when every helper is busy: it is kept for the first one that finishes
  // its job (kNone then means kept).
  Offered offer_or_keep(const std::function<void()>& job);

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

  void run(Helper& h);
  bool has_kept();
  void run_kept();
  static bool await_job(Helper& h);

  std::vector<Helper> helpers_;
  std::mutex kept_mu_;
  std::deque<std::function<void()>> kept_;  // offered while every helper was busy
};

}  // namespace orvod
