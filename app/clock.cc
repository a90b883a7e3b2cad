#include "app/clock.h"

#include <algorithm>

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace orvolan {

namespace {

// Resumes the awaiting coroutine once the descriptor is readable, from the
// event loop (never inside the notifier's own signal, since the coroutine
// destroys the notifier when it goes on).
struct ReadableAwaiter {
  QSocketNotifier* notifier;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [n = notifier, h] {
      n->setEnabled(false);
      QObject::disconnect(n, nullptr, n, nullptr);
      QTimer::singleShot(0, [h] { h.resume(); });
    });
  }
  void await_resume() const noexcept {}
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

Clock::WallTime SystemClock::wallNow() { return std::chrono::system_clock::now(); }

QCoro::Task<> SystemClock::sleep(std::chrono::milliseconds duration) {
  // A timer on the boot-time clock, which counts on while the machine is
  // suspended (Qt's timers stop with it), so that the first look after a
  // wake-up comes at once.
  const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    co_await QCoro::sleepFor(duration);
    co_return;
  }
  const auto total = std::max(duration, std::chrono::milliseconds{1});  // zero would disarm it
  itimerspec when{};
  when.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(total).count();
  when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(total % std::chrono::seconds(1)).count();
  if (::timerfd_settime(fd, 0, &when, nullptr) != 0) {
    ::close(fd);
    co_await QCoro::sleepFor(duration);
    co_return;
  }
  {
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    co_await ReadableAwaiter{&notifier};
  }
  ::close(fd);
}

TestClock::TestClock(WallTime start) : wall_(start) {}

TestClock::~TestClock() {
  // Let what still sleeps run to its end, so no coroutine frame is left behind.
  while (!sleepers_.empty()) {
    auto left = std::move(sleepers_);
    sleepers_.clear();
    for (auto& s : left) s.handle.resume();
  }
}

Clock::WallTime TestClock::wallNow() { return wall_; }

void TestClock::Awaiter::await_suspend(std::coroutine_handle<> h) {
  clock->sleepers_.push_back({deadline, clock->next_order_++, h});
  if (clock->auto_advance_) {
    QTimer::singleShot(0, &clock->context_, [c = clock] { c->autoStep(); });
  }
}

QCoro::Task<> TestClock::sleep(std::chrono::milliseconds duration) {
  ++sleeps_asked_;
  last_sleep_ = duration;
  co_await Awaiter{this, mono_ + duration};
}

void TestClock::advance(std::chrono::milliseconds by) {
  const auto target = mono_ + by;
  // Wake sleepers one deadline at a time, so that one woken early may sleep
  // again and still be woken within this advance when its new deadline falls
  // inside it.
  for (;;) {
    auto due = std::min_element(sleepers_.begin(), sleepers_.end(), [](const Sleeper& a, const Sleeper& b) {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    });
    if (due == sleepers_.end() || due->deadline > target) break;
    const Sleeper s = *due;
    sleepers_.erase(due);
    if (s.deadline > mono_) {
      wall_ += s.deadline - mono_;
      mono_ = s.deadline;
    }
    s.handle.resume();
  }
  wall_ += target - mono_;
  mono_ = target;
}

void TestClock::setWall(WallTime wall) { wall_ = wall; }

void TestClock::setAutoAdvance(bool on) {
  auto_advance_ = on;
  if (on && !sleepers_.empty()) QTimer::singleShot(0, &context_, [this] { autoStep(); });
}

void TestClock::autoStep() {
  if (!auto_advance_ || sleepers_.empty()) return;
  auto first = std::min_element(sleepers_.begin(), sleepers_.end(),
                                [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
  advance(std::max(first->deadline - mono_, std::chrono::milliseconds{0}));
}

}  // namespace orvolan
