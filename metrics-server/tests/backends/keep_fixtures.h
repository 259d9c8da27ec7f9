#pragma once
// What the keep tests feed a series book with: one snapshot of every kind of series, with
// tags, constant labels and two names the exposition rule folds into one, and the options of
// a backend that exposes timers both ways.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <metrics_server/aggregator/dataset/timer.h>
#include <metrics_server/backends/prometheus_exposition.h>
#include <metrics_server/backends/prometheus_series.h>

namespace velmard::aggregator::backends::prometheus::keep_fixtures {

inline AggregatedMetric metric(const char* name, AggregatedMetricKind kind) {
  return AggregatedMetric{metrics::make_shared_name(name), std::move(kind)};
}

inline TimingValue timing(const std::vector<std::uint64_t>& values) {
  dataset::Timer timer(dataset::HdrHistogram(1, 2, 3));
  for (std::uint64_t v : values) timer.record(v);
  return *timer.aggregate({0.5, 0.99}, true);
}

inline SeriesOptions options(bool cumulative, bool totals) {
  SeriesOptions o;
  o.cumulative = cumulative;
  o.counter_totals = totals || cumulative;
  o.timers = TimerExposure::Both;
  o.bounds = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1'000, 1'000'000});
  o.constant_tags = {{"host", "db1"}};
  return o;
}

// The exposition of blocks in OpenMetrics (which shows the created stamps too).
inline std::string exposed(const std::vector<Block>& blocks) { return render(blocks, Format::OpenMetrics); }

// Every kind of series, tags, a name the exposition rule folds onto another's.
inline AggregatedTimestamp snapshot(std::uint64_t ts, std::uint64_t amount) {
  return AggregatedTimestamp{{metric("db.rows;region=eu", CounterValue{amount}),
                              metric("db.rows;region=us", CounterValue{2 * amount}),
                              metric("1min.load", GaugeValue{amount + 1}), metric("5min.load", GaugeValue{9}),
                              metric("q.time;shard=1", timing({500, 2'000, 3'000'000 * amount}))},
                             ts};
}

}  // namespace velmard::aggregator::backends::prometheus::keep_fixtures
