#include "timer.h"

namespace velmard::aggregator::dataset {

void Timer::record(std::uint64_t nanos) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!histogram_.record(nanos)) {
    (void)histogram_.record(histogram_.highest_trackable());
  }
}

std::optional<TimingValue> Timer::aggregate(const std::vector<double>& quantiles) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (histogram_.empty()) return std::nullopt;
  TimingValue value;
  value.sum = histogram_.sum_of_highest_equivalents();
  value.quantiles.reserve(quantiles.size());
  for (double q : quantiles) value.quantiles.push_back({q, histogram_.value_at_quantile(q)});
  value.mean = histogram_.mean();
  value.std = histogram_.stdev();
  value.max = histogram_.max();
  value.min = histogram_.min();
  value.count = histogram_.total_count();
  value.median = histogram_.value_at_quantile(0.5);
  histogram_.reset();
  return value;
}

HdrHistogram Timer::histogram() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return histogram_;
}

}  // namespace velmard::aggregator::dataset
