// The app's two clocks: the wall clock that measures how long a wait has
// lasted, and the monotonic clock its one-second and five-second sleeps run on.
// The model takes a Clock so tests can run a five-minute wait in milliseconds.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

namespace orvolan {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Now on the wall clock, which the user may set back or forward.
  virtual WallTime wallNow() = 0;

  // Suspends the calling coroutine until `duration` from now on the monotonic
  // clock, on the caller's thread. A sleep never fails.
  virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;

  // The process's clock: the system's wall clock; sleeps on the boot-time
// clock, which counts on while the machine is suspended.
  static Clock& system();
};

class SystemClock final : public Clock {
 public:
  WallTime wallNow() override;
  QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
};

// A clock that moves only when told. Both clocks start at `start`; advance()
// moves both and resumes, in deadline order, every sleeper whose deadline has
// come; setWall() moves only the wall clock. With auto-advance on, a sleep
// returns on the next pass of the event loop with both clocks moved to its
// deadline, so code that sleeps runs at full speed with exact times.
// Destroy the model that sleeps on this clock before the clock: the clock's
// destructor resumes the sleepers that are left.
class TestClock final : public Clock {
 public:
  explicit TestClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 56));
  ~TestClock() override;

  WallTime wallNow() override;
  QCoro::Task<> sleep(std::chrono::milliseconds duration) override;

  void advance(std::chrono::milliseconds by);
  void setWall(WallTime wall);
  void setAutoAdvance(bool on);

  // How long the monotonic clock has moved since the start.
  std::chrono::milliseconds elapsed() const { return mono_; }
  // Sleeps under way now, and all sleeps asked for so far.
  std::size_t sleepers() const { return sleepers_.size(); }
  std::size_t sleepsAsked() const { return sleeps_asked_; }
  std::chrono::milliseconds lastSleep() const { return last_sleep_; }

 private:
  struct Sleeper {
    std::chrono::milliseconds deadline;
    std::uint64_t order;
    std::coroutine_handle<> handle;
  };
  struct Awaiter {
    TestClock* clock;
    std::chrono::milliseconds deadline;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };
  void autoStep();

  WallTime wall_;
  std::chrono::milliseconds mono_{0};
  std::vector<Sleeper> sleepers_;
  std::uint64_t next_order_ = 0;
  std::size_t sleeps_asked_ = 0;
  std::chrono::milliseconds last_sleep_{0};
  bool auto_advance_ = false;
  QObject context_;  // owner of the auto-advance timers
};

}  // namespace orvolan
