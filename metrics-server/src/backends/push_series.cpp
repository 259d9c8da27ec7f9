#include "push_series.h"

#include <limits>

namespace velmard::aggregator::backends::push {

ExpHistogram interval_histogram(const TimingValue& timing, std::size_t max_buckets) {
  ExpHistogram histogram(max_buckets);
  if (!timing.buckets.empty()) {
    histogram.add(timing.buckets.view(), timing.sum);
  } else if (timing.count > 0) {
    const TimingBucket whole{timing.max, timing.count};
    histogram.add(std::span<const TimingBucket>(&whole, 1), timing.sum);
  }
  return histogram;
}

std::uint64_t PushSeries::add_counter(std::string_view name, std::uint64_t amount) {
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), 0).first;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - it->second;
  it->second += amount < room ? amount : room;
  return it->second;
}

const ExpHistogram& PushSeries::add_timing(std::string_view name, const TimingValue& timing) {
  auto it = timers_.find(name);
  if (it == timers_.end()) it = timers_.emplace(std::string(name), ExpHistogram(max_buckets_)).first;
  it->second.merge(interval_histogram(timing, max_buckets_));
  return it->second;
}

}  // namespace velmard::aggregator::backends::push
