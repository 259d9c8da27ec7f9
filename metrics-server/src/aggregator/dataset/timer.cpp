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
  HdrHistogram::Summary summary = histogram_.summary(quantiles);
  histogram_.reset();
  TimingValue value;
  value.mean = summary.mean;
  value.std = summary.stdev;
  value.max = summary.max;
  value.min = summary.min;
  value.sum = summary.sum;
  value.count = summary.count;
  value.median = summary.median;
  value.quantiles.reserve(quantiles.size());
  for (std::size_t k = 0; k < quantiles.size(); ++k) value.quantiles.push_back({quantiles[k], summary.quantile_values[k]});
  return value;
}

HdrHistogram Timer::histogram() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return histogram_;
}

}  // namespace velmard::aggregator::dataset
