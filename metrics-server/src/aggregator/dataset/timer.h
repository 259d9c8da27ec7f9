#pragma once
// Timer: the distribution of one timer name's values (nanoseconds) since the last aggregation.
//
// Lives in the data set's timers table, which never removes it. Dispatching threads record
// under the table's shared lock plus the timer's own mutex; the aggregation thread reads and
// clears it under the table's exclusive lock (and the mutex). Hot path: record.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <velmard/aggregator/dataset/hdr_histogram.h>
#include <velmard/aggregator/snapshot.h>

namespace velmard::aggregator::dataset {

class Timer {
 public:
  // An empty timer whose histogram has `reference`'s parameters.
  explicit Timer(const HdrHistogram& reference) : histogram_(HdrHistogram::with_parameters_of(reference)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Records one value; a value the histogram cannot represent is recorded as its highest
  // trackable value. Allocates only when the histogram's range grows.
  void record(std::uint64_t nanos);

  // The statistics since the last aggregation (quantile values in the order of `quantiles`,
  // median, mean, std, min, max, count, sum of slot highest values), then clears the
  // histogram, keeping its grown range. Nothing when no value was recorded.
  std::optional<TimingValue> aggregate(const std::vector<double>& quantiles);

  // A copy of the current histogram (diagnostics and tests).
  HdrHistogram histogram() const;

 private:
  mutable std::mutex mutex_;
  HdrHistogram histogram_;  // guarded by mutex_
};

}  // namespace velmard::aggregator::dataset
