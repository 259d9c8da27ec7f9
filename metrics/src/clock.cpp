/*
 * Backs the process-wide clock with the std::chrono clocks, and the manual one with fields that
 * move only when told to. Each manual read or change holds the same mutex throughout, so no reader
 * sees a half-finished advance. Advances shorter than a second collect in a remainder until they
 * fill one on the wall clock.
 */
#include "clock.h"

#include <thread>

#include <time.h>

namespace metrics {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall_now() noexcept override { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }
  MonotonicTime monotonic_now() noexcept override { return std::chrono::steady_clock::now(); }
  MonotonicTime monotonic_coarse_now() noexcept override {
    // steady_clock counts CLOCK_MONOTONIC, of which this is the coarse reading.
    timespec now{};
    // The fallback counts from the same origin, so its result still compares with earlier coarse
    // readings.
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return monotonic_now();
    return MonotonicTime(std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::seconds(now.tv_sec) +
                                                                             std::chrono::nanoseconds(now.tv_nsec)));
  }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

const ClockPtr& system_clock() noexcept {
  static const ClockPtr clock = std::make_shared<SystemClock>();
  return clock;
}

Clock::WallTime ManualClock::wall_now() noexcept {
  const MutexLock lock(mutex_);
  return wall_;
}

Clock::MonotonicTime ManualClock::monotonic_now() noexcept {
  const MutexLock lock(mutex_);
  return monotonic_;
}

void ManualClock::advance(std::chrono::nanoseconds duration) noexcept {
  const MutexLock lock(mutex_);
  monotonic_ += duration;
  wall_part_ += duration;
  // Flooring keeps the remainder in [0 s, 1 s): 0.7 s held plus 0.6 s makes 1.3 s, so wall_ gains
  // 1 s and 0.3 s stays.
  const auto whole = std::chrono::floor<std::chrono::seconds>(wall_part_);
  wall_ += whole;
  wall_part_ -= whole;
}

void ManualClock::set_wall(WallTime wall) noexcept {
  const MutexLock lock(mutex_);
  wall_ = wall;
  // A remainder kept from before would make the next second fill early.
  wall_part_ = std::chrono::nanoseconds(0);
}

void ManualClock::set_monotonic(MonotonicTime monotonic) noexcept {
  const MutexLock lock(mutex_);
  monotonic_ = monotonic;
}

}  // namespace metrics
