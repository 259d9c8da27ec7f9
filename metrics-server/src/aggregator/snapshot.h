#pragma once
// The immutable snapshot that one aggregation tick produces and every backend renders.
//
// Built only by the aggregation thread, then copied once per backend and only read. Names are
// shared strings (the aggregator's table keys); copying a snapshot never copies name text.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <metrics/shared_name.h>

namespace velmard::aggregator {

struct QuantileValue {
  double quantile = 0;       // e.g. 0.99
  std::uint64_t value = 0;   // nanoseconds

  // The quantile as the percentile it was configured as (0.57 -> 57, 0.999 -> 99.9), for
  // output names. A plain quantile * 100 carries binary noise (0.57 * 100 is 56.99999999999999);
  // configured quantiles have at most three decimals, so rounding at 1e-10 percent is exact.
  double percent() const noexcept { return std::round(quantile * 1e12) / 1e10; }
  friend bool operator==(const QuantileValue&, const QuantileValue&) = default;
};

struct CounterValue {
  std::uint64_t value = 0;   // sum added since the previous snapshot
  friend bool operator==(const CounterValue&, const CounterValue&) = default;
};

struct GaugeValue {
  std::uint64_t value = 0;
  friend bool operator==(const GaugeValue&, const GaugeValue&) = default;
};

// One non-empty slot of a timer's histogram: `count` values, each at most `highest`
// (nanoseconds, the slot's highest equivalent value) and above the previous slot's `highest`.
struct TimingBucket {
  std::uint64_t highest = 0;
  std::uint64_t count = 0;
  friend bool operator==(const TimingBucket&, const TimingBucket&) = default;
};

// A timer's histogram for one interval: its non-empty slots in ascending order of `highest`,
// their counts adding up to the timer's count. Built once by the aggregation thread, then
// shared and never changed, so that copying a snapshot per backend copies one pointer. Empty
// when no configured backend reads histograms, and merged into a few buckets per range of the
// Prometheus histograms' bounds when only Prometheus endpoints read them (dataset::SlotPlan).
class TimingBuckets {
 public:
  TimingBuckets() = default;
  explicit TimingBuckets(std::vector<TimingBucket> buckets)
      : buckets_(buckets.empty() ? nullptr : std::make_shared<const std::vector<TimingBucket>>(std::move(buckets))) {}

  std::span<const TimingBucket> view() const noexcept {
    return buckets_ ? std::span<const TimingBucket>(*buckets_) : std::span<const TimingBucket>();
  }
  bool empty() const noexcept { return !buckets_; }
  friend bool operator==(const TimingBuckets& a, const TimingBuckets& b) {
    const auto x = a.view(), y = b.view();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<TimingBucket>> buckets_;
};

// Timer statistics; every field but count and the quantiles' quantile is in nanoseconds.
struct TimingValue {
  double mean = 0;
  double std = 0;
  std::uint64_t max = 0;
  std::uint64_t min = 0;
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  std::uint64_t median = 0;
  std::vector<QuantileValue> quantiles;
  TimingBuckets buckets;
  friend bool operator==(const TimingValue&, const TimingValue&) = default;
};

using AggregatedMetricKind = std::variant<CounterValue, GaugeValue, TimingValue>;

struct AggregatedMetric {
  metrics::SharedName metric_name;
  AggregatedMetricKind kind;
};

struct AggregatedTimestamp {
  std::vector<AggregatedMetric> data;
  std::uint64_t timestamp = 0;  // seconds since the UNIX epoch, a multiple of the interval
};

// Multi-line diagnostic text for the debug log; the layout is not a contract.
std::string debug_text(const AggregatedTimestamp& snapshot);

}  // namespace velmard::aggregator
