/*
 * Folds each snapshot's counter amounts and timings into totals that last across snapshots. A
 * caller puts the adds of one snapshot between begin(), which advances tick_, and end(), which
 * tells updated series from silent ones by comparing their last_tick with tick_.
 */
#include "push_series.h"

#include <limits>

namespace velmard::aggregator::backends::push {

ExpHistogram interval_histogram(const TimingValue& timing, std::size_t max_buckets) {
  ExpHistogram histogram(max_buckets);
  if (!timing.buckets.empty()) {
    histogram.add(timing.buckets.view(), timing.sum);
  } else if (timing.count > 0) {
    // Without buckets the whole count goes in at the maximum, along with the timing's own sum: max
    // 20, count 3 and sum 45 add three values at 20 and a sum of 45.
    const TimingBucket whole{timing.max, timing.count};
    histogram.add(std::span<const TimingBucket>(&whole, 1), timing.sum);
  }
  return histogram;
}

const PushSeries::Counter& PushSeries::add_counter(std::string_view name, std::uint64_t amount) {
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), Counter{0, start_, tick_}).first;
  Counter& counter = it->second;
  // An amount larger than the room left only fills it: with 5 left, adding 9 adds 5.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - counter.total;
  counter.total += amount < room ? amount : room;
  counter.last_tick = tick_;
  return counter;
}

const PushSeries::Timer& PushSeries::add_timing(std::string_view name, const TimingValue& timing) {
  auto it = timers_.find(name);
  if (it == timers_.end()) it = timers_.emplace(std::string(name), Timer{ExpHistogram(max_buckets_), start_, tick_}).first;
  Timer& timer = it->second;
  timer.histogram.merge(interval_histogram(timing, max_buckets_));
  timer.last_tick = tick_;
  return timer;
}

void PushSeries::end(const CounterVisit& counter, const TimerVisit& timer) {
  // With idle_intervals_ 3, a series last updated at tick 7 is still sent at tick 9 and erased at
  // tick 10. One updated in this snapshot has a difference of 0 and stays, as idle_intervals_ is
  // at least 1.
  const auto idle = [&](const auto& pair) { return tick_ - pair.second.last_tick >= idle_intervals_; };
  std::erase_if(counters_, idle);
  std::erase_if(timers_, idle);
  for (const auto& [name, held] : counters_) {
    if (held.last_tick != tick_) counter(name, held);
  }
  for (const auto& [name, held] : timers_) {
    if (held.last_tick != tick_) timer(name, held);
  }
}

}  // namespace velmard::aggregator::backends::push
