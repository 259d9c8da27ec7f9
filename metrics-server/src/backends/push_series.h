#pragma once
// PushSeries: what the push backends keep per series between snapshots, so that counters go
// out as running totals and timers as cumulative histograms: both only grow, and a receiver
// reads a drop (velmard restarted) as the counter reset it is.
//
// Keyed by the snapshot's name (tags included). Totals saturate at 2^64 - 1 instead of
// wrapping. Owned by one backend instance, confined to its thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/exp_histogram.h>

namespace velmard::aggregator::backends::push {

// A timer's interval as an exponential histogram; a timer whose slots the snapshot does not
// carry counts its values at its maximum.
ExpHistogram interval_histogram(const TimingValue& timing, std::size_t max_buckets);

class PushSeries {
 public:
  explicit PushSeries(std::size_t max_buckets) : max_buckets_(max_buckets) {}

  // The running total of `name` once `amount` is added.
  std::uint64_t add_counter(std::string_view name, std::uint64_t amount);
  // The cumulative histogram of `name` once this interval's values are added.
  const ExpHistogram& add_timing(std::string_view name, const TimingValue& timing);

  std::size_t size() const noexcept { return counters_.size() + timers_.size(); }

 private:
  std::size_t max_buckets_;
  std::map<std::string, std::uint64_t, std::less<>> counters_;
  std::map<std::string, ExpHistogram, std::less<>> timers_;
};

}  // namespace velmard::aggregator::backends::push
