/*
 * Turns monotonic instants into whole seconds since one process-wide baseline and judges a gauge's
 * age on that scale.
 */
#include "gauge.h"

namespace velmard::aggregator::dataset {

MonotonicInstant BASELINE() noexcept {
  static const MonotonicInstant baseline = metrics::system_clock()->monotonic_now();
  return baseline;
}

std::uint64_t AtomicInstant::seconds_since_baseline(MonotonicInstant instant) noexcept {
  const MonotonicInstant baseline = BASELINE();
  // Without this, the negative difference would turn into a huge unsigned count.
  if (instant < baseline) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(instant - baseline).count());
}

bool Gauge::is_fresh(std::uint64_t now_seconds, std::chrono::nanoseconds lifetime) const noexcept {
  const std::uint64_t updated = last_update.load();
  // A gauge updated after the caller read now_seconds counts as age 0 instead of wrapping.
  const std::uint64_t age = now_seconds > updated ? now_seconds - updated : 0;
  // Compare in nanoseconds; ages too large for that are never fresh.
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000);
  if (age > kMaxSeconds) return false;
  return std::chrono::seconds(static_cast<std::int64_t>(age)) < lifetime;
}

}  // namespace velmard::aggregator::dataset
