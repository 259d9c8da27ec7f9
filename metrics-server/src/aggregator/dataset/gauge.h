#pragma once
// Gauge: the current value of one gauge name and the time of its last update, and
// AtomicInstant, a monotonic time in whole seconds since the process-wide BASELINE.
//
// Lives in the data set's gauges table; updated by any number of dispatching threads under
// the table's shared lock and read by the aggregation thread with no lock (the fields are
// atomic). One that is not updated for the gauge lifetime is not reported, and removed.
// Hot path: set / add / sub (one atomic operation plus the update time).

#include <atomic>
#include <chrono>
#include <cstdint>

#include <metrics/clock.h>

#include <metrics_server/aggregator/dataset/atomic_saturating.h>

namespace velmard::aggregator::dataset {

using MonotonicInstant = metrics::Clock::MonotonicTime;

// The process-wide baseline: the system's monotonic time at the first call, fixed from then on.
MonotonicInstant BASELINE() noexcept;

class AtomicInstant {
 public:
  explicit AtomicInstant(MonotonicInstant now) noexcept : seconds_(seconds_since_baseline(now)) {}
  AtomicInstant(const AtomicInstant&) = delete;
  AtomicInstant& operator=(const AtomicInstant&) = delete;

  // Whole seconds from BASELINE to `instant` (truncated), 0 for instants before it.
  static std::uint64_t seconds_since_baseline(MonotonicInstant instant) noexcept;

  // Stores `now` as whole seconds since the baseline.
  void update(MonotonicInstant now) noexcept {
    seconds_.store(seconds_since_baseline(now), std::memory_order_relaxed);
  }
  std::uint64_t load() const noexcept { return seconds_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> seconds_;
};

struct Gauge {
  AtomicSaturating inner;
  AtomicInstant last_update;

  explicit Gauge(MonotonicInstant now) noexcept : last_update(now) {}

  void set(std::uint64_t value, MonotonicInstant now) noexcept {
    inner.store(value);
    last_update.update(now);
  }
  void add(std::uint64_t amount, MonotonicInstant now) noexcept {
    inner.saturating_add(amount);
    last_update.update(now);
  }
  void sub(std::uint64_t amount, MonotonicInstant now) noexcept {
    inner.saturating_sub(amount);
    last_update.update(now);
  }

  std::uint64_t value() const noexcept { return inner.load(); }
  // Whether the gauge is still reported at `now_seconds` (seconds since the baseline): its age,
  // clamped at 0, is strictly below `lifetime`.
  bool is_fresh(std::uint64_t now_seconds, std::chrono::nanoseconds lifetime) const noexcept;
};

}  // namespace velmard::aggregator::dataset
