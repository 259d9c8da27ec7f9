#pragma once
// Clock: the one seam through which timed components read time and sleep.
//
// Every component that reads a clock or sleeps takes a ClockPtr (defaulting to
// system_clock()) and never calls std::chrono clocks or sleeps itself, so that tests can
// drive time with a substitute. The system clock is stateless and callable from any thread;
// a substitute says its own thread rules. Hot path: monotonic_coarse_now (gauge updates).

#include <chrono>
#include <memory>

#include <metrics/mutex.h>

namespace metrics {

class Clock {
 public:
  // Wall time in whole seconds since the epoch: every timestamp this system writes is in
  // seconds, and whole seconds reach the far dates that date arithmetic must survive.
  using WallTime = std::chrono::sys_seconds;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime wall_now() noexcept = 0;
  virtual MonotonicTime monotonic_now() noexcept = 0;
  // The monotonic clock at its coarse resolution (a few milliseconds), several times cheaper
  // for callers that keep whole seconds only. A substitute may return monotonic_now().
  virtual MonotonicTime monotonic_coarse_now() noexcept { return monotonic_now(); }
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The system's clocks and sleep, shared by every component of the process.
const ClockPtr& system_clock() noexcept;

// A clock moved by hand, for tests: both readings stand still until set or advanced, and
// sleep_for advances them at once instead of blocking. Safe from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime{}, MonotonicTime monotonic = MonotonicTime{}) noexcept
      : wall_(wall), monotonic_(monotonic) {}

  WallTime wall_now() noexcept override;
  MonotonicTime monotonic_now() noexcept override;
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }

  // Moves both readings forward by `duration` (the wall clock by whole seconds as they fill).
  void advance(std::chrono::nanoseconds duration) noexcept;
  void set_wall(WallTime wall) noexcept;
  void set_monotonic(MonotonicTime monotonic) noexcept;

 private:
  Mutex mutex_;
  WallTime wall_ GUARDED_BY(mutex_);
  std::chrono::nanoseconds wall_part_ GUARDED_BY(mutex_){0};  // the part of a second not yet on wall_
  MonotonicTime monotonic_ GUARDED_BY(mutex_);
};

}  // namespace metrics
